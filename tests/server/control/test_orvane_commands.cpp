// The global commands block against real recording blocks, source blocks bound to a
// call-recording board plugin, and stand-in high-voltage blocks, all in one process.

#include "block_roles.h"
#include "blocks/hv.h"
#include "control/orvane_commands.h"
#include "control/run_state.h"

#include "../blocks/small_disk.h"

#include "blocks/data_dumper.h"
#include "blocks/recording_files.h"
#include "blocks/oscilloscope.h"
#include "blocks/process_time_sorting.h"
#include "blocks/sink_rate_counter.h"
#include "blocks/source.h"
#include "control/run_summary.h"
#include "devices/board.h"
#include "framework/block_context.h"
#include "framework/pin_output.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

const QString kOk = QStringLiteral("[{\"response\": true}]");
const QString kRefused = QStringLiteral("[{\"response\": false}]");
const QString kExists = QStringLiteral("[{\"response\": \"Existing Folder\"}]");

QString Msg(const QJsonObject& message)
{
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Stand-in for a high-voltage block: keeps the messages it gets.
// An HV block bound to no board that notes what it is sent.
class FakeHv : public HV
{
public:
    explicit FakeHv(const QString& name)
        : HV(nullptr, BlockContext(), QJsonObject{{QStringLiteral("name"), name}})
    {
    }
    void InterpretMessage(QString data_in, QString* data_out) override
    {
        received << data_in;
        data_out->append(QStringLiteral("ignored"));
    }
    // The commands block forwards through the later form, which the HV block answers
    // from its board's worker; the stand-in answers at once.
    void InterpretMessageLater(const QString& data_in, Reply reply) override
    {
        QString data_out;
        InterpretMessage(data_in, &data_out);
        reply(data_out);
    }
    QStringList received;
};

// The board plugin that records every call; built beside the device tests.
QString RecorderPath()
{
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../tests/server/devices/boards/Varkos2_Recorder.so");
}

struct Commands : ::testing::Test
{
    // The storage folder sits in a private folder, so that tests can check that nothing
    // appeared beside it (the system's temporary folder changes under parallel tests).
    QTemporaryDir scratch;
    QString StoragePath() const { return scratch.path() + QStringLiteral("/storage"); }
    QTemporaryDir configDir;
    QString configPath;
    QByteArray configBytes;

    QLibrary recorder;
    using CallsFn = const char* (*)();
    using ResetFn = void (*)();
    CallsFn recorderCalls = nullptr;
    ResetFn recorderReset = nullptr;

    // "rec" drives the recorder; "idle" has no plugin (its source may run harmlessly).
    Board rec{0, QStringLiteral("M4410"), QStringLiteral("qdc"), QStringLiteral("x"), QStringLiteral("rec")};
    Board idle{1, QStringLiteral("M4410"), QStringLiteral("qdc"), QStringLiteral("x"), QStringLiteral("idle")};
    QList<Board*> boards{&rec, &idle};
    QList<OrvaneBlock*> blocks;
    std::vector<std::unique_ptr<OrvaneBlock>> owned; // destroyed in reverse order

    PinOutput waveOut{QStringLiteral("waveform")};
    PinOutput energyOut{QStringLiteral("energy")};
    PinOutput rateOut{QStringLiteral("rate_counters")};

    Source* srcA = nullptr;
    Source* srcB = nullptr;
    Source* srcIdle = nullptr;
    Oscilloscope* scope = nullptr;
    DataDumper* d1 = nullptr;
    SinkRateCounter* rates = nullptr;
    DataDumper* d2 = nullptr;
    FakeHv* hv1 = nullptr;
    FakeHv* hv2 = nullptr;
    orvane_commands* commands = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        ASSERT_TRUE(QDir().mkpath(StoragePath()));
        ASSERT_TRUE(configDir.isValid());
        configPath = configDir.filePath(QStringLiteral("orvane_config.json"));
        WriteConfig(true, true, true);

        const QJsonObject endpoints = QJsonDocument::fromJson(R"({"endpoints": [
            {"name": "energy_a", "path": "endpoints\\energy_a", "enable": true},
            {"name": "energy_b", "path": "endpoints\\energy_b", "enable": true}],
          "commands": [
            {"name": "s", "path": "cmd\\stop_a", "command_type": "stop", "endpoint_type": "energy_a"},
            {"name": "r", "path": "cmd\\reset_a", "command_type": "reset", "endpoint_type": "energy_a"},
            {"name": "g", "path": "cmd\\start_a", "command_type": "start", "endpoint_type": "energy_a"},
            {"name": "s", "path": "cmd\\stop_b", "command_type": "stop", "endpoint_type": "energy_b"},
            {"name": "r", "path": "cmd\\reset_b", "command_type": "reset", "endpoint_type": "energy_b"},
            {"name": "g", "path": "cmd\\start_b", "command_type": "start", "endpoint_type": "energy_b"}]})")
                                            .object();
        rec.LoadEndpoints(endpoints);
        rec.LoadCommands(endpoints);
        idle.LoadEndpoints(endpoints);

        recorder.setFileName(RecorderPath());
        if (recorder.load()) {
            rec.SetLibrary(&recorder, QStringLiteral("varkos2_recorder"));
            recorderCalls = reinterpret_cast<CallsFn>(recorder.resolve("RecorderCalls"));
            recorderReset = reinterpret_cast<ResetFn>(recorder.resolve("RecorderReset"));
        }

        srcA = Add<Source>(SourceConfig("src_a", "rec", "energy_a"));
        srcB = Add<Source>(SourceConfig("src_b", "rec", "energy_b"));
        srcIdle = Add<Source>(SourceConfig("src_idle", "idle", "energy_a"));
        scope = Add<Oscilloscope>(QJsonObject{
            {"name", "scope"}, {"data_type", "waveform"},
            {"parameters", QJsonArray{Param("sample_number", 4), Param("ch_number", 1),
                                      Param("ch_digital", 0), Param("ch_analog", 1)}}});
        d1 = Add<DataDumper>(QJsonObject{{"name", "d1"}, {"data_type", "energy"}});
        rates = Add<SinkRateCounter>(QJsonObject{{"name", "rates"}, {"data_type", "rate_counters"}});
        d2 = Add<DataDumper>(QJsonObject{{"name", "d2"}, {"data_type", "energy"}});
        hv1 = AddFake(QStringLiteral("hv1"));
        hv2 = AddFake(QStringLiteral("hv2"));
        scope->InputPins().first()->ConnectTo(&waveOut);
        d1->InputPins().first()->ConnectTo(&energyOut);
        rates->InputPins().first()->ConnectTo(&rateOut);

        auto made = std::make_unique<orvane_commands>(&blocks, configPath);
        made->SetName(QStringLiteral("commands"));
        commands = made.get();
        blocks.append(made.get());
        owned.push_back(std::move(made));
        ResetCalls();
    }

    void TearDown() override
    {
        while (!owned.empty())
            owned.pop_back();
    }

    static QJsonObject Param(const char* name, const QJsonValue& value)
    {
        return QJsonObject{{"param_name", QLatin1String(name)}, {"param_value", value}};
    }

    static QJsonObject SourceConfig(const char* name, const char* board, const char* endpoint)
    {
        return QJsonObject{
            {"name", QLatin1String(name)},
            {"data_type", "energy"},
            {"sources", QJsonArray{QJsonObject{
                            {"source", QLatin1String(board)},
                            {"pin", QStringLiteral("endpoints\\") + QLatin1String(endpoint)}}}}};
    }

    template <class Block>
    Block* Add(const QJsonObject& cfg)
    {
        BlockContext ctx;
        ctx.boards = &boards;
        ctx.blocks = &blocks;
        ctx.full_path = QStringLiteral("processing/0/filter_chain/main/chain/") +
                        cfg.value(QLatin1String("name")).toString();
        ctx.config_file = configPath;
        auto block = std::make_unique<Block>(nullptr, ctx, cfg);
        Block* raw = block.get();
        blocks.append(raw);
        owned.push_back(std::move(block));
        return raw;
    }

    FakeHv* AddFake(const QString& name)
    {
        auto block = std::make_unique<FakeHv>(name);
        FakeHv* raw = block.get();
        blocks.append(raw);
        owned.push_back(std::move(block));
        return raw;
    }

    void WriteConfig(bool wave, bool list, bool mcs, const QString& format = QStringLiteral("JSON"))
    {
        const QJsonObject root{{"storage", QJsonObject{{"file_path", StoragePath()},
                                                       {"events_per_file", 1000},
                                                       {"wavedump_time_interval", 0},
                                                       {"format", format},
                                                       {"enable_wave", wave},
                                                       {"enable_list", list},
                                                       {"enable_mcs", mcs}}},
                               {"Hardware", QJsonArray()}};
        configBytes = QJsonDocument(root).toJson();
        QFile f(configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(configBytes), configBytes.size());
    }

    QString Ask(const QString& message)
    {
        QString reply;
        commands->InterpretMessage(message, &reply);
        return reply;
    }
    QString Cmd(const char* cmd) { return Ask(Msg({{"cmd", QLatin1String(cmd)}})); }
    QString StartDump(const QString& run) { return Ask(Msg({{"cmd", "start_dump"}, {"run_id", run}})); }

    bool HaveRecorder() const { return recorderCalls != nullptr && recorderReset != nullptr; }
    void ResetCalls()
    {
        if (HaveRecorder())
            recorderReset();
    }
    // Commands the source blocks sent, one path a line.
    QStringList SentCommands() const
    {
        QStringList sent;
        if (!HaveRecorder())
            return sent;
        const QStringList lines = QString::fromLatin1(recorderCalls()).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("Cmd ")))
                sent << line.section(QLatin1Char(' '), 2);
        }
        return sent;
    }

    const QStringList kRestart = {"cmd\\stop_a", "cmd\\reset_a", "cmd\\start_a",
                                  "cmd\\stop_b", "cmd\\reset_b", "cmd\\start_b"};
    // A run start stops every board and drains the chains before any board is cleared
    // and started again, so that no board's old events reach the new run.
    const QStringList kRunStart = {"cmd\\stop_a", "cmd\\stop_b", "cmd\\reset_a",
                                   "cmd\\reset_b", "cmd\\start_a", "cmd\\start_b"};

    // One energy event for d1; returns once d1's worker has taken it.
    void FeedEnergy(quint64 timestamp)
    {
        const quint64 taken = d1->Thread()->EntriesTaken();
        PinEntry e;
        e.packet = std::make_unique<DataPacket>();
        auto energy = std::make_unique<OrvanePayload_Energy>();
        energy->timestamp = timestamp;
        energy->energy_raw = 100;
        e.packet.Mutable()->payloads.push_back(std::move(energy));
        ASSERT_TRUE(energyOut.Push(std::move(e)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return d1->Thread()->EntriesTaken() > taken; }, 5000));
    }

    // Name and bytes of every file of a folder.
    QMap<QString, QByteArray> Snapshot(const QString& folder) const
    {
        QMap<QString, QByteArray> files;
        for (const QString& name : QDir(folder).entryList(QDir::Files))
            files.insert(name, ReadAll(folder + QLatin1Char('/') + name));
        return files;
    }
};

