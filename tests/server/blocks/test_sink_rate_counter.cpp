// Rate counters sink: latest and history for clients, and the rate dump ("ORVR") in its
// three types. The dump timer makes the record times vary, so each expected file is
// built here around the times read from the file and compared byte for byte.

#include "analysis_test_util.h"

#include "blocks/sink_rate_counter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using analysis_test::LogCapture;
using orvane_test::WaitUntil;

using analysis_test::kAck;
using analysis_test::PutLE;
using analysis_test::ReadAll;

// Narrows the value to a 32-bit float and writes its bit pattern little-endian, the width the
// binary dump stores rates in.
void PutFloat(QByteArray& out, double v)
{
    const float f = float(v);
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    PutLE<quint32>(out, bits);
}

// Six digits after the point, the form in which the CSV and JSON dumps print rates.
QByteArray Fixed(double v)
{
    return QByteArray::number(v, 'f', 6);
}

// A snapshot whose values derive from its timestamp and channel, all distinct.
std::unique_ptr<OrvanePayload_RateCounters> Snapshot(quint64 timestamp, int channels)
{
    // counts_in starts at 5e9, above 2^32, so every format must keep counts at 64 bits. The start
    // rates are the counts divided by the 2.001 s elapsed.
    auto s = std::make_unique<OrvanePayload_RateCounters>(channels);
    s->timestamp = timestamp;
    s->elapsed_s = 2.001;
    for (int i = 0; i < channels; ++i) {
        const std::size_t k = std::size_t(i);
        s->rates_in[k] = 1000.5 + i + double(timestamp);
        s->counts_in[k] = 5000000000ull + quint64(i) + timestamp;
        s->rates_out[k] = 900.25 + i;
        s->counts_out[k] = 4000 + quint64(i);
        s->rates_in_start[k] = double(s->counts_in[k]) / s->elapsed_s;
        s->rates_out_start[k] = double(s->counts_out[k]) / s->elapsed_s;
    }
    return s;
}

// Several snapshots become one rate_counters entry, kept in the given order.
PinEntry SnapshotEntry(std::vector<std::unique_ptr<OrvanePayload_RateCounters>> snapshots)
{
    std::vector<PayloadPtr> payloads;
    for (auto& s : snapshots)
        payloads.push_back(std::move(s));
    return orvane_test::MakeEntry(std::move(payloads), QStringLiteral("rate_counters"));
}

// Binary record layout: int64 time, int32 channel count, float rates in then out, uint64 counts in
// then out, all little-endian. With 33 channels that is 8 + 4 + 264 + 528 = 804 bytes.
QByteArray BinRecord(qint64 e, const OrvanePayload_RateCounters& s)
{
    QByteArray r;
    PutLE<qint64>(r, e);
    PutLE<qint32>(r, s.nchannels);
    for (double v : s.rates_in)
        PutFloat(r, v);
    for (double v : s.rates_out)
        PutFloat(r, v);
    for (quint64 v : s.counts_in)
        PutLE<quint64>(r, v);
    for (quint64 v : s.counts_out)
        PutLE<quint64>(r, v);
    return r;
}

// In a CSV row the output rates and output counts leave out the last channel (T0). Every value,
// the last one included, is followed by a comma.
QByteArray CsvRecord(qint64 e, const OrvanePayload_RateCounters& s)
{
    const int n = s.nchannels;
    QByteArray r = QByteArray::number(e) + ',';
    for (int i = 0; i < n; ++i)
        r += Fixed(s.rates_in[std::size_t(i)]) + ',';
    for (int i = 0; i < n - 1; ++i)
        r += Fixed(s.rates_out[std::size_t(i)]) + ',';
    for (int i = 0; i < n; ++i)
        r += QByteArray::number(s.counts_in[std::size_t(i)]) + ',';
    for (int i = 0; i < n - 1; ++i)
        r += QByteArray::number(s.counts_out[std::size_t(i)]) + ',';
    return r + '\n';
}

// JSON record keys are rate_in and rate_out (singular), and every array lists all channels
// including T0.
QByteArray JsonRecord(qint64 e, const OrvanePayload_RateCounters& s)
{
    auto rates = [](const std::vector<double>& v) {
        QByteArrayList parts;
        for (double x : v)
            parts << Fixed(x);
        return parts.join(',');
    };
    auto counts = [](const std::vector<quint64>& v) {
        QByteArrayList parts;
        for (quint64 x : v)
            parts << QByteArray::number(x);
        return parts.join(',');
    };
    return "{\"timestamp\":" + QByteArray::number(e) + ",\"rate_in\":[" + rates(s.rates_in)
        + "],\"rate_out\":[" + rates(s.rates_out) + "],\"counts_in\":[" + counts(s.counts_in)
        + "],\"counts_out\":[" + counts(s.counts_out) + "]}";
}

// printf's "%g".
QByteArray General(double v)
{
    return QByteArray::number(v, 'g', 6);
}

// Tail of a get_data reply for one snapshot: each array begins with a comma and its key, in this
// fixed order, with doubles in %g form.
QByteArray ReplyArrays(const OrvanePayload_RateCounters& s)
{
    auto doubles = [](const char* key, const std::vector<double>& v) {
        QByteArrayList parts;
        for (double x : v)
            parts << General(x);
        return QByteArray(key) + parts.join(',') + ']';
    };
    auto counters = [](const char* key, const std::vector<quint64>& v) {
        QByteArrayList parts;
        for (quint64 x : v)
            parts << QByteArray::number(x);
        return QByteArray(key) + parts.join(',') + ']';
    };
    return doubles(",\"rates_in\":[", s.rates_in) + counters(",\"counts_in\":[", s.counts_in)
        + doubles(",\"rates_out\":[", s.rates_out) + counters(",\"counts_out\":[", s.counts_out)
        + doubles(",\"rates_in_start\":[", s.rates_in_start)
        + doubles(",\"rates_out_start\":[", s.rates_out_start);
}

