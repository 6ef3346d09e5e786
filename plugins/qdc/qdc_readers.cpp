// The three endpoint readers. Every result is allocated with malloc because the
// plugin core releases it with free.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Kelvra_LIB.h"
#include "qdc_board.h"
#include "qdc_clock.h"
#include "qdc_commands.h"

using varkos2::PluginBoardObject;

namespace qdc {

namespace {

// Each scratch array holds kScopeRoom entries, and the copy loop below reads at most kChannels *
// kSamples = 32 * 1024 = 32768 of them from each array.
constexpr uint32_t kScopeRoom = 65536;
constexpr uint32_t kScopeWords = 32768;
constexpr int32_t kScopeTimeoutMs = 1000;
constexpr int32_t kChannels = 32;
constexpr int32_t kSamples = 1024;
constexpr int32_t kRateMeterTimeoutMs = 100;

// MallocPtr frees with std::free to match MallocArray's malloc. Buffers still held by a MallocPtr
// on an early return are freed automatically, and release() hands them to the block, which the
// core later frees.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Returns uninitialised memory, or null when malloc fails; every caller checks for null before
// using it.
template <typename T>
MallocPtr<T> MallocArray(size_t n)
{
    return MallocPtr<T>(static_cast<T *>(std::malloc(n * sizeof(T))));
}

// Only empties the block and frees nothing, so the caller must already have released or handed off
// what it pointed to.
void ClearBlock(PluginDataBlock *block)
{
    block->records = nullptr;
    block->allocated = 0;
    block->count = 0;
}

// Releases records the board library allocated for a read that is reported as
// failed: the caller does not hand a failed block back, so it must be empty.
void DiscardLibraryRecords(PluginDataBlock *block, PluginDataRecord *before)
{
    // Only a records pointer that differs from the one the caller passed in was allocated by this
    // read. The payload loop stops at the smaller of count and allocated, so a count of 5 with 3
    // allocated frees just 3 payloads.
    if (block->records && block->records != before) {
        const int32_t n = block->count < block->allocated ? block->count : block->allocated;
        for (int32_t i = 0; i < n; ++i) {
            std::free(block->records[i].payload);
        }
        std::free(block->records);
        ClearBlock(block);
    }
    // The count is zeroed even when the caller's own records are kept, so a failed read reports no
    // records.
    block->count = 0;
}

// Frees the first n records with their frames, tracks and sample arrays. A record whose frame was
// never allocated is skipped, because calloc left its payload null.
void FreeWaveformRecords(PluginDataRecord *records, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        auto *frame = static_cast<WaveformFrame *>(records[i].payload);
        if (!frame) {
            continue;
        }
        if (frame->track) {
            std::free(frame->track->analog);
            std::free(frame->track->digital);
            std::free(frame->track);
        }
        std::free(frame);
    }
    std::free(records);
}

}  // namespace

int32_t ReadEnergyPairs(PluginDataBlock *block, PluginBoardObject *object, uint32_t)
{
    auto *board = static_cast<QdcBoard *>(object);
    if (!board) {
        return VARKOS2_ERR_NO_DATA;
    }
    if (board->verbosity >= 2) {
        PrintLine("Getting Energy data");
    }
    // Rates are folded on every read, even one that finds no data, so a quiet board still has its
    // rates brought up to date.
    board->rates.Update(NowWallTime());

    // Kept so that DiscardLibraryRecords can tell records the library allocated from the caller's.
    PluginDataRecord *const before = block->records;
    int32_t status = -1;
    {
        // Download buffer 0 is read under its own lock. When there is no buffer, status stays at
        // -1 and the read fails.
        std::lock_guard<std::mutex> lock(board->buffer_locks[0]);
        if (board->download_buffers[0]) {
            status = CPACK_CP_0_RECONSTRUCT_DATA(board->download_buffers[0], block);
        }
    }
    // A reconstruction that succeeds but yields no records is also reported as no data.
    if (status != 0 || block->count < 1) {
        DiscardLibraryRecords(block, before);
        return VARKOS2_ERR_NO_DATA;
    }
    // Only blocks that are handed out are counted into the rate book.
    board->rates.CountPairs(*block);
    return VARKOS2_OK;
}

