// What a run keeps besides its event files, and what the commands block tells about it:
// histograms/<block>.json at every stop, "reset_histograms_on_run", runs that end by
// themselves ("stop_after_s", "stop_after_events") and "get_state".

#include "control/orvane_commands.h"

#include "blocks/data_dumper.h"
#include "blocks/histogram.h"
#include "blocks/image.h"
#include "blocks/position.h"
#include "blocks/sink_rate_counter.h"
#include "blocks/time_distribution.h"
#include "control/run_summary.h"
#include "framework/block_context.h"
#include "framework/pin_output.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace {

QJsonObject Param(const char* name, const QJsonValue& value, const char* type = "int")
{
    return QJsonObject{{"param_name", QLatin1String(name)}, {"param_value", value}, {"param_type", QLatin1String(type)}};
}

QJsonDocument ReadJson(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()) : QJsonDocument();
}

// The sum of every number in a JSON value.
double Total(const QJsonValue& value)
{
    double total = value.isDouble() ? value.toDouble() : 0.0;
    for (const QJsonValue& v : value.toArray())
        total += Total(v);
    for (const QJsonValue& v : value.toObject())
        total += Total(v);
    return total;
}

// Fixture for these tests. Each test gets a fresh temporary directory holding a storage folder and
// a config file, plus six analysis blocks, each wired to its own PinOutput. A command block is
// added last and holds a pointer to the list of all of them.
struct RunAnalysisTest : ::testing::Test
{
    // Declared before owned, so as a member it is destroyed after the blocks; every file the tests
    // write lives under it.
    QTemporaryDir scratch;
    QString Storage() const { return scratch.path() + QStringLiteral("/storage"); }
    QString configPath;

    // Stays empty; it is only handed to each block's context.
    QList<Board*> boards;
    // Raw pointers in creation order, handed to every BlockContext and to orvane_commands, which
    // is appended last so it also appears in the list it was given.
    QList<OrvaneBlock*> blocks;
    std::vector<std::unique_ptr<OrvaneBlock>> owned; // destroyed in reverse order

    // One output per block: a pin feeds one input.
    PinOutput spectrumOut{QStringLiteral("energy")};
    PinOutput tofOut{QStringLiteral("energy")};
    PinOutput positionOut{QStringLiteral("energy")};
    PinOutput imageOut{QStringLiteral("energy")};
    PinOutput dumperOut{QStringLiteral("energy")};
    // Typed "rate_counters" to match the SinkRateCounter's data_type; no test pushes into it, yet
    // the rate history is still expected in the run folder.
    PinOutput rateOut{QStringLiteral("rate_counters")};

    // Non-owning views into owned, kept for typed access to each block.
    Histogram* spectrum = nullptr;
    time_distribution* tof = nullptr;
    Position* position = nullptr;
    Image* image = nullptr;
    DataDumper* dumper = nullptr;
    SinkRateCounter* rates = nullptr;
    orvane_commands* commands = nullptr;

    // ASSERT_* here returns from SetUp only, and gtest then skips the test body. The config is
    // written before any block or the command block is built, so the path they are given already
    // names a file.
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        ASSERT_TRUE(QDir().mkpath(Storage()));
        configPath = scratch.filePath(QStringLiteral("orvane_config.json"));
        WriteConfig(false);

