/*
 * Keeps per-slot event counts and smoothed rates under one mutex shared by every method. Events
 * arrive per pair, and each pair bumps two adjacent slots. Update folds the events counted since a
 * slot's last fold into its rate once more than a second has passed. Snapshot copies counts and
 * rates out as integers, and Reset zeroes everything.
 */
#include "qdc_rates.h"

#include <limits>

namespace qdc {

RateBook::RateBook(const WallTime &now)
{
    Reset(now);
}

void RateBook::Reset(const WallTime &now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        counts_[i] = 0;
        since_update_[i] = 0.0;
        rates_[i] = 0.0;
        last_update_[i] = now;
    }
}

void RateBook::Update(const WallTime &now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        const double elapsed = SecondsBetween(last_update_[i], now);
        if (elapsed > 1.0) {
            // Weights are 0.3 new and 0.7 old: 300 events over 1.5 s is 200/s, so an old rate of
            // 100 becomes 0.3*200 + 0.7*100 = 130.
            rates_[i] = (since_update_[i] / elapsed) * 0.3 + rates_[i] * 0.7;
            last_update_[i] = now;
            since_update_[i] = 0.0;
        }
    }
}

void RateBook::CountPairLocked(uint32_t pair)
{
    // Pair p feeds slots 2p and 2p+1, e.g. pair 3 feeds 6 and 7; a pair at or beyond kSlots/2 is
    // ignored.
    if (pair >= static_cast<uint32_t>(kSlots / 2)) {
        return;
    }
    const int a = static_cast<int>(pair) * 2;
    counts_[a] += 1;
    counts_[a + 1] += 1;
    since_update_[a] += 1.0;
    since_update_[a + 1] += 1.0;
}

void RateBook::CountPair(uint32_t pair)
{
    std::lock_guard<std::mutex> lock(mutex_);
    CountPairLocked(pair);
}

// One lock covers the whole block; a missing record array or a count below 1 does nothing, and a
// null payload is skipped.
void RateBook::CountPairs(const PluginDataBlock &block)
{
    if (!block.records || block.count < 1) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (int32_t i = 0; i < block.count; ++i) {
        const auto *event = static_cast<const EnergyPairEvent *>(block.records[i].payload);
        if (event) {
            CountPairLocked(event->channel);
        }
    }
}

void RateBook::Snapshot(uint64_t *event_counts, uint64_t *event_rates) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        event_counts[i] = counts_[i];
        const double r = rates_[i];
        // Truncated to an unsigned integer; out-of-range values are clamped.
        if (!(r > 0.0)) {
            event_rates[i] = 0;
        } else if (r >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
            event_rates[i] = std::numeric_limits<uint64_t>::max();
        } else {
            event_rates[i] = static_cast<uint64_t>(r);
        }
    }
}

// slot must lie in 0..kSlots-1.
uint64_t RateBook::Count(int slot) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[slot];
}

double RateBook::Rate(int slot) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rates_[slot];
}

double RateBook::SinceUpdate(int slot) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return since_update_[slot];
}

}  // namespace qdc
