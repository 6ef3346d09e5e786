// The readers of orvane-inspect on complete, truncated and corrupted recordings.

#include "fixtures.h"
#include "record_files.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

using namespace fixtures;

namespace {

// Wraps ScanBuffer around a QByteArray with a fresh result. The name is passed as the file name
// and the kind as a given kind; with the defaults, an empty name and Unknown, the tests check what
// is found from the bytes alone.
ScanResult ScanBytes(const QByteArray& bytes, const std::string& name = std::string(),
                     FileKind kind = FileKind::Unknown)
{
    ScanOptions options;
    options.name = name;
    options.kind = kind;
    ScanResult result;
    ScanBuffer(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()),
               options, result);
    return result;
}

// One line per event, "timestamp,channel,raw," with a trailing comma, the same form as
// events_2.csv in the run-folder tests.
QByteArray EventCsv(const std::vector<Event>& events)
{
    QByteArray out;
    for (const Event& e : events)
        out += QByteArray::number(e.timestamp) + ',' + QByteArray::number(e.channel) + ',' +
               QByteArray::number(e.raw) + ",\n";
    return out;
}

// Records are separated by ",\n" and each ends with "}\n"; two events give "[{...}\n,\n{...}\n]",
// and none give "[]".
QByteArray EventJson(const std::vector<Event>& events)
{
    QByteArray out = "[";
    for (size_t i = 0; i < events.size(); ++i) {
        if (i > 0)
            out += ",\n";
        out += "{\"timestamp\":" + QByteArray::number(events[i].timestamp) + ",\"channel\":" +
               QByteArray::number(events[i].channel) + ",\"energy_raw\":" +
               QByteArray::number(events[i].raw) + "}\n";
    }
    return out + "]";
}

// A row holds elapsed_ms, n input rates, n − 1 output rates, n input counts and n − 1 output
// counts, each followed by a comma. With n = 33 that is 1 + 33 + 32 + 33 + 32 = 131 fields. The
// rates are printed with 6 significant digits.
QByteArray RateCsv(const std::vector<Rate>& rates)
{
    QByteArray out = "timestamp,rate_in_ch0,rate_in_ch1\n"; // the reader takes any header names
    for (const Rate& r : rates) {
        const size_t n = r.rates_in.size();
        out += QByteArray::number(r.elapsed_ms) + ',';
        for (size_t i = 0; i < n; ++i)
            out += QByteArray::number(double(r.rates_in[i]), 'g', 6) + ',';
        for (size_t i = 0; i + 1 < n; ++i)
            out += QByteArray::number(double(r.rates_out[i]), 'g', 6) + ',';
        for (size_t i = 0; i < n; ++i)
            out += QByteArray::number(r.counts_in[i]) + ',';
        for (size_t i = 0; i + 1 < n; ++i)
            out += QByteArray::number(r.counts_out[i]) + ',';
        out += '\n';
    }
    return out;
}

// Comma-separated with no trailing comma; an empty vector gives an empty array, so the JSON
// writers emit "[]".
template <typename T>
QByteArray JoinNumbers(const std::vector<T>& values)
{
    QByteArray out;
    for (size_t i = 0; i < values.size(); ++i)
        out += (i ? "," : "") + QByteArray::number(values[i]);
    return out;
}

// One object per record, separated by commas; the rate arrays are widened to double before
// printing.
QByteArray RateJson(const std::vector<Rate>& rates)
{
    QByteArray out = "[";
    for (size_t k = 0; k < rates.size(); ++k) {
        const Rate& r = rates[k];
        std::vector<double> in(r.rates_in.begin(), r.rates_in.end());
        std::vector<double> outRates(r.rates_out.begin(), r.rates_out.end());
        out += (k ? "," : "") + QByteArray("{\"timestamp\":") + QByteArray::number(r.elapsed_ms) +
               ",\"rate_in\":[" + JoinNumbers(in) + "],\"rate_out\":[" + JoinNumbers(outRates) +
               "],\"counts_in\":[" + JoinNumbers(r.counts_in) + "],\"counts_out\":[" +
               JoinNumbers(r.counts_out) + "]}";
    }
    return out + "]";
}

