// Event dumper: file framing of the three types, rotation, statistics file, run
// information, the state machine and its failures. Files are read after StopDump(),
// which leaves them complete, and compared byte for byte with texts built here.

#include "analysis_test_util.h"

#include "small_disk.h"

#include "blocks/data_dumper.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

using analysis_test::LogCapture;
using orvane_test::EnergyFields;
using orvane_test::WaitUntil;

using analysis_test::kAck;
using analysis_test::PutLE;
using analysis_test::ReadAll;

// One energy event, written once per test and used both to build the payload and to build the
// expected record bytes, so the expected file never depends on the payload classes.
struct Ev
{
    quint64 timestamp;
    quint32 channel;
    quint32 raw;
    double energy;
    quint8 flag_a;
    quint8 flag_b;
};

// Copies every Ev field into an energy payload; the binary record reads all six fields, while CSV
// and JSON read only timestamp, channel and raw.
PayloadPtr MakeEnergy(const Ev& e)
{
    auto p = std::make_unique<OrvanePayload_Energy>();
    p->timestamp = e.timestamp;
    p->channel = e.channel;
    p->energy_raw = e.raw;
    p->energy = e.energy;
    p->flag_a = e.flag_a;
    p->flag_b = e.flag_b;
    return p;
}

// All events go into one entry, in order, tagged "energy". Feed waits on entries, not events, so
// one call covers every event here.
PinEntry EnergyEntry(const std::vector<Ev>& events)
{
    std::vector<PayloadPtr> payloads;
    for (const Ev& e : events)
        payloads.push_back(MakeEnergy(e));
    return orvane_test::MakeEntry(std::move(payloads), QStringLiteral("energy"));
}

// Each frame holds one track with two analog and two digital samples, tagged "waveform"; the tests
// expect the dumper to count and write none of them.
PinEntry WaveEntry(int frames)
{
    std::vector<PayloadPtr> payloads;
    for (int i = 0; i < frames; ++i) {
        auto w = std::make_unique<OrvanePayload_Waves>();
        auto track = std::make_unique<OrvanePayload_Wave>();
        track->analog = {1.0, 2.0};
        track->digital = {0, 1};
        w->tracks.push_back(std::move(track));
        payloads.push_back(std::move(w));
    }
    return orvane_test::MakeEntry(std::move(payloads), QStringLiteral("waveform"));
}

// Records built independently of the payload classes.
QByteArray BinRecord(const Ev& e)
{
    QByteArray r;
    // 25 bytes per record: 8 timestamp, 4 channel, 4 raw, 4 raw again, 4 energy bits and 1 flag
    // byte, so 8 + 4 + 4 + 4 + 4 + 1 = 25.
    PutLE<quint64>(r, e.timestamp);
    PutLE<quint32>(r, e.channel);
    PutLE<quint32>(r, e.raw);
    PutLE<quint32>(r, e.raw);
    quint64 bits;
    // memcpy takes the double's bit pattern without converting the value; only its low 32 bits are
    // written. For 12.5 the pattern is 0x4029000000000000, so the written word is 0.
    std::memcpy(&bits, &e.energy, sizeof bits);
    PutLE<quint32>(r, quint32(bits));
    // Both flags share one byte as flag_a + 2 * flag_b, kept modulo 256: kThree[0] gives 1 + 2 =
    // 3, and kThree[1] gives 255 + 400 = 655, stored as 143.
    r.append(char(quint8(e.flag_a + 2 * e.flag_b)));
    return r;
}

QByteArray CsvRecord(const Ev& e)
{
    // Timestamp, channel and raw, each followed by a comma, so a record ends ",\n"; energy and
    // flags are not in CSV.
    return QByteArray::number(e.timestamp) + ',' + QByteArray::number(e.channel) + ','
        + QByteArray::number(e.raw) + ",\n";
}

QByteArray JsonRecord(const Ev& e)
{
    // One compact object per line with the three integer fields only. The file joins them with
    // ",\n" and wraps them in "[" and "]" (see FileFormatsByteForByte).
    return "{\"timestamp\":" + QByteArray::number(e.timestamp) + ",\"channel\":"
        + QByteArray::number(e.channel) + ",\"energy_raw\":" + QByteArray::number(e.raw) + "}\n";
}

// A typical event, one with timestamp and raw at their unsigned maxima, a negative energy and
// flags that overflow the packed byte, and an all-zero event, so width, sign and byte order show
// in the bytes.
const std::vector<Ev> kThree = {
    {100, 3, 1000, 12.5, 1, 1},
    {18446744073709551615ull, 31, 4294967295u, -7.25, 255, 200},
    {0, 0, 0, 0.0, 0, 0},
};

