// Simulated M4410 board library. Every board is an in-process model: registers, an
// event source that produces words lazily from elapsed time (no thread of its own),
// the download buffers, the oscilloscope and the rate meter.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "Kelvra_LIB.h"
#include "Kelvra_LIB_test.h"
#include "event_words.h"
#include "oscilloscope.h"
#include "sim_physics.h"
#include "sim_rng.h"

namespace {

using namespace kelvra_sim;

// Rate used when KELVRA_SIM_RATE is unset or unusable, and the rate a Device starts with before
// R_ConnectDevice overrides it.
constexpr double kDefaultRate = 5000.0;
// Upper bound on the interaction rate for both the environment and KelvraSimTest_SetRate; at 1e9
// per second the mean spacing is 1 ns.
constexpr double kMaxRate = 1e9;
// 16u << 20 = 16777216 words, which is 5592405 whole events at three words each.
constexpr uint32_t kDefaultBacklogWords = 16u << 20;
// Bounds the work of one call when thresholds reject almost every interaction.
constexpr uint32_t kMaxCandidatesPerCall = 200000;
// DATA_AVAILABLE simulates at most this many staged words (4096 events) and estimates the rest of
// what is due.
constexpr uint32_t kAvailableLookaheadWords = 3 * 4096;
// Largest capacity Utility_ALLOCATE_DOWNLOAD_BUFFER accepts: 2^28 words.
constexpr uint32_t kMaxBufferWords = 1u << 28;
// Two rate-meter slots per pair (inputs 2p and 2p + 1) for 16 pairs, plus the trigger slot at
// index 32.
constexpr uint32_t kRateSlots = 33;
constexpr uint32_t kTriggerSlot = 32;
// An infinite next_ns means no interaction is scheduled: every `next_ns <= now` test fails, so
// nothing is produced.
constexpr double kNever = std::numeric_limits<double>::infinity();
// Status for a connect address other than "sim"; it is not among the header's codes.
constexpr int32_t kErrRefused = -6;
// Status when RECONSTRUCT_DATA cannot allocate its records.
constexpr int32_t kErrNoMemory = -7;
// Event time stamps count in 8 ns ticks.
constexpr double kNsPerTick = 8.0;
// A T0 period expressed in ticks; for example, a 100000 ns period gives 12500 ticks.
constexpr uint64_t kT0PeriodTicks = static_cast<uint64_t>(kT0PeriodNs / kNsPerTick);
// interaction() takes stamps modulo this tick count, so the period has to divide exactly into
// ticks or stamps would drift against the T0 pulses.
static_assert(kT0PeriodTicks * kNsPerTick == kT0PeriodNs, "a T0 period is a whole number of ticks");

// Monotonic nanoseconds; every board uses this as its wall clock unless a test switches it to the
// manual clock.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Falls back to the default when the variable is unset, empty, not a number, non-finite or not
// positive, and caps large values. For example, "abc" gives 5000, and "2e9" gives 1e9.
double env_rate() {
    const char *text = std::getenv("KELVRA_SIM_RATE");
    if (!text || !*text) return kDefaultRate;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value) || value <= 0) return kDefaultRate;
    return std::min(value, kMaxRate);
}

// Whether a T0 signal reaches the board's T0 input: the plugin always enables the input,
// but without a beam pulse connected the time stamps count on from the run start, as on a
// bench. KELVRA_SIM_T0=1 connects the simulated beam's T0; read once per device.
bool env_t0() {
    // Only the exact text "1" connects the beam; "true" or "01" do not.
    const char *text = std::getenv("KELVRA_SIM_T0");
    return text && std::strcmp(text, "1") == 0;
}

// strtoull with base 0 accepts decimal, 0x hexadecimal and leading-0 octal, and ignores any text
// after a parsed prefix. When it returns false, *seed is left untouched.
bool env_seed(uint64_t *seed) {
    const char *text = std::getenv("KELVRA_SIM_SEED");
    if (!text || !*text) return false;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text) return false;
    *seed = value;
    return true;
}

// One simulated board. It lives in the registry until the library unloads, handle->device points
// at it, and m guards every field.
struct Device {
    std::mutex m;
    // Serves as both the register file and the snapshot KelvraSimTest_ReadRegisters copies out.
    // Value-initialised, so fields that power_on does not set start at 0.
    KelvraSimTestRegisters regs{};
    double rate = kDefaultRate;
    bool t0_signal = false; // a T0 pulse reaches the input (env_t0)
    // Mean gap between interactions, 1e9 / rate: 200000 ns at 5000 per second.
    double mean_spacing_ns = 1e9 / kDefaultRate;
    // Draws every event. The oscilloscope has its own stream, so polling or arming a capture never
    // shifts the event sequence.
    Rng rng;
    Rng scope_rng;
    uint32_t backlog_cap = kDefaultBacklogWords;

    // While set, now() returns manual_now_ns and time only moves through
    // KelvraSimTest_AdvanceClock.
    bool manual_clock = false;
    int64_t manual_now_ns = 0;

    // Event production: times are ns since the run started.
    bool producing = false;
    // Lets REG_T0_COUNTER_GET report pulses after a run has stopped, but 0 before any run has
    // started.
    bool run_seen = false;  // a run has started since the board was connected (T0 counter)
    // Wall time at which production began; while producing, simulated time is wall minus this.
    int64_t run_start_wall = 0;
    // Simulated time captured at the last stop. sim_now returns it while not producing, so a
    // stopped board's clock stands still.
    double frozen_ns = 0;
    // Simulated time of the next interaction still to be simulated; everything before it has been
    // produced or dropped.
    double next_ns = kNever;
    // Tick of the last accepted event, for strictly increasing ticks and pile-up; any_tick says
    // whether there is one yet in this run.
    uint64_t last_tick = 0;
    bool any_tick = false;
    // Words before stage_pos have been downloaded already; top_up compacts them away.
    std::vector<uint32_t> stage;  // words produced but not yet downloaded
    size_t stage_pos = 0;
    // Counters behind accepted_rate. Writes to the veto, gain and threshold registers reset them,
    // because those change which interactions are kept.
    uint64_t candidates = 0;  // interactions / accepted events since the last acceptance-relevant write
    uint64_t accepted = 0;

