/*
 * Builds one oscilloscope capture from the settings, and the same seed gives the same capture
 * because the Rng is seeded from it on every call. Pulses are drawn per detector pair: a forced
 * pulse at sample pre for the triggering pair, plus a Poisson number of pulses at random times.
 * Each channel sums the two-exponential shapes of its pair's pulses, and sets probe bits for
 * pulses above the pair threshold. Baseline, sign and noise are then applied, and each sample is
 * rotated into circular memory so the trigger sample lands in cell position.
 */
#include "oscilloscope.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sim_physics.h"
#include "sim_rng.h"

namespace kelvra_sim {
namespace {

constexpr double kRiseNs = 16.0;
constexpr double kDecayNs = 240.0;
constexpr double kNoiseAdc = 3.0;
constexpr int32_t kBaselinePositive = 1000;
constexpr int32_t kBaselineNegative = 15000;
constexpr int32_t kBaselineRestored = 200;

struct Pulse {
    double start;  // sample index (may be fractional)
    double kev_a;
    double kev_b;
};

// Counts events by multiplying uniforms until the product falls to e^-mean; the mean is capped at
// 50 and the count at 1000, so the loop always ends.
uint32_t poisson(Rng &rng, double mean) {
    // Means here are small (a few pulses per capture at most).
    const double limit = std::exp(-std::min(mean, 50.0));
    uint32_t n = 0;
    double product = rng.uniform_open0();
    while (product > limit && n < 1000) {
        ++n;
        product *= rng.uniform_open0();
    }
    return n;
}

Pulse make_pulse(Rng &rng, double start) {
    const double energy = smear(sample_deposit(rng), rng);
    const double u = sample_position(rng);
    // Energy is split by position u between the two channels: 600 keV at u = 0.25 gives 450 keV to
    // side a and 150 keV to side b.
    return Pulse{start, energy * (1 - u), energy * u};
}

// Marks samples floor(from) through ceil(to) - 1, clipped to the capture; from 3.2 to 7.5 marks
// samples 3 to 7, and a range wholly outside marks nothing.
void set_range(std::vector<uint8_t> &bits, uint8_t mask, double from, double to) {
    const int a = std::max(0, static_cast<int>(std::floor(from)));
    const int b = std::min(static_cast<int>(kScopeSamples), static_cast<int>(std::ceil(to)));
    for (int k = a; k < b; ++k) bits[k] |= mask;
}

}  // namespace

// Decimator 3 gives 8 × 8 = 64 ns; settings above 7 act as 7, giving 1024 ns.
double scope_sample_ns(uint32_t decimator) { return 8.0 * static_cast<double>(1u << std::min(decimator, 7u)); }

void generate_capture(const CaptureSettings &s, uint32_t *raw, uint32_t count) {
    count = std::min(count, kScopeWords);
    Rng rng(s.seed);
    const double sample_ns = scope_sample_ns(s.decimator);
    const double ticks_per_sample = sample_ns / 8.0;
    const uint32_t pre = std::min(s.pre, kScopeSamples - 1);

    std::vector<std::vector<Pulse>> pulses(kPairs);
    if (s.trigger_pair >= 0 && s.trigger_pair < kPairs) pulses[s.trigger_pair].push_back(make_pulse(rng, pre));
    const double window_s = kScopeSamples * sample_ns * 1e-9;
    for (uint32_t p = 0; p < kPairs; ++p) {
        // The mean count is rate × pair share × window length; at decimator 0 the window is 1024 ×
        // 8 ns = 8.192 µs.
        const uint32_t n = poisson(rng, s.rate * pair_share(p) * window_s);
        for (uint32_t i = 0; i < n; ++i) pulses[p].push_back(make_pulse(rng, rng.uniform() * kScopeSamples));
        // Sorting by start lets the pile-up test below check only the immediate neighbours.
        std::sort(pulses[p].begin(), pulses[p].end(), [](const Pulse &a, const Pulse &b) { return a.start < b.start; });
    }

    const double rise = kRiseNs / sample_ns;
    const double decay = kDecayNs / sample_ns;
    // The shape exp(-t/decay) - exp(-t/rise) peaks at this t, and dividing the amplitude by its
    // value there makes each pulse's maximum equal keV × kAdcPerKeV; at 8 ns per sample rise = 2,
    // decay = 30 and the peak falls about 5.8 samples after the start.
    const double peak_at = rise * decay / (decay - rise) * std::log(decay / rise);
    const double peak = std::exp(-peak_at / decay) - std::exp(-peak_at / rise);

    int32_t baseline = s.monitor ? kBaselineRestored : (s.polarity ? kBaselineNegative : kBaselinePositive);
    // Offset is reinterpreted as signed, so 4294967196 lowers the baseline by 100; the monitor
    // view ignores both offset and polarity.
    if (!s.monitor) baseline += static_cast<int32_t>(s.offset);
    const int32_t sign = (s.polarity && !s.monitor) ? -1 : 1;

    std::vector<double> signal(kScopeSamples);
    std::vector<uint8_t> probes(kScopeSamples);
    for (uint32_t c = 0; c < kScopeChannels; ++c) {
        const uint32_t pair = c / 2;
        const bool side_b = (c & 1) != 0;
        std::fill(signal.begin(), signal.end(), 0.0);
        std::fill(probes.begin(), probes.end(), 0);
        const std::vector<Pulse> &list = pulses[pair];
        for (size_t i = 0; i < list.size(); ++i) {
            const Pulse &pl = list[i];
            const double amplitude = (side_b ? pl.kev_b : pl.kev_a) * kAdcPerKeV / peak;
            for (uint32_t k = static_cast<uint32_t>(std::max(0.0, std::ceil(pl.start))); k < kScopeSamples; ++k) {
                const double t = k - pl.start;
                const double v = amplitude * (std::exp(-t / decay) - std::exp(-t / rise));
                signal[k] += v;
                // Beyond 12 decay constants the tail is under e^-12 of the amplitude, so the rest
                // of the capture is skipped.
                if (t > 12 * decay) break;
            }
            const double charge_raw = (pl.kev_a + pl.kev_b) * kRawPerKeV;
            // Pulses under the pair threshold still appear in the analog trace but set no probe
            // bits.
            if (charge_raw < s.thresholds[pair]) continue;
            // Tick settings become samples by dividing by ticks per sample: at decimator 2,
            // pre_trig 20 opens the gate 5 samples before the pulse.
            const double gate_open = pl.start - s.pre_trig / ticks_per_sample;
            const double gate_close = gate_open + std::max(1u, s.int_time) / ticks_per_sample;
            set_range(probes, 1, pl.start, pl.start + std::max(1.0, 4.0 / ticks_per_sample));
            set_range(probes, 2, gate_open, gate_close);
            set_range(probes, 4, gate_open, gate_close + s.bl_hold / ticks_per_sample);
            const double gate_length = gate_close - gate_open;
            const bool piled = (i > 0 && pl.start - list[i - 1].start < gate_length) ||
                               (i + 1 < list.size() && list[i + 1].start - pl.start < gate_length);
            if (piled) set_range(probes, 8, gate_open, gate_close);
        }
        const uint32_t base_index = c * kScopeSamples;
        for (uint32_t k = 0; k < kScopeSamples; ++k) {
            // Output sample k goes to cell (position - pre + k) mod 1024, so k = pre lands in
            // position; with position 100 and pre 10, sample 0 lands in cell 90.
            const uint32_t cell = (s.position + kScopeSamples - pre + k) % kScopeSamples;
            const uint32_t index = base_index + cell;
            if (index >= count) continue;
            const double value = baseline + sign * signal[k] + kNoiseAdc * rng.normal();
            const int32_t adc = std::clamp(static_cast<int32_t>(std::lround(value)), 0, kAdcMax);
            raw[index] = static_cast<uint32_t>(adc) | (static_cast<uint32_t>(probes[k]) << 14);
        }
    }
}

}  // namespace kelvra_sim
