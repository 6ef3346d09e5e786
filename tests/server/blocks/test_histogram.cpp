/*
 * Tests the spectrum block (`Histogram`) through a `Rig`. The rig configures the block from
 * `Param` lists, sends it JSON command messages and feeds it entries of energy payloads. Each test
 * then reads the per-channel bin counts back as JSON text and compares them with `Channels(...)`
 * or `kAck`/`kIdle`/`kFreerun`. Counting only happens after run control is set to "freerun", so
 * almost every test sends that first. The last suite checks that `RunCounts` keeps only what was
 * counted between armed start and stop markers on the rig's source.
 */
#include "analysis_test_util.h"

#include "blocks/histogram.h"

using namespace analysis_test;

namespace {

// The two dimensions come first and `extra` is appended after them, so an extra parameter that
// repeats a name is read after the dimension; the "later parameter with the same name wins" case
// relies on that order.
QJsonObject SpectrumConfig(int bins, int channels, const QJsonArray& extra = {})
{
    QJsonArray params{Param("bin_number", bins), Param("ch_number", channels)};
    for (const QJsonValue& p : extra)
        params.append(p);
    return Config(params);
}

// One table row: block dimensions, the extra gain or cut parameters, the events fed as a single
// entry, the channel read back, and its nonzero bins as bin to count (an empty map means every bin
// is 0).
struct CountCase
{
    const char* name;
    int bins;
    int channels;
    QJsonArray extra; // gain and cuts
    std::vector<orvane_test::EnergyFields> events;
    int channel;      // the one channel read back
    std::map<int, int> expected;
};

TEST(Spectrum, CountsEventsByGainClampAndCuts)
{
    // Worked numbers: (0, 2001) at gain 0.5 gives 1000.5, which lands in bin 1000. Gain 2.0
    // overrides 4.0, so (0, 3) goes to bin 6. With 8 bins, 4e9 times 1e300 clamps to bin 7. A
    // negative gain clamps to bin 0. With 4 channels, channel 7 folds into channel 3, so bin 2 of
    // channel 3 counts 2.
    const std::vector<CountCase> cases = {
        {"gain 0.5 truncates 1000.5 to bin 1000", 1024, 1, {Param("gain", 0.5)}, {Ev(0, 2001)}, 0,
         {{1000, 1}}},
        {"energy beyond the last bin piles up in it", 1024, 1, {Param("energy_cut_max", 1023)},
         {Ev(0, 5000)}, 0, {{1023, 1}}},
        {"the pile-up bin is cut by energy_cut_max", 1024, 1, {Param("energy_cut_max", 1000)},
         {Ev(0, 5000)}, 0, {}},
        {"cuts 10..10 count bin 10 only", 64, 1,
         {Param("energy_cut_min", 10), Param("energy_cut_max", 10)}, {Ev(0, 9), Ev(0, 10), Ev(0, 11)},
         0, {{10, 1}}},
        {"channel beyond the last counts in the last", 8, 4, {}, {Ev(7, 2), Ev(3, 2)}, 3, {{2, 2}}},
        {"negative gain counts in bin 0", 8, 1, {Param("gain", -3.0)}, {Ev(0, 5)}, 0, {{0, 1}}},
        {"huge gain stays in the last bin", 8, 1, {Param("gain", 1e300)}, {Ev(0, 4000000000u)}, 0,
         {{7, 1}}},
        {"later parameter with the same name wins", 16, 1, {Param("gain", 4.0), Param("gain", 2.0)},
         {Ev(0, 3)}, 0, {{6, 1}}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per row keeps counts from one case out of the next.
        Rig<Histogram> rig(SpectrumConfig(c.bins, c.channels, c.extra));
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        std::vector<PayloadPtr> payloads;
        for (const auto& e : c.events)
            payloads.push_back(orvane_test::MakeEnergy(e));
        ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry(std::move(payloads), "energy")));
        EXPECT_EQ(rig.Ask(GetChannels({c.channel})), Channels(c.bins, {c.expected}));
    }
}