    // Rate meter.
    uint64_t counts[kRateSlots] = {};
    // Snapshot of counts at the start of the current one-second rate window.
    uint64_t window_counts[kRateSlots] = {};
    // Per-slot rates in counts per second, as last computed by update_rate_window.
    uint32_t rates[kRateSlots] = {};
    int64_t window_start = 0;
    // False until the first full second of a window has elapsed; until then rates are recomputed
    // on every read.
    bool window_complete = false;

    // Oscilloscope.
    bool scope_complete = false;
    // Wall time in ns at which a hardware-triggered capture completes; -1 while none is scheduled.
    double scope_due = -1;
    uint32_t scope_position = 0;
    // Fixed when the capture completes and handed to generate_capture with the trigger pair and
    // position.
    uint64_t scope_seed = 0;
    // -1 when the capture came from the software trigger.
    int32_t scope_trigger_pair = -1;

    // The board's wall clock, in ns.
    int64_t now() const { return manual_clock ? manual_now_ns : steady_ns(); }
    // Converts a wall time into ns since the run start, or returns the frozen time while stopped.
    double sim_now(int64_t wall) const {
        return producing ? static_cast<double>(wall - run_start_wall) : frozen_ns;
    }
    // Words produced and still waiting to be downloaded.
    size_t staged() const { return stage.size() - stage_pos; }
};

// Circular word buffer behind the opaque KELVRA_DOWNLOAD_BUFFER pointer. head is the index of the
// oldest word, size the number held, and ring.size() the fixed capacity. m guards all of it.
struct DownloadBufferImpl {
    std::mutex m;
    std::vector<uint32_t> ring;
    size_t head = 0;
    size_t size = 0;
    std::vector<size_t> starts;  // scratch of RECONSTRUCT
};

// Owns every board and buffer. Entries are never removed, so handle and buffer pointers stay valid
// until the library unloads. random_seed is drawn once per process, so the boards share one base
// seed.
struct Registry {
    std::mutex m;
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<DownloadBufferImpl>> buffers;
    uint64_t random_seed = 0;
    bool random_seed_set = false;
};

// Built when the library is loaded, so it is destroyed after everything loaded later
// (a plugin joining its acquisition thread at unload still finds its boards), and it
// takes every board and buffer with it when the library goes.
Registry g_registry;

// Single access point to the process-wide registry.
Registry &registry() { return g_registry; }

// Power-on values. Registers not set here stay 0, including run, ext_t0 and veto, so every pair
// starts enabled. A threshold of 100 raw is 10 keV at 10 raw per keV.
void power_on(KelvraSimTestRegisters &r) {
    r.inib = 10;
    r.coinc_w = 10;
    r.veto = 0;
    r.pre_trig = 5;
    r.int_time = 50;
    r.bl_sel = 1;
    r.bl_len = 6;
    r.bl_hold = 10;
    for (int i = 0; i < kPairs; ++i) {
        r.gain_a[i] = 65535;
        r.gain_b[i] = 65535;
        r.thrs[i] = 100;  // 10 keV
    }
    r.osc_pre = 100;
    r.osc_trigger_channel = 0;
    r.osc_trigger_level = 100;
}

// Reads only the pointer the connection area holds; it does not check that the device is
// registered.
Device *device_of(const KELVRA_CONNECTION *handle) {
    return handle ? static_cast<Device *>(handle->device) : nullptr;
}

// The veto register holds two bits per pair, and a pair counts only when both are zero. For
// example, veto 0x4 puts 01 in bits 2..3, which vetoes pair 1.
bool pair_enabled(const Device &d, uint32_t pair) { return ((d.regs.veto >> (2 * pair)) & 3u) == 0; }

// Sums pair_share over the pairs not vetoed; 0 when every pair is vetoed.
double enabled_share(const Device &d) {
    double share = 0;
    for (uint32_t p = 0; p < kPairs; ++p)
        if (pair_enabled(d, p)) share += pair_share(p);
    return share;
}

// Drops every produced but undownloaded word.
void clear_fifo(Device &d) {
    d.stage.clear();
    d.stage_pos = 0;
}

// Zeroes all counters and rates and opens a new window at `wall`; called at each production start.
void reset_rate_meter(Device &d, int64_t wall) {
    std::fill(std::begin(d.counts), std::end(d.counts), 0);
    std::fill(std::begin(d.window_counts), std::end(d.window_counts), 0);
    std::fill(std::begin(d.rates), std::end(d.rates), 0);
    d.window_start = wall;
    d.window_complete = false;
}

// Production runs while the run register is set, the packer is started and the board connected.
void update_production(Device &d) {
    // Production changes only when this combined condition changes. Starting restarts simulated
    // time at 0, schedules the first interaction, clears pile-up history and resets the rate
    // meter. Stopping freezes the current simulated time.
    const bool want = d.regs.connected && d.regs.run != 0 && d.regs.cpack_started;
    if (want == d.producing) return;
    const int64_t wall = d.now();
    if (want) {
        d.run_start_wall = wall;
        d.frozen_ns = 0;
        d.next_ns = d.rng.exponential(d.mean_spacing_ns);
        d.any_tick = false;
        d.last_tick = 0;
        reset_rate_meter(d, wall);
        d.producing = true;
        d.run_seen = true;
    } else {
        d.frozen_ns = d.sim_now(wall);
        d.producing = false;
    }
}

// Restarts the acceptance estimate after a change to veto, gains or thresholds.
void acceptance_changed(Device &d) {
    d.candidates = 0;
    d.accepted = 0;
}

// Estimated rate of kept events. The +1 terms avoid dividing by zero and give the full interaction
// rate before any data exist. For example, 5000/s with 300 kept of 999 candidates gives 5000 * 301
// / 1000 = 1505 events/s.
double accepted_rate(const Device &d) {
    return d.rate * (static_cast<double>(d.accepted) + 1.0) / (static_cast<double>(d.candidates) + 1.0);
}