        // 8 bins and 2 channels: get_data on both channels is expected to give two objects of 8
        // counts each, which is the "empty" value in the reset test.
        spectrum = Add<Histogram>(QJsonObject{
            {"name", "spect"}, {"data_type", "energy"},
            {"parameters", QJsonArray{Param("bin_number", 8), Param("ch_number", 2), Param("gain", 0.1, "double")}}});
        tof = Add<time_distribution>(QJsonObject{
            {"name", "tof"}, {"data_type", "energy"},
            {"parameters", QJsonArray{Param("bin_number", 4), Param("ch_number", 2), Param("binning", 10.0, "double")}}});
        position = Add<Position>(QJsonObject{
            {"name", "pos"}, {"data_type", "energy"},
            {"parameters", QJsonArray{Param("positions", QJsonArray{0, 0}, "array"),
                                      Param("correlated_channels", QJsonArray{1, 0}, "array"),
                                      Param("y_positions", 4)}}});
        // Two x positions and one y position: the zeroed cumulative image the reset test expects
        // is one row of two, [[0,0]].
        image = Add<Image>(QJsonObject{
            {"name", "img"}, {"data_type", "energy"},
            {"parameters", QJsonArray{Param("x_positions", QJsonArray{"a", "b"}, "array"),
                                      Param("y_positions", QJsonArray{"c"}, "array")}}});
        // The dumper and the rate sink take no parameters; only the dumper is fed, and only with
        // FeedDumper.
        dumper = Add<DataDumper>(QJsonObject{{"name", "list"}, {"data_type", "energy"}});
        rates = Add<SinkRateCounter>(QJsonObject{{"name", "rates"}, {"data_type", "rate_counters"}});
        spectrum->InputPins().first()->ConnectTo(&spectrumOut);
        tof->InputPins().first()->ConnectTo(&tofOut);
        position->InputPins().first()->ConnectTo(&positionOut);
        image->InputPins().first()->ConnectTo(&imageOut);
        dumper->InputPins().first()->ConnectTo(&dumperOut);
        rates->InputPins().first()->ConnectTo(&rateOut);