// Every test gets an empty storage folder and a separate folder for the configuration file that
// names it, plus a fixture source wired to the block's single input pin.
class DumperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_storage = m_dir.path();
        // The configuration names the storage folder that "set_dump_path" may not leave;
        // it sits elsewhere so the storage folder holds only what the dumper writes.
        ASSERT_TRUE(m_configDir.isValid());
        QFile config(m_configDir.filePath(QStringLiteral("orvane_config.json")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        // The file holds only storage.file_path; context.config_file below points the block at it.
        config.write(QJsonDocument(QJsonObject{{"storage", QJsonObject{{"file_path", m_storage}}}}).toJson());
        config.close();
        BlockContext context;
        context.full_path = QStringLiteral("processing/0/filter_chain/main/chain/dump");
        context.config_file = config.fileName();
        // The name "dump" is the name the run information reports and the prefix of every file the
        // tests read.
        m_block = std::make_unique<DataDumper>(
            nullptr, context, QJsonObject{{"name", "dump"}, {"data_type", "energy"}});
        // m_source is declared before m_block, so it is destroyed after the block whose input pin
        // points into it.
        m_block->InputPins().first()->ConnectTo(m_source.Output());
    }

    DataDumper_Thread& T() { return *m_block->Thread(); }

    // A run folder as the commands block makes it, then configure and start.
    void Start(const QString& type, int events_per_file, const QString& run = QStringLiteral("1"))
    {
        // The run folder is made here because the dumper does not make it: a missing folder fails
        // the open (see OpenFailureLogsAndStopsUntilTheNextStart).
        ASSERT_TRUE(QDir(m_storage).mkpath(run));
        // Every test configures before it starts; the run id becomes the subfolder of m_storage
        // the files go in.
        m_block->ConfigureDump(events_per_file, type, m_storage);
        m_block->StartDump(run);
    }

    // Pushes the entry and waits until the worker has handled it.
    void Feed(PinEntry entry)
    {
        // One above the count before the push, so the wait ends only once this entry has been
        // handled, not an earlier one. A failing ASSERT here ends only this helper; the calling
        // test goes on with the failure recorded.
        const quint64 target = T().EntriesTaken() + 1;
        ASSERT_TRUE(m_source.Push(std::move(entry)));
        ASSERT_TRUE(WaitUntil([&] { return T().EntriesTaken() >= target; }));
    }

    void Stop()
    {
        m_block->StopDump();
        // FileOpen false shows the worker closed its file before the test reads it.
        ASSERT_FALSE(T().FileOpen());
    }

    QString File(const QString& name, const QString& run = QStringLiteral("1")) const
    {
        // storage/run/name, e.g. File("dump_0.csv") gives m_storage + "/1/dump_0.csv";
        // File(QString()) gives the run folder with a trailing slash.
        return m_storage + QLatin1Char('/') + run + QLatin1Char('/') + name;
    }

    QString Ask(const QJsonObject& message)
    {
        QString reply;
        // Sent as flat compact JSON without the path/args wrapper of analysis_test::Message; an
        // empty reply means the dumper did not answer at all.
        m_block->InterpretMessage(
            QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)), &reply);
        return reply;
    }

    QString RunInfo()
    {
        QString info;
        m_block->GetRunInfo(&info);
        return info;
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_configDir;
    QString m_storage;
    orvane_test::FixtureSource m_source;
    std::unique_ptr<DataDumper> m_block;
};

TEST_F(DumperTest, BlockIsARecordingDumper)
{
    EXPECT_EQ(m_block->BlockType(), QStringLiteral("dumper"));
    EXPECT_TRUE(m_block->Records());
    EXPECT_EQ(m_block->Name(), QStringLiteral("dump"));
    EXPECT_EQ(m_block->FullPath(), QStringLiteral("processing/0/filter_chain/main/chain/dump"));
    EXPECT_EQ(m_block->InputPins().size(), 1);
}

TEST_F(DumperTest, FreshRunInfo)
{
    // Before any start: status 0, id 0 and every counter 0. Compared as text, so key order and the
    // space after "name": are part of the format.
    EXPECT_EQ(RunInfo(), QStringLiteral("{\"status\":0,\"name\": \"dump\",\"event_rate\":0,\"id\":0,"
                                        "\"stored_events\":0,\"running_time\":0,\"used_space\":0}"));
}

// Each type, three records in two entries, file read after the stop with no entry after it.
TEST_F(DumperTest, FileFormatsByteForByte)
{
    struct Case
    {
        const char* name;
        const char* type;
        const char* extension;
    };
    const Case cases[] = {{"bin", "BIN", ".bin"}, {"csv", "CSV", ".csv"}, {"json", "JSON", ".json"}};
    // Each type gets its own run folder 1, 2, 3, so no type finds the previous one's files.
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString runId = QString::number(++run);
        // Clock bounds around the run, used to check the binary header's seconds.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        Start(QLatin1String(c.type), 100, runId);
        Feed(EnergyEntry({kThree[0], kThree[1]}));
        Feed(EnergyEntry({kThree[2]}));
        Stop();
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        // 100 events per file is far above three, so everything lands in dump_0.
        const QByteArray file = ReadAll(File(QStringLiteral("dump_0") + QLatin1String(c.extension), runId));
        QByteArray expected;
        if (QByteArray(c.type) == "BIN") {
            ASSERT_TRUE(file.startsWith("ORVS"));
            // The header's seconds are those of the moment the file was opened.
            const QByteArray seconds = file.mid(4, file.size() - 4 - 3 * 25);
            const QRegularExpression digits(QStringLiteral("^[0-9]{10}$"));
            // Exactly ten decimal digits, with no sign, padding or separator.
            ASSERT_TRUE(digits.match(QString::fromLatin1(seconds)).hasMatch()) << seconds.constData();
            EXPECT_GE(seconds.toLongLong(), before);
            EXPECT_LE(seconds.toLongLong(), after);
            // Built from the file's own seconds, so only the magic and the record bytes are
            // compared with independently built values.
            expected = "ORVS" + seconds;
            for (const Ev& e : kThree)
                expected += BinRecord(e);
            // Checks on the builder itself: the record size and the flag byte 1 + 2 * 1 = 3.
            EXPECT_EQ(BinRecord(kThree[0]).size(), 25);
            EXPECT_EQ(quint8(BinRecord(kThree[0]).back()), 3);
        } else if (QByteArray(c.type) == "CSV") {
            for (const Ev& e : kThree)
                expected += CsvRecord(e);
        } else {
            // Records are joined by ",\n" and the last one is followed directly by "]".
            expected = "[" + JsonRecord(kThree[0]) + ",\n" + JsonRecord(kThree[1]) + ",\n"
                + JsonRecord(kThree[2]) + "]";
            QJsonParseError error;
            // Besides the byte match, the file must parse as JSON.
            QJsonDocument::fromJson(file, &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError);
        }
        EXPECT_EQ(file, expected);
        // EventsWritten keeps counting across runs of one block: 3, 6, 9 as the run goes 1, 2, 3.
        EXPECT_EQ(T().EventsWritten(), quint64(3 * run));
    }
}