// The on-board memory holds at most backlog_cap words; when the reader falls that far
// behind, the oldest pending events are lost and counted.
void enforce_backlog(Device &d, double now_ns) {
    // Written as a negation so an unscheduled (infinite) next_ns also returns: nothing is pending.
    if (!(d.next_ns < now_ns)) return;
    const double share = enabled_share(d);
    // With no enabled pair the pending interval would only burn candidates, so it is skipped in
    // one step.
    if (share <= 0) {
        // Every pair vetoed: nothing can come out of the pending interval.
        d.next_ns = now_ns + d.rng.exponential(d.mean_spacing_ns);
        return;
    }
    const double event_rate = accepted_rate(d);
    const double staged = static_cast<double>(d.staged());
    // Words the board would hold if every due event were simulated. For example, 10 s behind at
    // 1505 events/s gives 45150 words plus those staged.
    const double pending_words = (now_ns - d.next_ns) * 1e-9 * event_rate * kWordsPerEvent + staged;
    if (pending_words <= d.backlog_cap) return;
    // Span of simulated time whose events still fit under the cap. With cap 16777216, nothing
    // staged and 1505 events/s, that is 16777216 / 4515 ≈ 3716 s.
    const double keep_ns = std::max(0.0, d.backlog_cap - staged) / (kWordsPerEvent * event_rate) * 1e9;
    const double new_next = now_ns - keep_ns;
    // The kept span already reaches back past next_ns, so nothing has to be dropped.
    if (new_next <= d.next_ns) return;
    // Dropped events are estimated from the accepted rate, not simulated one by one, so a long
    // backlog costs nothing.
    const uint64_t dropped = static_cast<uint64_t>(std::llround((new_next - d.next_ns) * 1e-9 * event_rate));
    d.next_ns = new_next;
    d.regs.events_dropped += dropped;
    // The rate meter still counts the lost events: all of them in the trigger slot, and per
    // enabled pair in proportion to its share. Per-pair rounding may not add up exactly to
    // `dropped`.
    d.counts[kTriggerSlot] += dropped;
    for (uint32_t p = 0; p < kPairs; ++p) {
        if (!pair_enabled(d, p)) continue;
        const uint64_t n = static_cast<uint64_t>(std::llround(static_cast<double>(dropped) * pair_share(p) / share));
        d.counts[2 * p] += n;
        d.counts[2 * p + 1] += n;
    }
}

// Scales by gain / 65535, so 65535 is unit gain. For example, charge 6000 at gain 32768 gives
// 3000.05, truncated to 3000. Non-positive results give 0; 65535 and above clamp and set
// *saturated.
uint32_t apply_gain(double charge, uint32_t gain, bool *saturated) {
    const double scaled = charge * static_cast<double>(gain) / 65535.0;
    if (scaled <= 0) return 0;
    if (scaled >= 65535.0) {
        *saturated = true;
        return 65535;
    }
    return static_cast<uint32_t>(scaled);
}

// One interaction at time t; appends its three words when the board keeps it.
void interaction(Device &d, double t_ns) {
    // Every interaction counts as a candidate, including vetoed or sub-threshold ones, so accepted
    // / candidates is the fraction kept.
    ++d.candidates;
    const uint32_t pair = sample_pair(d.rng);
    if (!pair_enabled(d, pair)) return;
    // Deposited energy, smeared, then converted to raw charge units.
    const double charge = smear(sample_deposit(d.rng), d.rng) * kRawPerKeV;
    // The position u splits the charge between the two ends, and each end adds its own independent
    // noise.
    const double u = sample_position(d.rng);
    const double raw_a = charge * (1 - u) + kNoiseRaw * d.rng.normal();
    const double raw_b = charge * u + kNoiseRaw * d.rng.normal();
    bool sat_a = false;
    bool sat_b = false;
    const uint32_t a = apply_gain(raw_a, d.regs.gain_a[pair], &sat_a);
    const uint32_t b = apply_gain(raw_b, d.regs.gain_b[pair], &sat_b);
    // The threshold applies to the gained sum A + B, widened to 64 bits. For example, with
    // threshold 100, a = 60 and b = 30 give 90, and the event is discarded.
    if (static_cast<uint64_t>(a) + b < d.regs.thrs[pair]) return;
    ++d.accepted;

    // Times are bunched only when the register enables the T0 input and a T0 signal is connected.
    const bool t0 = d.regs.ext_t0 != 0 && d.t0_signal;
    if (t0) {
        // The beam bunches the arrivals within each T0 period; the mapping keeps their
        // order and their mean rate.
        const double period = std::floor(t_ns / kT0PeriodNs);
        t_ns = period * kT0PeriodNs + t0_phase_ns(t_ns / kT0PeriodNs - period);
    }
    // Truncated to whole 8 ns ticks.
    uint64_t tick = static_cast<uint64_t>(t_ns / kNsPerTick);
    uint32_t flags = (sat_a ? kFlagSaturatedA : 0) | (sat_b ? kFlagSaturatedB : 0);
    if (d.any_tick) {
        // Keeps ticks strictly increasing: a second event in the same tick moves to the next one.
        if (tick <= d.last_tick) tick = d.last_tick + 1;
        // Pile-up is flagged when the gap is shorter than int_time ticks (50 ticks = 400 ns at
        // power-on). For example, ticks 1000 then 1030 differ by 30 < 50.
        if (tick - d.last_tick < d.regs.int_time) flags |= kFlagPileUp;
    }
    d.any_tick = true;
    d.last_tick = tick;
    // Each T0 pulse restarts the time stamp counter; pile-up still looks across it.
    const uint64_t stamp = t0 ? tick % kT0PeriodTicks : tick;

    // Appends the three event words to the stage.
    const size_t at = d.stage.size();
    d.stage.resize(at + kWordsPerEvent);
    encode_event(EventFields{stamp, pair, a, b, flags}, d.stage.data() + at);
    // Both inputs of the pair and the trigger slot count each kept event.
    d.counts[2 * pair] += 1;
    d.counts[2 * pair + 1] += 1;
    d.counts[kTriggerSlot] += 1;
    d.regs.events_produced += 1;
}