        // The command block is not built through Add. It gets the block list and the config path
        // directly, with no BlockContext and no chain path.
        auto made = std::make_unique<orvane_commands>(&blocks, configPath);
        made->SetName(QStringLiteral("commands"));
        commands = made.get();
        blocks.append(made.get());
        owned.push_back(std::move(made));
    }

    // Pending run writes are awaited first, so none of them can still be running when the blocks
    // and then the temporary directory go away. Popping one at a time destroys the command block,
    // added last, before the blocks its list points to.
    void TearDown() override
    {
        run_summary::WaitForWrites();
        while (!owned.empty())
            owned.pop_back();
    }

    // Builds a block with a null parent and a context whose full_path is
    // "processing/0/filter_chain/main/chain/<name>". For example, "spect" gets ".../chain/spect".
    // That string is what the saved histogram's "path" is compared with, through FullPath().
    template <class Block>
    Block* Add(const QJsonObject& cfg)
    {
        BlockContext ctx;
        ctx.boards = &boards;
        ctx.blocks = &blocks;
        ctx.full_path = QStringLiteral("processing/0/filter_chain/main/chain/") + cfg.value(QLatin1String("name")).toString();
        ctx.config_file = configPath;
        auto block = std::make_unique<Block>(nullptr, ctx, cfg);
        Block* raw = block.get();
        blocks.append(raw);
        owned.push_back(std::move(block));
        return raw;
    }

    // Rewrites the whole file each call (Truncate). "reset_histograms_on_run" is inserted only
    // when true; otherwise the key is absent rather than false. An ASSERT failure here returns
    // from this helper only.
    void WriteConfig(bool reset_histograms)
    {
        QJsonObject storage{{"file_path", Storage()}, {"events_per_file", 100000}, {"format", "BIN"},
                            {"enable_list", true}, {"enable_mcs", true}, {"enable_wave", false}};
        if (reset_histograms)
            storage.insert(QStringLiteral("reset_histograms_on_run"), true);
        QFile f(configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(QJsonObject{{"storage", storage}, {"Hardware", QJsonArray()}}).toJson());
    }

    // Sends a raw message to one block and returns whatever it wrote into reply, which is empty if
    // it wrote nothing.
    QString Ask(OrvaneBlock* block, const QString& message)
    {
        QString reply;
        block->InterpretMessage(message, &reply);
        return reply;
    }
    QString Command(const QJsonObject& message)
    {
        return Ask(commands, QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    // Wraps a list of commands as {"args":[...]}, the form the analysis blocks are sent. The
    // command block is instead sent a bare object through Command.
    static QString Args(const QJsonArray& args)
    {
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"args", args}}).toJson(QJsonDocument::Compact));
    }
    // A block must be set to freerun before it counts. The image block is left out of this in the
    // first test, so it keeps nothing.
    void Freerun(OrvaneBlock* block)
    {
        ASSERT_EQ(Ask(block, Args({QJsonObject{{"cmd", "run_control"}, {"status", "freerun"}}})),
                  QStringLiteral("[{\"response\": true}]"));
    }
    // Parses the get_state reply; a reply that is not a JSON object yields an empty object, so
    // every field read from it is then null.
    QJsonObject State() { return QJsonDocument::fromJson(Command({{"cmd", "get_state"}}).toUtf8()).object(); }

    // One packet of energy events (channel, energy, timestamp) into `out`; returns once the
    // block's worker has taken it.
    static void Feed(PinOutput& out, const std::function<quint64()>& taken,
                     const std::vector<std::tuple<quint32, quint32, quint64>>& events)
    {
        // The count is read before the push, so the wait below ends only once this packet, not an
        // earlier one, has been taken.
        const quint64 before = taken();
        PinEntry e;
        e.packet = std::make_unique<DataPacket>();
        e.packet.Mutable()->data_type = QStringLiteral("energy");
        for (const auto& [channel, energy, timestamp] : events) {
            auto p = std::make_unique<OrvanePayload_Energy>();
            p->channel = channel;
            p->energy_raw = energy;
            p->timestamp = timestamp;
            e.packet.Mutable()->payloads.push_back(std::move(p));
        }
        ASSERT_TRUE(out.Push(std::move(e)));
        // qWaitFor keeps the event loop running while it polls, for up to 5 s.
        ASSERT_TRUE(QTest::qWaitFor([&] { return taken() > before; }, 5000));
    }
    // Round r sends channel 0 with energy 10+10r at timestamp 5, and channel 1 with energy 70 at
    // timestamp 20+r. Round 0 gives energies 10 and 70; round 1 gives 20 and 70. Each block gets
    // its own copy of the packet and waits on its own counter.
    void FeedHistograms(int round)
    {
        const std::vector<std::tuple<quint32, quint32, quint64>> events = {
            {0, quint32(10 + 10 * round), 5}, {1, 70, quint64(20 + round)}};
        Feed(spectrumOut, [this] { return spectrum->Thread()->PacketsTaken(); }, events);
        Feed(tofOut, [this] { return tof->Thread()->PacketsTaken(); }, events);
        Feed(positionOut, [this] { return position->Thread()->PacketsTaken(); }, events);
        Feed(imageOut, [this] { return image->Thread()->PacketsTaken(); }, events);
    }
    // n events, all on channel 0 with energy 100 and timestamps 0 to n-1, in one packet. The wait
    // is on EntriesTaken, not on packets.
    void FeedDumper(int events)
    {
        std::vector<std::tuple<quint32, quint32, quint64>> list;
        for (int i = 0; i < events; ++i)
            list.emplace_back(0, 100, quint64(i));
        Feed(dumperOut, [this] { return dumper->Thread()->EntriesTaken(); }, list);
    }

    // get_data as a client gets it, as JSON.
    QJsonValue GetData(OrvaneBlock* block, const QJsonArray& args)
    {
        // A reply that is neither an array nor an object parses to a null document, and becomes an
        // empty object here.
        const QJsonDocument doc = QJsonDocument::fromJson(Ask(block, Args(args)).toUtf8());
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }
    QJsonValue AllChannels(OrvaneBlock* block)
    {
        return GetData(block, {QJsonObject{{"cmd", "get_data"}}, QJsonObject{{"channels", QJsonArray{0, 1}}}});
    }
};

