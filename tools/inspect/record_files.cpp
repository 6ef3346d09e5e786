/*
 * Identifies a recorded file from its bytes and name and checks it record by record. ScanBuffer
 * picks the kind and encoding from the four-byte magic, the extension and the first bytes, then
 * runs one reader for a binary, CSV or JSON recording, a statistics file or a single JSON
 * document. Every reader walks the data from the front and hands each decoded record to Scan,
 * which counts records and channels, tracks the time range and forwards the record to the optional
 * sink. The first damaged or truncated spot stops the reader, and only its offset and reason stay
 * in the result.
 */
#include "record_files.h"

#include "json_read.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

using Bytes = const unsigned char*;

// Little-endian whatever the host: the bytes 01 02 00 00 give 0x0201, that is 513.
std::uint32_t U32At(Bytes p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// The low word comes first, at p, and the high word follows at p+4.
std::uint64_t U64At(Bytes p)
{
    return std::uint64_t(U32At(p)) | (std::uint64_t(U32At(p + 4)) << 32);
}

double DoubleAt(Bytes p)
{
    const std::uint64_t bits = U64At(p);
    double value;
    // memcpy moves the bit pattern into the double without breaking aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float FloatAt(Bytes p)
{
    const std::uint32_t bits = U32At(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out)
{
    if (text.empty())
        return false;
    // The whole text must be consumed: "12a", "-1" for an unsigned T and a value beyond T's range
    // all fail, and empty text fails before from_chars is called.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

bool ParseDouble(std::string_view text, double& out)
{
    if (text.empty())
        return false;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    return (res.ec == std::errc() || res.ec == std::errc::result_out_of_range) &&
           res.ptr == text.data() + text.size();
}

// Returns the extension with its dot, or empty when the last path part has none: "a/b.csv" gives
// ".csv", while "run.d/data" gives nothing because its dot comes before the slash.
std::string EndsWith(const std::string& name)
{
    const auto dot = name.find_last_of('.');
    const auto slash = name.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return name.substr(dot);
}

// Shared bookkeeping of every reader.
class Scan
{
public:
    Scan(Bytes data, std::size_t size, const ScanOptions& options, ScanResult& result)
        : data(data), size(size), options(options), result(result)
    {
        // The result is reset first, so nothing from an earlier scan into the same result
        // survives.
        result = ScanResult();
        result.file_size = size;
    }

    // Clears truncated, so Truncated has to set it after calling this; readers return right after
    // either call, so one problem is kept.
    void Damaged(std::uint64_t offset, const std::string& why)
    {
        result.complete = false;
        result.truncated = false;
        result.damaged_offset = offset;
        result.problem = why;
    }

    void Truncated(std::uint64_t offset, const std::string& why)
    {
        Damaged(offset, why);
        result.truncated = true;
    }

    // The first time seeds first, min and max; last_time is the latest in file order, which may be
    // below max_time when records come out of order.
    void Time(std::uint64_t t)
    {
        if (!result.has_time) {
            result.has_time = true;
            result.first_time = result.min_time = result.max_time = t;
        }
        result.last_time = t;
        if (t < result.min_time)
            result.min_time = t;
        if (t > result.max_time)
            result.max_time = t;
    }

    void Energy(const EnergyRecord& r)
    {
        ++result.records;
        Time(r.timestamp);
        // Counts records per channel number as read from the record.
        ++result.channels[r.channel];
        if (options.sink)
            options.sink->OnEnergy(r);
    }

    void Rate(const RateRecord& r)
    {
        ++result.records;
        Time(std::uint64_t(r.elapsed_ms));
        // A rate record counts once for each of its channel indices 0 to nchannels-1.
        for (std::int32_t i = 0; i < r.nchannels; ++i)
            ++result.channels[std::uint32_t(i)];
        result.last_counts_in = r.counts_in;
        result.last_counts_out = r.counts_out;
        if (options.sink)
            options.sink->OnRate(r);
    }

    void Waveform(const WaveformRecord& r)
    {
        ++result.records;
        Time(r.timestamp);
        for (std::uint32_t k = 0; k < r.n_channels; ++k)
            ++result.channels[k];
        if (options.sink)
            options.sink->OnWaveform(r);
    }

    void Stat(const StatRecord& r)
    {
        ++result.records;
        // Zero, negative or NaN running times count as 0, and a fraction is dropped, so 12.7 s
        // becomes 12.
        Time(r.running_time_s > 0 ? std::uint64_t(r.running_time_s) : 0);
        result.last_stat = r;
        if (options.sink)
            options.sink->OnStat(r);
    }

    Bytes data;
    std::size_t size;
    const ScanOptions& options;
    ScanResult& result;
};

// ---- binary files ---------------------------------------------------------------------

// "ORVS" + creation time as decimal digits with no terminator, then 25-byte records.
// The digits are not delimited: present dates have ten, so at most ten are taken (a
// record may start with digit bytes); a shorter run belongs to an older clock.
void ScanEventBinary(Scan& s)
{
    s.result.kind = FileKind::Event;
    s.result.encoding = FileEncoding::Binary;
    std::size_t run = 0;
    // For "ORVS1700000000" followed by records, run is 10 and the records start at byte 14.
    while (4 + run < s.size && run < 10 && s.data[4 + run] >= '0' && s.data[4 + run] <= '9')
        ++run;
    if (run == 0) {
        if (s.size == 4)
            s.Truncated(4, "the file ends after the magic, before the creation time");
        else
            s.Damaged(4, "no creation time after the magic");
        return;
    }
    // Fewer than ten digits that reach the end may be a time cut short, so this is a truncation;
    // ten digits at the end form a complete header with no records.
    if (run < 10 && 4 + run == s.size) {
        s.Truncated(4, "the file ends inside the creation time");
        return;
    }
    std::int64_t created = 0;
    // At most ten digits always fit in 64 bits, so the parse succeeds and its result needs no
    // check.
    ParseNumber(std::string_view(reinterpret_cast<const char*>(s.data + 4), run), created);
    s.result.has_created = true;
    s.result.created = created;

    std::size_t pos = 4 + run;
    while (pos < s.size) {
        const std::size_t rest = s.size - pos;
        // Record layout: timestamp at 0 (8 bytes), channel at 8, raw energy at 12 and again at 16,
        // low energy at 20, flags at 24. With 10 bytes left the message reads "10 of 25 bytes".
        if (rest < 25) {
            s.Truncated(pos, "the last record is cut short (" + std::to_string(rest) + " of 25 bytes)");
            return;
        }
        Bytes p = s.data + pos;
        EnergyRecord r;
        r.timestamp = U64At(p);
        r.channel = U32At(p + 8);
        r.energy_raw = U32At(p + 12);
        const std::uint32_t again = U32At(p + 16);
        r.flags = p[24];
        // Every record holds the raw energy twice; a mismatch means lost framing.
        if (again != r.energy_raw) {
            s.Damaged(pos, "corrupted record: its two raw-energy words differ");
            return;
        }
        r.energy_low = U32At(p + 20);
        s.Energy(r);
        pos += 25;
    }
}

// 16-byte header "ORVR", 4 zero bytes, creation time (signed 64-bit); records of
// elapsed ms (8), N (4), N float rates in, N float rates out, N counts in, N counts out.
void ScanRateBinary(Scan& s)
{
    s.result.kind = FileKind::Rate;
    s.result.encoding = FileEncoding::Binary;
    // Only the zero bytes that are present are checked, so a short file with a non-zero byte there
    // is damaged rather than truncated.
    for (std::size_t i = 4; i < 8 && i < s.size; ++i) {
        if (s.data[i] != 0) {
            s.Damaged(4, "corrupted header: bytes 4 to 7 are not zero");
            return;
        }
    }
    if (s.size < 16) {
        // Offset 4 when the file ends before the zero bytes are complete, otherwise 8, inside the
        // creation time.
        s.Truncated(s.size < 8 ? 4 : 8, "the file ends inside the 16-byte header");
        return;
    }
    s.result.has_created = true;
    s.result.created = std::int64_t(U64At(s.data + 8));

    std::size_t pos = 16;
    // Starts at 0, so a negative time is refused in the first record too.
    std::int64_t previous = 0;
    while (pos < s.size) {
        const std::size_t rest = s.size - pos;
        // 12 bytes, the elapsed time and the channel count, are the least that any record holds.
        if (rest < 12) {
            s.Truncated(pos, "the last record is cut short (" + std::to_string(rest) + " bytes)");
            return;
        }
        Bytes p = s.data + pos;
        const std::int64_t elapsed = std::int64_t(U64At(p));
        const std::int32_t n = std::int32_t(U32At(p + 8));
        // The count is bounded before it sizes the record or any allocation.
        if (n < 0 || std::uint32_t(n) > kMaxChannels) {
            s.Damaged(pos, "corrupted record: channel count " + std::to_string(n));
            return;
        }
        // The dump timer only runs forward within a file.
        if (elapsed < previous) {
            s.Damaged(pos, "corrupted record: time " + std::to_string(elapsed) + " ms before " +
                               std::to_string(previous) + " ms of the previous record");
            return;
        }
        // Each channel takes 4 + 4 + 8 + 8 bytes spread over four consecutive blocks; two channels
        // give 12 + 48 = 60 bytes.
        const std::size_t length = 12 + std::size_t(n) * 24;
        if (rest < length) {
            s.Truncated(pos, "the last record is cut short (" + std::to_string(rest) + " of " +
                                 std::to_string(length) + " bytes)");
            return;
        }
        RateRecord r;
        r.elapsed_ms = elapsed;
        r.nchannels = n;
        const std::size_t count = std::size_t(n);
        r.rates_in.resize(count);
        r.rates_out.resize(count);
        r.counts_in.resize(count);
        r.counts_out.resize(count);
        Bytes q = p + 12;
        for (std::size_t i = 0; i < count; ++i)
            r.rates_in[i] = double(FloatAt(q + 4 * i));
        q += 4 * count;
        for (std::size_t i = 0; i < count; ++i)
            r.rates_out[i] = double(FloatAt(q + 4 * i));
        q += 4 * count;
        for (std::size_t i = 0; i < count; ++i)
            r.counts_in[i] = U64At(q + 8 * i);
        q += 8 * count;
        for (std::size_t i = 0; i < count; ++i)
            r.counts_out[i] = U64At(q + 8 * i);
        s.Rate(r);
        previous = elapsed;
        pos += length;
    }
}

// 16-byte prologue "ORVO", 0, 3 padding bytes, creation time; 32-byte record headers
// followed by per channel n_samples doubles and n_samples 32-bit words.
void ScanWaveformBinary(Scan& s)
{
    s.result.kind = FileKind::Waveform;
    s.result.encoding = FileEncoding::Binary;
    // Byte 4 is checked only when present; a file of exactly four bytes falls to the truncation
    // below with offset 4.
    if (s.size > 4 && s.data[4] != 0) {
        s.Damaged(4, "corrupted header: no terminator after the magic");
        return;
    }
    if (s.size < 16) {
        s.Truncated(s.size < 8 ? 4 : 8, "the file ends inside the 16-byte prologue");
        return;
    }
    s.result.has_created = true;
    s.result.created = std::int64_t(U64At(s.data + 8));

    std::size_t pos = 16;
    while (pos < s.size) {
        const std::size_t rest = s.size - pos;
        if (rest < 32) {
            s.Truncated(pos, "the last record is cut short (" + std::to_string(rest) + " bytes)");
            return;
        }
        Bytes p = s.data + pos;
        WaveformRecord r;
        r.n_channels = U32At(p);
        r.n_samples = U32At(p + 4);
        r.n_analog = U32At(p + 8);
        r.n_digital = U32At(p + 12);
        // The fixed words at +16 and +20 serve as a framing check of each record header.
        if (U32At(p + 16) != 0 || U32At(p + 20) != 1) {
            s.Damaged(pos, "corrupted record header (the words at +16 and +20 must be 0 and 1)");
            return;
        }
        // Both counts are bounded before they size the record.
        if (r.n_channels > kMaxChannels || r.n_samples > kMaxSamples) {
            s.Damaged(pos, "corrupted record header: " + std::to_string(r.n_channels) +
                               " channels of " + std::to_string(r.n_samples) + " samples");
            return;
        }
        r.timestamp = U64At(p + 24);
        // 8 bytes of analog and 4 of digital data per sample, computed in 64 bits: 2 channels of
        // 100 samples give 32 + 2400 = 2432 bytes.
        const std::uint64_t length = 32 + std::uint64_t(r.n_channels) * r.n_samples * 12;
        if (rest < length) {
            s.Truncated(pos, "the last record is cut short (" + std::to_string(rest) + " of " +
                                 std::to_string(length) + " bytes)");
            return;
        }
        // Samples are decoded only for a sink; without one the record is counted with its sample
        // lists left empty and is skipped by its length.
        if (s.options.sink) {
            const std::size_t samples = r.n_samples;
            r.analog.resize(std::size_t(r.n_channels) * samples);
            r.digital.resize(std::size_t(r.n_channels) * samples);
            // Within each channel all its doubles come first, then all its 32-bit words; both
            // lists are stored channel after channel, n_samples each.
            Bytes q = p + 32;
            for (std::size_t k = 0; k < r.n_channels; ++k) {
                for (std::size_t i = 0; i < samples; ++i)
                    r.analog[k * samples + i] = DoubleAt(q + 8 * i);
                q += 8 * samples;
                for (std::size_t i = 0; i < samples; ++i)
                    r.digital[k * samples + i] = U32At(q + 4 * i);
                q += 4 * samples;
            }
        }
        s.Waveform(r);
        pos += std::size_t(length);
    }
}

// ---- CSV files ------------------------------------------------------------------------

struct Line
{
    // Offset of the line's first byte, reported as the damage offset.
    std::size_t offset;
    std::string_view text; // without its line end
};

// Next complete line; false at the end of the data or, with `cut` set, when the data
// ends inside a line (every record of these files ends with a line end).
bool NextLine(Scan& s, std::size_t& pos, Line& line, bool& cut)
{
    cut = false;
    if (pos >= s.size)
        return false;
    // For "a\r\nb" the first call gives "a" at 0 and moves pos to 3; the next call finds no line
    // end and sets cut.
    const void* nl = std::memchr(s.data + pos, '\n', s.size - pos);
    if (nl == nullptr) {
        cut = true;
        return false;
    }
    const std::size_t end = std::size_t(static_cast<Bytes>(nl) - s.data);
    std::size_t stop = end;
    // The stop > pos test keeps an empty line from reading the byte before its start.
    if (stop > pos && s.data[stop - 1] == '\r')
        --stop; // CRLF from a text-mode writer elsewhere
    line.offset = pos;
    line.text = std::string_view(reinterpret_cast<const char*>(s.data + pos), stop - pos);
    pos = end + 1;
    return true;
}

// Fields of a record line; every field is followed by ",", so the last one is empty.
bool SplitFields(std::string_view text, std::vector<std::string_view>& fields)
{
    // "1,2,3," gives 1, 2, 3 and true; "1,2,3" gives false because its last field is not empty; an
    // empty line gives true with no fields.
    fields.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    if (fields.back().empty()) {
        fields.pop_back();
        return true;
    }
    return false;
}

std::string LineLabel(std::uint64_t number)
{
    // Numbers count from 1 and include any header line.
    return "line " + std::to_string(number);
}

void ScanEventCsv(Scan& s)
{
    s.result.kind = FileKind::Event;
    s.result.encoding = FileEncoding::Csv;
    std::size_t pos = 0;
    Line line;
    bool cut = false;
    std::vector<std::string_view> f;
    std::uint64_t number = 0;
    while (NextLine(s, pos, line, cut)) {
        ++number;
        // The line must hold exactly three fields; flags and low energy stay at their defaults,
        // since CSV lines do not hold them.
        EnergyRecord r;
        if (!SplitFields(line.text, f) || f.size() != 3 || !ParseNumber(f[0], r.timestamp) ||
            !ParseNumber(f[1], r.channel) || !ParseNumber(f[2], r.energy_raw)) {
            s.Damaged(line.offset, LineLabel(number) + " is not \"timestamp,channel,energy_raw,\"");
            return;
        }
        s.Energy(r);
    }
    // pos is the start of the unfinished line here, since NextLine does not move it on a cut.
    if (cut)
        s.Truncated(pos, "the last line has no line end");
}

void ScanRateCsv(Scan& s)
{
    s.result.kind = FileKind::Rate;
    s.result.encoding = FileEncoding::Csv;
    std::size_t pos = 0;
    Line line;
    bool cut = false;
    if (!NextLine(s, pos, line, cut)) {
        s.Truncated(0, cut ? "the header line has no line end" : "the file ends before the header line");
        return;
    }
    // Only the first ten characters are compared; the names of the rate columns are not checked.
    if (line.text.substr(0, 10) != "timestamp,") {
        s.Damaged(0, "the first line is not the \"timestamp,rate_in_ch0,...\" header");
        return;
    }
    std::vector<std::string_view> f;
    std::uint64_t number = 1;
    std::int64_t previous = 0;
    while (NextLine(s, pos, line, cut)) {
        ++number;
        const std::string bad = LineLabel(number) + " is not a rate row";
        // An empty line splits into no fields and is refused here.
        if (!SplitFields(line.text, f) || f.empty()) {
            s.Damaged(line.offset, bad);
            return;
        }
        // Row: time, N rates in, N-1 rates out, N counts in, N-1 counts out.
        const std::size_t values = f.size() - 1;
        std::size_t n = 0;
        if (values != 0) {
            // With n channels a row holds 4n-2 values after the time. For example, 6 values give n
            // = 2: 2 rates in, 1 rate out, 2 counts in and 1 count out. A row holding only the
            // time gives n = 0.
            if ((values + 2) % 4 != 0) {
                s.Damaged(line.offset, bad + " (" + std::to_string(f.size()) + " values)");
                return;
            }
            n = (values + 2) / 4;
        }
        if (n > kMaxChannels) {
            s.Damaged(line.offset, bad + " (too many values)");
            return;
        }
        RateRecord r;
        // nchannels is n, though the out lists hold n-1 entries.
        r.nchannels = std::int32_t(n);
        const std::size_t nOut = n == 0 ? 0 : n - 1;
        r.rates_in.resize(n);
        r.rates_out.resize(nOut);
        r.counts_in.resize(n);
        r.counts_out.resize(nOut);
        // Times must not go back; previous starts at 0, so the first row needs a non-negative
        // time. Once ok is false the remaining fields are not parsed, and i never passes the field
        // count fixed by the checks above.
        bool ok = ParseNumber(f[0], r.elapsed_ms) && r.elapsed_ms >= previous;
        std::size_t i = 1;
        for (auto& v : r.rates_in)
            ok = ok && ParseDouble(f[i++], v);
        for (auto& v : r.rates_out)
            ok = ok && ParseDouble(f[i++], v);
        for (auto& v : r.counts_in)
            ok = ok && ParseNumber(f[i++], v);
        for (auto& v : r.counts_out)
            ok = ok && ParseNumber(f[i++], v);
        if (!ok) {
            s.Damaged(line.offset, bad);
            return;
        }
        previous = r.elapsed_ms;
        s.Rate(r);
    }
    if (cut)
        s.Truncated(pos, "the last line has no line end");
}

void ScanWaveformCsv(Scan& s)
{
    s.result.kind = FileKind::Waveform;
    s.result.encoding = FileEncoding::Csv;
    std::size_t pos = 0;
    Line line;
    bool cut = false;
    std::vector<std::string_view> f;
    std::uint64_t number = 0;
    while (NextLine(s, pos, line, cut)) {
        ++number;
        const std::string bad = LineLabel(number) + " is not a waveform row";
        WaveformRecord r;
        // A row holds five header values, then per channel n_samples analog values and n_samples
        // digital words, so 1 channel of 3 samples needs 11 fields. The counts are bounded before
        // the field count is computed in 64 bits.
        if (!SplitFields(line.text, f) || f.size() < 5 || !ParseNumber(f[0], r.n_channels) ||
            !ParseNumber(f[1], r.n_samples) || !ParseNumber(f[2], r.n_analog) ||
            !ParseNumber(f[3], r.n_digital) || !ParseNumber(f[4], r.timestamp) ||
            r.n_channels > kMaxChannels || r.n_samples > kMaxSamples ||
            f.size() != 5 + std::uint64_t(r.n_channels) * r.n_samples * 2) {
            s.Damaged(line.offset, bad);
            return;
        }
        const std::size_t samples = r.n_samples;
        // Unlike the binary reader, this one always decodes the samples, sink or not.
        r.analog.resize(std::size_t(r.n_channels) * samples);
        r.digital.resize(std::size_t(r.n_channels) * samples);
        std::size_t i = 5;
        bool ok = true;
        for (std::size_t k = 0; k < r.n_channels && ok; ++k) {
            for (std::size_t j = 0; j < samples; ++j)
                ok = ok && ParseDouble(f[i++], r.analog[k * samples + j]);
            for (std::size_t j = 0; j < samples; ++j)
                ok = ok && ParseNumber(f[i++], r.digital[k * samples + j]);
        }
        if (!ok) {
            s.Damaged(line.offset, bad);
            return;
        }
        s.Waveform(r);
    }
    if (cut)
        s.Truncated(pos, "the last line has no line end");
}

// Header line of a statistics file; it has no trailing comma, unlike the record lines of the other
// CSV files.
constexpr std::string_view kStatHeader = "RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte";

// Statistics lines; a restarted run appends its header again to the same file.
void ScanStat(Scan& s)
{
    s.result.kind = FileKind::Stat;
    s.result.encoding = FileEncoding::Csv;
    std::size_t pos = 0;
    Line line;
    bool cut = false;
    std::uint64_t number = 0;
    while (NextLine(s, pos, line, cut)) {
        ++number;
        // A header line is skipped wherever it appears.
        if (line.text == kStatHeader)
            continue;
        const std::size_t c1 = line.text.find(',');
        // A missing comma makes c1 or c2 npos and npos is passed along, so c3 is npos whenever the
        // line has fewer than three commas.
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.text.find(',', c1 + 1);
        const std::size_t c3 = c2 == std::string_view::npos ? c2 : line.text.find(',', c2 + 1);
        StatRecord r;
        // The line must hold exactly four fields and no trailing comma, for example
        // "12.5,100,8.0,4096".
        if (c3 == std::string_view::npos || line.text.find(',', c3 + 1) != std::string_view::npos ||
            !ParseDouble(line.text.substr(0, c1), r.running_time_s) ||
            !ParseNumber(line.text.substr(c1 + 1, c2 - c1 - 1), r.total_events) ||
            !ParseDouble(line.text.substr(c2 + 1, c3 - c2 - 1), r.event_rate_hz) ||
            !ParseNumber(line.text.substr(c3 + 1), r.used_space)) {
            s.Damaged(line.offset, LineLabel(number) + " is not a statistics line");
            return;
        }
        s.Stat(r);
    }
    if (cut)
        s.Truncated(pos, "the last line has no line end");
}

// ---- JSON files -----------------------------------------------------------------------

using simdjson::dom::element;

bool ArrayOf(element object, const char* key, std::vector<double>& out)
{
    element v;
    simdjson::dom::array items;
    if (!JsonMember(object, key, v) || v.get_array().get(items) != simdjson::SUCCESS)
        return false;
    // The list is sized first and filled in order; on a non-number the call fails with the list
    // partly filled.
    out.resize(items.size());
    std::size_t i = 0;
    for (element item : items) {
        if (!JsonDouble(item, out[i++]))
            return false;
    }
    return true;
}

// Works like ArrayOf, with read choosing the exact integer width, such as JsonU64.
template <typename T, typename Read>
bool ArrayOfInts(element object, const char* key, std::vector<T>& out, Read read)
{
    element v;
    simdjson::dom::array items;
    if (!JsonMember(object, key, v) || v.get_array().get(items) != simdjson::SUCCESS)
        return false;
    out.resize(items.size());
    std::size_t i = 0;
    for (element item : items) {
        if (!read(item, out[i++]))
            return false;
    }
    return true;
}

template <typename T, typename Read>
bool Member(element object, const char* key, T& out, Read read)
{
    element v;
    return JsonMember(object, key, v) && read(v, out);
}

bool Has(element object, const char* key)
{
    element v;
    return JsonMember(object, key, v);
}

FileKind KindOfJsonRecord(element v)
{
    // Checked in this order; in ScanJson the first record fixes the kind for all later records of
    // an unforced file.
    if (!v.is_object())
        return FileKind::Unknown;
    if (Has(v, "energy_raw"))
        return FileKind::Event;
    if (Has(v, "rate_in"))
        return FileKind::Rate;
    if (Has(v, "n_channels"))
        return FileKind::Waveform;
    return FileKind::Unknown;
}

bool JsonRecord(Scan& s, element v, std::string& why)
{
    switch (s.result.kind) {
    case FileKind::Event: {
        EnergyRecord r;
        if (!Member(v, "timestamp", r.timestamp, JsonU64) || !Member(v, "channel", r.channel, JsonU32) ||
            !Member(v, "energy_raw", r.energy_raw, JsonU32)) {
            why = "not an event record";
            return false;
        }
        s.Energy(r);
        return true;
    }
    case FileKind::Rate: {
        RateRecord r;
        // The JSON timestamp becomes elapsed_ms and must not be negative; unlike a CSV row, all
        // four lists have one entry per channel.
        if (!Member(v, "timestamp", r.elapsed_ms, JsonI64) || r.elapsed_ms < 0 ||
            !ArrayOf(v, "rate_in", r.rates_in) || !ArrayOf(v, "rate_out", r.rates_out) ||
            !ArrayOfInts(v, "counts_in", r.counts_in, JsonU64) ||
            !ArrayOfInts(v, "counts_out", r.counts_out, JsonU64) || r.rates_in.size() > kMaxChannels) {
            why = "not a rate record";
            return false;
        }
        r.nchannels = std::int32_t(r.rates_in.size());
        if (r.rates_out.size() != r.rates_in.size() || r.counts_in.size() != r.rates_in.size() ||
            r.counts_out.size() != r.rates_in.size()) {
            why = "rate record with lists of different lengths";
            return false;
        }
        s.Rate(r);
        return true;
    }
    case FileKind::Waveform: {
        WaveformRecord r;
        element channelsValue;
        simdjson::dom::array channels;
        // The channels list must have exactly n_channels entries; each entry is an object with
        // analog_traces (signed 32-bit) and digital_traces (unsigned 32-bit), each n_samples long.
        if (!Member(v, "n_channels", r.n_channels, JsonU32) || !Member(v, "n_samples", r.n_samples, JsonU32) ||
            !Member(v, "n_analog", r.n_analog, JsonU32) || !Member(v, "n_digital", r.n_digital, JsonU32) ||
            !Member(v, "timestamp", r.timestamp, JsonU64) || !JsonMember(v, "channels", channelsValue) ||
            channelsValue.get_array().get(channels) != simdjson::SUCCESS ||
            channels.size() != r.n_channels || r.n_samples > kMaxSamples) {
            why = "not a waveform record";
            return false;
        }
        const std::size_t samples = r.n_samples;
        r.analog.reserve(channels.size() * samples);
        r.digital.reserve(channels.size() * samples);
        std::vector<std::int32_t> analog;
        std::vector<std::uint32_t> digital;
        for (element channel : channels) {
            if (!channel.is_object() || !ArrayOfInts(channel, "analog_traces", analog, JsonI32) ||
                !ArrayOfInts(channel, "digital_traces", digital, JsonU32) || analog.size() != samples ||
                digital.size() != samples) {
                why = "waveform record with a malformed channel";
                return false;
            }
            // Channels are appended in order, which gives the same channel-after-channel layout as
            // the binary reader.
            r.analog.insert(r.analog.end(), analog.begin(), analog.end());
            r.digital.insert(r.digital.end(), digital.begin(), digital.end());
        }
        s.Waveform(r);
        return true;
    }
    default:
        why = "not a record of an event, rate or waveform file";
        return false;
    }
}

// "[" records separated by "," (and line ends) "]". The closing bracket is written when
// the recording is stopped; a file without it was not closed.
void ScanJson(Scan& s)
{
    s.result.encoding = FileEncoding::Json;
    // A forced kind applies; otherwise the first record picks one.
    s.result.kind = s.options.kind;
    std::size_t pos = 0;
    SkipJsonSpace(s.data, s.size, pos);
    if (pos >= s.size) {
        s.Truncated(pos, "the file ends before the opening '['");
        return;
    }
    if (s.data[pos] != '[') {
        s.Damaged(pos, "the file does not start with '['");
        return;
    }
    ++pos;
    // One parser for the whole file: it keeps its buffers from record to record.
    simdjson::dom::parser parser;
    bool first = true;
    for (;;) {
        SkipJsonSpace(s.data, s.size, pos);
        if (pos >= s.size) {
            s.Truncated(pos, first ? "the file ends without records and without the closing ']'"
                                   : "the file ends without the closing ']'");
            return;
        }
        // "[]" ends here with no records; anything but white space after the ']' is damage.
        if (s.data[pos] == ']') {
            ++pos;
            SkipJsonSpace(s.data, s.size, pos);
            if (pos < s.size)
                s.Damaged(pos, "data after the closing ']'");
            return;
        }
        // The separator is checked before every record but the first, so "[{...},]" fails below on
        // the ']'.
        if (!first) {
            if (s.data[pos] != ',') {
                s.Damaged(pos, "expected ',' or ']' between records");
                return;
            }
            ++pos;
            SkipJsonSpace(s.data, s.size, pos);
            if (pos >= s.size) {
                s.Truncated(pos, "the file ends after a ',' where a record should follow");
                return;
            }
        }
        const std::size_t start = pos;
        // An array gets past this check and the framing, but no record kind accepts it.
        if (s.data[start] != '{' && s.data[start] != '[') {
            s.Damaged(start, "corrupted record: not a JSON object");
            return;
        }
        // Framing first makes a cut record read as a truncation rather than a simdjson error, and
        // simdjson sees only this record.
        const JsonSpan span = FindJsonContainerEnd(s.data, s.size, start);
        if (span.result == JsonSpan::Cut) {
            s.Truncated(start, "the last record is cut short");
            return;
        }
        if (span.result == JsonSpan::TooDeep) {
            s.Damaged(span.offset, "corrupted record: nesting too deep");
            return;
        }
        element value;
        const simdjson::error_code error =
            parser.parse(s.data + start, span.end - start).get(value);
        if (error != simdjson::SUCCESS) {
            // The record's start is the reported offset, whatever byte simdjson stopped at.
            s.Damaged(start, std::string("corrupted record: ") + simdjson::error_message(error));
            return;
        }
        if (s.result.kind == FileKind::Unknown)
            s.result.kind = KindOfJsonRecord(value);
        std::string why;
        if (!JsonRecord(s, value, why)) {
            s.Damaged(start, "corrupted record: " + why);
            return;
        }
        // Scanning resumes right after the record's closing bracket.
        pos = span.end;
        first = false;
    }
}

// A JSON object rather than a recording: the run summary, a block's histograms saved
// with the run, or the copy of the configuration the run was started with.
void ScanJsonDocument(Scan& s, std::size_t first)
{
    s.result.encoding = FileEncoding::Json;
    // Framing first tells a cut document from a broken one before any parsing.
    const JsonSpan span = FindJsonContainerEnd(s.data, s.size, first);
    if (span.result == JsonSpan::Cut) {
        s.Truncated(first, "the file ends inside its JSON object");
        return;
    }
    if (span.result == JsonSpan::TooDeep) {
        s.Damaged(span.offset, "nesting too deep");
        return;
    }
    std::size_t after = span.end;
    SkipJsonSpace(s.data, s.size, after);
    // Only white space may follow the object.
    if (after < s.size) {
        s.Damaged(after, "data after the JSON object");
        return;
    }
    simdjson::dom::parser parser;
    element root;
    const simdjson::error_code error = parser.parse(s.data + first, span.end - first).get(root);
    if (error != simdjson::SUCCESS) {
        s.Damaged(first, std::string("not valid JSON: ") + simdjson::error_message(error));
        return;
    }
    std::string text;
    // Tested in order: run summary, saved histogram, configuration; a document with the keys of
    // two kinds is taken as the earlier one.
    if (Has(root, "events_stored") && Has(root, "files")) {
        s.result.kind = FileKind::Summary;
        std::uint64_t stored = 0;
        element files;
        simdjson::dom::array list;
        if (!Member(root, "run_id", text, JsonText) || !Member(root, "events_stored", stored, JsonU64) ||
            !JsonMember(root, "files", files) || files.get_array().get(list) != simdjson::SUCCESS) {
            s.Damaged(first, "a run summary without its \"run_id\", \"events_stored\" or \"files\" list");
            return;
        }
        s.result.description = "summary of run " + text + ": " + std::to_string(stored) + " events stored, " +
                               std::to_string(list.size()) + " files listed (check the folder with --check-run)";
        return;
    }
    if (Has(root, "path") && Has(root, "type") && Has(root, "data")) {
        s.result.kind = FileKind::Histogram;
        std::string type;
        element data;
        // data must be an array or an object.
        if (!Member(root, "path", text, JsonText) || !Member(root, "type", type, JsonText) ||
            !JsonMember(root, "data", data) || !(data.is_array() || data.is_object())) {
            s.Damaged(first, "a saved histogram without its \"path\", \"type\" or \"data\"");
            return;
        }
        s.result.description = "histograms of block " + text + " (" + type + ") saved with the run";
        return;
    }
    if (Has(root, "Hardware") || Has(root, "processing")) {
        s.result.kind = FileKind::Config;
        s.result.description = "copy of the server configuration the run was started with";
        return;
    }
    s.Damaged(first, "a JSON object that is no run summary, saved histogram or configuration");
}

// ---- detection ------------------------------------------------------------------------

bool StartsWith(Bytes data, std::size_t size, std::string_view prefix)
{
    // The size check comes first, which keeps memcmp inside the data.
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// Kind of a CSV file from its first line: 3 values for events, 5 or more for waveforms.
FileKind KindOfCsv(Bytes data, std::size_t size)
{
    // Rate and statistics files open with a named header line; event and waveform files have none,
    // so the commas of their first line decide.
    if (StartsWith(data, size, "timestamp,"))
        return FileKind::Rate;
    if (StartsWith(data, size, "RUNNING_TIME_s,"))
        return FileKind::Stat;
    const void* nl = std::memchr(data, '\n', size);
    const std::size_t end = nl ? std::size_t(static_cast<Bytes>(nl) - data) : size;
    std::size_t commas = 0;
    for (std::size_t i = 0; i < end; ++i)
        commas += data[i] == ',' ? 1 : 0;
    // An event line "t,c,e," has three commas, and a waveform row has five header values each
    // followed by a comma, so at least five; four commas name no kind.
    if (commas == 3)
        return FileKind::Event;
    if (commas >= 5)
        return FileKind::Waveform;
    return FileKind::Unknown;
}

} // namespace

// These names are also the ones ParseKindName accepts.
const char* KindName(FileKind kind)
{
    switch (kind) {
    case FileKind::Event: return "event";
    case FileKind::Rate: return "rate";
    case FileKind::Waveform: return "waveform";
    case FileKind::Stat: return "stat";
    case FileKind::Summary: return "run_summary";
    case FileKind::Histogram: return "histogram";
    case FileKind::Config: return "configuration";
    default: return "unknown";
    }
}

const char* EncodingName(FileEncoding encoding)
{
    switch (encoding) {
    case FileEncoding::Binary: return "bin";
    case FileEncoding::Csv: return "csv";
    case FileEncoding::Json: return "json";
    default: return "unknown";
    }
}

bool ParseKindName(const std::string& text, FileKind& kind)
{
    // Only the four recording kinds can be named.
    for (FileKind k : {FileKind::Event, FileKind::Rate, FileKind::Waveform, FileKind::Stat}) {
        if (text == KindName(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

void ScanBuffer(const unsigned char* data, std::size_t size, const ScanOptions& options,
                ScanResult& result)
{
    // Scan resets result before anything else is set.
    Scan s(data, size, options, result);
    const std::string ext = EndsWith(options.name);

    struct Magic
    {
        std::string_view text;
        FileKind kind;
        void (*scan)(Scan&);
    };
    static const Magic magics[] = {{"ORVS", FileKind::Event, ScanEventBinary},
                                   {"ORVR", FileKind::Rate, ScanRateBinary},
                                   {"ORVO", FileKind::Waveform, ScanWaveformBinary}};
    // A magic wins over the extension; a forced kind that contradicts the magic is damage at
    // offset 0.
    for (const Magic& m : magics) {
        if (StartsWith(data, size, m.text)) {
            if (options.kind != FileKind::Unknown && options.kind != m.kind) {
                result.kind = m.kind;
                result.encoding = FileEncoding::Binary;
                s.Damaged(0, std::string("the magic says a ") + KindName(m.kind) + " file, not a " +
                                 KindName(options.kind) + " file");
                return;
            }
            m.scan(s);
            return;
        }
    }

    // Checked after the magics, since an empty file cannot hold one.
    if (size == 0) {
        result.kind = options.kind;
        // The writers put nothing in a CSV or statistics file before the first record;
        // every other kind of file starts with a header or "[".
        if (ext == ".csv" || ext == ".stat") {
            // An empty CSV or statistics file is read as holding no records, with no problem
            // recorded.
            result.encoding = FileEncoding::Csv;
            if (ext == ".stat")
                result.kind = FileKind::Stat;
            return;
        }
        if (ext == ".json")
            result.encoding = FileEncoding::Json;
        else if (ext == ".bin")
            result.encoding = FileEncoding::Binary;
        // Any other empty file lacks its header or '[' and counts as truncated.
        s.Truncated(0, "the file is empty");
        return;
    }

    // A binary file cut inside its magic, or a magic that lost a byte.
    bool magicPrefix = false;
    for (const Magic& m : magics)
        magicPrefix = magicPrefix || (size < 4 && std::memcmp(m.text.data(), data, size) == 0);
    if (ext == ".bin" || magicPrefix) {
        result.encoding = FileEncoding::Binary;
        result.kind = options.kind;
        if (magicPrefix)
            s.Truncated(0, "the file ends inside the magic");
        else
            s.Damaged(0, "unknown magic (expected \"ORVS\", \"ORVR\" or \"ORVO\")");
        return;
    }

    std::size_t first = 0;
    SkipJsonSpace(data, size, first);
    // Only the forced kinds of recordings exclude a document.
    if (first < size && data[first] == '{' && options.kind == FileKind::Unknown) {
        ScanJsonDocument(s, first);
        return;
    }
    // A leading '[' or a .json name means a recording made of JSON records.
    if ((first < size && data[first] == '[') || ext == ".json") {
        ScanJson(s);
        return;
    }

    // A forced kind wins; otherwise the first line decides, and a .stat name overrides that guess.
    FileKind kind = options.kind != FileKind::Unknown ? options.kind : KindOfCsv(data, size);
    if (ext == ".stat" && options.kind == FileKind::Unknown)
        kind = FileKind::Stat;
    switch (kind) {
    case FileKind::Event: ScanEventCsv(s); return;
    case FileKind::Rate: ScanRateCsv(s); return;
    case FileKind::Waveform: ScanWaveformCsv(s); return;
    case FileKind::Stat: ScanStat(s); return;
    // Reached when no reader applies.
    default:
        result.encoding = FileEncoding::Csv;
        // A first line without its line end says too little to tell what it was.
        if (std::memchr(data, '\n', size) == nullptr)
            s.Truncated(0, "the file ends inside its first line");
        else
            s.Damaged(0, "not an event, rate, waveform or statistics file");
        return;
    }
}