// Fields of top sit beside args at the top level, where route commands such as set_dump_path and
// start_dump read their values.
QString Message(const QJsonArray& args, const QJsonObject& top = {})
{
    QJsonObject m = top;
    m.insert(QStringLiteral("args"), args);
    return QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact));
}

QString Cmd(const QString& cmd, const QJsonObject& top = {})
{
    return Message(QJsonArray{QJsonObject{{"cmd", cmd}}}, top);
}

QString GetData(const QString& source)
{
    // cmd and source go in separate args objects; the sink merges the objects, as the
    // later-cmd-wins check further down shows.
    return Message(QJsonArray{QJsonObject{{"cmd", "get_data"}}, QJsonObject{{"source", source}}});
}

class RateSinkTest : public ::testing::Test
{
protected:
    // Each test gets its own empty storage folder and a block whose only input is the fixture
    // source, so Feed reaches the sink's worker.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_storage = m_dir.path();
        // The configuration names the storage folder that "set_dump_path" may not leave;
        // it sits elsewhere so the storage folder holds only what the sink writes.
        ASSERT_TRUE(m_configDir.isValid());
        QFile configFile(m_configDir.filePath(QStringLiteral("orvane_config.json")));
        ASSERT_TRUE(configFile.open(QIODevice::WriteOnly));
        configFile.write(QJsonDocument(QJsonObject{{"storage", QJsonObject{{"file_path", m_storage}}}}).toJson());
        configFile.close();
        BlockContext context;
        context.full_path = QStringLiteral("processing/0/filter_chain/rates/chain/rates");
        context.config_file = configFile.fileName();
        // channel_map is given twice; the later list wins, and its number 2 reads back as the text
        // "2".
        const QJsonObject config{
            {"name", "rates"},
            {"data_type", "rate_counters"},
            {"parameters",
             QJsonArray{QJsonObject{{"param_name", "channel_map"},
                                    {"param_type", "array_string"},
                                    {"param_value", QJsonArray{"x", "y"}}},
                        QJsonObject{{"param_name", "channel_map"},
                                    {"param_type", "array_string"},
                                    {"param_value", QJsonArray{"A", 2, "T0"}}}}}};
        m_block = std::make_unique<SinkRateCounter>(nullptr, context, config);
        m_block->InputPins().first()->ConnectTo(m_source.Output());
    }

    SinkRateCounter_Thread& T() { return *m_block->Thread(); }

    // The run folder is made before the start because a missing folder makes the open fail. The
    // first argument of ConfigureDump is the events per file, left at 0 here.
    void Start(const QString& type, const QString& run = QStringLiteral("1"))
    {
        ASSERT_TRUE(QDir(m_storage).mkpath(run));
        m_block->ConfigureDump(0, type, m_storage);
        m_block->StartDump(run);
    }

    // Pushes one entry per snapshot (copies are kept for the expected texts) and waits
    // until the worker has taken all of them.
    void Feed(quint64 first, int count, int channels)
    {
        // The target is taken before pushing, so the wait is for these count snapshots on top of
        // those already taken.
        const quint64 target = T().SnapshotsTaken() + quint64(count);
        for (int i = 0; i < count; ++i) {
            auto s = Snapshot(first + quint64(i), channels);
            // Snapshot values derive only from timestamp and channel count, so a second call gives
            // an identical copy. m_sent indices run over every snapshot fed in the test, in order.
            m_sent.push_back(Snapshot(first + quint64(i), channels));
            std::vector<std::unique_ptr<OrvanePayload_RateCounters>> one;
            one.push_back(std::move(s));
            ASSERT_TRUE(m_source.Push(SnapshotEntry(std::move(one))));
        }
        ASSERT_TRUE(WaitUntil([&] { return T().SnapshotsTaken() >= target; }));
    }

    void Stop()
    {
        // The file is expected closed by the time StopDump returns.
        m_block->StopDump();
        ASSERT_FALSE(T().FileOpen());
    }

    QString File(const QString& name, const QString& run = QStringLiteral("1")) const
    {
        return m_storage + QLatin1Char('/') + run + QLatin1Char('/') + name;
    }

    QString Ask(const QString& message)
    {
        QString reply;
        m_block->InterpretMessage(message, &reply);
        return reply;
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_configDir;
    QString m_storage;
    orvane_test::FixtureSource m_source{QStringLiteral("rate_counters")};
    std::unique_ptr<SinkRateCounter> m_block;
    std::vector<std::unique_ptr<OrvanePayload_RateCounters>> m_sent;
};

// Record times read back from a text file ("timestamp" first in each record).
std::vector<qint64> TextTimes(const QByteArray& file, const QString& pattern)
{
    // Captured group 1 of each match, in file order.
    std::vector<qint64> times;
    auto it = QRegularExpression(pattern).globalMatch(QString::fromLatin1(file));
    while (it.hasNext())
        times.push_back(it.next().captured(1).toLongLong());
    return times;
}

TEST_F(RateSinkTest, BlockIsARecordingSinkWithItsChannelMap)
{
    // Defaults before any dump configuration: type BIN, path /tmp, run id run_0, state 0
    // (stopped).
    EXPECT_EQ(m_block->BlockType(), QStringLiteral("rate_counters_sink"));
    EXPECT_TRUE(m_block->Records());
    EXPECT_EQ(m_block->Name(), QStringLiteral("rates"));
    EXPECT_EQ(m_block->ChannelMap(), (QStringList{"A", "2", "T0"})); // the later element wins
    EXPECT_EQ(T().ChannelMap(), m_block->ChannelMap());
    EXPECT_EQ(T().DumpType(), QStringLiteral("BIN"));
    EXPECT_EQ(T().DumpPath(), QStringLiteral("/tmp"));
    EXPECT_EQ(T().RunId(), QStringLiteral("run_0"));
    EXPECT_EQ(m_block->DumpState(), 0);
}

