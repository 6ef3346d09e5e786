/*
 * Tests the time_distribution block, whose BlockType is "tof_histogram". Through the Rig harness
 * it is configured by bin_number, ch_number and binning parameters, fed energy entries, and
 * queried with commands. Its per-channel histogram replies are compared against replies built by
 * Channels. Timestamps count only after a freerun run control, and reset clears the counts but
 * keeps the run state.
 */
#include "analysis_test_util.h"

#include "blocks/time_distribution.h"

#include <limits>

using namespace analysis_test;

namespace {

// The values are QJsonValue, so tests can pass strings or negatives to exercise the validation.
QJsonObject TofConfig(const QJsonValue& bins, const QJsonValue& channels, const QJsonValue& binning)
{
    return Config({Param("bin_number", bins), Param("ch_number", channels), Param("binning", binning)});
}

struct BinCase
{
    const char* name;
    int bins;
    double binning;
    std::vector<quint64> timestamps; // all on channel 0
    // Maps bin index to expected count; missing bins are expected to be zero.
    std::map<int, int> expected;
};

// Bin is timestamp / binning rounded half up: 4 → 0.4 → 0, 5 → 0.5 → 1, 15 → 1.5 → 2, 985 → 98.5 →
// 99. Results past the last bin go into it (100000 → 99), but quotients beyond 32 bits are
// dropped: with binning 1 and 4 bins, max and 2^40 vanish while 3 lands in bin 3.
TEST(TimeDistribution, BinsTimestampsToTheNearestBin)
{
    const std::vector<BinCase> cases = {
        {"0..4 in bin 0", 100, 10, {0, 4}, {{0, 2}}},
        {"5..14 in bin 1", 100, 10, {5, 14}, {{1, 2}}},
        {"15 starts bin 2", 100, 10, {15}, {{2, 1}}},
        {"985 and later in the last bin", 100, 10, {984, 985, 100000}, {{98, 1}, {99, 2}}},
        {"binning 0.5", 4096, 0.5, {1234}, {{2468, 1}}},
        {"a bin beyond 32 bits is skipped", 4, 1.0,
         {std::numeric_limits<quint64>::max(), quint64(1) << 40, 3}, {{3, 1}}},
    };
    for (const BinCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<time_distribution> rig(TofConfig(c.bins, 1, c.binning));
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        std::vector<PayloadPtr> payloads;
        for (quint64 t : c.timestamps)
            payloads.push_back(orvane_test::MakeEnergy(Ev(0, 1, t)));
        ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry(std::move(payloads), "energy")));
        EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(c.bins, {c.expected}));
    }
}

// Channels at or above ch_number go into the last channel: Ev(9, 1, 20) with four channels ends in
// channel 3, bin 2. Replies follow the requested channel order, and an unknown command gets an
// empty reply.
TEST(TimeDistribution, IdleUntilFreerunAndChannelClamp)
{
    Rig<time_distribution> rig(TofConfig(4, 4, 10));
    EXPECT_EQ(rig.block->BlockType(), "tof_histogram");
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kIdle);
    // Fed while idle, so nothing may be counted.
    ASSERT_TRUE(rig.Feed({Ev(1, 1, 10)}));
    EXPECT_EQ(rig.Ask(GetChannels({1, 3})), Channels(4, {{}, {}}));

    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    ASSERT_TRUE(rig.Feed({Ev(1, 1, 10), Ev(9, 1, 20)}));
    EXPECT_EQ(rig.Ask(GetChannels({3, 1})), Channels(4, {{{1, 1}}, {{2, 1}}}));

    EXPECT_EQ(rig.Ask(Cmd("reset")), kAck);
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    EXPECT_EQ(rig.Ask(GetChannels({1, 3})), Channels(4, {{}, {}}));
    EXPECT_EQ(rig.Ask(Cmd("unknown")), "");
}

// The waveform payload at timestamp 2 is skipped, while the energy payloads around it land in bins
// 1 and 3.
TEST(TimeDistribution, SkipsOtherPayloadsAndCountsTheRest)
{
    Rig<time_distribution> rig(TofConfig(4, 1, 1));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    std::vector<PayloadPtr> payloads;
    payloads.push_back(orvane_test::MakeEnergy(Ev(0, 1, 1)));
    auto wave = std::make_unique<OrvanePayload_Waves>();
    wave->timestamp = 2;
    payloads.push_back(std::move(wave));
    payloads.push_back(orvane_test::MakeEnergy(Ev(0, 1, 3)));
    ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry(std::move(payloads), "energy")));
    EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(4, {{{1, 1}, {3, 1}}}));
}

// A bad binning still builds empty histograms of bin_number bins, whereas a missing bin_number or
// zero channels gives an empty list.
TEST(TimeDistribution, InvalidConfigurationWarnsOnceAndCountsNothing)
{
    struct Case
    {
        const char* name;
        QJsonObject config;
        QString reply; // of get_data for channels 0 and 1
    };
    const std::vector<Case> cases = {
        {"binning 0", TofConfig(2, 2, 0), Channels(2, {{}, {}})},
        {"negative binning", TofConfig(2, 2, -1.5), Channels(2, {{}, {}})},
        {"binning missing", Config({Param("bin_number", 2), Param("ch_number", 2)}), Channels(2, {{}, {}})},
        {"binning as a string", TofConfig(2, 2, "10"), Channels(2, {{}, {}})},
        {"bin_number missing", Config({Param("ch_number", 2), Param("binning", 1)}), "[]"},
        {"ch_number 0", TofConfig(2, 0, 1), "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the Rig, so the warning raised while constructing the block is captured.
        LogCapture log;
        Rig<time_distribution> rig(c.config);
        EXPECT_EQ(log.CountType(QtWarningMsg), 1);
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        ASSERT_TRUE(rig.Feed({Ev(0, 1, 0), Ev(1, 1, 1)}));
        EXPECT_EQ(rig.Ask(GetChannels({0, 1})), c.reply);
    }
}

} // namespace
