/*
 * Turns payloads into records in three formats (little-endian binary, CSV and JSON) and gives each
 * payload class, packet and entry a deep copy. Numbers are written with std::to_chars into stack
 * buffers, and binary fields go through qToLittleEndian. SharedPacket::Mutable gives copy-on-write
 * by cloning the packet only while other holders share it. PinEntry::Share and PinEntry::CloneDeep
 * both copy the entry's strings and tags through WithTagsOf and differ only in whether the packet
 * is shared or cloned.
 */
#include "orvane_payload.h"

#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Text numbers are formatted without the C library so the process locale (set by
// QCoreApplication) can never turn a decimal point into a comma.
template <typename T>
void AppendInt(QByteArray& out, T value)
{
    // 24 characters cover any 64-bit integer: at most 20 digits, or 19 digits and a sign.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, int(res.ptr - buf));
}

// Same text as printf("%f").
void AppendFixed6(QByteArray& out, double value)
{
    char buf[400]; // %f of DBL_MAX is 316 characters
    // Six decimals, so 1.5 becomes "1.500000".
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    out.append(buf, int(res.ptr - buf));
}

template <typename T>
void AppendLE(QByteArray& out, T value)
{
    char buf[sizeof(T)];
    qToLittleEndian<T>(value, buf);
    out.append(buf, int(sizeof(T)));
}

void AppendDoubleLE(QByteArray& out, double value)
{
    // memcpy takes the double's 64 bits unchanged; they are then written as 8 little-endian bytes.
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    AppendLE<quint64>(out, bits);
}

// Writes key, then n values separated by commas, with close after the last. With n 2 and close "],
// " the text is "[ 1,2], "; with n 0 it is the key followed straight by close, "[ ], ".
template <typename T>
void AppendJsonList(QByteArray& out, const char* key, const std::vector<T>& values, int n,
                    const char* close, void (*append)(QByteArray&, T))
{
    out.append(key);
    for (int i = 0; i < n; ++i) {
        append(out, values[size_t(i)]);
        out.append(i + 1 < n ? "," : close);
    }
    if (n == 0)
        out.append(close);
}

// A plain function whose signature matches the append parameter of AppendJsonList<quint64>.
void AppendU64(QByteArray& out, quint64 v) { AppendInt(out, v); }

} // namespace

// Copies only the four base fields; the waveform frame needs it because its unique_ptr tracks rule
// out a copy constructor.
void OrvanePayload::CopyBaseTo(OrvanePayload& to) const
{
    to.type_name = type_name;
    to.event_count = event_count;
    to.timestamp = timestamp;
    to.arrival_us = arrival_us;
}

// ---- energy -------------------------------------------------------------------------

OrvanePayload_Energy::OrvanePayload_Energy()
{
    type_name = QStringLiteral("energy");
    event_count = 1;
}

PayloadPtr OrvanePayload_Energy::Clone() const
{
    // Every member is a plain value, so the copy constructor gives a full copy.
    return std::make_unique<OrvanePayload_Energy>(*this);
}

bool OrvanePayload_Energy::Serialize(int format, QByteArray& out) const
{
    switch (format) {
    // The record is 25 bytes: an 8-byte timestamp, a 4-byte channel, energy_raw as two 4-byte
    // words, the low 32 bits of the energy double, and one byte holding flag_a + 2 * flag_b (both
    // flags 1 give 3).
    case ORVANE_FORMAT_BIN: {
        AppendLE<quint64>(out, timestamp);
        AppendLE<quint32>(out, channel);
        AppendLE<quint32>(out, energy_raw);
        AppendLE<quint32>(out, energy_raw);
        quint64 bits;
        std::memcpy(&bits, &energy, sizeof bits);
        AppendLE<quint32>(out, quint32(bits & 0xffffffffu));
        out.append(char(quint8(flag_a + 2 * flag_b)));
        return true;
    }
    // A CSV line ends with a comma before the newline, for example "100,3,250,\n".
    case ORVANE_FORMAT_CSV:
        AppendInt(out, timestamp);
        out.append(',');
        AppendInt(out, channel);
        out.append(',');
        AppendInt(out, energy_raw);
        out.append(",\n");
        return true;
    case ORVANE_FORMAT_JSON:
        out.append("{\"timestamp\":");
        AppendInt(out, timestamp);
        out.append(",\"channel\":");
        AppendInt(out, channel);
        out.append(",\"energy_raw\":");
        AppendInt(out, energy_raw);
        out.append("}\n");
        return true;
    default:
        return false;
    }
}

// ---- waveform track and frame ----------------------------------------------------------

OrvanePayload_Wave::OrvanePayload_Wave()
{
    event_count = 0;
}

std::unique_ptr<OrvanePayload_Wave> OrvanePayload_Wave::CloneWave() const
{
    // The copy constructor copies both sample vectors.
    return std::make_unique<OrvanePayload_Wave>(*this);
}

PayloadPtr OrvanePayload_Wave::Clone() const
{
    return CloneWave();
}

bool OrvanePayload_Wave::Serialize(int, QByteArray&) const
{
    return false;
}

OrvanePayload_Waves::OrvanePayload_Waves()
{
    type_name = QStringLiteral("waveform");
    event_count = 0;
}

PayloadPtr OrvanePayload_Waves::Clone() const
{
    // Each track is cloned on its own; a null track stays null in the copy.
    auto copy = std::make_unique<OrvanePayload_Waves>();
    CopyBaseTo(*copy);
    copy->type_name = QStringLiteral("waveform");
    copy->sample_period = sample_period;
    copy->sample_count = sample_count;
    copy->trigger_position = trigger_position;
    copy->reserved = reserved;
    copy->tracks.reserve(tracks.size());
    for (const auto& track : tracks)
        copy->tracks.push_back(track ? track->CloneWave() : nullptr);
    return copy;
}