TEST_F(RateSinkTest, DumpOperationsSetTheState)
{
    LogCapture log;
    // The first argument sets EventsPerFile. The state then reads 1 while running, 2 while paused
    // and 0 when stopped.
    m_block->ConfigureDump(12, QStringLiteral("CSV"), QStringLiteral("/data"));
    EXPECT_EQ(T().EventsPerFile(), 12);
    EXPECT_EQ(T().DumpType(), QStringLiteral("CSV"));
    EXPECT_EQ(T().DumpPath(), QStringLiteral("/data"));
    m_block->StartDump(QStringLiteral("42"));
    EXPECT_EQ(m_block->DumpState(), 1);
    EXPECT_EQ(T().RunId(), QStringLiteral("42"));
    EXPECT_EQ(log.Count(QStringLiteral("Starting RATE dumper")), 1);
    m_block->PauseDump();
    EXPECT_EQ(m_block->DumpState(), 2);
    m_block->ReStartDump();
    EXPECT_EQ(m_block->DumpState(), 1);
    m_block->StopDump();
    EXPECT_EQ(m_block->DumpState(), 0);
    // The direct StartDump takes an empty run id, unlike the route's start_dump further down.
    m_block->StartDump(QString()); // also when empty
    EXPECT_EQ(T().RunId(), QString());
}

TEST_F(RateSinkTest, BinDumpHeaderAndRecords)
{
    // The header's seconds are wall time at the open, so readings taken around the run bound them.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    Start(QStringLiteral("BIN"));
    Feed(10, 2, 33);
    Stop();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    const QByteArray file = ReadAll(File(QStringLiteral("rates_0.bin")));
    const int record = 8 + 4 + 33 * 4 * 2 + 33 * 8 * 2;
    ASSERT_EQ(record, 804);
    ASSERT_EQ(file.size(), 16 + 2 * record);

    // Header: magic, uint32 0 and int64 seconds, 16 bytes in all.
    QByteArray expected("ORVR");
    PutLE<quint32>(expected, 0);
    qint64 seconds;
    std::memcpy(&seconds, file.constData() + 8, 8);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    PutLE<qint64>(expected, seconds);
    // Record times are read back from the file and must not decrease; the rest of each record is
    // rebuilt from the snapshots sent.
    qint64 previous = 0;
    for (int i = 0; i < 2; ++i) {
        qint64 e;
        std::memcpy(&e, file.constData() + 16 + i * record, 8);
        EXPECT_GE(e, previous);
        previous = e;
        expected += BinRecord(e, *m_sent[std::size_t(i)]);
    }
    EXPECT_EQ(file, expected);
}

// 33 channels (32 inputs and the trigger): a row has as many values as the header names.
TEST_F(RateSinkTest, CsvDumpHeaderAndColumns)
{
    Start(QStringLiteral("CSV"));
    Feed(5, 2, 33);
    Stop();
    const QByteArray file = ReadAll(File(QStringLiteral("rates_0.csv")));
    QByteArray header = "timestamp";
    // Input columns name channels 0 to 31 and then T0, while output columns stop at channel 31.
    for (int i = 0; i < 32; ++i)
        header += ",rate_in_ch" + QByteArray::number(i);
    header += ",rate_in_T0";
    for (int i = 0; i < 32; ++i)
        header += ",rate_out_ch" + QByteArray::number(i);
    for (int i = 0; i < 32; ++i)
        header += ",counts_in_ch" + QByteArray::number(i);
    header += ",counts_in_T0";
    for (int i = 0; i < 32; ++i)
        header += ",counts_out_ch" + QByteArray::number(i);
    header += '\n';

    const QList<QByteArray> lines = file.split('\n');
    ASSERT_EQ(lines.size(), 4); // header, two rows, nothing after the last line end
    // 131 names: timestamp plus 33 input rates, 32 output rates, 33 input counts and 32 output
    // counts.
    EXPECT_EQ(lines[0].split(',').size(), 131);
    // Every value is followed by ",": one more field, empty, than the header has names.
    EXPECT_EQ(lines[1].split(',').size(), 132);
    EXPECT_TRUE(lines[1].endsWith(','));

    QByteArray expected = header;
    for (int i = 0; i < 2; ++i)
        expected += CsvRecord(lines[1 + i].left(lines[1 + i].indexOf(',')).toLongLong(), *m_sent[std::size_t(i)]);
    EXPECT_EQ(file, expected);
}

// Three snapshots, a stop, one more snapshot: "[" three records "]".
TEST_F(RateSinkTest, JsonDumpFramingAcrossStop)
{
    Start(QStringLiteral("JSON"));
    Feed(1, 3, 2);
    Stop();
    // After the stop the file ends with "]", and this later snapshot goes into no file at all.
    Feed(4, 1, 2);
    const QByteArray file = ReadAll(File(QStringLiteral("rates_0.json")));
    const std::vector<qint64> times = TextTimes(file, QStringLiteral("\"timestamp\":([0-9]+)"));
    ASSERT_EQ(times.size(), 3u) << file.constData();
    const QByteArray expected = "[" + JsonRecord(times[0], *m_sent[0]) + "," + JsonRecord(times[1], *m_sent[1])
        + "," + JsonRecord(times[2], *m_sent[2]) + "]";
    EXPECT_EQ(file, expected);
    EXPECT_FALSE(QFile::exists(File(QStringLiteral("rates_1.json"))));
    QJsonParseError error;
    QJsonDocument::fromJson(file, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError);
}

TEST_F(RateSinkTest, UnknownDumpTypeWritesAnEmptyDatFile)
{
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("x1")));
    // Path and type travel as top-level fields. An unknown type still opens rates_0.dat, which
    // stays empty however many snapshots arrive.
    EXPECT_EQ(Ask(Cmd(QStringLiteral("set_dump_path"), {{"file_path", m_storage}})), kAck);
    EXPECT_EQ(Ask(Cmd(QStringLiteral("set_dump_type"), {{"file_type", "XML"}})), kAck);
    EXPECT_EQ(Ask(Cmd(QStringLiteral("start_dump"), {{"run_id", "x1"}})), kAck);
    EXPECT_EQ(m_block->DumpState(), 1);
    Feed(1, 3, 2);
    EXPECT_TRUE(T().FileOpen());
    EXPECT_EQ(Ask(Cmd(QStringLiteral("stop_dump"))), kAck);
    EXPECT_FALSE(T().FileOpen());
    EXPECT_EQ(ReadAll(File(QStringLiteral("rates_0.dat"), QStringLiteral("x1"))), QByteArray());
}

