#pragma once

// Payloads and the containers that carry them between blocks.
//
// Ownership:
//   PinEntry --shares--> DataPacket --owns--> payloads (std::unique_ptr)
//   OrvanePayload_Waves --owns--> its tracks; every payload owns its vectors.
// A packet is built by one producer through a DataPacketPtr (unique) and becomes
// immutable once it is put into an entry: SharedPacket hands out only const access, so
// the tee can give every output the same packet (reference-counted) instead of a copy.
// A block that must change a packet (the time sorter takes its payloads out) asks for
// SharedPacket::Mutable(), which copies the packet first when another entry still
// shares it (copy-on-write). The last entry to let go destroys the packet and its
// payloads. A PinEntry is move-only; pins move entries, never copy payload memory.
//
// Threads: the reference count is atomic; a packet's contents are written only while one
// entry holds it, so readers on different threads never see a write.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <type_traits>
#include <typeinfo>
#include <cstddef>
#include <memory>
#include <vector>

// Record formats of Serialize(); plain ints 0/1/2 are accepted too.
enum OrvaneRecordFormat : int
{
    ORVANE_FORMAT_BIN = 0,
    ORVANE_FORMAT_CSV = 1,
    ORVANE_FORMAT_JSON = 2,
};

class OrvanePayload
{
public:
    virtual ~OrvanePayload() = default;

    // Independent deep copy of the same concrete class; shares nothing with *this.
    virtual std::unique_ptr<OrvanePayload> Clone() const = 0;

    // Appends this payload's record to `out` (format 0 "BIN", 1 "CSV", 2 "JSON").
    // Returns false, writing nothing, for an unknown format or a class without record.
    // Text records end with "\n" where they have a line end at all.
    virtual bool Serialize(int format, QByteArray& out) const = 0;

    QString type_name;      // "energy", "waveform", "rate_counters"; empty for one wave track
    qint32 event_count = 0; // 1 for energy and rate counters, 0 for waves
    quint64 timestamp = 0;  // board units
    quint64 arrival_us = 0; // set once by the time sorter

protected:
    OrvanePayload() = default;
    OrvanePayload(const OrvanePayload&) = default;
    OrvanePayload& operator=(const OrvanePayload&) = default;
    void CopyBaseTo(OrvanePayload& to) const;
};

using PayloadPtr = std::unique_ptr<OrvanePayload>;

// The payload as concrete class T (a final payload class), or null when it is another
// class. Sinks call this for every event: an exact type test costs far less than a
// dynamic_cast, which walks the class hierarchy.
template <typename T>
const T* PayloadAs(const OrvanePayload* payload)
{
    static_assert(std::is_final<T>::value, "PayloadAs needs a final payload class");
    return payload != nullptr && typeid(*payload) == typeid(T) ? static_cast<const T*>(payload) : nullptr;
}

class OrvanePayload_Energy final : public OrvanePayload
{
public:
    OrvanePayload_Energy();
    PayloadPtr Clone() const override;
    bool Serialize(int format, QByteArray& out) const override;

    quint32 channel = 0;
    quint32 energy_raw = 0;
    double energy = 0.0; // keV
    quint8 flag_a = 0;
    quint8 flag_b = 0;
    quint32 aux_word = 0;
};

// One track of a waveform frame. Has no record of its own.
class OrvanePayload_Wave final : public OrvanePayload
{
public:
    OrvanePayload_Wave();
    PayloadPtr Clone() const override;
    // Typed deep copy, used when cloning a whole frame.
    std::unique_ptr<OrvanePayload_Wave> CloneWave() const;
    bool Serialize(int format, QByteArray& out) const override; // always false

    quint32 channel = 0;
    double gain = 0.0;
    quint32 probe_count = 0;        // digital probe count
    std::vector<double> analog;     // samples, same length as digital
    std::vector<quint32> digital;   // one word of probe bits per sample
};

// One waveform frame; owns its tracks, in track order. Has no record of its own.
class OrvanePayload_Waves final : public OrvanePayload
{
public:
    OrvanePayload_Waves();
    PayloadPtr Clone() const override;
    bool Serialize(int format, QByteArray& out) const override; // always false