const QString kRefusal = QStringLiteral("[{\"response\": false, \"reason\": \"");

// ---- runs -------------------------------------------------------------------------------

TEST_F(Commands, StartDumpMakesTheRunFolderAndStartsOnlyEnabledTypes)
{
    struct Case
    {
        const char* name;
        bool wave, list, mcs;
    };
    const std::vector<Case> cases = {
        {"all", true, true, true},
        {"waveforms only", true, false, false},
        {"events only", false, true, false},
        {"rates only", false, false, true},
        {"none", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from stopped blocks.
        ASSERT_EQ(Cmd("stop_dump"), kOk);
        WriteConfig(c.wave, c.list, c.mcs);
        ResetCalls();
        const QString run = QStringLiteral("run") + QString::number(&c - cases.data());

        ASSERT_EQ(StartDump(run), kOk);
        const QString folder = StoragePath() + "/" + run;
        EXPECT_TRUE(QFileInfo(folder).isDir());
        EXPECT_EQ(ReadAll(folder + "/orvane_config.json"), configBytes);
        if (HaveRecorder()) {
            EXPECT_EQ(SentCommands(), kRunStart);
        }

        EXPECT_EQ(scope->Thread()->State() == Oscilloscope_Thread::Dumping, c.wave);
        for (DataDumper* d : {d1, d2})
            EXPECT_EQ(d->Thread()->CurrentStatus() == DataDumper_Thread::Running, c.list) << d->Name().toStdString();
        EXPECT_EQ(rates->DumpState() == 1, c.mcs);
        if (c.wave) {
            EXPECT_EQ(scope->Thread()->RunId(), run);
            EXPECT_EQ(scope->Thread()->FilePath(), StoragePath());
            EXPECT_EQ(scope->Thread()->FileType(), QStringLiteral("JSON"));
            EXPECT_EQ(scope->Thread()->DumpEvents(), 1000);
        }
        if (c.list) {
            EXPECT_EQ(d2->Thread()->RunId(), run);
            EXPECT_EQ(d2->Thread()->FilePath(), StoragePath());
            EXPECT_EQ(d2->Thread()->EventsPerFile(), 1000);
        }
        if (c.mcs) {
            EXPECT_EQ(rates->Thread()->RunId(), run);
            EXPECT_EQ(rates->Thread()->DumpPath(), StoragePath());
            EXPECT_EQ(rates->Thread()->DumpType(), QStringLiteral("JSON"));
        }
    }
}

TEST_F(Commands, ExistingRunFolderChangesNothing)
{
    WriteConfig(true, true, true);
    ASSERT_EQ(StartDump(QStringLiteral("5")), kOk);
    ASSERT_EQ(Cmd("stop_dump"), kOk);
    ResetCalls();

    EXPECT_EQ(StartDump(QStringLiteral("5")), kExists);
    // The empty or missing run id names the storage folder itself.
    EXPECT_EQ(StartDump(QString()), kExists);
    EXPECT_EQ(Cmd("start_dump"), kExists);
    EXPECT_EQ(Ask(Msg({{"cmd", "start_dump"}, {"run_id", 12}})), kExists);

    EXPECT_TRUE(SentCommands().isEmpty());
    EXPECT_EQ(scope->Thread()->State(), Oscilloscope_Thread::Stopped);
    EXPECT_EQ(d1->Thread()->CurrentStatus(), DataDumper_Thread::Stopped);
    EXPECT_EQ(rates->DumpState(), 0);
}

TEST_F(Commands, TheRunsCopyOfTheConfigurationKeepsNoSecret)
{
    WriteConfig(true, true, true);
    QJsonObject root = QJsonDocument::fromJson(configBytes).object();
    root.insert("network", QJsonObject{{"control_token", "s3cret-token"}, {"listen", "localhost"}});
    root.insert("nats", QJsonObject{{"url", "nats://daq:pa55word@broker:4222"},
                                    {"credentials", "/etc/orvane/daq.creds"},
                                    {"name", "crate-a"}});
    {
        QFile f(configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(root).toJson());
    }
    ASSERT_EQ(StartDump(QStringLiteral("secrets")), kOk);
    ASSERT_EQ(Cmd("stop_dump"), kOk);

    const QByteArray copy = ReadAll(StoragePath() + "/secrets/orvane_config.json");
    for (const char* secret : {"s3cret-token", "pa55word", "daq.creds", "control_token", "credentials"})
        EXPECT_FALSE(copy.contains(secret)) << secret;
    // Everything else is kept.
    const QJsonObject kept = QJsonDocument::fromJson(copy).object();
    EXPECT_EQ(kept.value("storage"), root.value("storage"));
    EXPECT_EQ(kept.value("network").toObject().value("listen").toString(), "localhost");
    EXPECT_EQ(kept.value("nats").toObject().value("url").toString(), "nats://broker:4222");
    EXPECT_EQ(kept.value("nats").toObject().value("name").toString(), "crate-a");
}

TEST_F(Commands, RunIdsThatArePathsAreRefused)
{
    const QString refused = QStringLiteral(
        "[{\"response\": false, \"reason\": \"run_id must be a folder name: no slash or backslash, "
        "not . or ..\"}]");
    const char* const ids[] = {"..", ".", "../escape", "a/b", "/abs", "a\\b", "..\\escape", "x/"};
    const QStringList before = QDir(StoragePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QStringList parentBefore =
        QDir(StoragePath() + "/..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(StartDump(QLatin1String(id)), refused);
    }
    EXPECT_EQ(QDir(StoragePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    EXPECT_EQ(QDir(StoragePath() + "/..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              parentBefore);
    EXPECT_TRUE(SentCommands().isEmpty());
    EXPECT_EQ(scope->Thread()->State(), Oscilloscope_Thread::Stopped);
    EXPECT_EQ(d1->Thread()->CurrentStatus(), DataDumper_Thread::Stopped);
    EXPECT_EQ(rates->DumpState(), 0);
}

// Unreadable or storage-less settings must not put a run folder at the file-system root.
TEST_F(Commands, StartDumpWithoutStorageFolderIsRefused)
{
    const QString refused = QStringLiteral("[{\"response\": false, \"reason\": \"no storage folder configured\"}]");
    for (const QByteArray& text : {QByteArray("{ not json"), QByteArray("{\"storage\": {\"enable_list\": true}}")}) {
        SCOPED_TRACE(text.constData());
        QFile f(configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        const QString id = QStringLiteral("orvane-root-run-%1").arg(QCoreApplication::applicationPid());
        EXPECT_EQ(StartDump(id), refused);
        EXPECT_FALSE(QFileInfo::exists(QLatin1Char('/') + id));
        EXPECT_TRUE(SentCommands().isEmpty());
        EXPECT_EQ(d1->Thread()->CurrentStatus(), DataDumper_Thread::Stopped);
    }
}

TEST_F(Commands, PauseRestartAndStopReachEveryRecordingBlock)
{
    WriteConfig(true, true, true);
    ASSERT_EQ(StartDump(QStringLiteral("p")), kOk);
    struct Step
    {
        const char* cmd;
        int state; // 0 stopped, 1 running, 2 paused
        bool accepted;
    };
    // A stopped run neither resumes nor stops again.
    for (const Step& s : {Step{"pause_dump", 2, true}, Step{"restart_dump", 1, true}, Step{"stop_dump", 0, true},
                          Step{"restart_dump", 0, false}, Step{"stop_dump", 0, false}}) {
        SCOPED_TRACE(s.cmd);
        if (s.accepted)
            ASSERT_EQ(Cmd(s.cmd), kOk);
        else
            ASSERT_TRUE(Cmd(s.cmd).startsWith(QStringLiteral("[{\"response\": false, \"reason\": \"")));
        EXPECT_EQ(int(scope->Thread()->State()), s.state);
        EXPECT_EQ(int(d1->Thread()->CurrentStatus()), s.state);
        EXPECT_EQ(int(d2->Thread()->CurrentStatus()), s.state);
        EXPECT_EQ(rates->DumpState(), s.state);
    }
}

TEST_F(Commands, StopDumpLeavesCompleteFiles)
{
    WriteConfig(true, true, true);
    ASSERT_EQ(StartDump(QStringLiteral("9")), kOk);
    const quint64 scopeWritten = scope->Thread()->WaveformsWritten();
    for (int i = 0; i < 3; ++i) {
        std::vector<PayloadPtr> wave;
        auto frame = std::make_unique<OrvanePayload_Waves>();
        frame->timestamp = quint64(i);
        frame->sample_count = 4;
        auto track = std::make_unique<OrvanePayload_Wave>();
        track->analog = {1, 2, 3, 4};
        track->digital = {0, 0, 0, 0};
        frame->tracks.push_back(std::move(track));
        PinEntry w;
        w.packet = std::make_unique<DataPacket>();
        w.packet.Mutable()->payloads.push_back(std::move(frame));
        ASSERT_TRUE(waveOut.Push(std::move(w)));

        PinEntry e;
        e.packet = std::make_unique<DataPacket>();
        auto energy = std::make_unique<OrvanePayload_Energy>();
        energy->channel = quint32(i);
        energy->energy_raw = 100;
        e.packet.Mutable()->payloads.push_back(std::move(energy));
        ASSERT_TRUE(energyOut.Push(std::move(e)));

        PinEntry r;
        r.packet = std::make_unique<DataPacket>();
        r.packet.Mutable()->payloads.push_back(std::make_unique<OrvanePayload_RateCounters>(2));
        ASSERT_TRUE(rateOut.Push(std::move(r)));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return scope->Thread()->WaveformsWritten() >= scopeWritten + 3 &&
               d1->Thread()->EventsWritten() >= 3 && rates->Thread()->RecordsWritten() >= 3;
    }, 5000));

    ASSERT_EQ(Cmd("stop_dump"), kOk);
    // Closed by the time the reply is there: every file parses completely.
    EXPECT_FALSE(scope->Thread()->FileOpen());
    EXPECT_FALSE(d1->Thread()->FileOpen());
    EXPECT_FALSE(rates->Thread()->FileOpen());
    const QString folder = StoragePath() + "/9/";
    for (const char* file : {"scope_0.json", "d1_0.json", "rates_0.json"}) {
        SCOPED_TRACE(file);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(ReadAll(folder + file), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        EXPECT_EQ(doc.array().size(), 3);
    }
}

// Events a time sorter releases out of order before a run are not the run's.
TEST_F(Commands, TheRunSummaryCountsTheRunsOutOfOrderEvents)
{
    PinOutput in{QStringLiteral("energy")};
    BlockContext ctx;
    ctx.full_path = QStringLiteral("processing/0/filter_chain/main/chain/ts");
    auto sorter = std::make_unique<Process_Time_Sorting>(nullptr, ctx, QJsonObject{{"name", "ts"}, {"data_type", "energy"}});
    PinInput out{QStringLiteral("energy")};
    sorter->InputPins().first()->ConnectTo(&in);
    out.ConnectTo(sorter->OutputPins().first());
    blocks.append(sorter.get());
    auto push = [&](std::initializer_list<quint64> stamps) {
        PinEntry e;
        e.data_type = QStringLiteral("energy");
        e.packet = std::make_unique<DataPacket>();
        for (quint64 t : stamps) {
            e.packet.Mutable()->payloads.push_back(std::make_unique<OrvanePayload_Energy>());
            e.packet->payloads.back()->timestamp = t;
        }
        ASSERT_TRUE(in.Push(std::move(e)));
    };
    // 300 closes the window of 100, which leaves; 50 comes behind it.
    push({100, 300});
    push({50});
    ASSERT_TRUE(QTest::qWaitFor([&] { return sorter->SortingWorker()->OutOfOrder() == 1; }, 5000));

    ASSERT_EQ(StartDump(QStringLiteral("r")), kOk);
    push({1000, 1300});
    push({900});
    ASSERT_TRUE(QTest::qWaitFor([&] { return sorter->SortingWorker()->OutOfOrder() == 2; }, 5000));
    ASSERT_EQ(Cmd("stop_dump"), kOk);
    run_summary::WaitForWrites();
    blocks.removeOne(sorter.get());

    QFile file(StoragePath() + QStringLiteral("/r/run_summary.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject summary = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(summary.value(QStringLiteral("events_out_of_order")).toInt(-1), 1);
}

TEST_F(Commands, GetRunInfoListsActiveDumpersInOrder)
{
    QString first;
    QString second;
    d1->GetRunInfo(&first);
    d2->GetRunInfo(&second);
    const QString reply = Cmd("get_run_info");
    EXPECT_EQ(reply, QLatin1Char('[') + first + QLatin1Char(',') + second + QLatin1Char(']'));
    const QJsonArray info = QJsonDocument::fromJson(reply.toUtf8()).array();
    ASSERT_EQ(info.size(), 2);
    EXPECT_EQ(info.at(0).toObject().value(QLatin1String("name")).toString(), QStringLiteral("d1"));
    EXPECT_EQ(info.at(1).toObject().value(QLatin1String("name")).toString(), QStringLiteral("d2"));

    QList<OrvaneBlock*> none;
    orvane_commands empty(&none, configPath);
    QString out;
    empty.InterpretMessage(QStringLiteral("{\"cmd\":\"get_run_info\"}"), &out);
    EXPECT_EQ(out, QStringLiteral("[]"));
}

// ---- sources ----------------------------------------------------------------------------

TEST_F(Commands, StartAndStopNameOneSource)
{
    struct Case
    {
        const char* name;
        QJsonObject message;
        QString reply;
        QStringList sent;
    };
    const std::vector<Case> cases = {
        {"stop a source", {{"cmd", "stop"}, {"endpoint", "src_b"}}, kOk, {"cmd\\stop_b"}},
        // Its board starts again: a start after a stop is no start in name only.
        {"start it again", {{"cmd", "start"}, {"endpoint", "src_b"}}, kOk, {"cmd\\start_b"}},
        {"unknown name", {{"cmd", "stop"}, {"endpoint", "nope"}}, kRefused, {}},
        {"not a source", {{"cmd", "start"}, {"endpoint", "scope"}}, kRefused, {}},
        {"no endpoint", {{"cmd", "start"}}, kRefused, {}},
        {"endpoint of another type", {{"cmd", "stop"}, {"endpoint", 1}}, kRefused, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetCalls();
        EXPECT_EQ(Ask(Msg(c.message)), c.reply);
        if (HaveRecorder()) {
            EXPECT_EQ(SentCommands(), c.sent);
        }
    }
    // "start" runs the source's worker.
    ASSERT_NE(srcIdle->SourceWorker(), nullptr);
    EXPECT_FALSE(srcIdle->SourceWorker()->isRunning());
    EXPECT_EQ(Ask(Msg({{"cmd", "start"}, {"endpoint", "src_idle"}})), kOk);
    EXPECT_TRUE(srcIdle->SourceWorker()->isRunning());
    EXPECT_FALSE(srcA->SourceWorker()->isRunning());
}

TEST_F(Commands, ResetRestartsEverySourceInOrder)
{
    if (!HaveRecorder())
        GTEST_SKIP() << "recording plugin not built: " << RecorderPath().toStdString();
    EXPECT_EQ(Cmd("reset"), kOk);
    EXPECT_EQ(SentCommands(), kRestart);
}

// ---- high voltage and hostile messages --------------------------------------------------

TEST_F(Commands, HvOnAndOffReachEveryHvBlock)
{
    EXPECT_EQ(Cmd("hv_on"), kOk);
    EXPECT_EQ(Cmd("hv_off"), kOk);
    const QStringList expected = {QStringLiteral("{\"args\":[{\"cmd\":\"hv_global_on\"}]}"),
                                  QStringLiteral("{\"args\":[{\"cmd\":\"hv_global_off\"}]}")};
    EXPECT_EQ(hv1->received, expected);
    EXPECT_EQ(hv2->received, expected);

    QList<OrvaneBlock*> none;
    orvane_commands empty(&none, configPath);
    QString out;
    empty.InterpretMessage(QStringLiteral("{\"cmd\":\"hv_on\"}"), &out);
    EXPECT_EQ(out, kOk);
}

TEST_F(Commands, UnknownAndMalformedMessagesGetNoReply)
{
    const QStringList messages = {
        QStringLiteral("{\"cmd\":\"START\"}"),
        QStringLiteral("{\"cmd\":\"start_dump\""),
        QStringLiteral("[{\"cmd\":\"reset\"}]"),
        QStringLiteral("{\"cmd\":7}"),
        QStringLiteral("{\"args\":[{\"cmd\":\"reset\"}]}"),
        QStringLiteral("\"reset\""),
        QString(),
        QStringLiteral("{\"cmd\":\"reset\\u0000\"}"),
    };
    for (const QString& m : messages) {
        SCOPED_TRACE(m.toStdString());
        QString out = QStringLiteral("kept");
        commands->InterpretMessage(m, &out);
        EXPECT_EQ(out, QStringLiteral("kept"));
    }
    EXPECT_TRUE(SentCommands().isEmpty());
    EXPECT_TRUE(hv1->received.isEmpty());
    commands->InterpretMessage(QStringLiteral("{\"cmd\":\"reset\"}"), nullptr);
}

TEST_F(Commands, IsAPinlessPassiveBlock)
{
    EXPECT_EQ(commands->BlockType(), QStringLiteral("commands"));
    EXPECT_EQ(commands->Name(), QStringLiteral("commands"));
    EXPECT_FALSE(commands->Records());
    EXPECT_TRUE(commands->InputPins().isEmpty());
    EXPECT_TRUE(commands->OutputPins().isEmpty());
    EXPECT_EQ(commands->ConfigFile(), configPath);
}

// ---- run state machine ------------------------------------------------------------------

struct RunRow
{
    const char* name;
    orvane_commands::RunState from;
    const char* cmd; // "start_dump" starts run "r2"
    bool accepted;
    orvane_commands::RunState after;
    const char* written; // the run folder that takes the next event: "r1", "r2" or none ""
};

void PrintTo(const RunRow& row, std::ostream* os)
{
    *os << row.name;
}

struct RunTable : Commands, ::testing::WithParamInterface<RunRow>
{
};

// Each run command against each run state: the reply, the state afterwards (of the
// commands block and of a recorder), the folder written to, and that a stopped run's
// folder does not change.
TEST_P(RunTable, RunCommandsFollowTheRunStateMachine)
{
    using State = orvane_commands::RunState;
    const RunRow& row = GetParam();
    WriteConfig(false, true, false, QStringLiteral("CSV"));
    const QString r1 = StoragePath() + QStringLiteral("/r1");
    const QString r2 = StoragePath() + QStringLiteral("/r2");
    if (row.from != State::NoRun) {
        ASSERT_EQ(StartDump(QStringLiteral("r1")), kOk);
        FeedEnergy(1);
    }
    if (row.from == State::Paused) {
        ASSERT_EQ(Cmd("pause_dump"), kOk);
    }
    if (row.from == State::Stopped) {
        ASSERT_EQ(Cmd("stop_dump"), kOk);
    }
    ASSERT_EQ(commands->State(), row.from);
    // The stop's summary is written on the writer thread; it belongs to the stopped run.
    run_summary::WaitForWrites();
    const QMap<QString, QByteArray> before = Snapshot(r1);

    const QString reply = QLatin1String(row.cmd) == QLatin1String("start_dump") ? StartDump(QStringLiteral("r2"))
                                                                             : Cmd(row.cmd);
    if (row.accepted) {
        EXPECT_EQ(reply, kOk);
    } else {
        EXPECT_TRUE(reply.startsWith(kRefusal)) << reply.toStdString();
        EXPECT_TRUE(QJsonDocument::fromJson(reply.toUtf8()).isArray());
    }
    EXPECT_EQ(commands->State(), row.after);
    const int status = row.after == State::Running ? 1 : row.after == State::Paused ? 2 : 0;
    EXPECT_EQ(int(d1->Thread()->CurrentStatus()), status);
    EXPECT_EQ(QFileInfo::exists(r2), QLatin1String(row.written) == QLatin1String("r2"));

    // One more event; the stop completes every file before the folders are read.
    FeedEnergy(777);
    commands->StopRecordings();
    for (const QString& run : {QStringLiteral("r1"), QStringLiteral("r2")}) {
        SCOPED_TRACE(run.toStdString());
        bool has = false;
        for (const QByteArray& bytes : Snapshot(StoragePath() + QLatin1Char('/') + run))
            has = has || bytes.contains("777,");
        EXPECT_EQ(has, run == QLatin1String(row.written));
    }
    if (row.from == State::Stopped) {
        EXPECT_EQ(Snapshot(r1), before);
    }
}

using S = orvane_commands::RunState;
INSTANTIATE_TEST_SUITE_P(
    Commands, RunTable,
    ::testing::Values(
        RunRow{"no run, start", S::NoRun, "start_dump", true, S::Running, "r2"},
        RunRow{"no run, pause", S::NoRun, "pause_dump", false, S::NoRun, ""},
        RunRow{"no run, restart", S::NoRun, "restart_dump", false, S::NoRun, ""},
        RunRow{"no run, stop", S::NoRun, "stop_dump", true, S::NoRun, ""},
        RunRow{"running, start", S::Running, "start_dump", false, S::Running, "r1"},
        RunRow{"running, pause", S::Running, "pause_dump", true, S::Paused, ""},
        RunRow{"running, restart", S::Running, "restart_dump", false, S::Running, "r1"},
        RunRow{"running, stop", S::Running, "stop_dump", true, S::Stopped, ""},
        RunRow{"paused, start", S::Paused, "start_dump", false, S::Paused, ""},
        RunRow{"paused, pause", S::Paused, "pause_dump", false, S::Paused, ""},
        RunRow{"paused, restart", S::Paused, "restart_dump", true, S::Running, "r1"},
        RunRow{"paused, stop", S::Paused, "stop_dump", true, S::Stopped, ""},
        RunRow{"stopped, start", S::Stopped, "start_dump", true, S::Running, "r2"},
        RunRow{"stopped, pause", S::Stopped, "pause_dump", false, S::Stopped, ""},
        RunRow{"stopped, restart", S::Stopped, "restart_dump", false, S::Stopped, ""},
        RunRow{"stopped, stop", S::Stopped, "stop_dump", false, S::Stopped, ""}),
    [](const ::testing::TestParamInfo<RunRow>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// ---- a recorder's own route against the run -----------------------------------------------

// The run state a route command meets; "running, recorder paused": the run runs and the
// recorder was paused on its own route.
enum class Meets { NoRun, Running, RecorderPaused, Paused, Stopped, Stopping };

struct RouteRow
{
    const char* name;
    const char* route; // "d1" (dumper), "scope" (oscilloscope), "rates" (rate sink)
    Meets meets;
    const char* cmd;    // "start_dump", "pause_dump" or "stop_dump" on the recorder's own route
    bool accepted;
    const char* reason; // of a refusal, when the row names one
    int status_after;   // the recorder's: 0 no run or stopped, 1 recording, 2 paused
};

void PrintTo(const RouteRow& row, std::ostream* os)
{
    *os << row.name;
}

struct RouteTable : Commands, ::testing::WithParamInterface<RouteRow>
{
    OrvaneBlock* Route(const char* name) const
    {
        for (OrvaneBlock* block : blocks) {
            if (block->Name() == QLatin1String(name))
                return block;
        }
        return nullptr;
    }

    // The command in the shape the route reads.
    static QString RouteMessage(const char* route, const char* cmd)
    {
        if (QLatin1String(route) == QLatin1String("rates"))
            return QStringLiteral("{\"args\":[{\"cmd\":\"%1\"}]}").arg(QLatin1String(cmd));
        return QStringLiteral("{\"cmd\":\"%1\"}").arg(QLatin1String(cmd));
    }
};

// A recorder's own route is a view of the run: it may follow the run (pause or stop itself
// while the run allows it, come back into a running run), never get ahead of it. With no
// run it acts alone as it always has. The run itself never changes.
TEST_P(RouteTable, OwnRouteFollowsTheRun)
{
    using State = orvane_commands::RunState;
    const RouteRow& row = GetParam();
    WriteConfig(true, true, true, QStringLiteral("CSV"));
    OrvaneBlock* block = Route(row.route);
    ASSERT_NE(block, nullptr);
    Recorder* recorder = roles::AsRecorder(block);
    ASSERT_NE(recorder, nullptr);
    const auto ask = [&](const char* cmd) {
        QString reply;
        block->InterpretMessage(RouteMessage(row.route, cmd), &reply);
        return reply;
    };

    State run = State::NoRun;
    if (row.meets != Meets::NoRun) {
        ASSERT_EQ(StartDump(QStringLiteral("r1")), kOk);
        run = State::Running;
        ASSERT_EQ(recorder->RunStatus(), 1);
    }
    if (row.meets == Meets::RecorderPaused) {
        ASSERT_EQ(ask("pause_dump"), kOk);
        ASSERT_EQ(recorder->RunStatus(), 2);
    }
    if (row.meets == Meets::Paused) {
        ASSERT_EQ(Cmd("pause_dump"), kOk);
        run = State::Paused;
    }
    if (row.meets == Meets::Stopped) {
        ASSERT_EQ(Cmd("stop_dump"), kOk);
        run = State::Stopped;
    }
    // A stop under way drives the recorders from the control thread: hands off.
    QString stopReply;
    if (row.meets == Meets::Stopping) {
        commands->InterpretMessageLater(QStringLiteral("{\"cmd\":\"stop_dump\"}"),
                                        [&](const QString& r) { stopReply = r; });
        ASSERT_EQ(commands->OperationInProgress(), QStringLiteral("stop_dump"));
        run = State::Stopped;
    }

    const QString reply = ask(row.cmd);
    if (row.meets == Meets::Stopping) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !stopReply.isEmpty(); }, 20000));
    }
    if (row.accepted) {
        EXPECT_EQ(reply, kOk);
    } else if (row.reason != nullptr) {
        EXPECT_EQ(reply, kRefusal + QLatin1String(row.reason) + QStringLiteral("\"}]"));
    } else {
        EXPECT_TRUE(reply.startsWith(kRefusal)) << reply.toStdString();
    }
    EXPECT_EQ(recorder->RunStatus(), row.status_after);
    EXPECT_EQ(commands->State(), run);
    if (run == State::Paused || run == State::Stopped) {
        EXPECT_NE(recorder->RunStatus(), 1) << "records while the run is " << (run == State::Paused ? "paused" : "stopped");
    }
    commands->StopRecordings();
}

#define ROUTE_ROWS(route)                                                                                         \
    RouteRow{"no_run_start_" route, route, Meets::NoRun, "start_dump", true, nullptr, 1},                          \
        RouteRow{"no_run_pause_" route, route, Meets::NoRun, "pause_dump", false, nullptr, 0},                    \
        RouteRow{"no_run_stop_" route, route, Meets::NoRun, "stop_dump", true, nullptr, 0},                       \
        RouteRow{"running_start_" route, route, Meets::Running, "start_dump", false, "run r1 is running", 1},     \
        RouteRow{"running_pause_" route, route, Meets::Running, "pause_dump", true, nullptr, 2},                  \
        RouteRow{"running_stop_" route, route, Meets::Running, "stop_dump", true, nullptr, 0},                    \
        RouteRow{"recorder_paused_start_" route, route, Meets::RecorderPaused, "start_dump", true, nullptr, 1},    \
        RouteRow{"paused_start_" route, route, Meets::Paused, "start_dump", false, "run r1 is paused", 2},         \
        RouteRow{"paused_pause_" route, route, Meets::Paused, "pause_dump", false, "cannot pause: run r1 is paused", 2}, \
        RouteRow{"paused_stop_" route, route, Meets::Paused, "stop_dump", true, nullptr, 0},                      \
        RouteRow{"stopped_start_" route, route, Meets::Stopped, "start_dump", false, "run r1 is stopped", 0},     \
        RouteRow{"stopped_pause_" route, route, Meets::Stopped, "pause_dump", false, "cannot pause: run r1 is stopped", 0}, \
        RouteRow{"stopped_stop_" route, route, Meets::Stopped, "stop_dump", false, nullptr, 0},                   \
        RouteRow{"stopping_start_" route, route, Meets::Stopping, "start_dump", false, "a stop_dump is in progress", 0}, \
        RouteRow{"stopping_pause_" route, route, Meets::Stopping, "pause_dump", false, "a stop_dump is in progress", 0}, \
        RouteRow{"stopping_stop_" route, route, Meets::Stopping, "stop_dump", false, "a stop_dump is in progress", 0}

INSTANTIATE_TEST_SUITE_P(Commands, RouteTable,
                         ::testing::Values(ROUTE_ROWS("d1"), ROUTE_ROWS("scope"), ROUTE_ROWS("rates")),
                         [](const ::testing::TestParamInfo<RouteRow>& info) { return std::string(info.param.name); });

#undef ROUTE_ROWS

// Once its commands block is gone, a recorder's route acts alone again.
TEST_F(Commands, WithoutACommandsBlockTheRouteActsAlone)
{
    WriteConfig(false, true, false);
    ASSERT_EQ(StartDump(QStringLiteral("gone")), kOk);
    ASSERT_EQ(Cmd("pause_dump"), kOk);
    ASSERT_EQ(run_state::Current(), run_state::State::Paused);
    commands->StopRecordings();
    for (auto it = owned.begin(); it != owned.end(); ++it) {
        if (it->get() == commands) {
            blocks.removeOne(commands);
            commands = nullptr;
            owned.erase(it);
            break;
        }
    }
    EXPECT_EQ(run_state::Current(), run_state::State::NoRun);
    EXPECT_EQ(run_state::RunId(), QString());
}

TEST_F(Commands, RunIdsMustBeShortPlainNames)
{
    const QString reason = QStringLiteral(
        "[{\"response\": false, \"reason\": \"run_id must be 1 to 64 letters, digits, '.', '_' or '-', "
        "beginning with a letter or digit\"}]");
    struct Case
    {
        const char* name;
        QString id;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"leading dash", QStringLiteral("-rf"), false},
        {"leading dot", QStringLiteral(".hidden"), false},
        {"blank", QStringLiteral("run 1"), false},
        {"newline", QStringLiteral("run\n1"), false},
        {"not ASCII", QStringLiteral("r\u00e9"), false},
        {"65 characters", QString(65, QLatin1Char('x')), false},
        {"a million characters", QString(1000000, QLatin1Char('y')), false},
        {"64 characters", QString(64, QLatin1Char('z')), true},
        {"dots, dashes and underscores", QStringLiteral("2024-05-01_run.3"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList before = QDir(StoragePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const QString reply = StartDump(c.id);
        if (c.accepted) {
            EXPECT_EQ(reply, kOk);
            EXPECT_TRUE(QFileInfo(StoragePath() + QLatin1Char('/') + c.id).isDir());
            ASSERT_EQ(Cmd("stop_dump"), kOk);
        } else {
            EXPECT_EQ(reply, reason);
            EXPECT_EQ(QDir(StoragePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
            EXPECT_NE(commands->State(), orvane_commands::RunState::Running);
        }
    }
}

// A run folder that cannot be made is a refused start, with the reason; nothing starts.
TEST_F(Commands, StartDumpRefusedWhenTheRunFolderCannotBeMade)
{
    const QString notAFolder = scratch.path() + QStringLiteral("/plain_file");
    {
        QFile f(notAFolder);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QFile config(configPath);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(QJsonDocument(QJsonObject{{"storage", QJsonObject{{"file_path", notAFolder},
                                                                    {"enable_list", true}}}})
                     .toJson());
    config.close();
    ResetCalls();
    const QString reply = StartDump(QStringLiteral("r"));
    EXPECT_TRUE(reply.startsWith(kRefusal + QStringLiteral("cannot create run folder "))) << reply.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(reply.toUtf8()).isArray());
    EXPECT_EQ(commands->State(), orvane_commands::RunState::NoRun);
    EXPECT_EQ(d1->Thread()->CurrentStatus(), DataDumper_Thread::Stopped);
    EXPECT_TRUE(SentCommands().isEmpty());
}

// Each recorder in turn writes its files onto a full disk (its own folder, a tmpfs): it
// stops with status -1 and the system's reason in get_run_info, while the others go on;
// the next run forgets the error.
TEST_F(Commands, WriteErrorStopsOneRecorderAndTheOthersGoOn)
{
    struct Case
    {
        const char* file;
        Recorder* broken;
        RecordingWorker* worker;
    };
    const std::vector<Case> cases = {{"scope_0.json", scope, scope->Thread()},
                                     {"d1_0.json", d1, d1->Thread()},
                                     {"rates_0.json", rates, rates->Thread()}};
    const QString full = StoragePath() + QStringLiteral("/full");
    ASSERT_TRUE(QDir().mkpath(full));
    orvane_test::SmallDisk disk(full, 1);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error().toStdString();
    for (std::size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(QDir(full).mkpath(QStringLiteral("w") + QString::number(i)));
    ASSERT_TRUE(orvane_test::SmallDisk::Fill(full + QStringLiteral("/filler")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString run = QStringLiteral("w") + QString::number(&c - cases.data());
        WriteConfig(true, true, true);
        ASSERT_EQ(StartDump(run), kOk);
        // Before its first file: the broken recorder's run folder is on the full disk.
        c.worker->SetFilePath(full);
        const quint64 waves = scope->Thread()->WaveformsWritten();
        const quint64 events = d1->Thread()->EventsWritten();
        const quint64 records = rates->Thread()->RecordsWritten();

        auto frame = std::make_unique<OrvanePayload_Waves>();
        frame->sample_count = 4;
        auto track = std::make_unique<OrvanePayload_Wave>();
        track->analog = {1, 2, 3, 4};
        track->digital = {0, 0, 0, 0};
        frame->tracks.push_back(std::move(track));
        PinEntry w;
        w.packet = std::make_unique<DataPacket>();
        w.packet.Mutable()->payloads.push_back(std::move(frame));
        ASSERT_TRUE(waveOut.Push(std::move(w)));
        PinEntry r;
        r.packet = std::make_unique<DataPacket>();
        r.packet.Mutable()->payloads.push_back(std::make_unique<OrvanePayload_RateCounters>(2));
        ASSERT_TRUE(rateOut.Push(std::move(r)));
        FeedEnergy(5);

        ASSERT_TRUE(QTest::qWaitFor([&] { return c.broken->RunStatus() == -1; }, 5000));
        EXPECT_TRUE(c.broken->LastError().contains(QLatin1String("No space left on device")))
            << c.broken->LastError().toStdString();
        // The others wrote their record.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return (c.broken == scope || scope->Thread()->WaveformsWritten() > waves) &&
                   (c.broken == d1 || d1->Thread()->EventsWritten() > events) &&
                   (c.broken == rates || rates->Thread()->RecordsWritten() > records);
        }, 5000));
        for (Recorder* other : {static_cast<Recorder*>(scope), static_cast<Recorder*>(d1), static_cast<Recorder*>(rates)})
            if (other != c.broken) {
                EXPECT_EQ(other->RunStatus(), 1);
            }

        const QJsonArray info = QJsonDocument::fromJson(Cmd("get_run_info").toUtf8()).array();
        int failed = 0;
        for (const QJsonValue& entry : info) {
            const QJsonObject o = entry.toObject();
            if (o.value(QLatin1String("status")).toInt() != -1)
                continue;
            ++failed;
            EXPECT_TRUE(o.value(QLatin1String("error")).toString().contains(QLatin1String(c.file)));
        }
        EXPECT_EQ(failed, 1) << Cmd("get_run_info").toStdString();
        ASSERT_EQ(Cmd("stop_dump"), kOk);
        EXPECT_EQ(c.broken->RunStatus(), -1); // the error stays until the next start
    }
    WriteConfig(true, true, true);
    ASSERT_EQ(StartDump(QStringLiteral("after")), kOk);
    EXPECT_EQ(Cmd("get_run_info").count(QStringLiteral("\"error\"")), 0);
    for (Recorder* r : {static_cast<Recorder*>(scope), static_cast<Recorder*>(d1), static_cast<Recorder*>(rates)})
        EXPECT_EQ(r->RunStatus(), 1);
    ASSERT_EQ(Cmd("stop_dump"), kOk);
    run_summary::WaitForWrites();
}

// Records of one run file, counted the way a reader of the format would.
qint64 RecordsIn(const QString& path, const QString& format)
{
    const QByteArray bytes = ReadAll(path);
    if (format == QLatin1String("BIN")) {
        // "ORVS", ten digits of start time, then 25 bytes a record.
        if (!bytes.startsWith("ORVS") || bytes.size() < 14 || (bytes.size() - 14) % 25 != 0)
            return -1;
        return (bytes.size() - 14) / 25;
    }
    if (format == QLatin1String("CSV"))
        return bytes.isEmpty() || bytes.endsWith('\n') ? bytes.count('\n') : -1;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    return error.error == QJsonParseError::NoError && doc.isArray() ? doc.array().size() : -1;
}

// A run records until its disk is full: the summary is still written whole, its
// "events_stored" is what the files hold after the cut to the last whole record, and it
// names the system's reason. Histogram files are whole or listed among the errors.
class FullDisk : public Commands, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(FullDisk, SummaryCountsTheRecordsInTheFilesAndNamesTheReason)
{
    const QString format = QLatin1String(GetParam());
    orvane_test::SmallDisk disk(StoragePath(), 4);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error().toStdString();
    WriteConfig(false, true, true, format);
    ASSERT_EQ(StartDump(QStringLiteral("full")), kOk);
    PinEntry r;
    r.packet = std::make_unique<DataPacket>();
    r.packet.Mutable()->payloads.push_back(std::make_unique<OrvanePayload_RateCounters>(2));
    ASSERT_TRUE(rateOut.Push(std::move(r)));

    // Energy in packets of 1000 events until the dumper stops on the full disk.
    quint64 timestamp = 0;
    const bool stopped = QTest::qWaitFor([&] {
        PinEntry e;
        e.packet = std::make_unique<DataPacket>();
        for (int i = 0; i < 1000; ++i) {
            auto energy = std::make_unique<OrvanePayload_Energy>();
            energy->timestamp = ++timestamp;
            energy->channel = quint32(i % 16);
            energy->energy_raw = quint32(timestamp % 4096);
            e.packet.Mutable()->payloads.push_back(std::move(energy));
        }
        energyOut.Push(std::move(e));
        return d1->RunStatus() == -1;
    }, 60000);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(Cmd("stop_dump"), kOk);
    run_summary::WaitForWrites();

    const QString folder = StoragePath() + QStringLiteral("/full");
    QFile file(folder + QStringLiteral("/run_summary.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonObject summary = doc.object();

    qint64 records = 0;
    const QString extension = QStringLiteral("*.") + format.toLower();
    const QStringList files = QDir(folder).entryList({QStringLiteral("d1_") + extension}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        const qint64 n = RecordsIn(folder + QLatin1Char('/') + name, format);
        EXPECT_GE(n, 0) << name.toStdString() << " does not end with a whole record";
        records += n;
    }
    EXPECT_GT(records, 0);
    EXPECT_EQ(summary.value(QStringLiteral("events_stored")).toDouble(), double(records));
    EXPECT_EQ(d1->EventsStored(), quint64(records));

    bool reason = false;
    QStringList errorPaths;
    for (const QJsonValue& e : summary.value(QStringLiteral("errors")).toArray()) {
        const QString text = e.toObject().value(QStringLiteral("error")).toString();
        reason = reason || (e.toObject().value(QStringLiteral("path")).toString() == d1->FullPath() &&
                            text.contains(QLatin1String("No space left on device")));
        errorPaths << e.toObject().value(QStringLiteral("path")).toString();
    }
    EXPECT_TRUE(reason) << QJsonDocument(summary).toJson().toStdString();
    // The rate history: whole, or missing and named among the errors.
    const QString rateHistory = folder + QStringLiteral("/histograms/rates.json");
    if (QFileInfo::exists(rateHistory))
        EXPECT_TRUE(QJsonDocument::fromJson(ReadAll(rateHistory)).isObject());
    else
        EXPECT_TRUE(errorPaths.contains(rates->FullPath())) << QJsonDocument(summary).toJson().toStdString();
    // The reserve became the summary; no temporary file is left.
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDisk, ::testing::Values("BIN", "JSON", "CSV"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Under umask 077 every file of a run is the owner's alone: data, statistics, the
// configuration copy, the histograms and the summary.
TEST_F(Commands, RunFilesFollowTheUmask)
{
    const mode_t old = ::umask(077);
    WriteConfig(true, true, true, QStringLiteral("BIN"));
    const QString reply = StartDump(QStringLiteral("private"));
    PinEntry r;
    r.packet = std::make_unique<DataPacket>();
    r.packet.Mutable()->payloads.push_back(std::make_unique<OrvanePayload_RateCounters>(2));
    const bool pushed = rateOut.Push(std::move(r));
    FeedEnergy(1);
    const bool written = QTest::qWaitFor([&] { return rates->Thread()->RecordsWritten() > 0; }, 5000);
    const QString stop = Cmd("stop_dump");
    run_summary::WaitForWrites();
    ::umask(old);
    ASSERT_EQ(reply, kOk);
    ASSERT_TRUE(pushed);
    ASSERT_TRUE(written);
    ASSERT_EQ(stop, kOk);

    const QString folder = StoragePath() + QStringLiteral("/private");
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        names << QDir(folder).relativeFilePath(path);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path.toStdString();
    }
    for (const char* expected : {"d1_0.bin", "rates_0.bin", "orvane_config.json", "histograms/rates.json",
                                 "run_summary.json"})
        EXPECT_TRUE(names.contains(QLatin1String(expected))) << expected << " in " << names.join(' ').toStdString();
}

// A stopped run stays as its summary lists it: a recorder's own route cannot write into
// it, also a recorder that had no part in the run.
TEST_F(Commands, RecorderRouteCannotReopenAStoppedRun)
{
    WriteConfig(false, true, false); // the rate sink takes no part
    ASSERT_EQ(StartDump(QStringLiteral("closed")), kOk);
    FeedEnergy(1);
    ASSERT_EQ(Cmd("stop_dump"), kOk);
    const QString folder = StoragePath() + QStringLiteral("/closed");
    QString reply;
    rates->InterpretMessage(QStringLiteral("{\"args\":[{\"cmd\":\"set_dump_path\"}],\"file_path\":\"") +
                                StoragePath() + QStringLiteral("\"}"),
                            &reply);
    ASSERT_EQ(reply, kOk);
    reply.clear();
    // At once, before the summary is on the disk.
    rates->InterpretMessage(QStringLiteral("{\"args\":[{\"cmd\":\"start_dump\"}],\"run_id\":\"closed\"}"), &reply);
    EXPECT_EQ(reply, kRefusal + QStringLiteral("run closed is stopped\"}]"));
    EXPECT_EQ(rates->RunStatus(), 0);
    run_summary::WaitForWrites();
    PinEntry r;
    r.packet = std::make_unique<DataPacket>();
    r.packet.Mutable()->payloads.push_back(std::make_unique<OrvanePayload_RateCounters>(2));
    ASSERT_TRUE(rateOut.Push(std::move(r)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rates->Thread()->SnapshotsTaken() > 0; }, 5000));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/rates_0.bin")));
    EXPECT_EQ(rates->Thread()->RecordsWritten(), 0u);
}


// ---- run comments, history and the next run id ------------------------------------------

QJsonObject ReadJson(const QString& path)
{
    return QJsonDocument::fromJson(ReadAll(path)).object();
}

TEST_F(Commands, ACommentReachesTheSummaryAndListRuns)
{
    WriteConfig(false, true, false);
    const QString comment = QStringLiteral("Cs-137 at 2 cm, \"slit\" B\nsecond line \u00e9");
    ASSERT_EQ(Ask(Msg({{"cmd", "start_dump"}, {"run_id", "41"}, {"comment", comment}})), kOk);
    EXPECT_EQ(QJsonDocument::fromJson(Cmd("get_state").toUtf8()).object().value("run").toObject().value("comment"),
              comment);
    FeedEnergy(1);
    FeedEnergy(2);
    ASSERT_EQ(Cmd("stop_dump"), kOk);
    run_summary::WaitForWrites();

    const QJsonObject summary = ReadJson(StoragePath() + QStringLiteral("/41/run_summary.json"));
    EXPECT_EQ(summary.value("comment").toString(), comment);
    EXPECT_GE(summary.value("live_s").toDouble(-1), 0.0);

    const QJsonArray runs = QJsonDocument::fromJson(Cmd("list_runs").toUtf8()).object().value("runs").toArray();
    ASSERT_EQ(runs.size(), 1);
    const QJsonObject run = runs.at(0).toObject();
    EXPECT_EQ(run.value("run_id").toString(), QStringLiteral("41"));
    EXPECT_EQ(run.value("comment").toString(), comment);
    EXPECT_EQ(run.value("started").toString(), summary.value("started").toString());
    EXPECT_EQ(run.value("stopped").toString(), summary.value("stopped").toString());
    EXPECT_EQ(run.value("live_s").toDouble(-1), summary.value("live_s").toDouble(-2));
    EXPECT_EQ(run.value("events_stored").toDouble(-1), 2.0); // d1 took both; d2 is fed by nothing
    EXPECT_EQ(run.value("events_lost").toDouble(-1), 0.0);
    EXPECT_FALSE(run.value("interrupted").toBool(true));
}

TEST_F(Commands, ListRunsIsNewestFirstAndKeepsInterruptedRuns)
{
    WriteConfig(false, true, false);
    for (const char* run : {"1", "2"}) {
        ASSERT_EQ(StartDump(QLatin1String(run)), kOk);
        ASSERT_EQ(Cmd("stop_dump"), kOk);
        run_summary::WaitForWrites();
    }
    // An older server's run, with neither live time nor comment, marked interrupted.
    ASSERT_TRUE(QDir().mkpath(StoragePath() + QStringLiteral("/0")));
    QFile old(StoragePath() + QStringLiteral("/0/run_summary.json"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(R"({"run_id":"0","started":"2020-01-01T00:00:00.000Z","stopped":"2020-01-01T00:01:00.000Z",)"
              R"("events_stored":7,"events_lost":1,"interrupted":true})");
    old.close();
    // A folder without a summary is no finished run.
    ASSERT_TRUE(QDir().mkpath(StoragePath() + QStringLiteral("/notes")));

    const QJsonArray runs = QJsonDocument::fromJson(Cmd("list_runs").toUtf8()).object().value("runs").toArray();
    QStringList ids;
    for (const QJsonValue& r : runs)
        ids << r.toObject().value("run_id").toString();
    EXPECT_EQ(ids, QStringList({"2", "1", "0"}));
    const QJsonObject oldest = runs.last().toObject();
    EXPECT_TRUE(oldest.value("interrupted").toBool());
    EXPECT_TRUE(oldest.value("live_s").isNull());
    EXPECT_EQ(oldest.value("comment").toString(QStringLiteral("x")), QString());
    EXPECT_EQ(oldest.value("events_stored").toDouble(), 7.0);
    EXPECT_EQ(oldest.value("events_lost").toDouble(), 1.0);
}

struct CommentRow
{
    const char* name;
    QJsonValue comment;
    const char* reply; // null: accepted
};

void PrintTo(const CommentRow& row, std::ostream* os)
{
    *os << row.name;
}

struct CommentTable : Commands, ::testing::WithParamInterface<CommentRow>
{
};

TEST_P(CommentTable, StartDumpTakesACommentOfAtMost1000Characters)
{
    const CommentRow& row = GetParam();
    const QString reply = Ask(Msg({{"cmd", "start_dump"}, {"run_id", "c"}, {"comment", row.comment}}));
    if (row.reply == nullptr) {
        EXPECT_EQ(reply, kOk);
        EXPECT_TRUE(QFileInfo(StoragePath() + QStringLiteral("/c")).isDir());
    } else {
        EXPECT_EQ(reply, QString::fromUtf8(row.reply));
        // Refused before anything was made.
        EXPECT_FALSE(QFileInfo::exists(StoragePath() + QStringLiteral("/c")));
        EXPECT_EQ(commands->State(), orvane_commands::RunState::NoRun);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Comments, CommentTable,
    ::testing::Values(
        CommentRow{"empty", QString(), nullptr},
        CommentRow{"exactly_1000", QString(1000, QLatin1Char('a')), nullptr},
        // Characters, not UTF-16 units: 1000 characters outside the basic plane pass.
        CommentRow{"1000_wide_characters", QString::fromUcs4(std::u32string(1000, U'\U0001F600').c_str()), nullptr},
        CommentRow{"1001", QString(1001, QLatin1Char('a')),
                   R"([{"response": false, "reason": "comment must be at most 1000 characters"}])"},
        CommentRow{"number", 5, R"([{"response": false, "reason": "comment must be text"}])"},
        CommentRow{"null", QJsonValue(QJsonValue::Null), R"([{"response": false, "reason": "comment must be text"}])"}),
    [](const ::testing::TestParamInfo<CommentRow>& info) { return std::string(info.param.name); });

struct NextRunRow
{
    const char* name;
    std::vector<const char*> folders;
    std::vector<const char*> files;
    const char* next;
};

void PrintTo(const NextRunRow& row, std::ostream* os)
{
    *os << row.name;
}

struct NextRunTable : Commands, ::testing::WithParamInterface<NextRunRow>
{
};

TEST_P(NextRunTable, GetStateProposesTheNextWholeNumberRun)
{
    const NextRunRow& row = GetParam();
    for (const char* folder : row.folders)
        ASSERT_TRUE(QDir().mkpath(StoragePath() + QLatin1Char('/') + QLatin1String(folder)));
    for (const char* file : row.files) {
        QFile f(StoragePath() + QLatin1Char('/') + QLatin1String(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QJsonValue next = QJsonDocument::fromJson(Cmd("get_state").toUtf8()).object().value("next_run_id");
    ASSERT_TRUE(next.isString());
    EXPECT_EQ(next.toString(), QLatin1String(row.next));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, NextRunTable,
    ::testing::Values(NextRunRow{"empty_storage", {}, {}, "1"},
                      NextRunRow{"largest_plus_one", {"101", "106", "7", "103"}, {}, "107"},
                      NextRunRow{"leading_zeros", {"0041", "9"}, {}, "42"},
                      NextRunRow{"zero", {"0"}, {}, "1"},
                      NextRunRow{"other_names_only", {"test", "7b", "-3", "1e3", "1.5", " 8"}, {}, "1"},
                      NextRunRow{"mixed", {"run_200", "12", "12a", "x13"}, {}, "13"},
                      NextRunRow{"files_are_no_runs", {"4"}, {"99", "500.bin"}, "5"}),
    [](const ::testing::TestParamInfo<NextRunRow>& info) { return std::string(info.param.name); });

TEST_F(Commands, NextRunIdFollowsARunJustStarted)
{
    WriteConfig(false, true, false);
    ASSERT_EQ(StartDump(QStringLiteral("106")), kOk);
    EXPECT_EQ(QJsonDocument::fromJson(Cmd("get_state").toUtf8()).object().value("next_run_id").toString(),
              QStringLiteral("107"));
}

TEST_F(Commands, ARunsSummaryAndSavedHistogramsAreReadByRunIdAndNameOnly)
{
    WriteConfig(false, true, true);
    ASSERT_EQ(StartDump(QStringLiteral("5")), kOk);
    ASSERT_EQ(Cmd("stop_dump"), kOk);
    run_summary::WaitForWrites();
    const QJsonObject summary =
        QJsonDocument::fromJson(Ask(Msg({{"cmd", "get_run_summary"}, {"run_id", "5"}})).toUtf8()).object();
    EXPECT_EQ(summary.value("run_id").toString(), QStringLiteral("5"));
    const QJsonObject saved =
        QJsonDocument::fromJson(Ask(Msg({{"cmd", "get_run_histogram"}, {"run_id", "5"}, {"name", "rates"}})).toUtf8())
            .object();
    EXPECT_EQ(saved.value("type").toString(), QStringLiteral("rate_counters_sink"));

    const QString notPlain = kRefusal + QLatin1String(recording::kPlainRunIdRule) + QStringLiteral("\"}]");
    EXPECT_EQ(Ask(Msg({{"cmd", "get_run_summary"}, {"run_id", "../5"}})), notPlain);
    EXPECT_EQ(Ask(Msg({{"cmd", "get_run_summary"}, {"run_id", "6"}})),
              kRefusal + QStringLiteral("run 6 has no run_summary.json\"}]"));
    EXPECT_EQ(Ask(Msg({{"cmd", "get_run_histogram"}, {"run_id", "5"}, {"name", "../run_summary"}})),
              kRefusal + QStringLiteral("name must be a block name\"}]"));
}

// ---- run changes off the event loop -------------------------------------------------

// A run change asked through InterpretMessageLater waits for its control steps, whose
// ends come back through the event loop; until then any other run change is refused.
struct BusyRow
{
    const char* name;
    QJsonObject message;
};

void PrintTo(const BusyRow& row, std::ostream* os)
{
    *os << row.name;
}

struct BusyTable : Commands, ::testing::WithParamInterface<BusyRow>
{
};

TEST_P(BusyTable, ARunChangeDuringAStartIsRefusedWithItsReason)
{
    QString first;
    int replies = 0;
    commands->InterpretMessageLater(Msg({{"cmd", "start_dump"}, {"run_id", "busy"}}), [&](const QString& reply) {
        first = reply;
        ++replies;
    });
    ASSERT_EQ(replies, 0);
    EXPECT_EQ(commands->OperationInProgress(), QStringLiteral("start_dump"));
    EXPECT_EQ(Ask(Msg(GetParam().message)), kRefusal + QStringLiteral("a start_dump is in progress\"}]"));
    // Reads are answered meanwhile, and say what is in progress.
    const QJsonObject state = QJsonDocument::fromJson(Cmd("get_state").toUtf8()).object();
    EXPECT_EQ(state.value("operation").toString(), QStringLiteral("start_dump"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return replies == 1; }, 20000));
    EXPECT_EQ(first, kOk);
    EXPECT_EQ(commands->State(), orvane_commands::RunState::Running);
    EXPECT_EQ(commands->RunId(), QStringLiteral("busy"));
    EXPECT_TRUE(commands->OperationInProgress().isEmpty());
    EXPECT_TRUE(QJsonDocument::fromJson(Cmd("get_state").toUtf8()).object().value("operation").isNull());
    // The refused change changed nothing; asked now, it goes through.
    EXPECT_EQ(Cmd("stop_dump"), kOk);
    EXPECT_EQ(commands->State(), orvane_commands::RunState::Stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BusyTable,
    ::testing::Values(BusyRow{"start_dump", {{"cmd", "start_dump"}, {"run_id", "other"}}},
                      BusyRow{"stop_dump", {{"cmd", "stop_dump"}}}, BusyRow{"pause_dump", {{"cmd", "pause_dump"}}},
                      BusyRow{"restart_dump", {{"cmd", "restart_dump"}}}, BusyRow{"reset", {{"cmd", "reset"}}},
                      BusyRow{"stop_source", {{"cmd", "stop"}, {"endpoint", "src_a"}}},
                      BusyRow{"start_source", {{"cmd", "start"}, {"endpoint", "src_a"}}}),
    [](const ::testing::TestParamInfo<BusyRow>& info) { return std::string(info.param.name); });

TEST_F(Commands, AStopAskedLaterEndsTheRunWhenItsStepsAreDone)
{
    ASSERT_EQ(StartDump(QStringLiteral("later")), kOk);
    FeedEnergy(1);
    QString reply;
    commands->InterpretMessageLater(Msg({{"cmd", "stop_dump"}}), [&](const QString& r) { reply = r; });
    EXPECT_EQ(commands->OperationInProgress(), QStringLiteral("stop_dump"));
    EXPECT_EQ(commands->State(), orvane_commands::RunState::Running);
    // An HV switch is never held back by a run change.
    EXPECT_EQ(Cmd("hv_off"), kOk);
    EXPECT_EQ(hv1->received.size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reply.isEmpty(); }, 20000));
    EXPECT_EQ(reply, kOk);
    EXPECT_EQ(commands->State(), orvane_commands::RunState::Stopped);
    run_summary::WaitForWrites();
    EXPECT_TRUE(QFileInfo::exists(StoragePath() + QStringLiteral("/later/run_summary.json")));
}

TEST_F(Commands, StopRecordingsFinishesARunChangeInProgress)
{
    int replies = 0;
    commands->InterpretMessageLater(Msg({{"cmd", "start_dump"}, {"run_id", "ending"}}),
                                    [&](const QString&) { ++replies; });
    ASSERT_EQ(replies, 0);
    // As at shutdown, after the event loop: the start completes, then the run stops.
    commands->StopRecordings();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(commands->State(), orvane_commands::RunState::Stopped);
    run_summary::WaitForWrites();
    EXPECT_TRUE(QFileInfo::exists(StoragePath() + QStringLiteral("/ending/run_summary.json")));
}

// Stopping acquisition by endpoint inside a run: the run goes on, and the seconds with
// every source stopped are kept apart from the live time.
struct AcquisitionRow
{
    const char* name;
    std::vector<const char*> stopped; // sources stopped by endpoint during the run
    bool acquisition_stops;
};

void PrintTo(const AcquisitionRow& row, std::ostream* os)
{
    *os << row.name;
}

struct AcquisitionTable : Commands, ::testing::WithParamInterface<AcquisitionRow>
{
    QJsonObject Run() { return QJsonDocument::fromJson(Cmd("get_state").toUtf8()).object().value("run").toObject(); }
};

TEST_P(AcquisitionTable, StoppedAcquisitionShowsInTheStateAndLeavesTheLiveTime)
{
    const AcquisitionRow& row = GetParam();
    ASSERT_EQ(StartDump(QStringLiteral("acq")), kOk);
    EXPECT_EQ(Run().value("acquisition").toString(), QStringLiteral("running"));
    for (const char* source : row.stopped)
        ASSERT_EQ(Ask(Msg({{"cmd", "stop"}, {"endpoint", QLatin1String(source)}})), kOk);
    EXPECT_EQ(Run().value("state").toString(), QStringLiteral("running"));
    EXPECT_EQ(Run().value("acquisition").toString(),
              row.acquisition_stops ? QStringLiteral("stopped") : QStringLiteral("running"));
    const char* growing = row.acquisition_stops ? "acquisition_stopped_s" : "live_s";
    ASSERT_TRUE(QTest::qWaitFor([&] { return Run().value(QLatin1String(growing)).toDouble() >= 0.3; }, 5000));
    for (const char* source : row.stopped)
        ASSERT_EQ(Ask(Msg({{"cmd", "start"}, {"endpoint", QLatin1String(source)}})), kOk);
    EXPECT_EQ(Run().value("acquisition").toString(), QStringLiteral("running"));
    const double stoppedAtResume = Run().value("acquisition_stopped_s").toDouble();
    const double live = Run().value("live_s").toDouble();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Run().value("live_s").toDouble() >= live + 0.1; }, 5000));
    // Running acquisition adds nothing to the stopped seconds.
    EXPECT_EQ(Run().value("acquisition_stopped_s").toDouble(), stoppedAtResume);
    ASSERT_EQ(Cmd("stop_dump"), kOk);
    run_summary::WaitForWrites();

    const QJsonObject summary = ReadJson(StoragePath() + QStringLiteral("/acq/run_summary.json"));
    const double wall =
        double(QDateTime::fromString(summary.value("started").toString(), Qt::ISODateWithMs)
                   .msecsTo(QDateTime::fromString(summary.value("stopped").toString(), Qt::ISODateWithMs))) /
        1000.0;
    const double stopped = summary.value("acquisition_stopped_s").toDouble(-1);
    const double liveS = summary.value("live_s").toDouble(-1);
    if (row.acquisition_stops)
        EXPECT_GE(stopped, 0.3);
    else
        EXPECT_EQ(stopped, 0.0);
    EXPECT_GE(liveS, 0.1);
    // The two never overlap: together at most the run's wall time (and a clock tick).
    EXPECT_LE(liveS + stopped, wall + 0.05) << "live " << liveS << " stopped " << stopped << " wall " << wall;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AcquisitionTable,
    ::testing::Values(AcquisitionRow{"every_source", {"src_a", "src_b", "src_idle"}, true},
                      AcquisitionRow{"one_of_three", {"src_a"}, false}),
    [](const ::testing::TestParamInfo<AcquisitionRow>& info) { return std::string(info.param.name); });

TEST_F(Commands, StopAfterSecondsCountsOnlyLiveTime)
{
    ASSERT_EQ(Ask(Msg({{"cmd", "start_dump"}, {"run_id", "limited"}, {"stop_after_s", 1}})), kOk);
    for (const char* source : {"src_a", "src_b", "src_idle"})
        ASSERT_EQ(Ask(Msg({{"cmd", "stop"}, {"endpoint", QLatin1String(source)}})), kOk);
    // With acquisition stopped the limit is not reached, however long it takes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return commands->AcquisitionStoppedSeconds() >= 1.5; }, 5000));
    EXPECT_EQ(commands->State(), orvane_commands::RunState::Running);
    for (const char* source : {"src_a", "src_b", "src_idle"})
        ASSERT_EQ(Ask(Msg({{"cmd", "start"}, {"endpoint", QLatin1String(source)}})), kOk);
    ASSERT_TRUE(QTest::qWaitFor([&] { return commands->State() == orvane_commands::RunState::Stopped; }, 10000));
    EXPECT_EQ(QJsonDocument::fromJson(Cmd("get_state").toUtf8()).object().value("run").toObject().value("stopped_by"),
              QStringLiteral("stop_after_s"));
}

} // namespace
