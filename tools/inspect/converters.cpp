/*
 * Formats decoded records as CSV or JSON text and bins energies into spectra. The number writers
 * go through std::to_chars, so no output depends on the C locale. TextConverter is driven as
 * Begin, then one On* call per record, then End. Begin writes the JSON opening bracket or the rate
 * CSV header. Each On* call rebuilds the reused m_buffer and writes it at once, and m_count tells
 * the JSON forms when a separator must come before the record. SpectrumSink counts one channel's
 * raw energies into equal bins below a ceiling and counts the rest as overflow.
 */
#include "converters.h"

#include <charconv>
#include <cmath>
#include <limits>

void AppendDecimal(std::string& out, std::uint64_t value)
{
    // 24 bytes hold the 20 digits of the largest uint64, or a sign and 19 digits for int64, so
    // to_chars cannot run out of room and res.ptr marks the end of the digits.
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, std::size_t(res.ptr - digits));
}

void AppendDecimal(std::string& out, std::int64_t value)
{
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, std::size_t(res.ptr - digits));
}

// printf's "%g" (precision 6) without the C locale's say in the decimal point.
void AppendGeneral6(std::string& out, double value)
{
    // NaN and the infinities are written as 0, so no "nan" or "inf" token reaches the text.
    if (!std::isfinite(value))
        value = 0.0;
    char digits[32];
    // Precision 6 in general format chooses fixed or scientific as %g does: 1234567.0 gives
    // 1.23457e+06 and 0.5 gives 0.5.
    const auto res = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
    out.append(digits, std::size_t(res.ptr - digits));
}

// printf's "%f": the rate dump writes its rates with six decimals.
void AppendFixed6(std::string& out, double value)
{
    char digits[400]; // "%f" of the largest double is 316 characters
    const auto res = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
    out.append(digits, std::size_t(res.ptr - digits));
}

namespace {

// The JSON form of a waveform keeps analog samples as integers, cut toward zero.
std::int64_t TruncateToInt32(double value)
{
    // NaN maps to 0, out-of-range values clamp to the int32 limits, and the rest truncate: 3.9
    // gives 3, -3.9 gives -3 and 1e10 gives 2147483647.
    if (std::isnan(value))
        return 0;
    if (value <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (value >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return std::int64_t(std::trunc(value));
}

// Joins the values with commas, with no comma after the last, formatting each through append; an
// empty vector adds nothing.
template <typename T, typename F>
void AppendList(std::string& out, const std::vector<T>& values, F append)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        append(out, values[i]);
    }
}

void AppendU64(std::string& out, std::uint64_t v) { AppendDecimal(out, v); }

// The rate CSV header always names 32 channels and the trigger channel.
std::string RateCsvHeader()
{
    // The header has 33 input columns (ch0 to ch31 and T0) but only 32 output columns, for both
    // rates and counts, which is why OnRate stops one short on the output lists.
    std::string h = "timestamp";
    for (int i = 0; i < 32; ++i)
        h += ",rate_in_ch" + std::to_string(i);
    h += ",rate_in_T0";
    for (int i = 0; i < 32; ++i)
        h += ",rate_out_ch" + std::to_string(i);
    for (int i = 0; i < 32; ++i)
        h += ",counts_in_ch" + std::to_string(i);
    h += ",counts_in_T0";
    for (int i = 0; i < 32; ++i)
        h += ",counts_out_ch" + std::to_string(i);
    h += "\n";
    return h;
}

} // namespace

TextConverter::TextConverter(FileKind kind, TextFormat format, std::FILE* out)
    : m_kind(kind), m_format(format), m_out(out)
{
}

void TextConverter::Put(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), m_out);
}

void TextConverter::Begin()
{
    // JSON output is one array, so Begin must run before the first record and End after the last;
    // CSV event and waveform output gets no header line.
    if (m_format == TextFormat::Json)
        Put("[");
    else if (m_kind == FileKind::Rate)
        Put(RateCsvHeader());
}

void TextConverter::End()
{
    if (m_format == TextFormat::Json)
        Put("]");
    std::fflush(m_out);
}

void TextConverter::OnEnergy(const EnergyRecord& r)
{
    std::string& out = m_buffer;
    // m_buffer is reused across calls and clear keeps its capacity, so building a record's text
    // does not allocate again each time.
    out.clear();
    if (m_format == TextFormat::Csv) {
        AppendDecimal(out, r.timestamp);
        out.push_back(',');
        AppendDecimal(out, std::uint64_t(r.channel));
        out.push_back(',');
        AppendDecimal(out, std::uint64_t(r.energy_raw));
        out.append(",\n");
    } else {
        // Every record after the first is preceded by a comma and newline, which keeps the array
        // valid between Begin's [ and End's ].
        if (m_count > 0)
            out.append(",\n");
        out.append("{\"timestamp\":");
        AppendDecimal(out, r.timestamp);
        out.append(",\"channel\":");
        AppendDecimal(out, std::uint64_t(r.channel));
        out.append(",\"energy_raw\":");
        AppendDecimal(out, std::uint64_t(r.energy_raw));
        out.append("}\n");
    }
    ++m_count;
    Put(out);
}