// A new block reports idle and drops fed events until run control switches it to freerun.
TEST(Spectrum, FreshBlockIsIdleAndDiscardsEvents)
{
    Rig<Histogram> rig(SpectrumConfig(3, 2));
    EXPECT_EQ(rig.block->BlockType(), "spectrum");
    EXPECT_EQ(rig.block->Name(), "blk");
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kIdle);
    ASSERT_TRUE(rig.Feed({Ev(0, 1), Ev(1, 2)}));
    EXPECT_EQ(rig.Ask(GetChannels({0, 1})), Channels(3, {{}, {}}));

    EXPECT_EQ(rig.Ask(RunControl("freerun")), kAck);
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    ASSERT_TRUE(rig.Feed({Ev(0, 1), Ev(1, 2)}));
    // Only after freerun does each channel get its one count: channel 0 in bin 1, channel 1 in bin
    // 2.
    EXPECT_EQ(rig.Ask(GetChannels({0, 1})), Channels(3, {{{1, 1}}, {{2, 1}}}));
}

TEST(Spectrum, RunControlAndReset)
{
    Rig<Histogram> rig(SpectrumConfig(3, 1));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    ASSERT_TRUE(rig.Feed({Ev(0, 1)}));

    // reset clears the counts and keeps the run flag.
    EXPECT_EQ(rig.Ask(Cmd("reset")), kAck);
    // Reset must not touch the run flag, otherwise the later feed would be discarded and bin 2
    // would stay empty.
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(3, {{}}));
    ASSERT_TRUE(rig.Feed({Ev(0, 2)}));
    EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(3, {{{2, 1}}}));

    // Any status but "freerun", or none, stops counting.
    for (const QString& stop : {RunControl("stop"), Cmd("run_control"), RunControl("FreeRun")}) {
        // Each stop form is tried from a running state, so that every one of them is shown to stop
        // counting. "FreeRun" shows that the status match is case sensitive, and a bare
        // run_control with no status also stops.
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        EXPECT_EQ(rig.Ask(stop), kAck);
        EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kIdle) << stop.toStdString();
    }
    // The block is idle now, so this second (0, 2) is dropped and bin 2 stays at the single count
    // from before the loop.
    ASSERT_TRUE(rig.Feed({Ev(0, 2)}));
    EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(3, {{{2, 1}}}));
}