TEST_F(RateSinkTest, PauseKeepsTheFileAndWritesNothing)
{
    Start(QStringLiteral("JSON"));
    Feed(1, 1, 1);
    EXPECT_EQ(Ask(Cmd(QStringLiteral("pause_dump"))), kAck);
    // Snapshots 2 and 3 (m_sent[1] and m_sent[2]) arrive while paused and are dropped, yet the
    // file stays open; the next record written is m_sent[3].
    Feed(2, 2, 1);
    EXPECT_TRUE(T().FileOpen());
    m_block->ReStartDump();
    Feed(4, 1, 1);
    Stop();
    const QByteArray file = ReadAll(File(QStringLiteral("rates_0.json")));
    const std::vector<qint64> times = TextTimes(file, QStringLiteral("\"timestamp\":([0-9]+)"));
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(file, "[" + JsonRecord(times[0], *m_sent[0]) + "," + JsonRecord(times[1], *m_sent[3]) + "]");
}

// A stopped run stays closed; a run started again in the same folder goes on in a new
// file instead of truncating the first.
TEST_F(RateSinkTest, ResumingAfterAStopNeverOverwritesAFile)
{
    Start(QStringLiteral("CSV"));
    Feed(1, 1, 2);
    Stop();
    // The route refuses to start a run that was stopped and gives the reason.
    EXPECT_EQ(Ask(Cmd(QStringLiteral("start_dump"), {{"run_id", "1"}})),
              QStringLiteral("[{\"response\": false, \"reason\": \"run 1 is stopped\"}]"));
    EXPECT_EQ(Ask(Cmd(QStringLiteral("restart_dump"))), QString()); // not a command of this route
    // With the dump stopped, a snapshot creates no file.
    Feed(2, 1, 2);
    EXPECT_FALSE(QFile::exists(File(QStringLiteral("rates_1.csv"))));
    // The direct start goes on in run 1 with rates_1.csv, so each file ends with a header and one
    // row: two line ends.
    m_block->StartDump(QStringLiteral("1"));
    Feed(2, 1, 2);
    Stop();
    EXPECT_EQ(ReadAll(File(QStringLiteral("rates_0.csv"))).count('\n'), 2);
    EXPECT_EQ(ReadAll(File(QStringLiteral("rates_1.csv"))).count('\n'), 2);
}

// A new run while the previous file is open completes that file first.
TEST_F(RateSinkTest, NewRunClosesThePreviousFileFirst)
{
    // Runs a and b start directly and c through the route. Each file must still be closed with its
    // brackets and hold exactly one record.
    Start(QStringLiteral("JSON"), QStringLiteral("a"));
    Feed(1, 1, 1);
    Start(QStringLiteral("JSON"), QStringLiteral("b"));
    Feed(2, 1, 1);
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("c")));
    EXPECT_EQ(Ask(Cmd(QStringLiteral("start_dump"), {{"run_id", "c"}})), kAck);
    Feed(3, 1, 1);
    Stop();
    for (const char* run : {"a", "b", "c"}) {
        SCOPED_TRACE(run);
        const QByteArray file = ReadAll(File(QStringLiteral("rates_0.json"), QLatin1String(run)));
        EXPECT_TRUE(file.startsWith('[') && file.endsWith(']')) << file.constData();
        EXPECT_EQ(TextTimes(file, QStringLiteral("\"timestamp\":([0-9]+)")).size(), 1u);
    }
}