// Runs spectrum, tof and position through run "7". It then checks that each saved
// histograms/<name>.json holds the block's path, type and the data get_data gave just before
// stop_dump. It also checks that the idle image saved nothing, that the unfed rate sink still
// saved its history, and that the run summary lists all four files.
TEST_F(RunAnalysisTest, HistogramsSavedAtStopMatchGetDataTakenJustBefore)
{
    for (OrvaneBlock* block : {static_cast<OrvaneBlock*>(spectrum), static_cast<OrvaneBlock*>(tof),
                               static_cast<OrvaneBlock*>(position)})
        Freerun(block);
    // The image stays idle: a block that does not count has nothing of the run to keep.
    ASSERT_EQ(Command({{"cmd", "start_dump"}, {"run_id", "7"}}), QStringLiteral("[{\"response\": true}]"));
    FeedHistograms(0);
    FeedHistograms(1);

    struct Expected
    {
        const char* name;
        OrvaneBlock* block;
        const char* type;
        QJsonValue data;
    };
    // Captured after both feeds and before stop_dump, so equality shows the files hold the counts
    // as they stood at the stop.
    const std::vector<Expected> expected = {
        {"spect", spectrum, "spectrum", AllChannels(spectrum)},
        {"tof", tof, "tof_histogram", AllChannels(tof)},
        {"pos", position, "position",
         GetData(position, {QJsonObject{{"cmd", "get_data"}}, QJsonObject{{"source", "heatmap"}}})},
    };
    ASSERT_EQ(Command({{"cmd", "stop_dump"}}), QStringLiteral("[{\"response\": true}]"));
    // Saving happens at stop_dump but may finish later; the wait comes before any file is read.
    run_summary::WaitForWrites();

    // The run folder is named by run_id, directly under the storage file_path.
    const QString folder = Storage() + QStringLiteral("/7/histograms/");
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        // The fixture's counts, so that a block that counted nothing fails here.
        EXPECT_GT(Total(e.data), 0.0);
        const QJsonObject saved = ReadJson(folder + QLatin1String(e.name) + QStringLiteral(".json")).object();
        EXPECT_EQ(saved.value(QStringLiteral("path")).toString(), e.block->FullPath());
        EXPECT_EQ(saved.value(QStringLiteral("type")).toString(), QLatin1String(e.type));
        EXPECT_EQ(saved.value(QStringLiteral("data")), e.data);
    }
    // The saved parameters must equal the configuration exactly, including the double gain 0.1.
    EXPECT_EQ(ReadJson(folder + QStringLiteral("spect.json")).object().value(QStringLiteral("parameters")),
              QJsonValue(QJsonArray{Param("bin_number", 8), Param("ch_number", 2), Param("gain", 0.1, "double")}));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("img.json")));

    // The rate history goes with the run, in its get_rate_history form.
    const QJsonObject saved = ReadJson(folder + QStringLiteral("rates.json")).object();
    EXPECT_EQ(saved.value(QStringLiteral("type")).toString(), QStringLiteral("rate_counters_sink"));
    EXPECT_EQ(saved.value(QStringLiteral("data")).toObject().value(QStringLiteral("period_s")).toInt(), 1);

    // The summary is written after them and lists them.
    QStringList listed;
    for (const QJsonValue& f : ReadJson(Storage() + QStringLiteral("/7/run_summary.json"))
                                   .object()
                                   .value(QStringLiteral("files"))
                                   .toArray())
        listed << f.toObject().value(QStringLiteral("name")).toString();
    for (const char* name : {"histograms/spect.json", "histograms/tof.json", "histograms/pos.json", "histograms/rates.json"})
        EXPECT_TRUE(listed.contains(QLatin1String(name))) << name << " in " << qPrintable(listed.join(' '));
}