// Five header numbers, then for each channel its n_samples analog values and then its n_samples
// digital values, read channel-major at k × n_samples + s. With 2 channels and 3 samples a row has
// 5 + 2 × (3 + 3) = 17 fields.
QByteArray WaveCsv(const std::vector<Wave>& waves)
{
    QByteArray out;
    for (const Wave& w : waves) {
        for (quint64 v : {quint64(w.n_channels), quint64(w.n_samples), quint64(w.n_analog),
                          quint64(w.n_digital), w.timestamp})
            out += QByteArray::number(v) + ',';
        for (quint32 k = 0; k < w.n_channels; ++k) {
            for (quint32 s = 0; s < w.n_samples; ++s)
                out += QByteArray::number(w.analog[k * w.n_samples + s], 'g', 6) + ',';
            for (quint32 s = 0; s < w.n_samples; ++s)
                out += QByteArray::number(w.digital[k * w.n_samples + s]) + ',';
        }
        out += '\n';
    }
    return out;
}

// Each channel becomes an object of analog_traces and digital_traces; the analog samples are cast
// to qint32, so they are printed as integers.
QByteArray WaveJson(const std::vector<Wave>& waves)
{
    QByteArray out = "[";
    for (size_t i = 0; i < waves.size(); ++i) {
        const Wave& w = waves[i];
        out += (i ? "," : "") + QByteArray("{\"n_channels\":") + QByteArray::number(w.n_channels) +
               ",\"n_samples\":" + QByteArray::number(w.n_samples) + ",\"n_analog\":" +
               QByteArray::number(w.n_analog) + ",\"n_digital\":" + QByteArray::number(w.n_digital) +
               ",\"timestamp\":" + QByteArray::number(w.timestamp) + ",\"channels\":[";
        for (quint32 k = 0; k < w.n_channels; ++k) {
            std::vector<qint32> analog;
            for (quint32 s = 0; s < w.n_samples; ++s)
                analog.push_back(qint32(w.analog[k * w.n_samples + s]));
            // Channel k owns digital samples [k × n_samples, (k + 1) × n_samples).
            std::vector<quint32> digital(w.digital.begin() + k * w.n_samples,
                                         w.digital.begin() + (k + 1) * w.n_samples);
            out += (k ? "," : "") + QByteArray("{\"analog_traces\": [") + JoinNumbers(analog) +
                   "],\"digital_traces\": [" + JoinNumbers(digital) + "]}";
        }
        out += "]}";
    }
    return out + "]";
}

// The expected per-channel counts when each of channels 0 to channels − 1 holds count records;
// Uniform(33, 3) gives 33 entries of 3.
std::map<std::uint32_t, std::uint64_t> Uniform(int channels, std::uint64_t count)
{
    std::map<std::uint32_t, std::uint64_t> m;
    for (int i = 0; i < channels; ++i)
        m[std::uint32_t(i)] = count;
    return m;
}

// A whole file and the summary the scan must give: kind, encoding, record count, records per
// channel, and first and last time.
struct CompleteCase
{
    const char* name;
    QByteArray bytes;
    const char* file;
    FileKind kind;
    FileEncoding encoding;
    std::uint64_t records;
    std::map<std::uint32_t, std::uint64_t> channels;
    std::uint64_t first_time, last_time;
};

void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }

