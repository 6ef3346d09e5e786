// Rate bookkeeping of one board, driven with explicit wall-clock times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qdc_rates.h"

namespace {

// last and now bound the interval being measured, events are counted inside it, and updated says
// whether Update(now) should recompute the rate.
struct UpdateCase {
    std::string name;
    qdc::WallTime last;
    qdc::WallTime now;
    int events;
    double old_rate_events;  // events counted and folded in first, over 2 s, to give an old rate
    double expected_rate;
    bool updated;
};

// Lets gtest print a case by its name.
void PrintTo(const UpdateCase &c, std::ostream *os) { *os << c.name; }

class RateUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

}  // namespace

TEST_P(RateUpdateTest, SmoothsOnlyAfterMoreThanOneSecond)
{
    const UpdateCase &c = GetParam();
    // The book starts 2 s before last, so the first Update spans exactly 2 s and gives a rate of
    // old_rate_events / 2 * 0.3 from a starting rate of 0.
    const qdc::WallTime start{c.last.seconds - 2, c.last.microseconds};
    qdc::RateBook book(start);
    for (int i = 0; i < c.old_rate_events; ++i) {
        // Pair 3 counts in slots 6 and 7.
        book.CountPair(3);
    }
    book.Update(c.last);
    const double old_rate = book.Rate(6);
    EXPECT_DOUBLE_EQ(old_rate, c.old_rate_events / 2.0 * 0.3);

    for (int i = 0; i < c.events; ++i) {
        book.CountPair(3);
    }
    book.Update(c.now);
    // With OldRateKeepsSeventyPercent, the old rate is 40/2*0.3 = 6 and the new interval gives
    // 100/2 = 50, so the expected rate is 0.3*50 + 0.7*6 = 19.2.
    EXPECT_DOUBLE_EQ(book.Rate(6), c.expected_rate);
    EXPECT_DOUBLE_EQ(book.Rate(7), c.expected_rate);
    // An update clears the events counted since the last update; when no update happens they stay
    // there.
    EXPECT_DOUBLE_EQ(book.SinceUpdate(6), c.updated ? 0.0 : c.events);
    // Count is cumulative, and Update does not clear it.
    EXPECT_EQ(book.Count(6), static_cast<uint64_t>(c.old_rate_events + c.events));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RateUpdateTest,
    ::testing::Values(
        UpdateCase{"TwoSecondsWithHundredEvents", {1000, 0}, {1002, 0}, 100, 0, 50 * 0.3, true},
        UpdateCase{"OldRateKeepsSeventyPercent", {1000, 0}, {1002, 0}, 100, 40, 50 * 0.3 + 6.0 * 0.7, true},
        UpdateCase{"ExactlyOneSecondIsNotEnough", {1000, 500000}, {1001, 500000}, 100, 0, 0.0, false},
        UpdateCase{"MicrosecondsBelowTheLastUpdateBorrowASecond", {1000, 900000}, {1001, 100000}, 100, 0, 0.0,
                   false},
        UpdateCase{"BorrowingStillCountsTheWholeInterval", {1000, 900000}, {1003, 400000}, 250, 0,
                   250 / 2.5 * 0.3, true}),
    [](const ::testing::TestParamInfo<UpdateCase> &info) { return info.param.name; });

// Pair p counts in slots 2p and 2p+1, so pair 3 hits slots 6 and 7 and pair 15 hits slots 30 and
// 31.
TEST(RateBookTest, PairsCountInTheirTwoSlotsOnly)
{
    qdc::RateBook book({1000, 0});
    book.CountPair(3);
    book.CountPair(15);
    for (int s = 0; s < qdc::RateBook::kSlots; ++s) {
        const bool hit = s == 6 || s == 7 || s == 30 || s == 31;
        EXPECT_EQ(book.Count(s), hit ? 1u : 0u) << "slot " << s;
    }
}

// Pairs 16 and above, including the largest uint32_t, count in no slot.
TEST(RateBookTest, PairsBeyondTheSlotsAreNotCounted)
{
    qdc::RateBook book({1000, 0});
    for (uint32_t pair : {16u, 31u, 32u, 0xFFFFFFFFu}) {
        book.CountPair(pair);
    }
    for (int s = 0; s < qdc::RateBook::kSlots; ++s) {
        EXPECT_EQ(book.Count(s), 0u) << "slot " << s;
    }
}

// CountPairs reads a pair index from each record's payload in the block.
TEST(RateBookTest, BlocksAreCountedAndResetClearsEverything)
{
    qdc::RateBook book({1000, 0});
    EnergyPairEvent events[3] = {};
    events[0].channel = 0;
    events[1].channel = 0;
    // Channel 40 is not counted in slots 0 or 1, and the fourth record has no payload; only the
    // two channel 0 events show up in those slots.
    events[2].channel = 40;
    PluginDataRecord records[4] = {};
    records[0].payload = &events[0];
    records[1].payload = &events[1];
    records[2].payload = &events[2];
    records[3].payload = nullptr;
    PluginDataBlock block{records, 4, 4};
    book.CountPairs(block);
    EXPECT_EQ(book.Count(0), 2u);
    EXPECT_EQ(book.Count(1), 2u);
    // 5 s after the start at 1000 s, the rate is 2/5*0.3 = 0.12, which is above 0.
    book.Update({1005, 0});
    EXPECT_GT(book.Rate(0), 0.0);

    uint64_t counts[qdc::RateBook::kSlots];
    uint64_t rates[qdc::RateBook::kSlots];
    book.Snapshot(counts, rates);
    EXPECT_EQ(counts[0], 2u);
    // Snapshot gives integer rates, so 0.12 truncates to 0.
    EXPECT_EQ(rates[0], 0u);  // 2/5 * 0.3 truncated

    // Reset clears counts, rates and the since-update tallies, and restarts the interval at 1006
    // s.
    book.Reset({1006, 0});
    book.Snapshot(counts, rates);
    for (int s = 0; s < qdc::RateBook::kSlots; ++s) {
        EXPECT_EQ(counts[s], 0u);
        EXPECT_EQ(rates[s], 0u);
        EXPECT_EQ(book.Rate(s), 0.0);
        EXPECT_EQ(book.SinceUpdate(s), 0.0);
    }
    // After a reset the next update waits a full second again.
    book.CountPair(0);
    // Only 0.9 s has passed since the reset, which is not more than a second, so the rate stays 0.
    book.Update({1006, 900000});
    EXPECT_EQ(book.Rate(0), 0.0);
}