    double sample_period = 0.0;
    quint32 sample_count = 0;
    quint32 trigger_position = 0;
    quint32 reserved = 0;
    std::vector<std::unique_ptr<OrvanePayload_Wave>> tracks;
};

// One snapshot of the rate meter: six vectors of `nchannels` elements, all zero at birth.
class OrvanePayload_RateCounters final : public OrvanePayload
{
public:
    explicit OrvanePayload_RateCounters(qint32 nchannels);
    PayloadPtr Clone() const override;
    bool Serialize(int format, QByteArray& out) const override;

    qint32 nchannels = 0;
    std::vector<double> rates_in;
    std::vector<quint64> counts_in;
    std::vector<double> rates_out;
    std::vector<quint64> counts_out;
    std::vector<double> rates_out_start;
    std::vector<double> rates_in_start;
    double elapsed_s = 0.0;
};

// A batch of payloads, all of one type. Owns them; destroying the packet destroys them.
struct DataPacket
{
    DataPacket() = default;
    DataPacket(const DataPacket&) = delete;
    DataPacket& operator=(const DataPacket&) = delete;

    // Deep copy: same type and timestamp, every payload Clone()d, in order.
    std::unique_ptr<DataPacket> Clone() const;

    QString data_type; // "energy", "waveform", "rate_counters"
    quint64 timestamp = 0;
    std::vector<PayloadPtr> payloads;
};

using DataPacketPtr = std::unique_ptr<DataPacket>;

// A packet shared by the entries that carry it; const to all of them (see above).
class SharedPacket
{
public:
    SharedPacket() = default;
    SharedPacket(std::nullptr_t) {}
    SharedPacket(DataPacketPtr packet) : m_packet(std::move(packet)) {}
    SharedPacket& operator=(DataPacketPtr packet)
    {
        m_packet = std::move(packet);
        return *this;
    }
    SharedPacket& operator=(std::nullptr_t)
    {
        m_packet.reset();
        return *this;
    }

    const DataPacket* operator->() const { return m_packet.get(); }
    const DataPacket& operator*() const { return *m_packet; }
    const DataPacket* get() const { return m_packet.get(); }
    explicit operator bool() const { return m_packet != nullptr; }
    friend bool operator==(const SharedPacket& a, std::nullptr_t) { return !a.m_packet; }
    friend bool operator!=(const SharedPacket& a, std::nullptr_t) { return bool(a.m_packet); }
    void reset() { m_packet.reset(); }

    // Another reference to the same packet.
    SharedPacket Share() const
    {
        SharedPacket copy;
        copy.m_packet = m_packet;
        return copy;
    }
    // Entries holding this packet, this one included (0 when empty).
    long Holders() const { return m_packet.use_count(); }
    // The packet to change: this entry's own, copied first when others share it.
    // Null when empty.
    DataPacket* Mutable();

private:
    std::shared_ptr<DataPacket> m_packet;
};

// The value an output pin's FIFO holds. Move-only; owns its packet.
struct PinEntry
{
    PinEntry() = default;
    PinEntry(PinEntry&&) noexcept = default;
    PinEntry& operator=(PinEntry&&) noexcept = default;
    PinEntry(const PinEntry&) = delete;
    PinEntry& operator=(const PinEntry&) = delete;
    ~PinEntry() = default;

    // New entry with the same strings and tags and a deep copy of the packet.
    PinEntry CloneDeep() const;
    // New entry with the same strings and tags sharing this entry's packet (the tee).
    PinEntry Share() const;

    QString data_type;   // producer's data type; empty from the time sorter
    QString source;      // producing endpoint path; empty from the time sorter
    quint64 tag1 = 0;    // board record words, carried unchanged
    quint64 tag2 = 0;
    SharedPacket packet;
    // Non-zero on a drain marker: an entry without packet that a source sends after
    // everything it had read, and that every block passes on after what came before it.
    // A recorder that has seen marker N holds every event read before N was asked for.
    quint64 marker = 0;
    bool IsMarker() const { return marker != 0 && !packet; }
};

