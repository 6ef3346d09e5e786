// The alarm list: each alarm raised by its cause and cleared when the cause is gone, on
// the test's own clock; its life in the list (acknowledged, raised again); and the
// commands block's side of it: "alarms" in get_state, "ack_alarm", a storage folder on a
// small disk that fills up.

#include "control/alarms.h"
#include "control/orvane_commands.h"

#include "../blocks/captured_log.h"
#include "../blocks/small_disk.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

using alarms::Readings;

// One GiB in bytes, 2^30 = 1073741824, so the storage cases below read as whole GiB.
constexpr qint64 kGiB = qint64(1) << 30;

// A watch on a clock the test moves.
struct Watched : ::testing::Test
{
    // The watch under test, the clock in milliseconds that only the test moves, and the readings
    // handed to each evaluation.
    alarms::Watch watch;
    qint64 now = 0;
    Readings r;

    // The lambda captures this, so every time the watch asks the clock it sees the latest value of
    // now, not the value at SetUp.
    void SetUp() override { watch.SetClock([this] { return now; }); }

    // Moves the clock before evaluating, so each evaluation sees the new time together with
    // whatever the test just put into r.
    void At(qint64 ms)
    {
        now = ms;
        watch.Evaluate(r);
    }

    // A linear search by condition id that returns the first match, or nullptr when the alarm is
    // not in the list; callers check for nullptr before reading fields.
    const alarms::Watch::Alarm* Find(const QString& id) const
    {
        for (const alarms::Watch::Alarm& a : watch.List()) {
            if (a.condition.id == id)
                return &a;
        }
        return nullptr;
    }

    // Builds a readable channel on board HV0 whose name letter follows the channel number: 0 gives
    // DET_A, 1 gives DET_B and 2 gives DET_C, which the text checks below rely on.
    static Readings::HvChannel Channel(int c, bool on, bool tripped = false, bool over_current = false)
    {
        Readings::HvChannel channel;
        channel.board = QStringLiteral("HV0");
        channel.channel = c;
        channel.name = QStringLiteral("DET_%1").arg(QChar('A' + c));
        channel.known = true;
        channel.on = on;
        channel.tripped = tripped;
        channel.over_current = over_current;
        return channel;
    }
};

// ---- counts that rise ---------------------------------------------------------------

struct CountRow
{
    // The test name, a pointer to the Readings counter to move, the alarm id that counter should
    // raise, and the level it should carry.
    const char* name;
    quint64 Readings::*count;
    const char* id;
    alarms::Level level;
};

// Lets gtest print a failing row by its name instead of dumping its raw bytes.
void PrintTo(const CountRow& row, std::ostream* os)
{
    *os << row.name;
}

// The moving clock of Watched combined with one CountRow per instance.
struct CountAlarms : Watched, ::testing::WithParamInterface<CountRow>
{
};

// A rise raises the alarm once; it holds while the count keeps rising and clears once
// the count stood still for the quiet time. Where the count stood at the first look is
// no alarm.
TEST_P(CountAlarms, ARiseRaisesAndAQuietSpellClears)
{
    const CountRow& row = GetParam();
    CapturedLog log;
    // The first evaluation takes 7 as the baseline, so a count carried in from before the watch
    // started is never taken as a rise.
    r.*row.count = 7; // before the watch began
    At(0);
    EXPECT_TRUE(watch.List().isEmpty());
    At(1000);
    EXPECT_TRUE(watch.List().isEmpty()) << "a count that stands raises nothing";

    // From 7 to 9 between 1000 and 2000 ms: a rise, so the alarm is raised with count 1.
    r.*row.count = 9;
    At(2000);
    ASSERT_TRUE(watch.Active(QLatin1String(row.id)));
    const auto* a = Find(QLatin1String(row.id));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->condition.level, row.level);
    EXPECT_EQ(a->count, 1u);
    // A second rise at 20000 ms while the alarm is active only moves the start of the quiet time;
    // it neither raises the alarm again nor bumps its count.
    r.*row.count = 12;
    At(20000);
    At(2000 + alarms::kQuietMs);
    EXPECT_TRUE(watch.Active(QLatin1String(row.id))) << "it rose again at 20 s";
    // With the last rise at 20000 ms, the alarm is gone once a full kQuietMs has passed since
    // then.
    At(20000 + alarms::kQuietMs);
    EXPECT_FALSE(watch.Active(QLatin1String(row.id)));

    // Only one raised line and one cleared line are expected, even though the count rose twice,
    // because the second rise came while the alarm was still active.
    int raised = 0, cleared = 0;
    for (const QString& line : log.Lines()) {
        raised += line.startsWith(QLatin1String("Alarm raised:")) ? 1 : 0;
        cleared += line.startsWith(QLatin1String("Alarm cleared:")) ? 1 : 0;
    }
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(cleared, 1);
}