// Produces the events due by now until `target` words are staged.
void top_up(Device &d, size_t target) {
    // Erases the downloaded prefix only when it is all of the stage or more than 65536 words, so
    // the erase cost is spread over many downloads.
    if (d.stage_pos > 0 && (d.stage_pos == d.stage.size() || d.stage_pos > (1u << 16))) {
        d.stage.erase(d.stage.begin(), d.stage.begin() + static_cast<std::ptrdiff_t>(d.stage_pos));
        d.stage_pos = 0;
    }
    // Applying the backlog first means the loop only simulates the interval that is kept.
    const double now_ns = d.sim_now(d.now());
    enforce_backlog(d, now_ns);
    uint32_t candidates = 0;
    // Stops at the target, at the first interaction not yet due, or after 200000 candidates.
    // next_ns still points at the first unsimulated interaction, so the next call resumes there.
    while (d.staged() < target && d.next_ns <= now_ns && candidates < kMaxCandidatesPerCall) {
        const double t = d.next_ns;
        d.next_ns += d.rng.exponential(d.mean_spacing_ns);
        ++candidates;
        interaction(d, t);
    }
}

// Rates are the counts since the window start divided by elapsed seconds; for example, 1500 counts
// after 0.5 s give 3000/s. After one second the window closes and a new one starts from the
// current counts.
void update_rate_window(Device &d, int64_t wall) {
    const double elapsed = static_cast<double>(wall - d.window_start) * 1e-9;
    if (elapsed <= 0) return;
    if (elapsed >= 1.0 || !d.window_complete) {
        for (uint32_t i = 0; i < kRateSlots; ++i) {
            const double r = static_cast<double>(d.counts[i] - d.window_counts[i]) / elapsed;
            // Clamped to the largest 32-bit value.
            d.rates[i] = static_cast<uint32_t>(std::min(r, 4294967295.0));
        }
    }
    if (elapsed >= 1.0) {
        std::copy(std::begin(d.counts), std::end(d.counts), std::begin(d.window_counts));
        d.window_start = wall;
        d.window_complete = true;
    }
}

// A capture completes at a trigger while events flow, or at once on a software trigger.
void scope_poll(Device &d) {
    // Only an armed capture that has not completed can progress.
    if (!d.regs.osc_armed || d.scope_complete) return;
    int32_t pair = -1;
    // A software trigger completes at once, with no trigger pair.
    if (!d.regs.osc_software_trigger) {
        // A hardware trigger needs events flowing.
        if (!d.producing || d.rate <= 0) return;
        const uint32_t channel = d.regs.osc_trigger_channel;
        // A trigger channel beyond the inputs triggers on any pair, at the full rate.
        const double share = channel < kInputs ? pair_share(channel / 2) : 1.0;
        const int64_t wall = d.now();
        if (d.scope_due < 0) {
            // The due time is an exponential wait for a trigger on that channel, plus the time to
            // fill the post-trigger samples at the current decimation.
            const double post = (kScopeSamples - std::min(d.regs.osc_pre, kScopeSamples - 1)) *
                                scope_sample_ns(d.regs.osc_decimator);
            d.scope_due = static_cast<double>(wall) + d.scope_rng.exponential(1e9 / (d.rate * share)) + post;
        }
        if (static_cast<double>(wall) < d.scope_due) return;
        // The trigger pair follows from the channel, or is drawn at random when the channel is not
        // an input.
        pair = channel < kInputs ? static_cast<int32_t>(channel / 2) : static_cast<int32_t>(sample_pair(d.scope_rng));
    }
    d.scope_complete = true;
    d.scope_trigger_pair = pair;
    // The trigger lands at a random sample of the circular capture.
    d.scope_position = d.scope_rng.below(kScopeSamples);
    d.scope_seed = d.scope_rng.next();
}

// Rejects a null handle or a disconnected board with KELVRA_ERR_NOT_CONNECTED; otherwise runs body
// under the board's lock.
template <typename F>
int32_t with_connected(KELVRA_CONNECTION *handle, F &&body) {
    Device *d = device_of(handle);
    if (!d) return KELVRA_ERR_NOT_CONNECTED;
    std::lock_guard<std::mutex> lock(d->m);
    if (!d->regs.connected) return KELVRA_ERR_NOT_CONNECTED;
    return body(*d);
}

// Plain register write through a pointer to member, with no side effects.
int32_t set_register(KELVRA_CONNECTION *handle, uint32_t KelvraSimTestRegisters::*field, uint32_t value) {
    return with_connected(handle, [&](Device &d) {
        d.regs.*field = value;
        return 0;
    });
}

// The index is checked before the board, so a bad index gives KELVRA_ERR_ARGUMENT even on an
// unconnected handle. Writes reset the acceptance estimate.
int32_t set_array(KELVRA_CONNECTION *handle, uint32_t (KelvraSimTestRegisters::*field)[16], uint32_t index,
                  uint32_t value) {
    if (index >= static_cast<uint32_t>(kPairs)) return KELVRA_ERR_ARGUMENT;
    return with_connected(handle, [&](Device &d) {
        (d.regs.*field)[index] = value;
        acceptance_changed(d);
        return 0;
    });
}

// Both streams derive from one seed, so reseeding repeats events and captures alike.
void seed_device(Device &d, uint64_t seed) {
    d.rng.reseed(seed);
    d.scope_rng.reseed(seed ^ 0x5C09E5C09E5C09E5ull);
}

}  // namespace

