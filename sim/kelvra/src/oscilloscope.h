// Captures of the simulated oscilloscope: 32 channels x 1024 samples, one raw word per
// sample kept in a circular memory per channel.
//
// Raw word: [13:0] analog sample (14-bit ADC), [17:14] digital probes 0..3
// (0 trigger, 1 integration gate, 2 baseline hold, 3 pile-up). Word [1024c + m] is
// memory cell m of channel c; the trigger sample sits in cell `position`, so output
// sample k comes from cell (position - pre + k) mod 1024.
#ifndef KELVRA_SIM_OSCILLOSCOPE_H
#define KELVRA_SIM_OSCILLOSCOPE_H

#include <cstdint>

namespace kelvra_sim {

constexpr uint32_t kScopeChannels = 32;
constexpr uint32_t kScopeSamples = 1024;
constexpr uint32_t kScopeWords = kScopeChannels * kScopeSamples;
constexpr int32_t kAdcMax = 16383;
constexpr double kAdcPerKeV = 4.0;

struct CaptureSettings {
    uint32_t polarity;        // 0 positive pulses, else negative
    uint32_t monitor;         // 0 input signal, else baseline-restored signal
    uint32_t offset;          // added to the baseline (two's complement)
    uint32_t pre_trig;        // gate opens this many ticks before the pulse
    uint32_t int_time;        // gate length, ticks
    uint32_t bl_hold;         // baseline held this many ticks after the gate
    uint32_t decimator;       // one sample every 2^decimator ticks (at most 7)
    uint32_t pre;             // samples before the trigger
    uint32_t thresholds[16];  // raw charge a pair needs to fire the trigger probe
    int32_t trigger_pair;     // pair whose pulse made the trigger; -1 for a software trigger
    double rate;              // interactions per second on the whole board
    uint64_t seed;
    uint32_t position;        // memory cell of the trigger sample
};

// Sample period in ns for a decimator setting.
double scope_sample_ns(uint32_t decimator);

// Writes the first `count` (at most kScopeWords) raw words of the capture.
void generate_capture(const CaptureSettings &settings, uint32_t *raw, uint32_t count);

}  // namespace kelvra_sim

#endif