// Runs twice on the same fixture, "kept" first. Each pass rewrites the config, resets and freeruns
// four blocks, counts one round, then starts a run. The spectrum and image must come out zeroed
// only in the pass whose config was written with reset_histograms_on_run.
TEST_F(RunAnalysisTest, ResetHistogramsOnRunClearsThemAtTheStart)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset_histograms_on_run" : "kept");
        WriteConfig(reset);
        for (OrvaneBlock* block : {static_cast<OrvaneBlock*>(spectrum), static_cast<OrvaneBlock*>(tof),
                                   static_cast<OrvaneBlock*>(position), static_cast<OrvaneBlock*>(image)}) {
            ASSERT_EQ(Ask(block, Args({QJsonObject{{"cmd", "reset"}}})), QStringLiteral("[{\"response\": true}]"));
            Freerun(block);
        }
        FeedHistograms(0);
        const QJsonValue before = AllChannels(spectrum);
        const QJsonValue empty = QJsonArray{QJsonObject{{"data", QJsonArray{0, 0, 0, 0, 0, 0, 0, 0}}},
                                            QJsonObject{{"data", QJsonArray{0, 0, 0, 0, 0, 0, 0, 0}}}};
        // Guards against a feed that counted nothing; without this check, the reset pass would
        // pass trivially.
        ASSERT_NE(before, empty);
        const QString run = reset ? QStringLiteral("reset") : QStringLiteral("kept");
        ASSERT_EQ(Command({{"cmd", "start_dump"}, {"run_id", run}}), QStringLiteral("[{\"response\": true}]"));
        // Read right after start_dump, with no feed in between, so any change comes from starting
        // the run.
        EXPECT_EQ(AllChannels(spectrum), reset ? empty : before);
        const QJsonValue cumulative =
            GetData(image, {QJsonObject{{"cmd", "get_data"}}, QJsonObject{{"source", "cumulative"}}});
        // The zeroed cumulative image is one row of two, from one y position and two x positions.
        EXPECT_EQ(cumulative == QJsonValue(QJsonObject{{"data", QJsonArray{QJsonArray{0, 0}}}}), reset);
        ASSERT_EQ(Command({{"cmd", "stop_dump"}}), QStringLiteral("[{\"response\": true}]"));
    }
}

// Limit of 5 events. The first 3 events leave the run going; after 1.5 s, which spans at least one
// once-a-second check, it must still be running. The last 2 bring the total to 5 and must stop the
// run by themselves. The summary written for the "auto" folder must record exactly 5 stored
// events.
TEST_F(RunAnalysisTest, StopAfterEventsEndsTheRunAsStopDumpDoes)
{
    ASSERT_EQ(Command({{"cmd", "start_dump"}, {"run_id", "auto"}, {"stop_after_events", 5}}),
              QStringLiteral("[{\"response\": true}]"));
    FeedDumper(3);
    // Below the limit the run goes on across several checks.
    QTest::qWait(1500);
    EXPECT_EQ(commands->State(), orvane_commands::RunState::Running);
    FeedDumper(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return commands->State() == orvane_commands::RunState::Stopped; }, 5000));
    run_summary::WaitForWrites();
    const QJsonObject summary = ReadJson(Storage() + QStringLiteral("/auto/run_summary.json")).object();
    EXPECT_EQ(summary.value(QStringLiteral("events_stored")).toInt(), 5);
    EXPECT_EQ(State().value(QStringLiteral("run")).toObject().value(QStringLiteral("state")).toString(),
              QStringLiteral("stopped"));
}