extern "C" {

// Nothing to initialise; always succeeds.
int32_t R_Init(void) { return 0; }

// The port is ignored. When handle->device already names a registered board, that board and its
// registers are reused. Otherwise a new board gets serial n (the registry count), seed + n,
// power-on registers and the environment settings.
int32_t R_ConnectDevice(const char *address, int32_t port, KELVRA_CONNECTION *handle) {
    (void)port;
    if (!handle) return KELVRA_ERR_ARGUMENT;
    if (!address || std::strcmp(address, "sim") != 0) return kErrRefused;
    Registry &reg = registry();
    Device *device = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg.m);
        for (const auto &d : reg.devices)
            if (d.get() == handle->device) device = d.get();
        if (!device) {
            auto fresh = std::make_unique<Device>();
            // The board's position in the registry; it offsets the seed so boards differ but
            // repeat.
            const uint64_t serial = reg.devices.size();
            uint64_t seed = 0;
            // Without KELVRA_SIM_SEED, one random base is drawn per process and shared by all
            // boards.
            if (!env_seed(&seed)) {
                if (!reg.random_seed_set) {
                    std::random_device rd;
                    // Two draws from random_device fill the upper and lower 32 bits.
                    reg.random_seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
                    reg.random_seed_set = true;
                }
                seed = reg.random_seed;
            }
            seed_device(*fresh, seed + serial);
            power_on(fresh->regs);
            fresh->rate = env_rate();
            fresh->t0_signal = env_t0();
            fresh->mean_spacing_ns = 1e9 / fresh->rate;
            device = fresh.get();
            reg.devices.push_back(std::move(fresh));
        }
    }
    // Taken after the registry lock is released, so the two locks are never held together.
    std::lock_guard<std::mutex> lock(device->m);
    device->regs.connected = 1;
    handle->device = device;
    return 0;
}

// The board stays registered; production stops and its registers and stage are kept.
int32_t R_CloseConnection(KELVRA_CONNECTION *handle) {
    return with_connected(handle, [](Device &d) {
        d.regs.connected = 0;
        update_production(d);
        return 0;
    });
}

// Together with a started packer on a connected board, a nonzero value starts production.
int32_t REG_RUN_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return with_connected(handle, [&](Device &d) {
        d.regs.run = value;
        ++d.regs.run_set_calls;
        update_production(d);
        return 0;
    });
}

int32_t REG_MON_SEL_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::mon_sel, value);
}
int32_t REG_POL_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::pol, value);
}
int32_t REG_OFFSET_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::offset, value);
}
int32_t REG_TRG_SEL_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::trg_sel, value);
}
int32_t REG_INIB_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::inib, value);
}
int32_t REG_COINC_W_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::coinc_w, value);
}
// Vetoes change which pairs are kept, so the acceptance estimate restarts.
int32_t REG_VETO_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return with_connected(handle, [&](Device &d) {
        d.regs.veto = value;
        acceptance_changed(d);
        return 0;
    });
}
int32_t REG_PRE_TRIG_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::pre_trig, value);
}
int32_t REG_INT_TIME_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::int_time, value);
}
int32_t REG_BL_SEL_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::bl_sel, value);
}
int32_t REG_BL_CONST_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::bl_const, value);
}
int32_t REG_BL_LEN_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::bl_len, value);
}
int32_t REG_BL_HOLD_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::bl_hold, value);
}
int32_t REG_NF_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::nf, value);
}
// Read at each interaction; it does not reset the acceptance estimate or the pulse count.
int32_t REG_EXT_T0_SET(uint32_t value, KELVRA_CONNECTION *handle) {
    return set_register(handle, &KelvraSimTestRegisters::ext_t0, value);
}
// Pulses = floor(sim_now / period) + 1. For example, 250000 ns into the run with a 100000 ns
// period gives 3. After a stop the frozen time keeps the count fixed.
int32_t REG_T0_COUNTER_GET(uint32_t *value, KELVRA_CONNECTION *handle) {
    if (!value) return KELVRA_ERR_ARGUMENT;
    return with_connected(handle, [&](Device &d) {
        // The first pulse comes at the run start; the counter wraps at 32 bits (5 days).
        const double pulses = d.regs.ext_t0 && d.t0_signal && d.run_seen ? std::floor(d.sim_now(d.now()) / kT0PeriodNs) + 1 : 0.0;
        *value = static_cast<uint32_t>(static_cast<uint64_t>(pulses));
        return 0;
    });
}
int32_t REG_GAIN_A_ARRAY_SET(uint32_t index, uint32_t value, KELVRA_CONNECTION *handle) {
    return set_array(handle, &KelvraSimTestRegisters::gain_a, index, value);
}
int32_t REG_GAIN_B_ARRAY_SET(uint32_t index, uint32_t value, KELVRA_CONNECTION *handle) {
    return set_array(handle, &KelvraSimTestRegisters::gain_b, index, value);
}
int32_t REG_THRS_ARRAY_SET(uint32_t index, uint32_t value, KELVRA_CONNECTION *handle) {
    return set_array(handle, &KelvraSimTestRegisters::thrs, index, value);
}

// Clears the stage only on a transition from stopped. Production still waits for a nonzero run
// register.
int32_t CPACK_CP_0_START(KELVRA_CONNECTION *handle) {
    return with_connected(handle, [](Device &d) {
        ++d.regs.cpack_start_calls;
        if (!d.regs.cpack_started) {
            // A new acquisition starts with an empty packer.
            clear_fifo(d);
            d.next_ns = kNever;
            d.regs.cpack_started = 1;
        }
        update_production(d);
        return 0;
    });
}

// Stops production; staged words stay downloadable.
int32_t CPACK_CP_0_STOP(KELVRA_CONNECTION *handle) {
    return with_connected(handle, [](Device &d) {
        ++d.regs.cpack_stop_calls;
        d.regs.cpack_started = 0;
        // Events already due stay readable until the next start or flush.
        update_production(d);
        return 0;
    });
}

// Reschedules the first interaction after now, so interactions due before the flush are discarded
// rather than produced later. Without production nothing is scheduled.
int32_t CPACK_CP_0_FLUSH(KELVRA_CONNECTION *handle) {
    return with_connected(handle, [](Device &d) {
        ++d.regs.flush_calls;
        clear_fifo(d);
        d.next_ns = d.producing ? d.sim_now(d.now()) + d.rng.exponential(d.mean_spacing_ns) : kNever;
        return 0;
    });
}