TEST(Spectrum, ChannelSelection)
{
    Rig<Histogram> rig(SpectrumConfig(3, 4));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    // Channels 0, 2 and 3 each get one count, in bins 0, 1 and 2. Channel 1 gets nothing, so each
    // expected object below can be told apart.
    ASSERT_TRUE(rig.Feed({Ev(0, 0), Ev(2, 1), Ev(3, 2)}));
    const std::map<int, int> ch0{{0, 1}}, ch2{{1, 1}}, ch3{{2, 1}};
    struct Case
    {
        const char* name;
        QString message;
        QString expected;
    };
    // The reply lists each requested, valid channel once, in ascending channel order and not in
    // request order. Channel lists from several args elements are merged, and a "channels" value
    // that is not an array yields "[]".
    const std::vector<Case> cases = {
        {"ascending order, each channel once", GetChannels({2, 0, 2}), Channels(3, {ch0, ch2})},
        {"duplicates give one object", GetChannels({3, 3}), Channels(3, {ch3})},
        {"out of range is ignored", GetChannels({5}), "[]"},
        {"negative and huge are ignored", GetChannels({-1, 4294967296.0, 1e300, -1e300}), "[]"},
        {"fractions and non-numbers read as channel 0", GetChannels({1.5, "2", true, QJsonValue()}),
         Channels(3, {ch0})},
        {"no channels", Cmd("get_data"), "[]"},
        {"channels gather across args elements",
         Message({QJsonObject{{"channels", QJsonArray{3}}},
                  QJsonObject{{"cmd", "get_data"}, {"channels", QJsonArray{0}}}}),
         Channels(3, {ch0, ch3})},
        {"channels that is not an array", Message({QJsonObject{{"cmd", "get_data"}, {"channels", 2}}}),
         "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.Ask(c.message), c.expected);
    }
}

TEST(Spectrum, RepliesAppendAndUnknownInputLeavesReplyAlone)
{
    Rig<Histogram> rig(SpectrumConfig(2, 1));
    struct Case
    {
        const char* name;
        QString message;
    };
    // None of these inputs may write to the reply, whether the message is malformed, has no usable
    // cmd, or names an unknown command.
    const std::vector<Case> silent = {
        {"unknown command", Cmd("explode")},
        {"no cmd", Message({QJsonObject{{"status", "freerun"}}})},
        {"empty args", Message({})},
        {"not JSON", "{\"args\": [{\"cmd\": \"reset\""},
        {"args not an array", "{\"args\": {\"cmd\": \"reset\"}}"},
        {"root is an array", "[{\"args\": [{\"cmd\": \"reset\"}]}]"},
        {"cmd of the wrong type", Message({QJsonObject{{"cmd", 5}}})},
        {"empty text", ""},
        {"duplicate key", R"({"args":[{"cmd":"reset"}],"args":[{"cmd":"reset"}]})"},
    };
    for (const Case& c : silent) {
        SCOPED_TRACE(c.name);
        // A sentinel value shows that the reply was left untouched, which an empty string could
        // not show.
        QString reply = QStringLiteral("keep");
        rig.block->InterpretMessage(c.message, &reply);
        EXPECT_EQ(reply, "keep");
    }
    QString reply = QStringLiteral("x");
    rig.block->InterpretMessage(GetChannels({0}), &reply);
    // Replies are appended to what the string already holds: "x" stays in front of the two zero
    // bins of channel 0.
    EXPECT_EQ(reply, "x[{\"data\":[0,0]}]");
    // A later element's cmd overrides an earlier one.
    EXPECT_EQ(rig.Ask(Message({QJsonObject{{"cmd", "get_data"}}, QJsonObject{{"cmd", "reset"}}})), kAck);
}

// Every bad dimension set (missing, zero, negative, non-integer, or 2^20 × 2^20 = 2^40 counters)
// logs exactly one warning. The block still acknowledges commands and tracks run state, but it
// holds no channels, so any read returns "[]".
TEST(Spectrum, InvalidDimensionsWarnOnceAndCountNothing)
{
    struct Case
    {
        const char* name;
        QJsonArray params;
    };
    const std::vector<Case> cases = {
        {"no dimensions", {}},
        {"bin_number 0", {Param("bin_number", 0), Param("ch_number", 4)}},
        {"negative ch_number", {Param("bin_number", 8), Param("ch_number", -2)}},
        {"bin_number as a string", {Param("bin_number", "8"), Param("ch_number", 4)}},
        {"fractional bin_number", {Param("bin_number", 8.5), Param("ch_number", 4)}},
        {"too many counters", {Param("bin_number", 1 << 20), Param("ch_number", 1 << 20)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Rig<Histogram> rig(Config(c.params));
        EXPECT_EQ(log.CountType(QtWarningMsg), 1);
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        ASSERT_TRUE(rig.Feed({Ev(0, 1), Ev(1, 1)}));
        EXPECT_EQ(rig.Ask(GetChannels({0, 1, 2, 3})), "[]");
        EXPECT_EQ(rig.Ask(Cmd("reset")), kAck);
        EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    }
}

// Waves and rate-counter payloads sit between the two energy payloads of one entry and are passed
// over, while both energies are still counted.
TEST(Spectrum, SkipsPayloadsThatAreNotEnergy)
{
    Rig<Histogram> rig(SpectrumConfig(4, 1));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    std::vector<PayloadPtr> payloads;
    payloads.push_back(orvane_test::MakeEnergy(Ev(0, 1)));
    payloads.push_back(std::make_unique<OrvanePayload_Waves>());
    payloads.push_back(std::make_unique<OrvanePayload_RateCounters>(3));
    payloads.push_back(orvane_test::MakeEnergy(Ev(0, 2)));
    ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry(std::move(payloads), "energy")));
    EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(4, {{{1, 1}, {2, 1}}}));
}

TEST(Spectrum, LargeReplyHoldsEveryCounter)
{
    Rig<Histogram> rig(SpectrumConfig(4096, 32));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    std::vector<PayloadPtr> payloads;
    // Channel ch gets ch + 1 events at energy 4095 − ch; for example, channel 31 puts 32 counts in
    // bin 4064 and channel 0 puts 1 count in bin 4095.
    for (quint32 ch = 0; ch < 32; ++ch)
        for (int n = 0; n <= int(ch); ++n)
            payloads.push_back(orvane_test::MakeEnergy(Ev(ch, 4095 - ch)));
    ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry(std::move(payloads), "energy")));
    QJsonArray all;
    for (int ch = 0; ch < 32; ++ch)
        all.append(ch);
    // The reply is parsed rather than compared as text, so each channel's 4096-entry array and its
    // one filled bin can be checked directly.
    const QJsonDocument doc = QJsonDocument::fromJson(rig.Ask(GetChannels(all)).toUtf8());
    ASSERT_TRUE(doc.isArray());
    ASSERT_EQ(doc.array().size(), 32);
    for (int ch = 0; ch < 32; ++ch) {
        const QJsonArray data = doc.array()[ch].toObject()["data"].toArray();
        ASSERT_EQ(data.size(), 4096);
        EXPECT_EQ(data[4095 - ch].toInt(), ch + 1);
    }
}

} // namespace

