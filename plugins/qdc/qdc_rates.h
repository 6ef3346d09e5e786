// Per-slot event counting and smoothed event rates of one QDC board.
#pragma once

#include <cstdint>
#include <mutex>

#include "qdc_clock.h"
#include "varkos2/varkos2_plugin.h"

namespace qdc {

class RateBook {
public:
    // 32 inputs (pair p feeds slots 2p and 2p+1) and the trigger channel.
    static constexpr int kSlots = 33;

    explicit RateBook(const WallTime &now);

    // Folds the events counted since a slot's last update into its rate once
    // more than a second has passed for that slot.
    void Update(const WallTime &now);
    // Counts the valid records of an energy-pair block.
    void CountPairs(const PluginDataBlock &block);
    // Counts one pair. A pair whose slots do not both fit in the 33 slots is not
    // counted at all (the board numbers its pairs 0..15).
    void CountPair(uint32_t pair);
    void Reset(const WallTime &now);

    // Copies the totals and the rates (truncated) into arrays of kSlots entries.
    void Snapshot(uint64_t *event_counts, uint64_t *event_rates) const;

    // Inspection for tests.
    uint64_t Count(int slot) const;
    double Rate(int slot) const;
    double SinceUpdate(int slot) const;

private:
    void CountPairLocked(uint32_t pair);

    // Energy-pair reads, rate-counter reads and flushes may come from different
    // threads, so the slots are guarded.
    mutable std::mutex mutex_;
    uint64_t counts_[kSlots];
    double since_update_[kSlots];
    double rates_[kSlots];
    WallTime last_update_[kSlots];
};

}  // namespace qdc