// Stages up to 4096 events, then adds whole due events not yet simulated, capped by the backlog
// cap and INT32_MAX. For example, 12288 staged words and 2.5 events pending report 12294.
int32_t CPACK_CP_0_DATA_AVAILABLE(int32_t *words, KELVRA_CONNECTION *handle) {
    if (!words) return KELVRA_ERR_ARGUMENT;
    return with_connected(handle, [&](Device &d) {
        top_up(d, kAvailableLookaheadWords);
        double total = static_cast<double>(d.staged());
        const double now_ns = d.sim_now(d.now());
        if (d.next_ns < now_ns && enabled_share(d) > 0) {
            const double pending = (now_ns - d.next_ns) * 1e-9 * accepted_rate(d);
            total += std::floor(pending) * kWordsPerEvent;
        }
        total = std::min(total, static_cast<double>(std::min<uint32_t>(d.backlog_cap, INT32_MAX)));
        *words = static_cast<int32_t>(total);
        return 0;
    });
}

// Produces only what `wanted` needs and returns without waiting. *read is zeroed first so every
// error reports 0 words.
int32_t CPACK_CP_0_DOWNLOAD(uint32_t *words, uint32_t wanted, int32_t timeout_ms, KELVRA_CONNECTION *handle,
                            uint32_t *status, uint32_t *read) {
    (void)timeout_ms;  // never waits: hands out what is there
    if (read) *read = 0;
    // A null destination is allowed only when no words are wanted.
    if (!words && wanted > 0) return KELVRA_ERR_ARGUMENT;
    return with_connected(handle, [&](Device &d) {
        top_up(d, wanted);
        const size_t n = std::min<size_t>(wanted, d.staged());
        // Copies from the unread part of the stage.
        if (n > 0) std::memcpy(words, d.stage.data() + d.stage_pos, n * sizeof(uint32_t));
        d.stage_pos += n;
        d.regs.words_downloaded += n;
        if (status) *status = 0;
        if (read) *read = static_cast<uint32_t>(n);
        return 0;
    });
}

// The block is emptied first, so an empty buffer or an error leaves it with no records. Decoded
// words leave the buffer, and so do words skipped as unusable.
int32_t CPACK_CP_0_RECONSTRUCT_DATA(KELVRA_DOWNLOAD_BUFFER *buffer, PluginDataBlock *block) {
    if (!buffer || !block) return KELVRA_ERR_ARGUMENT;
    auto *b = reinterpret_cast<DownloadBufferImpl *>(buffer);
    std::lock_guard<std::mutex> lock(b->m);
    block->records = nullptr;
    block->allocated = 0;
    block->count = 0;

    const size_t cap = b->ring.size();
    // Maps logical offset i from head to its ring index, wrapping once.
    auto at = [&](size_t i) {
        size_t index = b->head + i;
        if (index >= cap) index -= cap;
        return b->ring[index];
    };
    // Complete events only; a partial event at the end waits for its remaining words,
    // and words that cannot start an event (lost neighbours) are skipped.
    b->starts.clear();
    size_t i = 0;
    size_t consumed = 0;
    const size_t max_events = static_cast<size_t>(INT32_MAX);
    // A header is taken only when the words present after it carry the right tags. For example,
    // [time, header, time, charge] skips the first word and decodes one event, consuming 4. A
    // trailing [header, time] stops the scan and stays in the buffer.
    while (i < b->size && b->starts.size() < max_events) {
        if (word_tag(at(i)) != kTagHeader) {
            consumed = ++i;
            continue;
        }
        if (i + 1 < b->size && word_tag(at(i + 1)) != kTagTime) {
            consumed = ++i;
            continue;
        }
        if (i + 2 < b->size && word_tag(at(i + 2)) != kTagCharge) {
            consumed = ++i;
            continue;
        }
        // An incomplete event at the end waits; consumed still excludes it.
        if (i + kWordsPerEvent > b->size) break;
        b->starts.push_back(i);
        i += kWordsPerEvent;
        consumed = i;
    }

    const size_t count = b->starts.size();
    if (count > 0) {
        // One payload per record. When an allocation fails, earlier payloads and the array are
        // freed and the buffer is left unconsumed.
        auto *records = static_cast<PluginDataRecord *>(std::malloc(count * sizeof(PluginDataRecord)));
        if (!records) return kErrNoMemory;
        for (size_t k = 0; k < count; ++k) {
            auto *event = static_cast<EnergyPairEvent *>(std::calloc(1, sizeof(EnergyPairEvent)));
            if (!event) {
                for (size_t j = 0; j < k; ++j) std::free(records[j].payload);
                std::free(records);
                return kErrNoMemory;
            }
            const size_t s = b->starts[k];
            const EventFields f = decode_event(at(s), at(s + 1), at(s + 2));
            event->time = f.time;
            event->channel = f.pair;
            event->energy_a = f.charge_a;
            event->energy_b = f.charge_b;
            // keV from raw charge at 10 raw per keV, independent of the gains the event saw.
            event->value_a = f.charge_a / kRawPerKeV;
            event->value_b = f.charge_b / kRawPerKeV;
            // Per side: bit 0 pile-up, bit 1 that side's saturation.
            event->flag_a = static_cast<uint8_t>((f.flags & kFlagPileUp) | ((f.flags & kFlagSaturatedA) ? 2 : 0));
            event->flag_b = static_cast<uint8_t>((f.flags & kFlagPileUp) | ((f.flags & kFlagSaturatedB) ? 2 : 0));
            event->aux_word = f.flags;
            records[k].source = 0;
            records[k].padding = 0;
            records[k].timestamp = f.time;
            records[k].reserved = 0;
            records[k].payload = event;
        }
        block->records = records;
        block->allocated = static_cast<int32_t>(count);
        block->count = static_cast<int32_t>(count);
    }
    // Advances past decoded and skipped words; cap is never 0 for an allocated buffer.
    b->head = cap ? (b->head + consumed) % cap : 0;
    b->size -= consumed;
    return 0;
}

// Capacity must be 1 to 2^28 words. The buffer is zero-filled and registered, and lives until the
// library unloads.
int32_t Utility_ALLOCATE_DOWNLOAD_BUFFER(KELVRA_DOWNLOAD_BUFFER **buffer, uint32_t capacity) {
    if (!buffer || capacity == 0 || capacity > kMaxBufferWords) return KELVRA_ERR_ARGUMENT;
    auto fresh = std::make_unique<DownloadBufferImpl>();
    fresh->ring.assign(capacity, 0);
    Registry &reg = registry();
    std::lock_guard<std::mutex> lock(reg.m);
    *buffer = reinterpret_cast<KELVRA_DOWNLOAD_BUFFER *>(fresh.get());
    reg.buffers.push_back(std::move(fresh));
    return 0;
}

