// The orvane-inspect program: exit status, messages, JSON summary, conversions compared
// with the server's own records, and the spectrum of one channel.

#include "fixtures.h"
#include "tool_process.h"

#include "orvane_payload.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fixtures;

namespace {

const QString kInspect = QStringLiteral(ORVANE_INSPECT_PROGRAM);

// Each test gets a fresh temporary directory, removed with the fixture; Write, Read and Path all
// resolve names inside it.
class InspectCli : public ::testing::Test
{
protected:
    // Returns the path even when writing failed, after recording the failure, so the test still
    // runs the tool.
    QString Write(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(WriteFile(path, bytes));
        return path;
    }

    QByteArray Read(const QString& name)
    {
        QFile f(m_dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }

    QString Path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

// Parses the whole trimmed standard output as one JSON document. On a parse error the failure is
// recorded and an empty object is returned, so the later value checks fail too.
QJsonObject Summary(const ToolRun& run)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(run.out.trimmed(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.constData();
    return doc.object();
}

// Energy payloads as the server builds them, in the three record forms the dumper
// writes: binary after "ORVS" and the time, CSV records back to back, JSON records
// between "[" and "]" separated by "," and a line end.
struct ServerEventFiles
{
    QByteArray bin, csv, json;
};

// Serialises each event three times with the server's own payload code, appending to the growing
// arrays. The binary header carries the creation time 1712345678, which CompleteEventFileSummary
// reads back.
ServerEventFiles ServerEvents(int n)
{
    ServerEventFiles files;
    files.bin = "ORVS1712345678";
    files.json = "[";
    for (int i = 0; i < n; ++i) {
        OrvanePayload_Energy e;
        // Timestamps step by 977 from a start above 32 bits, so they need the full 64-bit field.
        e.timestamp = 0x0123456789abcdefull + quint64(i) * 977;
        // Channel i % 5: 50 events give five channels of 10 each, as the summary test expects.
        e.channel = quint32(i % 5);
        e.energy_raw = quint32(37 * i + 1);
        e.energy = 661.7 + i;
        e.flag_a = quint8(i);
        e.flag_b = 1;
        EXPECT_TRUE(e.Serialize(ORVANE_FORMAT_BIN, files.bin));
        EXPECT_TRUE(e.Serialize(ORVANE_FORMAT_CSV, files.csv));
        // A comma and a line end go before every record but the first.
        if (i > 0)
            files.json += ",\n";
        EXPECT_TRUE(e.Serialize(ORVANE_FORMAT_JSON, files.json));
    }
    files.json += "]";
    return files;
}

TEST_F(InspectCli, CompleteEventFileSummary)
{
    const ServerEventFiles files = ServerEvents(50);
    const ToolRun run = RunTool(kInspect, {QStringLiteral("--json-summary"), Write("run_0.bin", files.bin)});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0) << run.err.constData();
    const QJsonObject s = Summary(run);
    EXPECT_EQ(s.value("kind").toString(), "event");
    EXPECT_EQ(s.value("records").toInt(), 50);
    EXPECT_EQ(s.value("created").toInt(), 1712345678);
    EXPECT_TRUE(s.value("complete").toBool());
    // A complete file reports damaged_offset as JSON null.
    EXPECT_TRUE(s.value("damaged_offset").isNull());
    const QJsonObject channels = s.value("channels").toObject();
    EXPECT_EQ(channels.size(), 5);
    for (const QString& ch : channels.keys())
        EXPECT_EQ(channels.value(ch).toInt(), 10) << qPrintable(ch);
}

struct StatusCase
{
    const char* name;
    QByteArray bytes;
    const char* file;
    int status;
    const char* stderrPart;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class InspectStatus : public InspectCli, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(InspectStatus, StatusAndMessage)
{
    const StatusCase& c = GetParam();
    const ToolRun run = RunTool(kInspect, {Write(c.file, c.bytes)});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.err.contains(c.stderrPart)) << run.err.constData();
    // A damaged or truncated file also states its offset on standard output.
    if (c.status == 1) {
        EXPECT_TRUE(run.out.contains("at byte offset")) << run.out.constData();
    }
}

// 14 header bytes plus ten 25-byte records make 264 bytes.
const QByteArray kEvents = EventFile(SomeEvents(10)); // 14 + 250 bytes

// TruncatedTail keeps 250 bytes: nine whole records end at 14 + 225 = 239, and that offset is
// reported. UnclosedJson is 44 bytes long, so its reported offset is the end of the file, reached
// without a closing bracket.
const StatusCase kStatusCases[] = {
    {"Complete", kEvents, "a.bin", 0, ""},
    {"TruncatedTail", kEvents.left(14 + 9 * 25 + 11), "a.bin", 1, "truncated at byte offset 239"},
    {"CorruptedMagic", "XRVS" + kEvents.mid(4), "a.bin", 1, "damaged at byte offset 0"},
    {"UnclosedJson", "[{\"timestamp\":1,\"channel\":2,\"energy_raw\":3}\n", "a.json", 1,
     "truncated at byte offset 44"},
    {"NotARecording", "hello world\n", "notes.txt", 1, "damaged at byte offset 0"},
};

INSTANTIATE_TEST_SUITE_P(Inspect, InspectStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The run folder's files beside the recordings: recognised and parsed, not called damaged
// (a soak test hands every file of a run to the inspector); a damaged one still is.
struct OtherFileCase
{
    const char* name;
    const char* file; // relative to the run folder
    QByteArray bytes;
    int status;
    const char* stdoutPart;
    const char* stderrPart; // "" for none expected
};

void PrintTo(const OtherFileCase& c, std::ostream* os) { *os << c.name; }

class InspectOtherFiles : public InspectCli, public ::testing::WithParamInterface<OtherFileCase>
{
};

TEST_P(InspectOtherFiles, RecognisedOrReported)
{
    const OtherFileCase& c = GetParam();
    // Cases write into histograms/, and QFile does not create directories, so it is made first.
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("histograms")));
    const ToolRun run = RunTool(kInspect, {Write(c.file, c.bytes)});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, c.status) << run.err.constData();
    EXPECT_TRUE(run.out.contains(c.stdoutPart)) << run.out.constData();
    if (*c.stderrPart) {
        EXPECT_TRUE(run.err.contains(c.stderrPart)) << run.err.constData();
    } else {
        EXPECT_TRUE(run.err.isEmpty()) << run.err.constData();
    }
}

const QByteArray kSavedSpectrum =
    R"({"data":[{"data":[0,3,1]},{"data":[2,0,0]}],"parameters":[{"name":"bin_number","value":3}],)"
    R"("path":"processing/0/filter_chain/energy/chain/spectrum","type":"spectrum"})";
const QByteArray kSummary = "{\n    \"errors\": [],\n    \"events_lost\": 0,\n    \"events_stored\": 20,\n"
                            "    \"files\": [],\n    \"run_id\": \"103\"\n}\n";
const QByteArray kConfigCopy = R"({"storage":{"file_path":"../data"},"Hardware":[],"processing":[]})";

// The four readable extras exit 0 with a description and an empty stderr. HistogramCut stops after
// 40 bytes, mid-document; it and the invalid or ill-typed cases exit 1 with TRUNCATED or DAMAGED
// on standard output.
const OtherFileCase kOtherFileCases[] = {
    {"SavedHistogram", "histograms/spectrum.json", kSavedSpectrum, 0, "saved with the run", ""},
    {"RunSummary", "run_summary.json", kSummary, 0, "summary of run 103: 20 events stored", ""},
    {"StatisticsFile", "events_0.stat",
     "RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n1.002,20,19.96,514\n", 0, "stat file", ""},
    {"ConfigurationCopy", "orvane_config.json", kConfigCopy, 0, "copy of the server configuration", ""},
    {"HistogramCut", "histograms/spectrum.json", kSavedSpectrum.left(40), 1, "TRUNCATED",
     "truncated at byte offset 0"},
    {"HistogramNotJson", "histograms/spectrum.json", R"({"path":"x","type":"spectrum","data":[1,2,x]})", 1,
     "DAMAGED", "damaged at byte offset 0"},
    {"HistogramWithoutData", "histograms/spectrum.json", R"({"path":"x","type":"spectrum","data":7})", 1,
     "DAMAGED", "without its"},
    {"SummaryWithoutRunId", "run_summary.json", R"({"events_stored":1,"files":[]})", 1, "DAMAGED",
     "run summary without"},
    {"UnknownObject", "notes.json", R"({"hello":"world"})", 1, "DAMAGED", "no run summary"},
};

INSTANTIATE_TEST_SUITE_P(Inspect, InspectOtherFiles, ::testing::ValuesIn(kOtherFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InspectCli, UsageAndMissingFile)
{
    // A missing file, an unknown --to format and no arguments each give status 2; the file x is
    // never created.
    const ToolRun missing = RunTool(kInspect, {Path("nothing.bin")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(missing.err.contains("cannot open")) << missing.err.constData();
    const ToolRun bad = RunTool(kInspect, {QStringLiteral("--to"), QStringLiteral("xml"), Path("x")});
    EXPECT_EQ(bad.status, 2);
    const ToolRun none = RunTool(kInspect, {});
    EXPECT_EQ(none.status, 2);
}

TEST_F(InspectCli, SeveralFilesOneJsonObjectEach)
{
    const QString good = Write("a.bin", kEvents);
    // 100 bytes leave 86 after the header: three whole records (75 bytes) and 11 more, hence
    // offset 14 + 75 = 89 and 3 records.
    const QString cut = Write("b.bin", kEvents.left(100));
    // One JSON object per line per file; the status is 1 because one of the files is damaged.
    const ToolRun run = RunTool(kInspect, {QStringLiteral("--json-summary"), good, cut});
    EXPECT_EQ(run.status, 1);
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject second = QJsonDocument::fromJson(lines.at(1)).object();
    EXPECT_FALSE(second.value("complete").toBool());
    EXPECT_EQ(second.value("damaged_offset").toInt(), 14 + 3 * 25);
    EXPECT_EQ(second.value("records").toInt(), 3);
}

// Binary to text gives byte for byte what the dumper writes in CSV or JSON mode.
TEST_F(InspectCli, EventConversionEqualsServerText)
{
    const ServerEventFiles files = ServerEvents(40);
    const QString bin = Write("run_0.bin", files.bin);

    // -o sends the CSV to a file, while the JSON below goes to standard output.
    const ToolRun csv = RunTool(kInspect, {QStringLiteral("--to"), QStringLiteral("csv"), QStringLiteral("-o"),
                                           Path("out.csv"), bin});
    EXPECT_EQ(csv.status, 0) << csv.err.constData();
    EXPECT_EQ(Read("out.csv"), files.csv);

    const ToolRun json = RunTool(kInspect, {QStringLiteral("--to"), QStringLiteral("json"), bin});
    EXPECT_EQ(json.status, 0) << json.err.constData();
    EXPECT_EQ(json.out, files.json);

    // The text forms read back as the same events.
    for (const char* name : {"out.csv"}) {
        const ToolRun back = RunTool(kInspect, {QStringLiteral("--json-summary"), Path(name)});
        EXPECT_EQ(back.status, 0);
        EXPECT_EQ(Summary(back).value("records").toInt(), 40);
    }
}

TEST_F(InspectCli, DamagedConversionKeepsWholeRecords)
{
    const ServerEventFiles files = ServerEvents(6);
    // Cutting 3 bytes leaves the sixth record incomplete.
    const QString bin = Write("cut.bin", files.bin.left(files.bin.size() - 3));
    const ToolRun run = RunTool(kInspect, {QStringLiteral("--to"), QStringLiteral("json"), bin});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains("byte offset 139")) << run.err.constData(); // 14 + 5 * 25
    QJsonParseError error;
    // Even after damage, standard output is one valid JSON array holding only the five whole
    // records.
    const QJsonArray records = QJsonDocument::fromJson(run.out, &error).array();
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(records.size(), 5);
}

TEST_F(InspectCli, WaveformConversions)
{
    // Two records of two channels with three samples each; the k * 3 indexing and the literal
    // counts in expectJson rely on these sizes.
    const auto waves = SomeWaves(2, 2, 3);
    const QString bin = Write("osc_0.bin", WaveFile(waves));
    QByteArray expectCsv, expectJson = "[";
    for (size_t i = 0; i < waves.size(); ++i) {
        const Wave& w = waves[i];
        QByteArray head;
        // A CSV row holds the five header numbers, then per channel its analog values to 6
        // significant digits and its digital values, each value followed by a comma.
        for (quint64 v : {quint64(w.n_channels), quint64(w.n_samples), quint64(w.n_analog),
                          quint64(w.n_digital), w.timestamp})
            head += QByteArray::number(v) + ',';
        expectCsv += head;
        expectJson += (i ? "," : "") + QByteArray("{\"n_channels\":2,\"n_samples\":3,\"n_analog\":1,"
                                                  "\"n_digital\":2,\"timestamp\":") +
                      QByteArray::number(w.timestamp) + ",\"channels\":[";
        for (quint32 k = 0; k < w.n_channels; ++k) {
            QByteArray analog, digital;
            for (quint32 s = 0; s < w.n_samples; ++s) {
                const double a = w.analog[k * 3 + s];
                expectCsv += QByteArray::number(a, 'g', 6) + ',';
                // JSON gives analog values as truncated 32-bit integers: -2.25 (record 0, channel
                // 1, sample 1) becomes -2.
                analog += (s ? "," : "") + QByteArray::number(qint32(a));
                digital += (s ? "," : "") + QByteArray::number(w.digital[k * 3 + s]);
            }
            for (quint32 s = 0; s < w.n_samples; ++s)
                expectCsv += QByteArray::number(w.digital[k * 3 + s]) + ',';
            // The expected JSON has a space after "analog_traces": and "digital_traces":, which
            // the output must match byte for byte.
            expectJson += (k ? "," : "") + QByteArray("{\"analog_traces\": [") + analog +
                          "],\"digital_traces\": [" + digital + "]}";
        }
        expectCsv += '\n';
        expectJson += "]}";
    }
    expectJson += "]";
    const ToolRun csv = RunTool(kInspect, {QStringLiteral("--to"), QStringLiteral("csv"), bin});
    EXPECT_EQ(csv.status, 0) << csv.err.constData();
    EXPECT_EQ(csv.out, expectCsv);
    const ToolRun json = RunTool(kInspect, {QStringLiteral("--to"), QStringLiteral("json"), bin});
    EXPECT_EQ(json.status, 0) << json.err.constData();
    EXPECT_EQ(json.out, expectJson);
}

TEST_F(InspectCli, RateConversions)
{
    const auto rates = SomeRates(2, 3);
    const QString bin = Write("rates_0.bin", RateFile(rates));

    const ToolRun json = RunTool(kInspect, {QStringLiteral("--to"), QStringLiteral("json"), bin});
    EXPECT_EQ(json.status, 0) << json.err.constData();
    const QJsonArray records = QJsonDocument::fromJson(json.out).array();
    ASSERT_EQ(records.size(), 2);
    const QJsonObject second = records.at(1).toObject();
    // QJsonObject::keys is sorted, so this checks the set of keys; the startsWith check below
    // checks their order.
    EXPECT_EQ(second.keys(), (QStringList{"counts_in", "counts_out", "rate_in", "rate_out", "timestamp"}));
    // Record 1 has elapsed_ms 1000 * 1; its channel 2 has rate_in 200.5 and counts_in 1002.
    EXPECT_EQ(second.value("timestamp").toInt(), 1000);
    EXPECT_EQ(second.value("rate_in").toArray().at(2).toDouble(), 200.5);
    EXPECT_EQ(second.value("rate_out").toArray().at(1).toDouble(), 50.25);
    EXPECT_EQ(second.value("counts_in").toArray().at(2).toInt(), 1002);
    EXPECT_EQ(second.value("counts_out").toArray().size(), 3);
    // Rates are printed with six decimals.
    EXPECT_TRUE(json.out.startsWith("[{\"timestamp\":0,\"rate_in\":[0.500000,100.500000,200.500000],"))
        << json.out.constData();

    const ToolRun csv = RunTool(kInspect, {QStringLiteral("--to"), QStringLiteral("csv"), bin});
    EXPECT_EQ(csv.status, 0) << csv.err.constData();
    const QList<QByteArray> lines = csv.out.split('\n');
    ASSERT_EQ(lines.size(), 4); // header, two rows, nothing after the last line end
    EXPECT_TRUE(lines.at(0).startsWith("timestamp,rate_in_ch0,rate_in_ch1,"));
    // 131 column names, that is 130 commas, even though the file has 3 channels.
    EXPECT_EQ(lines.at(0).count(',') + 1, 1 + 33 + 32 + 33 + 32); // names of a 33-channel row
    // Time, 3 input rates, 2 output rates, 3 input counts, 2 output counts, each with ",".
    EXPECT_EQ(lines.at(2), QByteArray("1000,0.500000,100.500000,200.500000,0.250000,50.250000,1000,1001,1002,500,501,"));

    // The converted CSV reads back as the same snapshots.
    ASSERT_TRUE(WriteFile(Path("back.csv"), csv.out));
    // Reading the converted CSV must find both snapshots again.
    const ToolRun back = RunTool(kInspect, {QStringLiteral("--json-summary"), Path("back.csv")});
    EXPECT_EQ(back.status, 0) << back.err.constData();
    EXPECT_EQ(Summary(back).value("records").toInt(), 2);
}

TEST_F(InspectCli, SpectrumOfOneChannel)
{
    std::vector<Event> events;
    // On channel 1, raw equals the timestamp. With 4 bins up to 400 each bin is 100 wide: 5, 15
    // and 99 fall in the first bin, 100, 250 and 399 one each in the rest, and 400 and 1000 above
    // the range.
    for (quint32 raw : {5u, 15u, 99u, 100u, 250u, 399u, 400u, 1000u})
        events.push_back({raw, 1, raw});
    events.push_back({7, 2, 50}); // other channel: not counted
    const QString bin = Write("spectrum.bin", EventFile(events));
    const ToolRun run = RunTool(kInspect, {QStringLiteral("--spectrum"), QStringLiteral("1"),
                                           QStringLiteral("--bins"), QStringLiteral("4"),
                                           QStringLiteral("--max"), QStringLiteral("400"), bin});
    EXPECT_EQ(run.status, 0) << run.err.constData();
    QList<QByteArray> rows;
    for (const QByteArray& line : run.out.split('\n')) {
        // Lines starting with # are commentary; only data rows are compared.
        if (!line.isEmpty() && !line.startsWith('#'))
            rows.append(line);
    }
    EXPECT_EQ(rows, (QList<QByteArray>{"0,100,3", "100,200,1", "200,300,1", "300,400,1"}));
    // The 8 events are the channel-1 ones; the channel-2 event is not counted.
    EXPECT_TRUE(run.out.contains("8 events")) << run.out.constData();
    EXPECT_TRUE(run.out.contains("2 at or above 400")) << run.out.constData();

    // Without a range every value fits.
    const ToolRun wide = RunTool(kInspect, {QStringLiteral("--spectrum"), QStringLiteral("1"),
                                            QStringLiteral("--bins"), QStringLiteral("8"), bin});
    EXPECT_EQ(wide.status, 0);
    // Without --max the range runs to 1024, above the largest raw value of 1000, so nothing
    // overflows.
    EXPECT_TRUE(wide.out.contains("over raw energy [0, 1024), 0 at or above")) << wide.out.constData();

    const ToolRun notEvents = RunTool(kInspect, {QStringLiteral("--spectrum"), QStringLiteral("0"),
                                                 Write("w.bin", WaveFile(SomeWaves(1, 1, 2)))});
    // A waveform file cannot give a spectrum, so the tool exits with status 2 and says so.
    EXPECT_EQ(notEvents.status, 2);
    EXPECT_TRUE(notEvents.err.contains("needs an event file"));
}

} // namespace