TEST_F(DumperTest, RotatesAfterMoreThanEventsPerFile)
{
    // A limit of 10 events per file, fed in entries of four: nine entries, timestamps 0 to 35.
    Start(QStringLiteral("CSV"), 10);
    quint64 ts = 0;
    for (int entry = 0; entry < 9; ++entry) {
        std::vector<Ev> four;
        for (int i = 0; i < 4; ++i, ++ts)
            four.push_back({ts, 1, quint32(ts), 0.0, 0, 0});
        Feed(EnergyEntry(four));
    }
    Stop();
    // 12 events per file (3 entries: the one that finds 12 > 10 starts the next file).
    ts = 0;
    // Trace: entries 1 to 3 fill dump_0 to 12 (ts 0-11); entry 4 finds 12 > 10 and opens dump_1
    // for ts 12-23; entry 7 does the same for dump_2 with ts 24-35. At exactly 10 no file would
    // rotate.
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        QByteArray expected;
        for (int i = 0; i < 12; ++i, ++ts)
            expected += CsvRecord({ts, 1, quint32(ts), 0.0, 0, 0});
        EXPECT_EQ(ReadAll(File(QStringLiteral("dump_%1.csv").arg(index))), expected);
    }
    // No entry comes after the ninth, so no fourth file is opened.
    EXPECT_FALSE(QFile::exists(File(QStringLiteral("dump_3.csv"))));
    EXPECT_EQ(T().FilesOpened(), 3u);
}

TEST_F(DumperTest, ZeroEventsPerFileGivesEveryEntryItsOwnFile)
{
    // With a limit of 0, any count above zero is more than the limit, so every entry after the
    // first opens a new file; an entry is never split, so dump_0 holds two events.
    Start(QStringLiteral("CSV"), 0);
    Feed(EnergyEntry({kThree[0], kThree[1]}));
    Feed(EnergyEntry({kThree[2]}));
    Feed(EnergyEntry({kThree[0]}));
    Stop();
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.csv"))), CsvRecord(kThree[0]) + CsvRecord(kThree[1]));
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_1.csv"))), CsvRecord(kThree[2]));
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_2.csv"))), CsvRecord(kThree[0]));
    EXPECT_FALSE(QFile::exists(File(QStringLiteral("dump_3.csv"))));
}

// Waveforms count no events, write nothing (no stray JSON separator either) and never
// push a file over its limit.
TEST_F(DumperTest, WaveformsCountNothingAndWriteNothing)
{
    Start(QStringLiteral("JSON"), 2);
    Feed(WaveEntry(2));
    Feed(EnergyEntry({kThree[0], kThree[1]}));
    Feed(WaveEntry(3));
    Feed(WaveEntry(1));
    Feed(EnergyEntry({kThree[2]}));
    Feed(EnergyEntry({kThree[0]}));
    Stop();
    // Trace with a limit of 2: the first waveform entry writes nothing; two events fill dump_0 to
    // 2; the two waveform entries leave 2; kThree[2] finds 2 > 2 false and joins dump_0 (3);
    // kThree[0] finds 3 > 2 and opens dump_1. The waveform entries add no ",\n".
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.json"))),
              "[" + JsonRecord(kThree[0]) + ",\n" + JsonRecord(kThree[1]) + ",\n" + JsonRecord(kThree[2]) + "]");
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_1.json"))), "[" + JsonRecord(kThree[0]) + "]");
    EXPECT_EQ(T().Stats().stored_events, 4);
}

TEST_F(DumperTest, StatisticsFileHasHeaderAndOneLinePerWindow)
{
    // A limit of a million keeps everything in dump_0 for this test.
    Start(QStringLiteral("BIN"), 1000000);
    const QString stat = File(QStringLiteral("dump_0.stat"));
    // A window closes with the first entry after a second; keep entries coming until then.
    quint64 ts = 0;
    // Each poll feeds one entry, so entries keep arriving until the statistics file appears; the
    // larger limit given as second argument leaves room for the one-second window.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Feed(EnergyEntry({{ts++, 2, 50, 1.0, 0, 0}}));
            return QFile::exists(stat);
        },
        10000));
    Stop();
    const QString text = QString::fromLatin1(ReadAll(stat));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // At least the header, one data line and the empty piece after the final line end.
    ASSERT_GE(lines.size(), 3) << text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte"));
    EXPECT_EQ(lines.last(), QString()); // every line ends with a line end
    // Running time and rate as decimal text that may take an exponent; event count and used space
    // as whole numbers.
    const QRegularExpression line(QStringLiteral("^([0-9.e+-]+),([0-9]+),([0-9.e+-]+),([0-9]+)$"));
    const auto m = line.match(lines[1]);
    ASSERT_TRUE(m.hasMatch()) << lines[1].toStdString();
    // The first window closes only after more than a second of recording.
    EXPECT_GT(m.captured(1).toDouble(), 1.0);
    const qint64 stored = m.captured(2).toLongLong();
    EXPECT_GE(stored, 1);
    EXPECT_GT(m.captured(3).toDouble(), 0.0);
    // The write position then: header ("ORVS" + 10 digits) and one 25-byte record per event.
    EXPECT_EQ(m.captured(4).toLongLong(), 14 + 25 * stored);
    // Only one header, however many lines.
    EXPECT_EQ(text.count(QStringLiteral("RUNNING_TIME_s")), 1);
}