// Four counters: the two loss counts are errors, and out-of-order and drain timeouts are warnings;
// each test is named after its row.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountAlarms,
    ::testing::Values(CountRow{"ChainLosses", &Readings::chain_lost, "chain_lost", alarms::Level::Error},
                      CountRow{"BoardLosses", &Readings::board_lost_words, "board_lost", alarms::Level::Error},
                      CountRow{"OutOfOrder", &Readings::out_of_order, "out_of_order", alarms::Level::Warning},
                      CountRow{"DrainTimedOut", &Readings::drain_timeouts, "drain_timeout", alarms::Level::Warning}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- storage ------------------------------------------------------------------------

struct StorageRow
{
    // Free and total bytes to pass to StorageLow, and whether the disk should count as low.
    const char* name;
    qint64 free;
    qint64 total;
    bool low;
};

void PrintTo(const StorageRow& row, std::ostream* os)
{
    *os << row.name;
}

struct StorageRule : ::testing::TestWithParam<StorageRow>
{
};

// Worked cases: 4 GiB of 100 GiB is 4 %, so low; 6 % is not; kGiB - 1 of 4 GiB is about 25 % but
// still low because it is under one GiB; exactly one GiB is not. Unknown sizes (-1) and a zero
// size never count as low.
TEST_P(StorageRule, LowBelowFivePercentOrOneGiB)
{
    EXPECT_EQ(alarms::StorageLow(GetParam().free, GetParam().total), GetParam().low);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageRule,
    ::testing::Values(StorageRow{"PlentyOnABigDisk", 50 * kGiB, 100 * kGiB, false},
                      StorageRow{"FourPercentOfABigDisk", 4 * kGiB, 100 * kGiB, true},
                      StorageRow{"SixPercentOfABigDisk", 6 * kGiB, 100 * kGiB, false},
                      StorageRow{"UnderOneGiBOfASmallDisk", kGiB - 1, 4 * kGiB, true},
                      StorageRow{"OneGiBOfASmallDisk", kGiB, 4 * kGiB, false},
                      StorageRow{"Unknown", -1, -1, false},
                      StorageRow{"NoSize", 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Watched, StorageLowHoldsWhileTheDiskIsFull)
{
    r.storage_path = QStringLiteral("/data");
    // 2 GiB free of 100 GiB is 2 %, below five percent, so the first evaluation raises the alarm
    // and names the path in its text.
    r.storage_total = 100 * kGiB;
    r.storage_free = 2 * kGiB;
    At(0);
    ASSERT_TRUE(watch.Active(QStringLiteral("storage_low")));
    EXPECT_TRUE(Find(QStringLiteral("storage_low"))->condition.text.contains(QLatin1String("/data")));
    // At 20 % free the alarm clears on the very next evaluation; unlike the count alarms, there is
    // no quiet time to wait through.
    r.storage_free = 20 * kGiB;
    At(1000);
    EXPECT_FALSE(watch.Active(QStringLiteral("storage_low")));
}

// ---- the energy rate during a run -----------------------------------------------------

struct RateRow
{
    // Whether a run is going, whether there is an energy source, how many events are added each
    // second, and whether the alarm is expected at the end.
    const char* name;
    bool running;
    bool energy_source;
    quint64 events_per_second;
    bool raised;
};

void PrintTo(const RateRow& row, std::ostream* os)
{
    *os << row.name;
}

struct EnergyRate : Watched, ::testing::WithParamInterface<RateRow>
{
};

TEST_P(EnergyRate, ZeroForFiveSecondsOfARunRaises)
{
    const RateRow& row = GetParam();
    r.run_running = row.running;
    r.run_id = QStringLiteral("7");
    r.energy_source = row.energy_source;
    // One evaluation each second, from 0 through kZeroRateMs + 1000. The alarm must not show
    // before kZeroRateMs, and the last two samples decide the outcome.
    for (qint64 t = 0; t <= alarms::kZeroRateMs + 1000; t += 1000) {
        r.energy_events += row.events_per_second;
        At(t);
        if (t < alarms::kZeroRateMs) {
            EXPECT_FALSE(watch.Active(QStringLiteral("energy_rate_zero"))) << "at " << t << " ms";
        }
    }
    EXPECT_EQ(watch.Active(QStringLiteral("energy_rate_zero")), row.raised);
}

// Only a running run with an energy source and no new events raises the alarm; take away either
// condition and the alarm stays silent.
INSTANTIATE_TEST_SUITE_P(
    Runs, EnergyRate,
    ::testing::Values(RateRow{"RunWithoutEvents", true, true, 0, true},
                      RateRow{"RunWithEvents", true, true, 100, false},
                      RateRow{"NoRun", false, true, 0, false},
                      RateRow{"NoEnergySource", true, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Watched, EnergyRateClearsWhenEventsComeBackOrTheRunStops)
{
    r.run_running = true;
    r.energy_source = true;
    r.energy_events = 10;
    At(0);
    // The count has stood at 10 for exactly kZeroRateMs, which is already enough to raise the
    // alarm.
    At(alarms::kZeroRateMs);
    ASSERT_TRUE(watch.Active(QStringLiteral("energy_rate_zero")));
    // One new event clears the alarm at the next look.
    r.energy_events = 20;
    At(alarms::kZeroRateMs + 1000);
    EXPECT_FALSE(watch.Active(QStringLiteral("energy_rate_zero")));
    // The count then stands still again for longer than kZeroRateMs. The entry was never
    // acknowledged, so it stayed in the list, and raising it again makes count 2.
    At(3 * alarms::kZeroRateMs);
    ASSERT_TRUE(watch.Active(QStringLiteral("energy_rate_zero")));
    EXPECT_EQ(Find(QStringLiteral("energy_rate_zero"))->count, 2u);
    r.run_running = false;
    At(3 * alarms::kZeroRateMs + 1000);
    EXPECT_FALSE(watch.Active(QStringLiteral("energy_rate_zero")));
    // A new run gets its full grace before its first events.
    r.run_running = true;
    // Only one evaluation falls inside the new run, so the long wall-clock gap since the last
    // event does not count against it.
    At(10 * alarms::kZeroRateMs);
    EXPECT_FALSE(watch.Active(QStringLiteral("energy_rate_zero")));
}

// ---- high voltage ---------------------------------------------------------------------

TEST_F(Watched, HvTripAndOverCurrentAreErrorsWhileTheyLast)
{
    // Channel 0 is healthy, channel 1 is off and tripped, and channel 2 is on with over-current.
    // The ids take the form kind:board:channel, and since no run is going, the off channel adds no
    // third alarm.
    r.hv = {Channel(0, true), Channel(1, false, true), Channel(2, true, false, true)};
    At(0);
    ASSERT_TRUE(watch.Active(QStringLiteral("hv_trip:HV0:1")));
    EXPECT_EQ(Find(QStringLiteral("hv_trip:HV0:1"))->condition.level, alarms::Level::Error);
    EXPECT_TRUE(Find(QStringLiteral("hv_trip:HV0:1"))->condition.text.contains(QLatin1String("DET_B")));
    EXPECT_TRUE(watch.Active(QStringLiteral("hv_over_current:HV0:2")));
    EXPECT_EQ(watch.List().size(), 2);

    // All three channels are back on and clear, so both alarms go in the same evaluation.
    r.hv = {Channel(0, true), Channel(1, true), Channel(2, true)};
    At(1000);
    EXPECT_FALSE(watch.Active(QStringLiteral("hv_trip:HV0:1")));
    EXPECT_FALSE(watch.Active(QStringLiteral("hv_over_current:HV0:2")));
}

TEST_F(Watched, AChannelThatGoesOffDuringARunRaisesUntilItIsBackOn)
{
    r.hv = {Channel(0, true), Channel(1, true)};
    At(0);
    // Off outside a run: no alarm.
    r.hv[1].on = false;
    At(1000);
    EXPECT_TRUE(watch.List().isEmpty());
    r.hv[1].on = true;
    // The run starts with both channels on, so only a change made during the run can raise the
    // alarm.
    r.run_running = true;
    r.run_id = QStringLiteral("12");
    At(2000);
    // Channel 0 turns off during run 12, and the alarm text carries that run id.
    r.hv[0].on = false;
    At(3000);
    ASSERT_TRUE(watch.Active(QStringLiteral("hv_off_in_run:HV0:0")));
    EXPECT_TRUE(Find(QStringLiteral("hv_off_in_run:HV0:0"))->condition.text.contains(QLatin1String("run 12")));
    At(4000);
    EXPECT_TRUE(watch.Active(QStringLiteral("hv_off_in_run:HV0:0"))) << "it stays off";
    r.hv[0].on = true;
    At(5000);
    EXPECT_FALSE(watch.Active(QStringLiteral("hv_off_in_run:HV0:0")));
    // A channel whose status cannot be read says nothing.
    r.hv[1].known = false;
    r.hv[1].on = false;
    At(6000);
    EXPECT_FALSE(watch.Active(QStringLiteral("hv_off_in_run:HV0:1")));
}

// ---- the list -------------------------------------------------------------------------

TEST_F(Watched, AcknowledgedAlarmsLeaveTheListOnceClearedAndComeBackUnacknowledged)
{
    // The log is captured for the whole test, so the totals at the end cover all three raise and
    // clear cycles.
    CapturedLog log;
    r.hv = {Channel(0, false, true)};
    At(0);
    const QString id = QStringLiteral("hv_trip:HV0:0");
    // Acknowledging an active alarm returns true and leaves it in the list, still active.
    ASSERT_TRUE(watch.Acknowledge(id));
    ASSERT_NE(Find(id), nullptr);
    EXPECT_TRUE(Find(id)->acknowledged);
    EXPECT_TRUE(Find(id)->active);
    EXPECT_FALSE(watch.Acknowledge(QStringLiteral("nothing")));

    // The alarm was acknowledged and has now cleared, so it leaves the list at once.
    r.hv = {Channel(0, true)};
    At(1000);
    EXPECT_EQ(Find(id), nullptr) << "cleared and acknowledged: gone";

    // Cleared before anyone looked: it stays until acknowledged.
    r.hv = {Channel(0, false, true)};
    At(2000);
    r.hv = {Channel(0, true)};
    At(3000);
    ASSERT_NE(Find(id), nullptr);
    EXPECT_FALSE(Find(id)->active);
    EXPECT_FALSE(Find(id)->acknowledged);
    // Raised again: counted, and unacknowledged; first stays, last follows.
    r.hv = {Channel(0, false, true)};
    At(4000);
    ASSERT_NE(Find(id), nullptr);
    EXPECT_EQ(Find(id)->count, 2u);
    EXPECT_TRUE(Find(id)->active);
    // first keeps the time of the earliest raise and last follows the newest one, so first can
    // never be after last.
    EXPECT_LE(Find(id)->first, Find(id)->last);

    // ToJson gives one object per list entry. The level is written as the lowercase word and the
    // kind is the id part before the first colon.
    const QJsonObject shown = watch.ToJson().at(0).toObject();
    for (const char* key : {"id", "kind", "level", "text", "first", "last", "count", "active", "acknowledged"})
        EXPECT_TRUE(shown.contains(QLatin1String(key))) << key;
    EXPECT_EQ(shown.value("level").toString(), "error");
    EXPECT_EQ(shown.value("kind").toString(), "hv_trip");
    EXPECT_EQ(shown.value("count").toInt(), 2);

    // AcknowledgeAll returns how many alarms it acknowledged; here that is the single hv_trip.
    EXPECT_EQ(watch.AcknowledgeAll(), 1);
    r.hv = {Channel(0, true)};
    At(5000);
    EXPECT_TRUE(watch.List().isEmpty());
    // Raises at 0, 2000 and 4000 ms and clears at 1000, 3000 and 5000 ms are each logged, even
    // though only one list entry was ever kept for them.
    EXPECT_EQ(log.Lines().filter(QStringLiteral("Alarm raised: HV trip: HV0 channel 0 (DET_A)")).size(), 3);
    EXPECT_EQ(log.Lines().filter(QStringLiteral("Alarm cleared: HV trip: HV0 channel 0 (DET_A)")).size(), 3);
}

// ---- through the commands block -------------------------------------------------------

struct CommandsAlarms : ::testing::Test
{
    // Members are destroyed in reverse order, so commands goes first and the scratch folder it
    // reads from is removed last.
    QTemporaryDir scratch;
    QString storage;
    QString configPath;
    QList<OrvaneBlock*> blocks;
    std::unique_ptr<orvane_commands> commands;

    // The config file names the storage folder and has to be on disk before orvane_commands is
    // built from its path.
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        storage = scratch.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(QDir().mkpath(storage));
        configPath = scratch.filePath(QStringLiteral("orvane_config.json"));
        QFile f(configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"storage", QJsonObject{{"file_path", storage}}}}).toJson());
        f.close();
        commands = std::make_unique<orvane_commands>(&blocks, configPath);
        // The blocks list holds only a raw pointer; commands keeps ownership of the block.
        blocks.append(commands.get());
        commands->FindInterruptedRuns(); // reads the storage folder
    }

    // Sends the message as compact JSON and parses the reply, which can come back as an array, in
    // which case only its first object is returned.
    QJsonObject Ask(const QJsonObject& message)
    {
        QString reply;
        commands->InterpretMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)), &reply);
        const QJsonDocument doc = QJsonDocument::fromJson(reply.toUtf8());
        return doc.isArray() ? doc.array().at(0).toObject() : doc.object();
    }
    QJsonArray Alarms() { return Ask({{"cmd", "get_state"}}).value("alarms").toArray(); }
};