TEST_F(RateSinkTest, OpenFailureWarnsAndStopsUntilTheNextStart)
{
    LogCapture log;
    // The folder nofolder was never made, so the open fails. That gives one info line, one
    // warning, state back to 0 and no record written.
    m_block->ConfigureDump(0, QStringLiteral("BIN"), m_storage);
    m_block->StartDump(QStringLiteral("nofolder"));
    Feed(1, 2, 2);
    EXPECT_EQ(log.Count(QStringLiteral("Opening RATE dumper: ")), 1);
    EXPECT_EQ(log.CountType(QtWarningMsg), 1);
    EXPECT_EQ(log.Count(QStringLiteral("Cannot open file:")), 1);
    EXPECT_EQ(m_block->DumpState(), 0);
    EXPECT_EQ(T().RecordsWritten(), 0u);

    // Each of these ids fails to open as well and leaves state 0. With the first failure that
    // makes five messages, and nothing is created in the storage folder.
    for (const char* id : {"..", "../x", "a\\b", ""}) {
        SCOPED_TRACE(id);
        m_block->StartDump(QLatin1String(id));
        Feed(3, 1, 2);
        EXPECT_EQ(m_block->DumpState(), 0);
    }
    EXPECT_EQ(log.Count(QStringLiteral("Cannot open file:")), 5);
    EXPECT_EQ(QDir(m_storage).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

TEST_F(RateSinkTest, ImmediateReplyAndReset)
{
    // Before any snapshot the reply is nodata. Afterwards immediate answers the newest snapshot
    // (timestamp 8), and data lists every snapshot, newest first.
    EXPECT_EQ(Ask(GetData(QStringLiteral("immediate"))), QStringLiteral("{\"status\": \"nodata\"}"));
    Feed(7, 2, 3);
    const QByteArray immediate = "{\"status\": \"ok\", \"timestamp\":8" + ReplyArrays(*m_sent[1]) + "}";
    EXPECT_EQ(Ask(GetData(QStringLiteral("immediate"))), QString::fromLatin1(immediate));
    EXPECT_EQ(Ask(GetData(QStringLiteral("data"))),
              QString::fromLatin1("{\"data\":[{\"timestamp\":8" + ReplyArrays(*m_sent[1]) + "},{\"timestamp\":7"
                                  + ReplyArrays(*m_sent[0]) + "}]}"));

    // Reset empties the history, yet immediate still answers the last snapshot taken.
    EXPECT_EQ(Ask(Cmd(QStringLiteral("reset"))), kAck);
    EXPECT_EQ(Ask(GetData(QStringLiteral("data"))), QStringLiteral("{\"data\":[]}"));
    EXPECT_EQ(Ask(GetData(QStringLiteral("immediate"))), QString::fromLatin1(immediate));
}

TEST_F(RateSinkTest, HistoryKeepsTheNewest10001)
{
    // Entries of 500 snapshots keep the pin far below its limit.
    const quint64 total = 10050;
    const quint64 target = total;
    // 10050 snapshots go in entries of 500, the last entry holding 50. The history keeps the
    // newest 10001, newest first, so timestamps run from 10049 down to 49.
    for (quint64 first = 0; first < total; first += 500) {
        std::vector<std::unique_ptr<OrvanePayload_RateCounters>> batch;
        for (quint64 t = first; t < std::min(total, first + 500); ++t)
            batch.push_back(Snapshot(t, 1));
        ASSERT_TRUE(m_source.Push(SnapshotEntry(std::move(batch))));
    }
    // A longer timeout for this larger load.
    ASSERT_TRUE(WaitUntil([&] { return T().SnapshotsTaken() >= target; }, 20000));
    const std::vector<RateSnapshot> history = T().History();
    ASSERT_EQ(history.size(), 10001u);
    for (std::size_t i = 0; i < history.size(); ++i)
        ASSERT_EQ(history[i]->timestamp, total - 1 - i) << i;

    const QJsonDocument doc = QJsonDocument::fromJson(Ask(GetData(QStringLiteral("data"))).toUtf8());
    const QJsonArray data = doc.object().value(QStringLiteral("data")).toArray();
    ASSERT_EQ(data.size(), 10001);
    EXPECT_EQ(data.first().toObject().value(QStringLiteral("timestamp")).toInt(), int(total - 1));
    EXPECT_EQ(data.last().toObject().value(QStringLiteral("timestamp")).toInt(), int(total - 10001));
}

TEST_F(RateSinkTest, MessagesWithoutACommandGetNoReply)
{
    Feed(1, 1, 1);
    const struct
    {
        const char* name;
        QString text;
    } cases[] = {
        {"not json", QStringLiteral("get_data")},
        {"no args", QStringLiteral("{\"cmd\":\"reset\"}")},
        {"args not an array", QStringLiteral("{\"args\":{\"cmd\":\"reset\"}}")},
        {"unknown command", Cmd(QStringLiteral("RESET"))},
        {"get_data of another source", GetData(QStringLiteral("history"))},
        {"get_data without source", Cmd(QStringLiteral("get_data"))},
    };
    // None of these messages gets a reply, and none of them touches the history of one snapshot.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.text), QString());
    }
    EXPECT_EQ(T().History().size(), 1u);
    // A later "cmd" overrides an earlier one.
    EXPECT_EQ(Ask(Message(QJsonArray{QJsonObject{{"cmd", "get_data"}}, QJsonObject{{"cmd", "reset"}}})), kAck);
    EXPECT_EQ(T().History().size(), 0u);
}

// A snapshot of the given input rates (the last one is T0) and output rates.
std::unique_ptr<OrvanePayload_RateCounters> Rates(const std::vector<double>& in, const std::vector<double>& out)
{
    // Output rates shorter than the inputs are padded with 0; the last input channel is T0.
    auto s = std::make_unique<OrvanePayload_RateCounters>(qint32(in.size()));
    for (std::size_t i = 0; i < in.size(); ++i) {
        s->rates_in[i] = in[i];
        s->rates_out[i] = i < out.size() ? out[i] : 0.0;
    }
    return s;
}

// The rate history: one point a second for the last 600 s, totals without T0.
TEST_F(RateSinkTest, RateHistoryKeepsOnePointASecondWithoutT0)
{
    const qint64 t0 = 1700000000000; // a whole second
    struct Added
    {
        qint64 ms;
        std::vector<double> in, out;
    };
    struct Case
    {
        const char* name;
        std::vector<Added> added;
        qint64 now;
        QString expected;
    };
    // Totals leave out the last channel: in {100,200,50} and out {90,180,7} give 300, 270 and T0
    // 50, and a point keeps its snapshot's own ms. A point exactly 600 s old is dropped (t0 at now
    // t0 + 600000), while one 599.5 s old stays. Before any snapshot t0_channel is -1.
    const std::vector<Case> cases = {
        {"nothing yet", {}, t0, R"({"period_s":1,"t0_channel":-1,"points":[]})"},
        {"T0 apart from the totals",
         {{t0 + 10, {100, 200, 50}, {90, 180, 7}}},
         t0 + 20,
         R"({"period_s":1,"t0_channel":2,"points":[[1700000000010,300,270,50]]})"},
        {"the newest snapshot of a second stands for it",
         {{t0 + 10, {1, 1}, {1, 0}}, {t0 + 900, {2, 3}, {2, 0}}, {t0 + 1000, {4, 5}, {4, 0}}},
         t0 + 1000,
         R"({"period_s":1,"t0_channel":1,"points":[[1700000000900,2,2,3],[1700000001000,4,4,5]]})"},
        {"a second without a snapshot has no point",
         {{t0, {1, 9}, {1}}, {t0 + 3000, {2, 9}, {2}}},
         t0 + 3000,
         R"({"period_s":1,"t0_channel":1,"points":[[1700000000000,1,1,9],[1700000003000,2,2,9]]})"},
        {"older than 600 s is forgotten",
         {{t0, {1, 9}, {1}}, {t0 + 1000, {2, 9}, {2}}, {t0 + 600500, {3, 9}, {3}}},
         t0 + 600500,
         R"({"period_s":1,"t0_channel":1,"points":[[1700000001000,2,2,9],[1700000600500,3,3,9]]})"},
        {"old points leave also without new snapshots",
         {{t0, {1, 9}, {1}}, {t0 + 1000, {2, 9}, {2}}},
         t0 + 600000,
         R"({"period_s":1,"t0_channel":1,"points":[[1700000001000,2,2,9]]})"},
        {"the T0 channel follows the newest snapshot",
         {{t0, {1, 9}, {1}}, {t0 + 1000, {1, 2, 3, 9}, {1, 2, 3}}},
         t0 + 1000,
         R"({"period_s":1,"t0_channel":3,"points":[[1700000000000,1,1,9],[1700000001000,6,6,9]]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<PinInput*> none;
        SinkRateCounter_Thread history(none, QStringLiteral("rates"), {}); // never started
        for (const Added& a : c.added)
            history.AddRatePoint(*Rates(a.in, a.out), a.ms);
        const QString text = history.RateHistory(c.now);
        EXPECT_EQ(QJsonDocument::fromJson(text.toUtf8()), QJsonDocument::fromJson(c.expected.toUtf8()))
            << qPrintable(text);
    }
}

TEST_F(RateSinkTest, RateHistoryIsAnsweredFromTheSnapshotsTaken)
{
    Feed(1, 3, 3); // three snapshots within a second or two: one or two points
    const QJsonObject reply =
        QJsonDocument::fromJson(Ask(Cmd(QStringLiteral("get_rate_history"))).toUtf8()).object();
    EXPECT_EQ(reply.value(QStringLiteral("period_s")).toInt(), 1);
    EXPECT_EQ(reply.value(QStringLiteral("t0_channel")).toInt(), 2);
    const QJsonArray points = reply.value(QStringLiteral("points")).toArray();
    ASSERT_GE(points.size(), 1);
    const QJsonArray last = points.last().toArray();
    ASSERT_EQ(last.size(), 4);
    // Point times come from the wall clock when the snapshot was taken, not from the snapshot's
    // timestamp.
    EXPECT_NEAR(last[0].toDouble(), double(QDateTime::currentMSecsSinceEpoch()), 60000.0);
    // Snapshot 3: inputs 1003.5 and 1004.5 (T0 1005.5), outputs 900.25 and 901.25.
    EXPECT_NEAR(last[1].toDouble(), 2008.0, 0.01);
    EXPECT_NEAR(last[2].toDouble(), 1801.5, 0.01);
    EXPECT_NEAR(last[3].toDouble(), 1005.5, 0.01);
}

// The "get_rate_history" reply with "since", as an object (a failed parse fails the
// comparisons that follow).
QJsonObject SinceReply(const SinkRateCounter_Thread& history, qint64 now, qint64 since)
{
    return QJsonDocument::fromJson(history.RateHistorySince(now, since).toUtf8()).object();
}

TEST_F(RateSinkTest, RateHistoryWithSinceNamesItsPeriods)
{
    const QList<PinInput*> none;
    SinkRateCounter_Thread history(none, QStringLiteral("rates"), {}); // never started
    // In {5,7,2} and out {4,6} give totals 12 and 10, with T0 2. The since form also names its
    // periods: 10 s thinning, fine points for 600 s and 86400 s kept.
    history.AddRatePoint(*Rates({5, 7, 2}, {4, 6}), 1700000000000);
    EXPECT_EQ(SinceReply(history, 1700000000000, 0),
              QJsonDocument::fromJson(R"({"period_s":1,"thinned_period_s":10,"fine_s":600,"keep_s":86400,
                                          "t0_channel":2,"points":[[1700000000000,12,10,2]]})")
                  .object());
}

// 24 h of history: every second of the last 600 s, older seconds thinned to one point per
// 10 s of the clock. Points are added with their own times (the clock), the newest last;
// the rows give [ms, total in, total out, T0] and the whole history after them.
struct ThinningCase
{
    const char* name;
    std::vector<std::array<double, 4>> added;
    const char* expected; // the "points" of the history after the last point
};

class RateHistoryThinning : public ::testing::TestWithParam<ThinningCase>
{
};

constexpr double kT0 = 1700000000000.0; // a whole 10 s

TEST_P(RateHistoryThinning, KeepsTheRule)
{
    const QList<PinInput*> none;
    SinkRateCounter_Thread history(none, QStringLiteral("rates"), {}); // never started
    qint64 now = 0;
    for (const auto& a : GetParam().added) {
        now = qint64(kT0 + a[0]);
        // Channel 0 takes a[1] in and a[2] out and T0 takes a[3], so the totals equal the row's
        // own values.
        history.AddRatePoint(*Rates({a[1], a[3]}, {a[2]}), now);
    }
    const QJsonArray got = SinceReply(history, now, 0).value(QStringLiteral("points")).toArray();
    QJsonArray expected;
    for (const QJsonValue& p : QJsonDocument::fromJson(GetParam().expected).array()) {
        QJsonArray row = p.toArray();
        row[0] = kT0 + row[0].toDouble(); // the rows count from kT0
        expected.append(row);
    }
    EXPECT_EQ(got, expected) << QJsonDocument(got).toJson(QJsonDocument::Compact).toStdString();
}

// At 610000 the period [0, 10000) ends exactly 600 s back, so its points at 0, 1000 and 9000
// become their mean (10+20+30)/3 = 20, placed at 9000; at 609999 the period waits. Only seconds
// with a snapshot count toward the mean: (10+20)/2 = 15. Within a second the newest wins, so 900's
// 30 replaces 0's 10, then (30+50)/2 = 40 lands at 1000. Setting the clock back to 300000 drops
// the 700000 point.
INSTANTIATE_TEST_SUITE_P(
    Sink, RateHistoryThinning,
    ::testing::Values(
        ThinningCase{"WithinTenMinutesEverySecondStays",
                     {{0, 1, 1, 9}, {1000, 2, 2, 9}, {599000, 3, 3, 9}},
                     "[[0,1,1,9],[1000,2,2,9],[599000,3,3,9]]"},
        ThinningCase{"APeriodAllOlderThanTenMinutesBecomesItsMeanAtItsNewestSecond",
                     {{0, 10, 4, 1}, {1000, 20, 6, 3}, {9000, 30, 8, 5}, {610000, 1, 1, 1}},
                     "[[9000,20,6,3],[610000,1,1,1]]"},
        ThinningCase{"APeriodPartlyWithinTenMinutesWaits",
                     {{0, 10, 4, 1}, {9000, 30, 8, 5}, {609999, 1, 1, 1}},
                     "[[0,10,4,1],[9000,30,8,5],[609999,1,1,1]]"},
        ThinningCase{"SecondsWithoutASnapshotDoNotCountInTheMean",
                     {{2000, 10, 10, 10}, {7000, 20, 20, 20}, {700000, 1, 1, 1}},
                     "[[7000,15,15,15],[700000,1,1,1]]"},
        ThinningCase{"APeriodWithoutSnapshotsHasNoPoint",
                     {{0, 1, 1, 1}, {30000, 2, 2, 2}, {700000, 3, 3, 3}},
                     "[[0,1,1,1],[30000,2,2,2],[700000,3,3,3]]"},
        ThinningCase{"PeriodsGoByTheClockNotByTheFirstPoint",
                     {{5000, 10, 10, 10}, {12000, 20, 20, 20}, {700000, 3, 3, 3}},
                     "[[5000,10,10,10],[12000,20,20,20],[700000,3,3,3]]"},
        ThinningCase{"TheNewestSnapshotOfASecondStandsForIt",
                     {{0, 10, 10, 10}, {900, 30, 30, 30}, {1000, 50, 50, 50}, {700000, 3, 3, 3}},
                     "[[1000,40,40,40],[700000,3,3,3]]"},
        ThinningCase{"OlderThan24HoursIsForgotten",
                     {{0, 1, 1, 1}, {20000, 2, 2, 2}, {86400000, 3, 3, 3}},
                     "[[20000,2,2,2],[86400000,3,3,3]]"},
        ThinningCase{"AClockSetBackForgetsWhatLiesAfterIt",
                     {{0, 1, 1, 1}, {700000, 2, 2, 2}, {300000, 3, 3, 3}},
                     "[[0,1,1,1],[300000,3,3,3]]"}),
    [](const ::testing::TestParamInfo<ThinningCase>& info) { return std::string(info.param.name); });

// "since": only the points after it, thinned or not, so a page polls increments.
struct SinceCase
{
    const char* name;
    double since; // from kT0, or absolute when below 0 (then 0)
    double now;   // from kT0
    std::vector<double> expected; // point times from kT0
};

class RateHistorySince : public ::testing::TestWithParam<SinceCase>
{
};

TEST_P(RateHistorySince, AnswersOnlyNewerPoints)
{
    const QList<PinInput*> none;
    SinkRateCounter_Thread history(none, QStringLiteral("rates"), {}); // never started
    // Thinned: 1000 (0 and 1000) and 20000; every second: 700000 and 701000.
    for (double ms : {0.0, 1000.0, 20000.0, 700000.0, 701000.0})
        history.AddRatePoint(*Rates({1, 1}, {1}), qint64(kT0 + ms));
    const SinceCase& c = GetParam();
    // A since below 0 stands for the literal 0, which asks for the whole history.
    const qint64 since = c.since < 0 ? 0 : qint64(kT0 + c.since);
    std::vector<double> got;
    for (const QJsonValue& p : SinceReply(history, qint64(kT0 + c.now), since).value(QStringLiteral("points")).toArray())
        got.push_back(p.toArray().at(0).toDouble() - kT0);
    EXPECT_EQ(got, c.expected);
}

// since is exclusive. At now 86401000 the thinned point at 1000 is exactly 24 h old and dropped.
INSTANTIATE_TEST_SUITE_P(
    Sink, RateHistorySince,
    ::testing::Values(SinceCase{"ZeroAnswersTheWhole24Hours", -1, 701000, {1000, 20000, 700000, 701000}},
                      SinceCase{"AfterAThinnedPoint", 1000, 701000, {20000, 700000, 701000}},
                      SinceCase{"ThePointAtSinceIsNotRepeated", 700000, 701000, {701000}},
                      SinceCase{"BetweenTwoPoints", 700500, 701000, {701000}},
                      SinceCase{"AfterTheNewestNothing", 701000, 702000, {}},
                      SinceCase{"NothingOlderThan24HoursAlsoWithoutNewSnapshots", -1, 86401000,
                                {20000, 700000, 701000}}),
    [](const ::testing::TestParamInfo<SinceCase>& info) { return std::string(info.param.name); });

// Through the route: the plain request keeps its reply; "since" answers increments.
TEST_F(RateSinkTest, RateHistorySinceOnTheRoute)
{
    Feed(1, 3, 3);
    const auto ask = [this](const QString& message) { return QJsonDocument::fromJson(Ask(message).toUtf8()); };

    const QString plain = Ask(Cmd(QStringLiteral("get_rate_history")));
    // The plain request keeps its fixed text; keys() comes back sorted, so the next check pins
    // down exactly these three keys.
    EXPECT_TRUE(plain.startsWith(QStringLiteral("{\"period_s\": 1, \"t0_channel\": 2, \"points\": [[")))
        << plain.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(plain.toUtf8()).object().keys(),
              (QStringList{QStringLiteral("period_s"), QStringLiteral("points"), QStringLiteral("t0_channel")}));

    // since may sit at top level or inside the args object. A since of 0 returns every point, the
    // same points as the plain reply.
    const QJsonObject all = ask(QStringLiteral(R"({"args":[{"cmd":"get_rate_history"}],"since":0})")).object();
    EXPECT_EQ(all.value(QStringLiteral("thinned_period_s")).toInt(), 10);
    EXPECT_EQ(all.value(QStringLiteral("keep_s")).toInt(), 86400);
    const QJsonArray points = all.value(QStringLiteral("points")).toArray();
    ASSERT_GE(points.size(), 1);
    // Snapshot 3: inputs 1003.5 and 1004.5 (T0 1005.5).
    EXPECT_NEAR(points.last().toArray().at(1).toDouble(), 2008.0, 0.01);
    EXPECT_EQ(points, QJsonDocument::fromJson(plain.toUtf8()).object().value(QStringLiteral("points")).toArray());

    const QString newest = QString::number(qint64(points.last().toArray().at(0).toDouble()));
    // Asking since the newest point returns no points but still names the T0 channel.
    for (const QString& message :
         {QStringLiteral(R"({"args":[{"cmd":"get_rate_history"}],"since":)") + newest + QLatin1Char('}'),
          QStringLiteral(R"({"args":[{"cmd":"get_rate_history","since":)") + newest + QStringLiteral("}]}")}) {
        SCOPED_TRACE(message.toStdString());
        const QJsonObject reply = ask(message).object();
        EXPECT_EQ(reply.value(QStringLiteral("t0_channel")).toInt(), 2);
        EXPECT_EQ(reply.value(QStringLiteral("points")), QJsonValue(QJsonArray()));
    }
    // A since that is not a number is refused with the reason.
    EXPECT_EQ(Ask(QStringLiteral(R"({"args":[{"cmd":"get_rate_history"}],"since":"yesterday"})")),
              QStringLiteral(R"([{"response": false, "reason": "since must be a number: ms since 1970"}])"));
}

} // namespace