TEST_F(DumperTest, RunInfoFollowsTheRunAndANewRunStartsFromZero)
{
    Start(QStringLiteral("BIN"), 100, QStringLiteral("7"));
    Feed(EnergyEntry(kThree));
    // Status 1 while running, id 7 as a bare number, three stored events, and used_space 89 = 14
    // header bytes + 3 × 25 record bytes.
    const QRegularExpression info(QStringLiteral(
        "^\\{\"status\":1,\"name\": \"dump\",\"event_rate\":0,\"id\":7,\"stored_events\":3,"
        "\"running_time\":[0-9.e+-]+,\"used_space\":89\\}$"));
    EXPECT_TRUE(info.match(RunInfo()).hasMatch()) << RunInfo().toStdString();
    // Status 2 while paused.
    m_block->PauseDump();
    EXPECT_TRUE(RunInfo().startsWith(QStringLiteral("{\"status\":2,")));

    Start(QStringLiteral("BIN"), 100, QStringLiteral("8"));
    // Starting run 8 while run 7 is paused resets the id and every counter, and running_time reads
    // exactly 0.
    EXPECT_EQ(RunInfo(), QStringLiteral("{\"status\":1,\"name\": \"dump\",\"event_rate\":0,\"id\":8,"
                                        "\"stored_events\":0,\"running_time\":0,\"used_space\":0}"));
    Stop();
    // Status 0 after the stop.
    EXPECT_TRUE(RunInfo().startsWith(QStringLiteral("{\"status\":0,")));
}

TEST_F(DumperTest, RunInfoStaysJsonForRunIdsThatAreNoNumber)
{
    // A run id with a space and quotes: the run folder of that name is made by Start.
    Start(QStringLiteral("BIN"), 100, QStringLiteral("run \"a\""));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(RunInfo().toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << RunInfo().toStdString();
    // The id comes back as a JSON string with its quotes escaped, where a numeric id such as 7 is
    // written as a bare number.
    EXPECT_EQ(doc.object().value(QStringLiteral("id")).toString(), QStringLiteral("run \"a\""));
}

TEST_F(DumperTest, PausedEntriesAreDiscardedAndTheFileGoesOn)
{
    Start(QStringLiteral("CSV"), 100);
    Feed(EnergyEntry({kThree[0]}));
    // The entry fed while paused is dropped, not held for later.
    m_block->PauseDump();
    Feed(EnergyEntry({kThree[1]}));
    // Resuming continues in the same dump_0.csv rather than opening dump_1.csv.
    m_block->ReStartDump();
    Feed(EnergyEntry({kThree[2]}));
    Stop();
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.csv"))), CsvRecord(kThree[0]) + CsvRecord(kThree[2]));
    EXPECT_FALSE(QFile::exists(File(QStringLiteral("dump_1.csv"))));
}

// A stopped run stays closed; a run started again in the same folder takes the next
// free index instead of overwriting file 0.
TEST_F(DumperTest, ResumingAfterAStopNeverOverwritesAFile)
{
    Start(QStringLiteral("JSON"), 100);
    Feed(EnergyEntry({kThree[0]}));
    Stop();
    m_block->ReStartDump(); // refused: only a paused run resumes
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Stopped);
    // While stopped the entry is dropped and no file is opened.
    Feed(EnergyEntry({kThree[2]}));
    EXPECT_FALSE(QFile::exists(File(QStringLiteral("dump_1.json"))));
    // A new start on folder 1 finds dump_0.json taken and writes dump_1.json.
    m_block->StartDump(QStringLiteral("1"));
    Feed(EnergyEntry({kThree[1]}));
    Stop();
    // dump_0.json holds only the first event and its closing bracket from the first stop.
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.json"))), "[" + JsonRecord(kThree[0]) + "]");
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_1.json"))), "[" + JsonRecord(kThree[1]) + "]");
}

// A new run while the previous file is open completes that file first.
TEST_F(DumperTest, NewRunClosesThePreviousFileFirst)
{
    Start(QStringLiteral("JSON"), 100, QStringLiteral("1"));
    Feed(EnergyEntry({kThree[0]}));
    // StopDump without the FileOpen check of Stop.
    m_block->StopDump();
    Start(QStringLiteral("JSON"), 100, QStringLiteral("2"));
    Feed(EnergyEntry({kThree[1]}));
    // Run 1's file is read while run 2's is still open, and is already complete.
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.json"), QStringLiteral("1"))), "[" + JsonRecord(kThree[0]) + "]");
    // No stop in between at all.
    Start(QStringLiteral("JSON"), 100, QStringLiteral("3"));
    Feed(EnergyEntry({kThree[2]}));
    Stop();
    // Run 2's file is complete, closing bracket included, though only a start came between it and
    // run 3.
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.json"), QStringLiteral("2"))), "[" + JsonRecord(kThree[1]) + "]");
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.json"), QStringLiteral("3"))), "[" + JsonRecord(kThree[2]) + "]");
}