int32_t ReadWaveforms(PluginDataBlock *block, PluginBoardObject *object, uint32_t)
{
    auto *board = static_cast<QdcBoard *>(object);
    if (board && board->verbosity >= 2) {
        PrintLine("Getting Waveform data");
    }
    // The block is emptied first, so every failure path below leaves it empty.
    ClearBlock(block);
    if (!board) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    KELVRA_CONNECTION *h = board->Handle();

    uint64_t timestamp = 0;
    uint32_t position = 0;
    MallocPtr<uint32_t> raw;
    MallocPtr<int32_t> analog;
    MallocPtr<uint32_t> digital[4];
    {
        std::lock_guard<std::mutex> lock(board->board_lock);
        uint32_t status = 0;
        // A status other than 1 means no capture is ready. The timestamp is taken right after the
        // status query and becomes the time of all 32 records.
        if (OSCILLOSCOPE_Oscilloscope_0_STATUS(&status, h) != 0) {
            return VARKOS2_ERR_GENERIC;
        }
        timestamp = NowTicks100ns();
        if (status != 1) {
            return VARKOS2_ERR_NO_DATA;
        }
        // After a failed position read or download, the scope is restarted. After a failed
        // allocation it is not, so that capture stays available.
        if (OSCILLOSCOPE_Oscilloscope_0_POSITION(&position, h) != 0) {
            OSCILLOSCOPE_Oscilloscope_0_START(h);
            return VARKOS2_ERR_GENERIC;
        }
        raw = MallocArray<uint32_t>(kScopeRoom);
        analog = MallocArray<int32_t>(kScopeRoom);
        bool have_memory = raw && analog;
        for (auto &d : digital) {
            d = MallocArray<uint32_t>(kScopeRoom);
            have_memory = have_memory && d;
        }
        if (!have_memory) {
            // The capture stays complete, so a later read can still fetch it.
            return VARKOS2_ERR_NO_MEMORY;
        }
        uint32_t read = 0;
        uint32_t valid = 0;
        // The raw words are copied out and the scope restarted while board_lock is held; the
        // slower reconstruction then runs without the lock.
        if (OSCILLOSCOPE_Oscilloscope_0_DOWNLOAD(raw.get(), kScopeWords, kScopeTimeoutMs, h, &read, &valid) != 0) {
            OSCILLOSCOPE_Oscilloscope_0_START(h);
            return VARKOS2_ERR_GENERIC;
        }
        OSCILLOSCOPE_Oscilloscope_0_START(h);
    }
    // The reconstruction fills each array so that sample k of channel c sits at index c * 1024 +
    // k, which is how the loop below indexes it.
    if (OSCILLOSCOPE_Oscilloscope_0_RECONSTRUCT(raw.get(), position, board->pre_trigger.load(), analog.get(),
                                                digital[0].get(), digital[1].get(), digital[2].get(),
                                                digital[3].get()) != 0) {
        return VARKOS2_ERR_GENERIC;
    }

    // calloc leaves every payload null, so FreeWaveformRecords can release a partly built array.
    auto *records = static_cast<PluginDataRecord *>(std::calloc(kChannels, sizeof(PluginDataRecord)));
    if (!records) {
        return VARKOS2_ERR_NO_MEMORY;
    }
    for (int32_t c = 0; c < kChannels; ++c) {
        auto *frame = static_cast<WaveformFrame *>(std::calloc(1, sizeof(WaveformFrame)));
        records[c].payload = frame;
        auto *track = frame ? static_cast<WaveformTrack *>(std::calloc(1, sizeof(WaveformTrack))) : nullptr;
        if (frame) {
            frame->track = track;
        }
        if (track) {
            track->analog = static_cast<int32_t *>(std::malloc(kSamples * sizeof(int32_t)));
            track->digital = static_cast<uint32_t *>(std::malloc(kSamples * sizeof(uint32_t)));
        }
        // Passing c + 1 also frees record c, whose frame and track are already linked into the
        // array.
        if (!track || !track->analog || !track->digital) {
            FreeWaveformRecords(records, c + 1);
            return VARKOS2_ERR_NO_MEMORY;
        }
        records[c].timestamp = timestamp;
        // The board's lost-word count travels in the reserved field of every record.
        records[c].reserved = board->lost_words.load();
        frame->time = timestamp;
        frame->sample_period = 8.0;
        frame->samples = kSamples;
        frame->trigger_position = position;
        frame->reserved = 0;
        frame->tracks = 1;
        track->channel = static_cast<uint32_t>(c);
        track->gain = 1.0;
        track->digital_probes = 4;
        const size_t base = static_cast<size_t>(c) * kSamples;
        for (int32_t k = 0; k < kSamples; ++k) {
            const size_t w = base + static_cast<size_t>(k);
            track->analog[k] = analog.get()[w];
            // Probe j sets bit j when its sample is nonzero. For example, probes 0 and 2 set give
            // 1 | 4 = 5.
            track->digital[k] = (digital[0].get()[w] != 0 ? 1u : 0u) | (digital[1].get()[w] != 0 ? 2u : 0u) |
                                (digital[2].get()[w] != 0 ? 4u : 0u) | (digital[3].get()[w] != 0 ? 8u : 0u);
        }
    }
    // Ownership passes to the block only here, once all 32 records are complete.
    block->records = records;
    block->allocated = kChannels;
    block->count = kChannels;
    return VARKOS2_OK;
}