// The page's countdown and its "limit reached" line read the limits and the one that
// ended the run from the state.
TEST_F(RunAnalysisTest, TheStateNamesTheRunsLimitsAndTheOneThatEndedIt)
{
    // Calls get_state afresh each time, so each check sees the state of that moment.
    const auto run = [&] { return State().value(QStringLiteral("run")).toObject(); };
    // Before any run, the limit is null rather than absent or 0.
    EXPECT_TRUE(run().value(QStringLiteral("stop_after_s")).isNull());
    ASSERT_EQ(Command({{"cmd", "start_dump"}, {"run_id", "limited"}, {"stop_after_events", 5}, {"stop_after_s", 1000}}),
              QStringLiteral("[{\"response\": true}]"));
    EXPECT_EQ(run().value(QStringLiteral("stop_after_s")).toDouble(), 1000.0);
    EXPECT_EQ(run().value(QStringLiteral("stop_after_events")).toDouble(), 5.0);
    EXPECT_TRUE(run().value(QStringLiteral("stopped_by")).isNull());
    // Exactly the limit of 5 events, in one packet.
    FeedDumper(5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return commands->State() == orvane_commands::RunState::Stopped; }, 5000));
    EXPECT_EQ(run().value(QStringLiteral("stopped_by")).toString(), QStringLiteral("stop_after_events"));

    // A run stopped by hand names no limit.
    ASSERT_EQ(Command({{"cmd", "start_dump"}, {"run_id", "by_hand"}}), QStringLiteral("[{\"response\": true}]"));
    EXPECT_TRUE(run().value(QStringLiteral("stopped_by")).isNull());
    EXPECT_TRUE(run().value(QStringLiteral("stop_after_events")).isNull());
    ASSERT_EQ(Command({{"cmd", "stop_dump"}}), QStringLiteral("[{\"response\": true}]"));
    EXPECT_TRUE(run().value(QStringLiteral("stopped_by")).isNull());
}

// Limit of 1.5 s, paused straight away for 2.5 s. If paused time counted, the run would end while
// paused, and live time would be near 4 s. Counting only running time, it ends about 1.5 s after
// restart_dump.
TEST_F(RunAnalysisTest, StopAfterSecondsCountsLiveTimeOnly)
{
    ASSERT_EQ(Command({{"cmd", "start_dump"}, {"run_id", "timed"}, {"stop_after_s", 1.5}}),
              QStringLiteral("[{\"response\": true}]"));
    ASSERT_EQ(Command({{"cmd", "pause_dump"}}), QStringLiteral("[{\"response\": true}]"));
    // Paused, the run's time stands still.
    QTest::qWait(2500);
    EXPECT_EQ(commands->State(), orvane_commands::RunState::Paused);
    ASSERT_EQ(Command({{"cmd", "restart_dump"}}), QStringLiteral("[{\"response\": true}]"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return commands->State() == orvane_commands::RunState::Stopped; }, 5000));
    const double live = State().value(QStringLiteral("run")).toObject().value(QStringLiteral("live_s")).toDouble();
    // Checked once a second: up to a second late, but far from the 4 s that counting the
    // pause would give.
    EXPECT_GE(live, 1.5);
    // 1.5 s plus up to 1 s of check delay gives under 2.5 s; 3.5 leaves slack and still excludes
    // the 4 s that counting the pause would give.
    EXPECT_LT(live, 3.5);
}

// Zero, a negative number, a numeric string and null are each refused, with the reason "<key> must
// be a number above 0". Each refusal must create no run folder and leave the state at NoRun. Every
// case reuses run_id "r", so a refused start that made anything would also show in the cases after
// it.
TEST_F(RunAnalysisTest, BadRunLimitsAreRefusedAndChangeNothing)
{
    const struct
    {
        const char* name;
        const char* key;
        QJsonValue value;
    } cases[] = {
        {"zero seconds", "stop_after_s", 0},
        {"negative events", "stop_after_events", -3},
        {"text", "stop_after_s", "10"},
        {"null", "stop_after_events", QJsonValue::Null},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString reply = Command({{"cmd", "start_dump"}, {"run_id", "r"}, {QLatin1String(c.key), c.value}});
        EXPECT_EQ(reply, QStringLiteral("[{\"response\": false, \"reason\": \"") + QLatin1String(c.key) +
                             QStringLiteral(" must be a number above 0\"}]"));
        EXPECT_FALSE(QFileInfo::exists(Storage() + QStringLiteral("/r")));
        EXPECT_EQ(commands->State(), orvane_commands::RunState::NoRun);
    }
}