TEST_F(DumperTest, OpenFailureLogsAndStopsUntilTheNextStart)
{
    LogCapture log;
    m_block->ConfigureDump(100, QStringLiteral("CSV"), m_storage);
    // No folder "missing" exists under the storage folder, so the open for the first entry fails.
    m_block->StartDump(QStringLiteral("missing")); // no run folder
    Feed(EnergyEntry({kThree[0]}));
    EXPECT_EQ(log.Count(QStringLiteral("Unable to open file ")), 1);
    EXPECT_EQ(log.Count(QStringLiteral("Acquisition disabled in order to prevent software crash")), 1);
    // The open failure leaves Stopped, not the Failed status a write error gives.
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Stopped);
    Feed(EnergyEntry({kThree[1]}));
    EXPECT_EQ(log.Count(QStringLiteral("Unable to open file ")), 1); // stopped: no retry
    // Nothing is made in the storage folder, not even the run folder.
    EXPECT_EQ(QDir(m_storage).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("missing")));
    // Once the folder exists a new start with the same run id records normally.
    m_block->StartDump(QStringLiteral("missing"));
    Feed(EnergyEntry({kThree[2]}));
    Stop();
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.csv"), QStringLiteral("missing"))), CsvRecord(kThree[2]));
}

TEST_F(DumperTest, UnknownFileTypeStopsWithoutAFile)
{
    // File types are case-sensitive: "bin" is refused where "BIN" works.
    Start(QStringLiteral("bin"), 100);
    Feed(EnergyEntry({kThree[0]}));
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Stopped);
    // The run folder "1" stays empty.
    EXPECT_EQ(QDir(File(QString())).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// Run ids that would leave the run folder are refused; nothing is written anywhere.
TEST_F(DumperTest, RunIdsOutsideTheStorageFolderAreRefused)
{
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("store")));
    const QString store = m_storage + QStringLiteral("/store");
    // Ids that name no subfolder of their own ("", "."), climb out ("..", "../store") or hold a
    // separator, whether "/" or "\".
    for (const char* id : {"..", ".", "", "../store", "a/b", "a\\b"}) {
        SCOPED_TRACE(id);
        // A fresh capture per id, so each refusal must log exactly one line.
        LogCapture log;
        m_block->ConfigureDump(100, QStringLiteral("CSV"), store);
        m_block->StartDump(QString::fromLatin1(id));
        Feed(EnergyEntry({kThree[0]}));
        EXPECT_EQ(log.Count(QStringLiteral("Unable to open file ")), 1);
        EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Stopped);
    }
    // Only the "store" folder made above is left: no "a" folder for "a/b" and nothing beside it.
    EXPECT_EQ(QDir(m_storage).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"store"});
    EXPECT_EQ(QDir(store).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// The client commands, on their own (flat objects, no "args").
TEST_F(DumperTest, MessagesSetTheDumpAndDriveIt)
{
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("0"))); // the initial run id
    // Flat objects with "cmd" and one argument; each accepted setter answers the plain
    // acknowledgement.
    EXPECT_EQ(Ask({{"cmd", "set_dump_events"}, {"dump_events", 5}}), kAck);
    EXPECT_EQ(Ask({{"cmd", "set_dump_time"}, {"dump_time", 9}}), kAck);
    EXPECT_EQ(Ask({{"cmd", "set_dump_type"}, {"file_type", "CSV"}}), kAck);
    EXPECT_EQ(Ask({{"cmd", "set_dump_path"}, {"file_path", m_storage}}), kAck);
    EXPECT_EQ(T().EventsPerFile(), 5);
    EXPECT_EQ(T().DumpTime(), 9);
    EXPECT_EQ(T().FileType(), QStringLiteral("CSV"));
    EXPECT_EQ(T().FilePath(), m_storage);

    // start_dump takes no run id, so the files go to folder "0" made above.
    EXPECT_EQ(Ask({{"cmd", "start_dump"}}), kAck);
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Running);
    Feed(EnergyEntry({kThree[0]}));
    EXPECT_EQ(Ask({{"cmd", "pause_dump"}}), kAck);
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Paused);
    EXPECT_EQ(Ask({{"cmd", "stop_dump"}}), kAck);
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Stopped);
    // stop_dump from Paused also closes the file.
    EXPECT_FALSE(T().FileOpen());
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.csv"), QStringLiteral("0"))), CsvRecord(kThree[0]));

    // Numeric text is refused: only a JSON number counts.
    EXPECT_TRUE(Ask({{"cmd", "set_dump_events"}, {"dump_events", "7"}}).startsWith(QStringLiteral("[{\"response\": false")));
    EXPECT_EQ(T().EventsPerFile(), 5); // not a number: refused, the value stays

    // Each gets no reply at all rather than a refusal: a command in the wrong case, no "cmd", an
    // "args" list, text that is not JSON, and a top-level array.
    const struct
    {
        const char* name;
        QString text;
    } silent[] = {
        {"unknown command", QStringLiteral("{\"cmd\":\"START_DUMP\"}")},
        {"no command", QStringLiteral("{\"file_type\":\"CSV\"}")},
        {"args form", QStringLiteral("{\"args\":[{\"cmd\":\"stop_dump\"}]}")},
        {"not json", QStringLiteral("cmd=stop_dump")},
        {"array", QStringLiteral("[{\"cmd\":\"stop_dump\"}]")},
    };
    for (const auto& s : silent) {
        SCOPED_TRACE(s.name);
        QString reply;
        m_block->InterpretMessage(s.text, &reply);
        EXPECT_EQ(reply, QString());
    }
}