TEST_F(CommandsAlarms, StateListsNoAlarmOnAHealthyServer)
{
    // Runs the checks once, so an empty list means nothing was found rather than nothing checked
    // yet.
    commands->CheckAlarms();
    const QJsonObject state = Ask({{"cmd", "get_state"}});
    ASSERT_TRUE(state.value("alarms").isArray());
    EXPECT_TRUE(state.value("alarms").toArray().isEmpty());
    EXPECT_TRUE(state.contains("run")) << "the other keys stay";
}

TEST_F(CommandsAlarms, AcknowledgeNeedsAKnownId)
{
    // An unknown id is refused, with a reason that names the id; a message with no id and no all
    // flag is refused too.
    EXPECT_EQ(Ask({{"cmd", "ack_alarm"}, {"id", "hv_trip:x:0"}}),
              (QJsonObject{{"response", false}, {"reason", "no alarm hv_trip:x:0"}}));
    EXPECT_EQ(Ask({{"cmd", "ack_alarm"}}).value("response"), QJsonValue(false));
    // Acknowledging all succeeds even when there is nothing to acknowledge.
    EXPECT_EQ(Ask({{"cmd", "ack_alarm"}, {"all", true}}), (QJsonObject{{"response", true}}));
}

// Writes `mib` MiB of zeros to `path`; false when the disk took less.
bool WriteMiB(const QString& path, int mib)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(1 << 20, '\0');
    for (int i = 0; i < mib; ++i) {
        if (f.write(block) != block.size())
            return false;
    }
    return f.flush();
}