// Rows apply in order on one fixture, so each row starts from the state the previous one left.
// Each row sends its command (start_dump with run_id "42"), feeds 4 events if the run is now
// running, and reads get_state twice, 300 ms apart.
TEST_F(RunAnalysisTest, GetStateFollowsTheRun)
{
    struct Row
    {
        const char* name;
        const char* command; // "" for none
        const char* state;
        bool counting;       // live time grows
        int events;          // 4 are fed whenever the run is running
    };
    // Events add up: 4 after the start, still 4 while paused since nothing is fed, 8 after the
    // restart's 4 more, and still 8 once stopped.
    const std::vector<Row> rows = {
        {"no run", "", "none", false, 0},
        {"started", "start_dump", "running", true, 4},
        {"paused", "pause_dump", "paused", false, 4},
        {"restarted", "restart_dump", "running", true, 8},
        {"stopped", "stop_dump", "stopped", false, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first row sends nothing and checks the state before any run.
        if (*row.command != '\0') {
            QJsonObject message{{"cmd", QLatin1String(row.command)}};
            if (QLatin1String(row.command) == QLatin1String("start_dump"))
                message.insert(QStringLiteral("run_id"), QStringLiteral("42"));
            ASSERT_EQ(Command(message), QStringLiteral("[{\"response\": true}]"));
        }
        if (QLatin1String(row.state) == QLatin1String("running"))
            FeedDumper(4);
        const QJsonObject first = State().value(QStringLiteral("run")).toObject();
        QTest::qWait(300);
        const QJsonObject run = State().value(QStringLiteral("run")).toObject();
        EXPECT_EQ(run.value(QStringLiteral("state")).toString(), QLatin1String(row.state));
        const bool none = QLatin1String(row.state) == QLatin1String("none");
        // toString() gives an empty string for both a null value and a missing key, so either one
        // satisfies the "none" row.
        EXPECT_EQ(run.value(QStringLiteral("run_id")).toString(), none ? QString() : QStringLiteral("42"));
        EXPECT_EQ(run.value(QStringLiteral("started")).isNull(), none);
        if (!none) {
            const QDateTime started =
                QDateTime::fromString(run.value(QStringLiteral("started")).toString(), Qt::ISODateWithMs);
            EXPECT_TRUE(started.isValid());
            EXPECT_EQ(started.timeSpec(), Qt::UTC);
            // Must be above 0 even with no data, and below 1 MiB.
            EXPECT_GT(run.value(QStringLiteral("size")).toDouble(), 0.0); // at least the configuration copy
            // The room reserved for the summary is not counted as data.
            EXPECT_LT(run.value(QStringLiteral("size")).toDouble(), 1024.0 * 1024.0);
        }
        const double grew = run.value(QStringLiteral("live_s")).toDouble() - first.value(QStringLiteral("live_s")).toDouble();
        // Over the 300 ms between the reads, live time must grow by more than 0.2 s when running
        // and by no more than that otherwise.
        EXPECT_EQ(grew > 0.2, row.counting) << grew;
        if (!row.counting) {
            EXPECT_EQ(run.value(QStringLiteral("rate")).toDouble(), 0.0);
        }
        EXPECT_EQ(run.value(QStringLiteral("events")).toInt(), row.events);
    }
}

// 500 events in one packet. After the next once-a-second check, the rate must show them. A bound
// of 250 to 1000 accepts 500 taken over a window that does not line up exactly with the feed. With
// nothing further fed, a later check must bring the rate back to exactly 0.
TEST_F(RunAnalysisTest, GetStateRateIsEventsOfTheLastSecond)
{
    ASSERT_EQ(Command({{"cmd", "start_dump"}, {"run_id", "rate"}}), QStringLiteral("[{\"response\": true}]"));
    FeedDumper(500);
    // The rate is taken once a second: after the next check it shows the 500 events.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return State().value(QStringLiteral("run")).toObject().value(QStringLiteral("rate")).toDouble() > 0.0; },
        3000));
    const double rate = State().value(QStringLiteral("run")).toObject().value(QStringLiteral("rate")).toDouble();
    EXPECT_GT(rate, 250.0);
    EXPECT_LT(rate, 1000.0);
    // A second without events brings it back to 0.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return State().value(QStringLiteral("run")).toObject().value(QStringLiteral("rate")).toDouble() == 0.0; },
        3000));
}

} // namespace