// "set_dump_path" takes only a folder inside the storage folder once "..", links and
// absolute paths are resolved; a refused path leaves the setting as it was.
TEST_F(DumperTest, DumpPathStaysInsideTheStorageFolder)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("inner/deeper")));
    // link_out leads outside the storage folder; link_in leads to inner inside it.
    ASSERT_TRUE(QFile::link(outside.path(), m_storage + QStringLiteral("/link_out")));
    ASSERT_TRUE(QFile::link(m_storage + QStringLiteral("/inner"), m_storage + QStringLiteral("/link_in")));
    {
        // A plain file, to check that only folders are taken.
        QFile file(m_storage + QStringLiteral("/a_file"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Case
    {
        const char* name;
        QJsonValue path;
        QString stored; // empty: refused
    };
    // The stored value is the cleaned absolute path: "inner/deeper" is taken relative to the
    // storage folder, "/inner/../inner" becomes "/inner", while a link that stays inside is stored
    // under its own name, not its target.
    const std::vector<Case> cases = {
        {"absolute outside", outside.path(), QString()},
        {"climbing out", QStringLiteral(".."), QString()},
        {"climbing out from inside", m_storage + QStringLiteral("/inner/../.."), QString()},
        {"symbolic link out", m_storage + QStringLiteral("/link_out"), QString()},
        {"existing file", m_storage + QStringLiteral("/a_file"), QString()},
        {"missing folder", m_storage + QStringLiteral("/nowhere"), QString()},
        {"empty", QString(), QString()},
        {"not a text", 5, QString()},
        {"root", QStringLiteral("/"), QString()},
        {"the storage folder", m_storage, m_storage},
        {"relative inside", QStringLiteral("inner/deeper"), m_storage + QStringLiteral("/inner/deeper")},
        {"climbing back in", m_storage + QStringLiteral("/inner/../inner"), m_storage + QStringLiteral("/inner")},
        {"symbolic link that stays inside", m_storage + QStringLiteral("/link_in"), m_storage + QStringLiteral("/link_in")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = T().FilePath();
        const QString reply = Ask({{"cmd", "set_dump_path"}, {"file_path", c.path}});
        // An empty stored value marks a refusal: the reply starts with the false response and a
        // reason, parses as a JSON array, and the setting stays as it was.
        if (c.stored.isEmpty()) {
            EXPECT_TRUE(reply.startsWith(QStringLiteral("[{\"response\": false, \"reason\": \""))) << reply.toStdString();
            EXPECT_TRUE(QJsonDocument::fromJson(reply.toUtf8()).isArray());
            EXPECT_EQ(T().FilePath(), before);
        } else {
            EXPECT_EQ(reply, kAck);
            EXPECT_EQ(T().FilePath(), c.stored);
        }
    }
    // Nothing was made in the outside folder by any case.
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// A run folder that is a link out of the storage folder is never written, even when the
// dump path was set before the link appeared.
TEST_F(DumperTest, RunFolderLinkedOutOfTheStorageFolderIsNotWritten)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    ASSERT_TRUE(QFile::link(outside.path(), m_storage + QStringLiteral("/out")));
    LogCapture log;
    // The dump path is the storage folder itself, so only the run folder leads out.
    m_block->ConfigureDump(100, QStringLiteral("CSV"), m_storage);
    m_block->StartDump(QStringLiteral("out"));
    Feed(EnergyEntry({kThree[0]}));
    EXPECT_EQ(log.Count(QStringLiteral("Unable to open file ")), 1);
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Stopped);
    // The folder the link leads to stays empty.
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

TEST_F(DumperTest, DumpEventsBelowOneOrNotANumberAreRefused)
{
    // Set to 5 first, so each refusal can be seen to leave it unchanged.
    ASSERT_EQ(Ask({{"cmd", "set_dump_events"}, {"dump_events", 5}}), kAck);
    struct Case
    {
        const char* name;
        QJsonValue value;
    };
    // Zero is refused here although ConfigureDump took 0 directly; the message route needs a whole
    // number from 1 up that fits in 32 bits, and a null value is refused too.
    const std::vector<Case> refused = {
        {"negative", -1},     {"zero", 0},           {"text", "x"},        {"numeric text", "7"},
        {"beyond 32 bits", 1e20}, {"fraction", 2.5}, {"array", QJsonArray{3}}, {"missing", QJsonValue()},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Ask({{"cmd", "set_dump_events"}, {"dump_events", c.value}})
                        .startsWith(QStringLiteral("[{\"response\": false, \"reason\": ")));
        EXPECT_EQ(T().EventsPerFile(), 5);
    }
    // 1 is the smallest value taken.
    EXPECT_EQ(Ask({{"cmd", "set_dump_events"}, {"dump_events", 1}}), kAck);
    EXPECT_EQ(T().EventsPerFile(), 1);
}

// Files already in the run folder keep their bytes: the dumper takes the next free index.
TEST_F(DumperTest, ExistingFilesAreNeverTruncated)
{
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("1")));
    {
        // A four-byte file already sits at index 0.
        QFile kept(File(QStringLiteral("dump_0.csv")));
        ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
        kept.write("kept");
    }
    // A limit of 0 gives each entry its own file, so the two entries take indices 1 and 2 and
    // index 0 keeps its bytes.
    Start(QStringLiteral("CSV"), 0);
    Feed(EnergyEntry({kThree[0]}));
    Feed(EnergyEntry({kThree[1]}));
    Stop();
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.csv"))), QByteArray("kept"));
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_1.csv"))), CsvRecord(kThree[0]));
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_2.csv"))), CsvRecord(kThree[1]));
}