// A storage folder on a disk of 1100 MiB that fills up: with 120 MiB written, less than
// 1 GiB is free; the alarm comes, names the folder, is acknowledged through the command,
// and goes once room is made again.
TEST_F(CommandsAlarms, StorageThatFillsUpRaisesAnAlarm)
{
    // A 1100 MiB filesystem mounted over the storage folder; the test is skipped with the reason
    // when it cannot be mounted.
    orvane_test::SmallDisk disk(storage, 1100);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error().toStdString();
    commands->CheckAlarms();
    EXPECT_TRUE(Alarms().isEmpty()) << "1100 MiB free";

    const QString filler = storage + QStringLiteral("/filler");
    // 1100 - 120 = 980 MiB left at most, which is under the 1024 MiB of one GiB, so the storage
    // alarm is expected.
    ASSERT_TRUE(WriteMiB(filler, 120));
    commands->CheckAlarms();
    const QJsonArray list = Alarms();
    ASSERT_EQ(list.size(), 1);
    const QJsonObject alarm = list.at(0).toObject();
    EXPECT_EQ(alarm.value("id").toString(), "storage_low");
    EXPECT_EQ(alarm.value("level").toString(), "error");
    EXPECT_TRUE(alarm.value("active").toBool());
    EXPECT_FALSE(alarm.value("acknowledged").toBool());
    EXPECT_EQ(alarm.value("count").toInt(), 1);
    EXPECT_TRUE(alarm.value("text").toString().contains(storage)) << alarm.value("text").toString().toStdString();

    // The acknowledgement goes through the command, and the next get_state shows the flag set.
    EXPECT_EQ(Ask({{"cmd", "ack_alarm"}, {"id", "storage_low"}}), (QJsonObject{{"response", true}}));
    EXPECT_TRUE(Alarms().at(0).toObject().value("acknowledged").toBool());
    // Once the filler is removed there is room again; the alarm clears, and because it was
    // acknowledged it also leaves the list.
    ASSERT_TRUE(QFile::remove(filler));
    commands->CheckAlarms();
    EXPECT_TRUE(Alarms().isEmpty()) << "room again, and it was acknowledged";
}

} // namespace