std::vector<CompleteCase> CompleteCases()
{
    const auto events = SomeEvents(10); // channels 0,1,2 get 4,3,3
    const std::map<std::uint32_t, std::uint64_t> eventChannels{{0, 4}, {1, 3}, {2, 3}};
    const auto rates = SomeRates(3, 33);
    const auto waves = SomeWaves(3, 2, 100);
    // The header repeats mid-file, and the last row writes its running time with an exponent. The
    // expected first and last times of 1 and 1500000 take 1.002 as 1 and 1.5e+06 as 1500000.
    const QByteArray stat = "RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n"
                            "1.002,100,99.8,2514\n2.004,250,149.7,6264\n"
                            "RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n"
                            "1.5e+06,3000000,2,75000014\n";
    // The file name only hints at the encoding. The empty CSV and "[]" have no records to show a
    // kind, so Unknown is expected, and the cases with an empty name must be told apart by their
    // bytes.
    return {
        {"EventBinary", EventFile(events), "a.bin", FileKind::Event, FileEncoding::Binary, 10,
         eventChannels, 1000, 1090},
        {"EventCsv", EventCsv(events), "a.csv", FileKind::Event, FileEncoding::Csv, 10, eventChannels,
         1000, 1090},
        {"EventJson", EventJson(events), "a.json", FileKind::Event, FileEncoding::Json, 10,
         eventChannels, 1000, 1090},
        {"EventBinaryNoRecords", EventHeader(), "a.bin", FileKind::Event, FileEncoding::Binary, 0, {},
         0, 0},
        {"EmptyCsv", QByteArray(), "a.csv", FileKind::Unknown, FileEncoding::Csv, 0, {}, 0, 0},
        {"EmptyJsonArray", "[]", "a.json", FileKind::Unknown, FileEncoding::Json, 0, {}, 0, 0},
        // A timestamp whose low byte is an ASCII digit follows the ten header digits.
        {"EventDigitAfterTime", EventFile({{0x35, 7, 9}}), "", FileKind::Event, FileEncoding::Binary,
         1, {{7, 1}}, 0x35, 0x35},
        {"RateBinary", RateFile(rates), "r.bin", FileKind::Rate, FileEncoding::Binary, 3,
         Uniform(33, 3), 0, 2000},
        {"RateBinaryNoChannels", RateHeader() + RateBytes(Rate{5, {}, {}, {}, {}}), "", FileKind::Rate,
         FileEncoding::Binary, 1, {}, 5, 5},
        // The CSV row has one output rate and count fewer, so it names 33 input channels.
        {"RateCsv", RateCsv(rates), "r.csv", FileKind::Rate, FileEncoding::Csv, 3, Uniform(33, 3), 0,
         2000},
        {"RateJson", RateJson(rates), "r.json", FileKind::Rate, FileEncoding::Json, 3, Uniform(33, 3),
         0, 2000},
        {"WaveformBinary", WaveFile(waves), "w.bin", FileKind::Waveform, FileEncoding::Binary, 3,
         Uniform(2, 3), 5000, 5200},
        {"WaveformCsv", WaveCsv(waves), "w.csv", FileKind::Waveform, FileEncoding::Csv, 3,
         Uniform(2, 3), 5000, 5200},
        {"WaveformJson", WaveJson(waves), "w.json", FileKind::Waveform, FileEncoding::Json, 3,
         Uniform(2, 3), 5000, 5200},
        {"Statistics", stat, "a_0.stat", FileKind::Stat, FileEncoding::Csv, 3, {}, 1, 1500000},
    };
}

class CompleteFile : public ::testing::TestWithParam<CompleteCase>
{
};

TEST_P(CompleteFile, Summary)
{
    const CompleteCase& c = GetParam();
    // No kind is given, so the kind checked is the one the scan found itself.
    const ScanResult r = ScanBytes(c.bytes, c.file);
    EXPECT_TRUE(r.complete) << "offset " << r.damaged_offset << ": " << r.problem;
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.encoding, c.encoding);
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.channels, c.channels);
    // First and last time are checked only when there are records.
    if (c.records > 0) {
        EXPECT_EQ(r.first_time, c.first_time);
        EXPECT_EQ(r.last_time, c.last_time);
    }
}