// The client route follows the run rules: a refused command answers why and changes
// nothing.
TEST_F(DumperTest, OwnRouteFollowsTheRunRules)
{
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("0")));
    ASSERT_EQ(Ask({{"cmd", "set_dump_type"}, {"file_type", "CSV"}}), kAck);
    ASSERT_EQ(Ask({{"cmd", "set_dump_path"}, {"file_path", m_storage}}), kAck);
    // Every refusal starts with this text; the reason after it is not compared.
    const QString refused = QStringLiteral("[{\"response\": false, \"reason\": ");
    struct Step
    {
        const char* cmd;
        bool accepted;
        DataDumper_Thread::Status after;
    };
    // stop_dump with no run yet is accepted, but after a run was stopped it is refused; start
    // while running and pause while paused are refused; start while paused resumes.
    const Step steps[] = {
        {"pause_dump", false, DataDumper_Thread::Stopped}, // no run
        {"stop_dump", true, DataDumper_Thread::Stopped},   // no run: harmless
        {"start_dump", true, DataDumper_Thread::Running},
        {"start_dump", false, DataDumper_Thread::Running},
        {"pause_dump", true, DataDumper_Thread::Paused},
        {"pause_dump", false, DataDumper_Thread::Paused},
        {"start_dump", true, DataDumper_Thread::Running}, // resumes the paused run
        {"stop_dump", true, DataDumper_Thread::Stopped},
        {"stop_dump", false, DataDumper_Thread::Stopped},
        {"start_dump", false, DataDumper_Thread::Stopped}, // the stopped run's folder is closed
        {"pause_dump", false, DataDumper_Thread::Stopped},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.cmd);
        const QString reply = Ask({{"cmd", step.cmd}});
        if (step.accepted)
            EXPECT_EQ(reply, kAck);
        else
            EXPECT_TRUE(reply.startsWith(refused)) << reply.toStdString();
        // Checked after every step, so a refusal is seen to leave the status unchanged.
        EXPECT_EQ(T().CurrentStatus(), step.after);
    }
}

// A full disk: the recording stops with status -1 and the system's reason, logged once,
// until the next start. The run folder is a tmpfs filled before the first write.
TEST_F(DumperTest, WriteErrorStopsTheRecordingWithItsReason)
{
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("1")));
    // A 1 MiB tmpfs mounted over run folder 1; the mount point must exist, hence the mkpath first.
    orvane_test::SmallDisk disk(File(QString()), 1);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error().toStdString();
    // The filler file stays in place, so the disk is full for the whole run.
    ASSERT_TRUE(orvane_test::SmallDisk::Fill(File(QStringLiteral("filler"))));
    LogCapture log;
    Start(QStringLiteral("JSON"), 100);
    Feed(EnergyEntry({kThree[0]}));
    // Waited for rather than read at once after Feed.
    ASSERT_TRUE(WaitUntil([&] { return T().CurrentStatus() == DataDumper_Thread::Failed; }));
    // A second entry after the failure: no new open and no second log line.
    Feed(EnergyEntry({kThree[1]}));
    EXPECT_FALSE(T().FileOpen());
    EXPECT_EQ(log.Count(QStringLiteral("stopped by a write error")), 1);
    EXPECT_TRUE(T().LastError().contains(QStringLiteral("No space left on device"))) << T().LastError().toStdString();
    // Nothing reached the file, so nothing counts as stored, and no empty file that would
    // not read back is left behind.
    EXPECT_EQ(T().Stats().stored_events, 0);
    EXPECT_EQ(m_block->EventsStored(), 0u);
    EXPECT_FALSE(QFileInfo::exists(File(QStringLiteral("dump_0.json"))));

    // Status -1, and an "error" text that names the file.
    const QJsonObject info = QJsonDocument::fromJson(RunInfo().toUtf8()).object();
    EXPECT_EQ(info.value(QStringLiteral("status")).toInt(), -1);
    EXPECT_TRUE(info.value(QStringLiteral("error")).toString().contains(QStringLiteral("dump_0.json")))
        << RunInfo().toStdString();
    QString why;
    // Resume is refused after a failure and fills in a reason.
    EXPECT_FALSE(m_block->Resume(&why));
    EXPECT_FALSE(why.isEmpty());

    // The next start forgets the error.
    Start(QStringLiteral("JSON"), 100, QStringLiteral("2"));
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Running);
    EXPECT_TRUE(T().LastError().isEmpty());
    EXPECT_FALSE(RunInfo().contains(QStringLiteral("\"error\"")));
    Feed(EnergyEntry({kThree[2]}));
    Stop();
    // Run 2 lies outside the tmpfs mounted on folder 1, so its write succeeds.
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.json"), QStringLiteral("2"))), "[" + JsonRecord(kThree[2]) + "]");
}

// Something planted under the next file name is never opened: not followed when a link,
// never waited on when a FIFO. The recorder takes the next free index and what lies
// outside the storage folder stays as it was.
struct Planted
{
    // Also the test name suffix, through the name generator at the end of the instantiation.
    const char* name;
    // Plants `path`; `outside` is a folder outside the storage folder.
    std::function<bool(const QString& path, const QString& outside)> plant;
};

// DumperTest's folders and helpers, run once per planted kind.
class PlantedNameTest : public DumperTest, public ::testing::WithParamInterface<Planted>
{
};