void TextConverter::OnRate(const RateRecord& r)
{
    std::string& out = m_buffer;
    out.clear();
    const std::size_t n = r.rates_in.size();
    if (m_format == TextFormat::Csv) {
        // The CSV row leaves out the last output rate and the last output count.
        AppendDecimal(out, r.elapsed_ms);
        out.push_back(',');
        for (std::size_t i = 0; i < n; ++i) {
            AppendFixed6(out, r.rates_in[i]);
            out.push_back(',');
        }
        // n is the input count; with n = 33 (32 channels and T0) this writes outputs 0 to 31,
        // matching the header's 32 rate_out columns. The i + 1 < n form also makes n = 0 write
        // nothing instead of wrapping around.
        for (std::size_t i = 0; i + 1 < n && i < r.rates_out.size(); ++i) {
            AppendFixed6(out, r.rates_out[i]);
            out.push_back(',');
        }
        for (std::size_t i = 0; i < n && i < r.counts_in.size(); ++i) {
            AppendDecimal(out, r.counts_in[i]);
            out.push_back(',');
        }
        for (std::size_t i = 0; i + 1 < n && i < r.counts_out.size(); ++i) {
            AppendDecimal(out, r.counts_out[i]);
            out.push_back(',');
        }
        out.push_back('\n');
    } else {
        if (m_count > 0)
            out.push_back(',');
        out.append("{\"timestamp\":");
        AppendDecimal(out, r.elapsed_ms);
        out.append(",\"rate_in\":[");
        AppendList(out, r.rates_in, AppendFixed6);
        out.append("],\"rate_out\":[");
        AppendList(out, r.rates_out, AppendFixed6);
        out.append("],\"counts_in\":[");
        AppendList(out, r.counts_in, AppendU64);
        out.append("],\"counts_out\":[");
        AppendList(out, r.counts_out, AppendU64);
        out.append("]}");
    }
    ++m_count;
    Put(out);
}

void TextConverter::OnWaveform(const WaveformRecord& r)
{
    std::string& out = m_buffer;
    out.clear();
    // analog and digital are channel-major: channel k's samples start at k * n_samples, so with 4
    // samples, channel 2 sample 1 is at index 9.
    const std::size_t samples = r.n_samples;
    // Writes n_channels, n_samples, n_analog, n_digital and the timestamp, each followed by sep.
    // In JSON each value is preceded by its key, and the first key also opens the record's object.
    auto header = [&](const char* sep, const char* const* names) {
        const std::uint64_t values[] = {r.n_channels, r.n_samples, r.n_analog, r.n_digital, r.timestamp};
        for (int i = 0; i < 5; ++i) {
            if (names)
                out.append(names[i]);
            AppendDecimal(out, values[i]);
            out.append(sep);
        }
    };
    if (m_format == TextFormat::Csv) {
        header(",", nullptr);
        for (std::size_t k = 0; k < r.n_channels; ++k) {
            for (std::size_t i = 0; i < samples; ++i) {
                AppendGeneral6(out, r.analog[k * samples + i]);
                out.push_back(',');
            }
            for (std::size_t i = 0; i < samples; ++i) {
                AppendDecimal(out, std::uint64_t(r.digital[k * samples + i]));
                out.push_back(',');
            }
        }
        out.push_back('\n');
    } else {
        static const char* const names[] = {"{\"n_channels\":", "\"n_samples\":", "\"n_analog\":",
                                            "\"n_digital\":", "\"timestamp\":"};
        if (m_count > 0)
            out.push_back(',');
        header(",", names);
        out.append("\"channels\":[");
        for (std::size_t k = 0; k < r.n_channels; ++k) {
            if (k > 0)
                out.push_back(',');
            out.append("{\"analog_traces\": [");
            for (std::size_t i = 0; i < samples; ++i) {
                if (i > 0)
                    out.push_back(',');
                AppendDecimal(out, TruncateToInt32(r.analog[k * samples + i]));
            }
            out.append("],\"digital_traces\": [");
            for (std::size_t i = 0; i < samples; ++i) {
                if (i > 0)
                    out.push_back(',');
                AppendDecimal(out, std::uint64_t(r.digital[k * samples + i]));
            }
            out.append("]}");
        }
        out.append("]}");
    }
    ++m_count;
    Put(out);
}

// Zero bins or a zero ceiling become 1, so OnEnergy never divides by zero and always has a bin to
// count into.
SpectrumSink::SpectrumSink(std::uint32_t channel, std::uint32_t bins, std::uint64_t max)
    : m_channel(channel), m_max(max == 0 ? 1 : max), m_counts(bins == 0 ? 1 : bins, 0)
{
}

void SpectrumSink::OnEnergy(const EnergyRecord& r)
{
    if (r.channel != m_channel)
        return;
    ++m_events;
    if (r.energy_raw >= m_max) {
        ++m_overflow;
        return;
    }
    // raw < max <= 2^32 and bins <= 2^24, so the product fits in 64 bits.
    const std::uint64_t bin = std::uint64_t(r.energy_raw) * m_counts.size() / m_max;
    // With max 4096 and 1024 bins, raw 1000 lands in bin 1000 * 1024 / 4096 = 250. Because raw is
    // below max, the bin is always below the bin count.
    ++m_counts[std::size_t(bin)];
}