namespace {

// The sink's own "start_dump" takes run ids by the rule of the commands block; anything
// else is refused with the reason and starts nothing, makes nothing.
struct BadRunId
{
    const char* name;
    QString run_id;
};

class RateSinkRouteRunId : public RateSinkTest, public ::testing::WithParamInterface<BadRunId>
{
};

TEST_P(RateSinkRouteRunId, IsRefused)
{
    // The storage folder is set first, so the run id is the only thing that can be refused.
    ASSERT_EQ(Ask(QStringLiteral("{\"args\":[{\"cmd\":\"set_dump_path\"}],\"file_path\":") +
                  recording::JsonText(m_storage) + QLatin1Char('}')),
              kAck);
    const QString message =
        QStringLiteral("{\"args\":[{\"cmd\":\"start_dump\"}],\"run_id\":") + recording::JsonText(GetParam().run_id) +
        QLatin1Char('}');
    const QString reply = Ask(message);
    // A refusal comes as a JSON array. The state stays 0, the run id stays run_0, and nothing is
    // written or created, hidden entries included.
    EXPECT_TRUE(reply.startsWith(QStringLiteral("[{\"response\": false, \"reason\": \"run_id must be")))
        << reply.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(reply.toUtf8()).isArray());
    EXPECT_EQ(m_block->DumpState(), 0);
    EXPECT_EQ(T().RunId(), QStringLiteral("run_0"));
    Feed(1, 1, 2);
    EXPECT_EQ(T().RecordsWritten(), 0u);
    EXPECT_EQ(QDir(m_storage).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
}

// 65 characters are already too long. The other ids hold a path separator, a leading dot, a NUL, a
// newline or a space.
INSTANTIATE_TEST_SUITE_P(
    Route, RateSinkRouteRunId,
    ::testing::Values(BadRunId{"DotDot", QStringLiteral("..")}, BadRunId{"Dot", QStringLiteral(".")},
                      BadRunId{"Slash", QStringLiteral("a/b")}, BadRunId{"Backslash", QStringLiteral("a\\b")},
                      BadRunId{"Nul", QStringLiteral("a") + QChar(0) + QStringLiteral("b")},
                      BadRunId{"FiveThousandCharacters", QString(5000, QLatin1Char('a'))},
                      BadRunId{"SixtyFiveCharacters", QString(65, QLatin1Char('a'))},
                      BadRunId{"TrailingNewline", QStringLiteral("run\n")},
                      BadRunId{"LeadingDot", QStringLiteral(".hidden")},
                      BadRunId{"Space", QStringLiteral("a b")}),
    [](const ::testing::TestParamInfo<BadRunId>& info) { return std::string(info.param.name); });

// A run folder with a summary belongs to a stopped run: the route does not write into it,
// also when this sink had no part in that run.
TEST_F(RateSinkTest, RouteRefusesAStoppedRunsFolder)
{
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("done")));
    {
        // A run_summary.json in a folder marks it as a stopped run.
        QFile summary(File(QStringLiteral("run_summary.json"), QStringLiteral("done")));
        ASSERT_TRUE(summary.open(QIODevice::WriteOnly));
        summary.write("{}");
    }
    ASSERT_EQ(Ask(QStringLiteral("{\"args\":[{\"cmd\":\"set_dump_path\"}],\"file_path\":") +
                  recording::JsonText(m_storage) + QLatin1Char('}')),
              kAck);
    const QString reply = Ask(QStringLiteral("{\"args\":[{\"cmd\":\"start_dump\"}],\"run_id\":\"done\"}"));
    EXPECT_EQ(reply, QStringLiteral("[{\"response\": false, \"reason\": \"run done is stopped\"}]"));
    EXPECT_EQ(m_block->DumpState(), 0);
    Feed(1, 2, 2);
    // Feeding after the refusal adds nothing beside the summary.
    EXPECT_EQ(QDir(File(QString(), QStringLiteral("done"))).entryList(QDir::Files), QStringList{"run_summary.json"});

    // A fresh run folder is taken.
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("fresh")));
    // A fresh folder is accepted and written with the default BIN type, since set_dump_path left
    // the type unchanged.
    EXPECT_EQ(Ask(QStringLiteral("{\"args\":[{\"cmd\":\"start_dump\"}],\"run_id\":\"fresh\"}")), kAck);
    Feed(3, 1, 2);
    Stop();
    EXPECT_TRUE(QFileInfo::exists(File(QStringLiteral("rates_0.bin"), QStringLiteral("fresh"))));
}

} // namespace