TEST_P(PlantedNameTest, IsSkippedAndLeftAlone)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("1")));
    // Planted at dump_0.csv, so the dumper must take index 1.
    ASSERT_TRUE(GetParam().plant(File(QStringLiteral("dump_0.csv")), outside.path()));
    const QFileInfo before(File(QStringLiteral("dump_0.csv")));
    // QDir::System makes FIFOs and dangling links show in the listing too.
    const QStringList outsideBefore = QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);

    Start(QStringLiteral("CSV"), 100);
    Feed(EnergyEntry({kThree[0], kThree[1]}));
    // The stop returns only once the worker has closed its file: a worker stuck in an
    // open call would fail here.
    Stop();
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Stopped);
    // Both events land in dump_1.csv.
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_1.csv"))), CsvRecord(kThree[0]) + CsvRecord(kThree[1]));
    EXPECT_EQ(T().Stats().stored_events, 2);

    const QFileInfo after(File(QStringLiteral("dump_0.csv")));
    // The planted entry is still the same kind and, for a link, still leads to the same target.
    EXPECT_EQ(after.isSymLink(), before.isSymLink());
    EXPECT_EQ(after.symLinkTarget(), before.symLinkTarget());
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System), outsideBefore);
    // Each planted file outside is still empty and each planted folder still has no entries.
    for (const QString& name : outsideBefore) {
        const QFileInfo planted(outside.path() + QLatin1Char('/') + name);
        if (planted.isDir())
            EXPECT_EQ(QDir(planted.filePath()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
        else
            EXPECT_EQ(planted.size(), 0) << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedNameTest,
    ::testing::Values(
        Planted{"LinkToAnEmptyFileOutside",
                [](const QString& path, const QString& outside) {
                    QFile empty(outside + QStringLiteral("/empty"));
                    // A link to an empty file outside; the file is closed when it goes out of
                    // scope.
                    return empty.open(QIODevice::WriteOnly) && QFile::link(empty.fileName(), path);
                }},
        Planted{"LinkToAFolderOutside",
                [](const QString& path, const QString& outside) {
                    // A link to an empty folder outside.
                    return QDir(outside).mkpath(QStringLiteral("folder")) &&
                           QFile::link(outside + QStringLiteral("/folder"), path);
                }},
        Planted{"LinkToNowhereOutside",
                [](const QString& path, const QString& outside) {
                    // A dangling link: opening it with creation would make a file outside the
                    // storage folder.
                    return QFile::link(outside + QStringLiteral("/missing"), path);
                }},
        Planted{"Fifo",
                [](const QString& path, const QString&) {
                    // A FIFO, which an open for writing blocks on until a reader appears; Stop
                    // below would then not return.
                    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
                }},
        Planted{"EmptyFile",
                [](const QString& path, const QString&) {
                    // A plain existing file is skipped too, as in ExistingFilesAreNeverTruncated.
                    QFile empty(path);
                    return empty.open(QIODevice::WriteOnly);
                }}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

// A run folder that is itself a link, even to a folder inside the storage folder, is
// not written: the commands block makes run folders, so a link there was planted.
TEST_F(DumperTest, RunFolderThatIsALinkIsNotWritten)
{
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("inner")));
    // linked leads to inner, a folder inside the storage folder, and is refused all the same.
    ASSERT_TRUE(QFile::link(m_storage + QStringLiteral("/inner"), m_storage + QStringLiteral("/linked")));
    LogCapture log;
    m_block->ConfigureDump(100, QStringLiteral("CSV"), m_storage);
    m_block->StartDump(QStringLiteral("linked"));
    Feed(EnergyEntry({kThree[0]}));
    EXPECT_EQ(log.Count(QStringLiteral("Unable to open file ")), 1);
    EXPECT_EQ(T().CurrentStatus(), DataDumper_Thread::Stopped);
    // The folder the link leads to gets nothing.
    EXPECT_EQ(QDir(m_storage + QStringLiteral("/inner")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// The statistics file is made by the recorder as well: a link planted under its name
// is not written through.
TEST_F(DumperTest, PlantedStatisticsNameIsNotWrittenThrough)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString target = outside.path() + QStringLiteral("/target");
    {
        QFile empty(target);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(m_storage).mkpath(QStringLiteral("1")));
    // The statistics name is a link to an empty file outside.
    ASSERT_TRUE(QFile::link(target, File(QStringLiteral("dump_0.stat"))));
    LogCapture log;
    // A limit of a million keeps every fed event in dump_0.csv.
    Start(QStringLiteral("CSV"), 1000000);
    // A statistics line is due with the first entry after a second of recording.
    int fed = 0;
    // Each poll feeds one entry until a log line names the statistics file; fed counts the
    // entries.
    ASSERT_TRUE(WaitUntil([&] {
        Feed(EnergyEntry({kThree[0]}));
        ++fed;
        return log.Count(QStringLiteral("dump_0.stat")) > 0;
    }));
    Stop();
    // The refused statistics file does not stop the recording: every fed event is in the CSV.
    EXPECT_EQ(ReadAll(File(QStringLiteral("dump_0.csv"))), CsvRecord(kThree[0]).repeated(fed));
    EXPECT_EQ(QFileInfo(target).size(), 0);
    EXPECT_EQ(log.Count(QStringLiteral("dump_0.stat")), 1);
}

// Files get 0666 less the umask: under umask 077 nobody but the owner reads a run.
TEST_F(DumperTest, FileModesFollowTheUmask)
{
    // 0666 with umask 077 leaves 0600.
    const mode_t old = ::umask(077);
    Start(QStringLiteral("BIN"), 1000000);
    // Until the statistics file is there too.
    const bool stat = WaitUntil([&] {
        Feed(EnergyEntry({kThree[0]}));
        return QFileInfo::exists(File(QStringLiteral("dump_0.stat")));
    });
    Stop();
    ::umask(old);
    ASSERT_TRUE(stat);
    // Hidden too, so no file escapes the count; the two are dump_0.bin and dump_0.stat.
    const QFileInfoList files = QDir(File(QString())).entryInfoList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(files.size(), 2);
    for (const QFileInfo& file : files) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(file.filePath()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file.fileName().toStdString();
    }
}

} // namespace