// Builds a single record whose RateCounterSet holds four arrays of 33 entries. Two come from the
// hardware rate meter (rates and counts) and two from the RateBook (event rates and counts).
int32_t ReadRateCounters(PluginDataBlock *block, PluginBoardObject *object, uint32_t)
{
    auto *board = static_cast<QdcBoard *>(object);
    if (board && board->verbosity >= 2) {
        PrintLine("Getting Rate Meter");
    }
    block->allocated = 0;
    block->count = 0;
    if (!board) {
        block->records = nullptr;
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    const uint64_t timestamp = NowTicks100ns();
    constexpr int32_t slots = RateBook::kSlots;

    // All six buffers are allocated before the board lock is taken; when any of them fails,
    // MallocPtr frees the others.
    MallocPtr<PluginDataRecord> record(static_cast<PluginDataRecord *>(std::calloc(1, sizeof(PluginDataRecord))));
    MallocPtr<RateCounterSet> set(static_cast<RateCounterSet *>(std::calloc(1, sizeof(RateCounterSet))));
    MallocPtr<uint64_t> rates = MallocArray<uint64_t>(slots);
    MallocPtr<uint64_t> event_rates = MallocArray<uint64_t>(slots);
    MallocPtr<uint64_t> counts = MallocArray<uint64_t>(slots);
    MallocPtr<uint64_t> event_counts = MallocArray<uint64_t>(slots);
    if (!record || !set || !rates || !event_rates || !counts || !event_counts) {
        block->records = nullptr;
        return VARKOS2_ERR_NO_MEMORY;
    }

    // Zero-filled, so a slot the meter calls leave unwritten is reported as 0.
    uint32_t meter_rates[slots] = {};
    uint32_t meter_counts[slots] = {};
    {
        std::lock_guard<std::mutex> lock(board->board_lock);
        uint32_t read = 0;
        uint32_t valid = 0;
        RATE_METER_RateMeter_0_GET_DATA(meter_rates, slots, kRateMeterTimeoutMs, board->Handle(), &read, &valid);
        RATE_METER_RateMeter_0_GET_DATA_COUNTS(meter_counts, slots, kRateMeterTimeoutMs, board->Handle(), &read,
                                               &valid);
    }
    // The 32-bit meter values are widened into the 64-bit arrays the set carries.
    for (int32_t i = 0; i < slots; ++i) {
        rates.get()[i] = meter_rates[i];
        counts.get()[i] = meter_counts[i];
    }
    // Snapshot locks the RateBook's own mutex, after board_lock has been released.
    board->rates.Snapshot(event_counts.get(), event_rates.get());

    set->slots = slots;
    set->time_base = 1e9;
    // Each array moves into the set, the set into the record and the record into the block, so no
    // MallocPtr frees anything on the way out.
    set->rates = rates.release();
    set->event_rates = event_rates.release();
    set->counts = counts.release();
    set->event_counts = event_counts.release();
    record->source = 0;
    record->timestamp = timestamp;
    record->reserved = board->lost_words.load();
    record->payload = set.release();
    block->records = record.release();
    block->allocated = 1;
    block->count = 1;
    return VARKOS2_OK;
}

}  // namespace qdc
