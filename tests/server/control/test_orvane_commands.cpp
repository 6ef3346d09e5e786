// The global commands block against real recording blocks, source blocks bound to a
// call-recording board plugin, and stand-in high-voltage blocks, all in one process.

#include "control/orvane_commands.h"

#include "blocks/data_dumper.h"
#include "blocks/oscilloscope.h"
#include "blocks/sink_rate_counter.h"
#include "blocks/source.h"
#include "devices/board.h"
#include "framework/block_context.h"
#include "framework/pin_output.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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
class FakeHv : public OrvaneBlock
{
public:
    explicit FakeHv(const QString& name)
    {
        SetBlockType(QStringLiteral("hv"));
        SetName(name);
    }
    void InterpretMessage(QString data_in, QString* data_out) override
    {
        received << data_in;
        data_out->append(QStringLiteral("ignored"));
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
};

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
            EXPECT_EQ(SentCommands(), kRestart);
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
    };
    for (const Step& s : {Step{"pause_dump", 2}, Step{"restart_dump", 1}, Step{"stop_dump", 0},
                          Step{"restart_dump", 1}, Step{"stop_dump", 0}}) {
        SCOPED_TRACE(s.cmd);
        ASSERT_EQ(Cmd(s.cmd), kOk);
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
        w.packet->payloads.push_back(std::move(frame));
        ASSERT_TRUE(waveOut.Push(std::move(w)));

        PinEntry e;
        e.packet = std::make_unique<DataPacket>();
        auto energy = std::make_unique<OrvanePayload_Energy>();
        energy->channel = quint32(i);
        energy->energy_raw = 100;
        e.packet->payloads.push_back(std::move(energy));
        ASSERT_TRUE(energyOut.Push(std::move(e)));

        PinEntry r;
        r.packet = std::make_unique<DataPacket>();
        r.packet->payloads.push_back(std::make_unique<OrvanePayload_RateCounters>(2));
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
    EXPECT_FALSE(commands->IsActive());
    EXPECT_TRUE(commands->InputPins().isEmpty());
    EXPECT_TRUE(commands->OutputPins().isEmpty());
    EXPECT_EQ(commands->ConfigFile(), configPath);
}

} // namespace