bool OrvanePayload_Waves::Serialize(int, QByteArray&) const
{
    return false;
}

// ---- rate counters ---------------------------------------------------------------------

OrvanePayload_RateCounters::OrvanePayload_RateCounters(qint32 n)
    : nchannels(n < 0 ? 0 : n)
{
    type_name = QStringLiteral("rate_counters");
    event_count = 1;
    const size_t count = size_t(nchannels);
    rates_in.assign(count, 0.0);
    counts_in.assign(count, 0);
    rates_out.assign(count, 0.0);
    counts_out.assign(count, 0);
    rates_out_start.assign(count, 0.0);
    rates_in_start.assign(count, 0.0);
}

PayloadPtr OrvanePayload_RateCounters::Clone() const
{
    return std::make_unique<OrvanePayload_RateCounters>(*this);
}

bool OrvanePayload_RateCounters::Serialize(int format, QByteArray& out) const
{
    // A producer may have resized a vector; never read past the shortest one.
    size_t limit = size_t(nchannels < 0 ? 0 : nchannels);
    for (size_t s : {rates_in.size(), counts_in.size(), rates_out.size(), counts_out.size()})
        limit = std::min(limit, s);
    const int n = int(limit);

    switch (format) {
    case ORVANE_FORMAT_BIN:
        AppendLE<quint64>(out, timestamp);
        // The binary header is 16 bytes: timestamp, nchannels and four zero bytes. Each channel
        // adds 24 bytes, and a count above 32 bits keeps only its low 32 bits.
        AppendLE<qint32>(out, nchannels);
        AppendLE<quint32>(out, 0);
        for (int i = 0; i < n; ++i) {
            AppendDoubleLE(out, rates_in[size_t(i)]);
            AppendLE<quint32>(out, quint32(counts_in[size_t(i)]));
            AppendDoubleLE(out, rates_out[size_t(i)]);
            AppendLE<quint32>(out, quint32(counts_out[size_t(i)]));
        }
        return true;
    case ORVANE_FORMAT_CSV:
        // Every field is followed by a comma, so with no channels the line is "timestamp,0,\n".
        AppendInt(out, timestamp);
        out.append(',');
        AppendInt(out, nchannels);
        out.append(',');
        for (int i = 0; i < n; ++i) {
            AppendFixed6(out, rates_in[size_t(i)]);
            out.append(',');
            AppendInt(out, counts_in[size_t(i)]);
            out.append(',');
            AppendFixed6(out, rates_out[size_t(i)]);
            out.append(',');
            AppendInt(out, counts_out[size_t(i)]);
            out.append(',');
        }
        out.append('\n');
        return true;
    case ORVANE_FORMAT_JSON:
        out.append("{\"timestamp\":");
        AppendInt(out, timestamp);
        out.append(",\"nchannels\":");
        AppendInt(out, nchannels);
        out.append(',');
        // With two channels this gives "rates_in": [ 1.000000,2.000000], and so on; the object
        // closes with "}" and no newline.
        AppendJsonList<double>(out, "\"rates_in\": [ ", rates_in, n, "], ", AppendFixed6);
        AppendJsonList<quint64>(out, "\"counters_in\": [ ", counts_in, n, "], ", AppendU64);
        AppendJsonList<double>(out, "\"rates_out\": [ ", rates_out, n, "], ", AppendFixed6);
        AppendJsonList<quint64>(out, "\"counters_out\": [ ", counts_out, n, "] ", AppendU64);
        out.append('}');
        return true;
    default:
        return false;
    }
}

// ---- packet, entry ----------------------------------------------------------

std::unique_ptr<DataPacket> DataPacket::Clone() const
{
    // Null payload pointers stay null in the copy, in the same position.
    auto copy = std::make_unique<DataPacket>();
    copy->data_type = data_type;
    copy->timestamp = timestamp;
    copy->payloads.reserve(payloads.size());
    for (const auto& p : payloads)
        copy->payloads.push_back(p ? p->Clone() : nullptr);
    return copy;
}

DataPacket* SharedPacket::Mutable()
{
    // An empty entry has nothing to change and gets null.
    if (!m_packet)
        return nullptr;
    // Only holders can add holders: at a count of one nobody else can start sharing.
    if (m_packet.use_count() > 1)
        m_packet = std::shared_ptr<DataPacket>(m_packet->Clone());
    // When a tee shared one packet three ways, Mutable clones it, this entry becomes the sole
    // holder of the copy, and the other two keep the original.
    return m_packet.get();
}

namespace {

// A new entry with `from`'s strings and tags, and no packet yet.
PinEntry WithTagsOf(const PinEntry& from)
{
    PinEntry copy;
    copy.data_type = from.data_type;
    copy.source = from.source;
    copy.tag1 = from.tag1;
    copy.tag2 = from.tag2;
    copy.marker = from.marker;
    return copy;
}

} // namespace

PinEntry PinEntry::Share() const
{
    PinEntry copy = WithTagsOf(*this);
    // Adds one holder to the same packet; no payload is copied.
    copy.packet = packet.Share();
    return copy;
}

PinEntry PinEntry::CloneDeep() const
{
    PinEntry copy = WithTagsOf(*this);
    // An entry without a packet, such as a drain marker, yields a copy that also has none and
    // stays a marker.
    if (packet)
        copy.packet = packet->Clone();
    return copy;
}