// Stores min(count, free space) at the tail, in two copies when the tail wraps. For example, cap
// 8, head 6, size 1, count 4: tail 7 takes 1 word and indexes 0..2 take 3. Any words refused give
// KELVRA_ERR_BUFFER_FULL, with the stored prefix kept.
int32_t Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(KELVRA_DOWNLOAD_BUFFER *buffer, const uint32_t *words,
                                                uint32_t count, uint32_t *taken) {
    if (taken) *taken = 0;
    if (!buffer || (!words && count > 0)) return KELVRA_ERR_ARGUMENT;
    auto *b = reinterpret_cast<DownloadBufferImpl *>(buffer);
    std::lock_guard<std::mutex> lock(b->m);
    const size_t cap = b->ring.size();
    const size_t n = std::min<size_t>(count, cap - b->size);
    size_t tail = b->head + b->size;
    if (tail >= cap) tail -= cap;
    const size_t first = std::min(n, cap - tail);
    if (first > 0) std::memcpy(b->ring.data() + tail, words, first * sizeof(uint32_t));
    if (n > first) std::memcpy(b->ring.data(), words + first, (n - first) * sizeof(uint32_t));
    b->size += n;
    if (taken) *taken = static_cast<uint32_t>(n);
    return n < count ? KELVRA_ERR_BUFFER_FULL : 0;
}

// Empties the buffer; its capacity is unchanged.
int32_t ClearBuffer(KELVRA_DOWNLOAD_BUFFER *buffer) {
    if (!buffer) return KELVRA_ERR_ARGUMENT;
    auto *b = reinterpret_cast<DownloadBufferImpl *>(buffer);
    std::lock_guard<std::mutex> lock(b->m);
    b->head = 0;
    b->size = 0;
    return 0;
}

// Stores the settings and neither arms nor completes a capture. A pending hardware trigger reads
// the channel, pre and decimator at its next poll.
int32_t OSCILLOSCOPE_Oscilloscope_0_SET_PARAMETERS(uint32_t decimator, uint32_t pre, uint32_t software_trigger,
                                                   uint32_t analog_trigger, uint32_t digital0_trigger,
                                                   uint32_t digital1_trigger, uint32_t digital2_trigger,
                                                   uint32_t digital3_trigger, uint32_t trigger_channel,
                                                   uint32_t trigger_edge, uint32_t trigger_level,
                                                   KELVRA_CONNECTION *handle) {
    return with_connected(handle, [&](Device &d) {
        KelvraSimTestRegisters &r = d.regs;
        r.osc_decimator = decimator;
        r.osc_pre = pre;
        r.osc_software_trigger = software_trigger;
        r.osc_analog_trigger = analog_trigger;
        r.osc_digital0_trigger = digital0_trigger;
        r.osc_digital1_trigger = digital1_trigger;
        r.osc_digital2_trigger = digital2_trigger;
        r.osc_digital3_trigger = digital3_trigger;
        r.osc_trigger_channel = trigger_channel;
        r.osc_trigger_edge = trigger_edge;
        r.osc_trigger_level = trigger_level;
        ++r.osc_set_parameters_calls;
        return 0;
    });
}

// Re-arms: any completed capture and scheduled due time are discarded. The immediate poll
// completes a software-triggered capture at once.
int32_t OSCILLOSCOPE_Oscilloscope_0_START(KELVRA_CONNECTION *handle) {
    return with_connected(handle, [](Device &d) {
        ++d.regs.osc_start_calls;
        d.regs.osc_armed = 1;
        d.scope_complete = false;
        d.scope_due = -1;
        scope_poll(d);
        return 0;
    });
}

// Polling here lets a hardware capture complete once the clock passes its due time.
int32_t OSCILLOSCOPE_Oscilloscope_0_STATUS(uint32_t *status, KELVRA_CONNECTION *handle) {
    if (!status) return KELVRA_ERR_ARGUMENT;
    return with_connected(handle, [&](Device &d) {
        scope_poll(d);
        *status = d.scope_complete ? 1 : 0;
        return 0;
    });
}

// Only a completed capture has a trigger position.
int32_t OSCILLOSCOPE_Oscilloscope_0_POSITION(uint32_t *position, KELVRA_CONNECTION *handle) {
    if (!position) return KELVRA_ERR_ARGUMENT;
    return with_connected(handle, [&](Device &d) {
        if (!d.scope_complete) return KELVRA_ERR_NOT_TRIGGERED;
        *position = d.scope_position;
        return 0;
    });
}

// Register values are read at download time, while the trigger pair, seed and position date from
// the trigger.
int32_t OSCILLOSCOPE_Oscilloscope_0_DOWNLOAD(uint32_t *words, uint32_t wanted, int32_t timeout_ms,
                                             KELVRA_CONNECTION *handle, uint32_t *read, uint32_t *valid) {
    (void)timeout_ms;
    if (read) *read = 0;
    if (valid) *valid = 0;
    if (!words && wanted > 0) return KELVRA_ERR_ARGUMENT;
    CaptureSettings settings{};
    const int32_t status = with_connected(handle, [&](Device &d) {
        if (!d.scope_complete) return KELVRA_ERR_NOT_TRIGGERED;
        const KelvraSimTestRegisters &r = d.regs;
        settings.polarity = r.pol;
        settings.monitor = r.mon_sel;
        settings.offset = r.offset;
        settings.pre_trig = r.pre_trig;
        settings.int_time = r.int_time;
        settings.bl_hold = r.bl_hold;
        settings.decimator = r.osc_decimator;
        settings.pre = r.osc_pre;
        std::copy(std::begin(r.thrs), std::end(r.thrs), std::begin(settings.thresholds));
        settings.trigger_pair = d.scope_trigger_pair;
        settings.rate = d.producing ? d.rate : 0.0;
        settings.seed = d.scope_seed;
        settings.position = d.scope_position;
        return 0;
    });
    if (status != 0) return status;
    // Built outside the board's lock: a capture takes a while and event readout goes on.
    const uint32_t n = std::min(wanted, kScopeWords);
    // Fills at most the capture's word count, however many words were wanted.
    generate_capture(settings, words, n);
    if (read) *read = n;
    if (valid) *valid = n;
    return 0;
}