INSTANTIATE_TEST_SUITE_P(Inspect, CompleteFile, ::testing::ValuesIn(CompleteCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The summary keeps the counters of the last record; these are the values SomeRates(3, 4) puts in
// its third record.
TEST(InspectScan, RateSummaryKeepsLastCounters)
{
    const auto rates = SomeRates(3, 4);
    const ScanResult r = ScanBytes(RateFile(rates));
    EXPECT_EQ(r.last_counts_in, (std::vector<std::uint64_t>{2000, 2001, 2002, 2003}));
    EXPECT_EQ(r.last_counts_out, (std::vector<std::uint64_t>{1000, 1001, 1002, 1003}));
}

// Every cut of a binary file: the records before the cut survive, the cut record is
// named by its offset, and a cut exactly between records leaves a complete shorter file
// (binary files have no trailer).
struct BinaryLayout
{
    const char* name;
    QByteArray bytes;
    // Bytes before the first record, which are header only.
    int header;
    // Byte sizes of the records in file order; the records follow the header with no gap.
    std::vector<int> recordSizes;
};

void PrintTo(const BinaryLayout& c, std::ostream* os) { *os << c.name; }

class EveryCut : public ::testing::TestWithParam<BinaryLayout>
{
};

TEST_P(EveryCut, NamesTheCutRecord)
{
    const BinaryLayout& layout = GetParam();
    // Every proper prefix, from the empty file to one byte short of the whole.
    for (int cut = 0; cut < layout.bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const ScanResult r = ScanBytes(layout.bytes.left(cut));
        // A cut inside the header leaves no record, and the damage must be reported at or before
        // the cut.
        if (cut < layout.header) {
            EXPECT_FALSE(r.complete);
            EXPECT_TRUE(r.truncated);
            EXPECT_EQ(r.records, 0u);
            EXPECT_LE(r.damaged_offset, std::uint64_t(cut));
            continue;
        }
        // Count the records that end at or before the cut. Event example: header 14, records 25.
        // At cut 50, record 0 ends at 39 and record 1 would end at 64, so whole = 1 and the damage
        // is expected at 39. At cut 39 the shorter file is complete with one record.
        std::uint64_t start = std::uint64_t(layout.header);
        std::uint64_t whole = 0;
        for (int size : layout.recordSizes) {
            if (start + std::uint64_t(size) > std::uint64_t(cut))
                break;
            start += std::uint64_t(size);
            ++whole;
        }
        EXPECT_EQ(r.records, whole);
        if (start == std::uint64_t(cut)) {
            EXPECT_TRUE(r.complete) << r.problem;
        } else {
            EXPECT_FALSE(r.complete);
            EXPECT_TRUE(r.truncated);
            EXPECT_EQ(r.damaged_offset, start) << r.problem;
        }
    }
}

std::vector<BinaryLayout> BinaryLayouts()
{
    std::vector<int> rateSizes;
    QByteArray rateBytes = RateHeader();
    // Rate records hold 12 + 24n bytes: 804 for 33 channels, 12 for none and 60 for 2; the empty
    // record sits between two others.
    for (int n : {33, 0, 2}) {
        const Rate r = SomeRates(1, n).front();
        rateBytes += RateBytes(r);
        rateSizes.push_back(12 + 24 * n);
    }
    QByteArray waveBytes = WaveHeader();
    std::vector<int> waveSizes;
    // Waveform records hold 32 + c × s × 12 bytes: 272 for 2 × 10, 32 for 0 channels and 68 for 3
    // × 1.
    for (auto [c, s] : {std::pair<quint32, quint32>{2, 10}, {0, 5}, {3, 1}}) {
        waveBytes += WaveRecord(SomeWaves(1, c, s).front());
        waveSizes.push_back(int(32 + c * s * 12));
    }
    return {
        {"Event", EventFile(SomeEvents(4)), 14, std::vector<int>(4, 25)},
        {"Rate", rateBytes, 16, rateSizes},
        {"Waveform", waveBytes, 16, waveSizes},
    };
}

INSTANTIATE_TEST_SUITE_P(Inspect, EveryCut, ::testing::ValuesIn(BinaryLayouts()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every cut of a text file is found (records end with a line end, a JSON file with "]").
TEST(InspectScan, EveryCutOfTextFiles)
{
    const struct
    {
        const char* name;
        QByteArray bytes;
        const char* file;
        bool lineFormat;
    } cases[] = {
        {"EventCsv", EventCsv(SomeEvents(4)), "a.csv", true},
        {"EventJson", EventJson(SomeEvents(4)), "a.json", false},
        {"RateJson", RateJson(SomeRates(2, 3)), "r.json", false},
        {"WaveformCsv", WaveCsv(SomeWaves(2, 2, 3)), "w.csv", true},
        {"WaveformJson", WaveJson(SomeWaves(2, 2, 3)), "w.json", false},
    };
    for (const auto& c : cases) {
        // Record count of the uncut file, the upper bound for any prefix.
        const std::uint64_t total = ScanBytes(c.bytes, c.file).records;
        for (int cut = 0; cut < c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            const ScanResult r = ScanBytes(c.bytes.left(cut), c.file);
            // In the line formats, a cut at 0 or right after a line end leaves a complete shorter
            // file. The JSON files are never complete here, since every prefix lacks the final
            // "]".
            const bool atLineEnd = cut == 0 || c.bytes.at(cut - 1) == '\n';
            if (c.lineFormat && atLineEnd) {
                EXPECT_TRUE(r.complete);
                continue;
            }
            EXPECT_FALSE(r.complete);
            EXPECT_TRUE(r.truncated) << r.problem;
            // The damage may be reported before the cut, such as at the start of the cut record.
            EXPECT_LE(r.damaged_offset, std::uint64_t(cut));
            EXPECT_LE(r.records, total);
        }
    }
}

// offset is the expected damaged_offset. kind, when set, is handed to the scan as the file's kind,
// as KindContradictsMagic does.
struct CorruptCase
{
    const char* name;
    QByteArray bytes;
    const char* file;
    std::uint64_t offset;
    std::uint64_t records; // records before the damage
    const char* problem;   // part of the message
    FileKind kind = FileKind::Unknown;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

// Overwrites with.size() bytes at at, so the length and every later offset stay the same.
QByteArray Patched(QByteArray bytes, int at, const QByteArray& with)
{
    bytes.replace(at, with.size(), with);
    return bytes;
}

std::vector<CorruptCase> CorruptCases()
{
    const QByteArray events = EventFile(SomeEvents(5));
    const auto rates = SomeRates(3, 2);
    const QByteArray rateBytes = RateFile(rates);
    // Two channels per record: 12 + 24 × 2 = 60 bytes.
    const int rateRecord = 12 + 24 * 2;
    QByteArray backwards = RateHeader();
    // Records in the order 0, 2, 1, so the third record, at 16 + 2 × 60, goes back in time after
    // two good records.
    backwards += RateBytes(rates[0]) + RateBytes(rates[2]) + RateBytes(rates[1]);
    const QByteArray waves = WaveFile(SomeWaves(3, 1, 4));
    // One channel of 4 samples: 32 + 4 × 12 = 80 bytes.
    const int waveRecord = 32 + 4 * 12;
    QByteArray hugeN;
    // Written 8 bytes into a rate record, so that field holds the channel count, 100000 here and
    // −1 below.
    PutLE<qint32>(hugeN, 100000);
    QByteArray negativeN;
    PutLE<qint32>(negativeN, -1);
    QByteArray hugeChannels;
    PutLE<quint32>(hugeChannels, 0x40000000u);
    return {
        {"EventMagic", Patched(events, 3, "X"), "e.bin", 0, 0, "unknown magic"},
        {"EventNoTime", "ORVS" + EventRecord({0xffff, 1, 2}).mid(0), "", 4, 0, "no creation time"},
        {"EventRawWordsDiffer", Patched(events, 14 + 2 * 25 + 16, "\x01\x02"), "", 14 + 2 * 25, 2,
         "raw-energy"},
        {"RateMagicUnknownText", Patched(rateBytes, 0, "XRVR"), "r.bin", 0, 0, "unknown magic"},
        {"RateHeaderNotZero", Patched(rateBytes, 5, "\x07"), "", 4, 0, "header"},
        {"RateHugeChannelCount", Patched(rateBytes, 16 + rateRecord + 8, hugeN), "", 16 + rateRecord,
         1, "channel count"},
        {"RateNegativeChannelCount", Patched(rateBytes, 16 + 8, negativeN), "", 16, 0,
         "channel count"},
        {"RateTimeBackwards", backwards, "", 16 + 2 * rateRecord, 2, "before"},
        {"WaveTerminator", Patched(waves, 4, "!"), "", 4, 0, "terminator"},
        {"WaveConstantWord", Patched(waves, 16 + waveRecord + 20, "\x02"), "", 16 + waveRecord, 1,
         "record header"},
        {"WaveHugeChannels", Patched(waves, 16 + 2 * waveRecord, hugeChannels), "",
         16 + 2 * waveRecord, 2, "channels"},
        {"JsonGarbageBetweenRecords", "[{\"timestamp\":1,\"channel\":2,\"energy_raw\":3}\n,\nxx]", "", 46,
         1, "corrupted record"},
        {"JsonMissingKey", "[{\"timestamp\":1,\"channel\":2,\"energy_raw\":3},{\"timestamp\":1}]", "",
         44, 1, "not an event record"},
        {"JsonTrailingData", "[]x", "", 2, 0, "after the closing"},
        {"JsonDeepNesting", "[" + QByteArray(100000, '['), "", 66, 0, "nesting too deep"},
        {"CsvBadLine", "1,2,3,\n4,x,6,\n", "", 7, 1, "line 2"},
        {"CsvNegativeChannel", "1,-2,3,\n", "", 0, 0, "line 1"},
        {"CsvUnknownShape", "hello\n", "", 0, 0, "not an event"},
        {"StatBadLine", "RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n1,2,3\n", "a.stat",
         58, 0, "statistics"},
        {"KindContradictsMagic", events, "", 0, 0, "magic says", FileKind::Rate},
        {"EmptyBinary", QByteArray(), "e.bin", 0, 0, "empty"},
    };
}

class CorruptFile : public ::testing::TestWithParam<CorruptCase>
{
};

TEST_P(CorruptFile, NamesTheOffset)
{
    const CorruptCase& c = GetParam();
    // The case's kind is passed on, so a kind can be forced against the file's magic.
    const ScanResult r = ScanBytes(c.bytes, c.file, c.kind);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.damaged_offset, c.offset) << r.problem;
    EXPECT_EQ(r.records, c.records);
    // Only part of the message is required, so a longer wording still passes.
    EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
}

INSTANTIATE_TEST_SUITE_P(Inspect, CorruptFile, ::testing::ValuesIn(CorruptCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Random damage anywhere: the reader never reads outside the buffer (ASan watches) and
// never reports an offset beyond the file or more records than a whole file holds.
TEST(InspectScan, RandomDamageIsContained)
{
    // A fixed seed, so a failing round comes back the same on every run.
    std::mt19937 random(20240501);
    const QByteArray files[] = {EventFile(SomeEvents(20)), RateFile(SomeRates(5, 33)),
                                WaveFile(SomeWaves(4, 3, 16)), EventJson(SomeEvents(5)),
                                WaveCsv(SomeWaves(2, 2, 3)), RateJson(SomeRates(2, 3))};
    for (const QByteArray& original : files) {
        for (int round = 0; round < 400; ++round) {
            QByteArray bytes = original;
            // One to four bytes get random values; a position may be drawn twice.
            const int flips = 1 + int(random() % 4);
            for (int i = 0; i < flips; ++i)
                bytes[int(random() % unsigned(bytes.size()))] = char(random() & 0xff);
            // In about one round of three the bytes are also cut to a random shorter length, which
            // may be zero.
            if (random() % 3 == 0)
                bytes.truncate(int(random() % unsigned(bytes.size())));
            // Heap copy of exactly the bytes, so a read past the end is an ASan error.
            std::vector<unsigned char> exact(bytes.begin(), bytes.end());
            ScanOptions options;
            ScanResult r;
            ScanBuffer(exact.data(), exact.size(), options, r);
            if (!r.complete) {
                // An offset is only reported for a damaged file, and it must lie inside the bytes
                // given.
                EXPECT_LE(r.damaged_offset, std::uint64_t(bytes.size()));
            }
            // A loose bound that still catches a record count running away on damaged input.
            EXPECT_LE(r.records, std::uint64_t(bytes.size()));
        }
    }
}

} // namespace