namespace {

// Builds an entry that carries only a marker sequence number, as the run-boundary tests push onto
// the source.
PinEntry Marker(quint64 sequence)
{
    PinEntry e;
    e.marker = sequence;
    return e;
}

// One run scenario: events before the start marker, during the run, optionally after a client
// reset, and after the stop marker, with `saved` as channel 0's expected run counts.
struct RunCountsCase
{
    const char* name;
    std::vector<orvane_test::EnergyFields> before;
    std::vector<orvane_test::EnergyFields> during;
    bool reset_during; // a client's reset after `during`, then `after_reset`
    std::vector<orvane_test::EnergyFields> after_reset;
    std::vector<orvane_test::EnergyFields> after_stop;
    std::map<int, int> saved;
};

// Makes gtest print the case name instead of the struct's raw bytes when a parameterized case
// fails.
void PrintTo(const RunCountsCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpectrumRunCounts : public ::testing::TestWithParam<RunCountsCase>
{
};

// Wraps a list of events into one "energy" entry, as the counting tests do by hand.
PinEntry Events(const std::vector<orvane_test::EnergyFields>& events)
{
    std::vector<PayloadPtr> payloads;
    for (const auto& e : events)
        payloads.push_back(orvane_test::MakeEnergy(e));
    return orvane_test::MakeEntry(std::move(payloads), "energy");
}

} // namespace

// What a run saves is what was counted between its start and stop markers, whatever the
// live view held before or took after.
TEST_P(SpectrumRunCounts, SavedCountsAreTheRunsOwn)
{
    const RunCountsCase& c = GetParam();
    Rig<Histogram> rig(SpectrumConfig(4, 1, {Param("run_control", "freerun")}));
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun) << "freerun from the configuration";
    ASSERT_TRUE(rig.Feed(Events(c.before)));

    // Armed at 10, the start boundary needs a later sequence. Marker 10 alone leaves the short
    // wait returning false, and marker 11 then satisfies it.
    rig.block->ArmRunBoundary(true, 10);
    // A marker of an earlier drain is not the boundary.
    ASSERT_TRUE(rig.source.Push(Marker(10)));
    EXPECT_FALSE(rig.block->AwaitRunBoundary(true, 50));
    ASSERT_TRUE(rig.source.Push(Marker(11)));
    ASSERT_TRUE(rig.block->AwaitRunBoundary(true, 5000));
    ASSERT_TRUE(rig.Feed(Events(c.during)));
    if (c.reset_during) {
        ASSERT_EQ(rig.Ask(Cmd("reset")), kAck);
        ASSERT_TRUE(rig.Feed(Events(c.after_reset)));
    }
    // The stop boundary is armed at 20 and closed by marker 21, so events in `after_stop` fall
    // outside the run.
    rig.block->ArmRunBoundary(false, 20);
    ASSERT_TRUE(rig.source.Push(Marker(21)));
    ASSERT_TRUE(rig.block->AwaitRunBoundary(false, 5000));
    ASSERT_TRUE(rig.Feed(Events(c.after_stop)));

    // The saved run holds only the run's own events: for the first case, (0, 2) and (0, 3) give
    // bins 2 and 3. A reset during the run drops (0, 2) and keeps the later (0, 0).
    EXPECT_EQ(rig.block->RunCounts(), Channels(4, {c.saved}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SpectrumRunCounts,
    ::testing::Values(
        RunCountsCase{"counts_before_and_after_the_run_are_left_out", {Ev(0, 1), Ev(0, 2)}, {Ev(0, 2), Ev(0, 3)}, false,
                      {}, {Ev(0, 3), Ev(0, 1)}, {{2, 1}, {3, 1}}},
        RunCountsCase{"nothing_during_the_run", {Ev(0, 1)}, {}, false, {}, {Ev(0, 1)}, {}},
        RunCountsCase{"a_reset_during_the_run_keeps_what_came_after_it", {Ev(0, 1)}, {Ev(0, 2)}, true, {Ev(0, 0)},
                      {Ev(0, 3)}, {{0, 1}}}),
    [](const ::testing::TestParamInfo<RunCountsCase>& info) { return std::string(info.param.name); });