int32_t OSCILLOSCOPE_Oscilloscope_0_RECONSTRUCT(const uint32_t *raw, uint32_t position, uint32_t pre_trigger,
                                                int32_t *analog, uint32_t *digital0, uint32_t *digital1,
                                                uint32_t *digital2, uint32_t *digital3) {
    if (!raw || !analog || !digital0 || !digital1 || !digital2 || !digital3) return KELVRA_ERR_ARGUMENT;
    // At least one sample always lies after the trigger.
    const uint32_t pre = std::min(pre_trigger, kScopeSamples - 1);
    const uint32_t start = (position % kScopeSamples + kScopeSamples - pre) % kScopeSamples;
    for (uint32_t c = 0; c < kScopeChannels; ++c) {
        const uint32_t base = c * kScopeSamples;
        for (uint32_t k = 0; k < kScopeSamples; ++k) {
            const uint32_t word = raw[base + (start + k) % kScopeSamples];
            analog[base + k] = static_cast<int32_t>(word & 0x3FFFu);
            digital0[base + k] = (word >> 14) & 1u;
            digital1[base + k] = (word >> 15) & 1u;
            digital2[base + k] = (word >> 16) & 1u;
            digital3[base + k] = (word >> 17) & 1u;
        }
    }
    return 0;
}

// Refreshes the window, then copies at most 33 rates.
int32_t RATE_METER_RateMeter_0_GET_DATA(uint32_t *values, uint32_t count, int32_t timeout_ms,
                                        KELVRA_CONNECTION *handle, uint32_t *read, uint32_t *valid) {
    (void)timeout_ms;
    if (!values && count > 0) return KELVRA_ERR_ARGUMENT;
    return with_connected(handle, [&](Device &d) {
        update_rate_window(d, d.now());
        const uint32_t n = std::min(count, kRateSlots);
        std::copy(d.rates, d.rates + n, values);
        if (read) *read = n;
        if (valid) *valid = n;
        return 0;
    });
}

// Cumulative counts since the last production start, truncated to 32 bits.
int32_t RATE_METER_RateMeter_0_GET_DATA_COUNTS(uint32_t *values, uint32_t count, int32_t timeout_ms,
                                               KELVRA_CONNECTION *handle, uint32_t *read, uint32_t *valid) {
    (void)timeout_ms;
    if (!values && count > 0) return KELVRA_ERR_ARGUMENT;
    return with_connected(handle, [&](Device &d) {
        const uint32_t n = std::min(count, kRateSlots);
        for (uint32_t i = 0; i < n; ++i) values[i] = static_cast<uint32_t>(d.counts[i]);
        if (read) *read = n;
        if (valid) *valid = n;
        return 0;
    });
}

// ---- test-only inspection ----

int32_t KelvraSimTest_ReadRegisters(const KELVRA_CONNECTION *handle, KelvraSimTestRegisters *out) {
    // Accepts any handle that was ever connected, including closed ones; only a null device is
    // refused.
    Device *d = device_of(handle);
    if (!d || !out) return KELVRA_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->m);
    *out = d->regs;
    return 0;
}

int32_t KelvraSimTest_SetT0Signal(KELVRA_CONNECTION *handle, int connected) {
    Device *d = device_of(handle);
    if (!d) return KELVRA_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->m);
    d->t0_signal = connected != 0;
    return 0;
}

// The next interaction is already drawn at the old spacing; later gaps use the new one.
int32_t KelvraSimTest_SetRate(KELVRA_CONNECTION *handle, double pairs_per_second) {
    Device *d = device_of(handle);
    if (!d || !std::isfinite(pairs_per_second) || pairs_per_second <= 0 || pairs_per_second > kMaxRate)
        return KELVRA_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->m);
    d->rate = pairs_per_second;
    d->mean_spacing_ns = 1e9 / pairs_per_second;
    return 0;
}

// Exact seed for both streams, without the per-board offset.
int32_t KelvraSimTest_Reseed(KELVRA_CONNECTION *handle, uint64_t seed) {
    Device *d = device_of(handle);
    if (!d) return KELVRA_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->m);
    seed_device(*d, seed);
    return 0;
}

// The cap must hold at least one event.
int32_t KelvraSimTest_SetBacklogCap(KELVRA_CONNECTION *handle, uint32_t words) {
    Device *d = device_of(handle);
    if (!d || words < kWordsPerEvent) return KELVRA_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->m);
    d->backlog_cap = words;
    return 0;
}

// Starts from the current steady time so elapsed simulated time continues smoothly; a second call
// keeps the manual time as it stands.
int32_t KelvraSimTest_UseManualClock(KELVRA_CONNECTION *handle) {
    Device *d = device_of(handle);
    if (!d) return KELVRA_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->m);
    if (!d->manual_clock) {
        d->manual_now_ns = steady_ns();
        d->manual_clock = true;
    }
    return 0;
}

// Refused unless the manual clock is in use.
int32_t KelvraSimTest_AdvanceClock(KELVRA_CONNECTION *handle, uint64_t nanoseconds) {
    Device *d = device_of(handle);
    if (!d) return KELVRA_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->m);
    if (!d->manual_clock) return KELVRA_ERR_ARGUMENT;
    d->manual_now_ns += static_cast<int64_t>(nanoseconds);
    return 0;
}

// Words currently held, whether complete events or not.
uint32_t KelvraSimTest_BufferedWords(const KELVRA_DOWNLOAD_BUFFER *buffer) {
    if (!buffer) return 0;
    auto *b = reinterpret_cast<DownloadBufferImpl *>(const_cast<KELVRA_DOWNLOAD_BUFFER *>(buffer));
    std::lock_guard<std::mutex> lock(b->m);
    return static_cast<uint32_t>(b->size);
}

}  // extern "C"
