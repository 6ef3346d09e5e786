// Event word stream of the simulated board: three 32-bit words per energy-pair event.
//
//   word 0  [31:30] = 0b11  header
//           [29:26] pair 0..15
//           [25:0]  time stamp bits 47..22 (8 ns ticks since run start)
//   word 1  [31:30] = 0b10
//           [29:8]  time stamp bits 21..0
//           [7:0]   charge A bits 15..8
//   word 2  [31:30] = 0b01
//           [29:22] charge A bits 7..0
//           [21:6]  charge B (16 bits)
//           [5:0]   flags: bit 0 pile-up, bit 1 A saturated, bit 2 B saturated
//
// The two tag bits let a decoder resynchronise on the next header when words were
// lost mid-event (a full download buffer takes only part of a download). Time
// stamps wrap after 2^48 ticks (26 days).
#ifndef KELVRA_SIM_EVENT_WORDS_H
#define KELVRA_SIM_EVENT_WORDS_H

#include <cstdint>

namespace kelvra_sim {

constexpr uint32_t kWordsPerEvent = 3;
constexpr uint32_t kTagHeader = 3;
constexpr uint32_t kTagTime = 2;
constexpr uint32_t kTagCharge = 1;
constexpr uint64_t kTimeMask = (uint64_t{1} << 48) - 1;

constexpr uint32_t kFlagPileUp = 1;
constexpr uint32_t kFlagSaturatedA = 2;
constexpr uint32_t kFlagSaturatedB = 4;

struct EventFields {
    uint64_t time;
    uint32_t pair;
    uint32_t charge_a;
    uint32_t charge_b;
    uint32_t flags;
};

inline uint32_t word_tag(uint32_t word) { return word >> 30; }

inline void encode_event(const EventFields &e, uint32_t *out) {
    const uint64_t t = e.time & kTimeMask;
    out[0] = (kTagHeader << 30) | ((e.pair & 0xFu) << 26) | static_cast<uint32_t>(t >> 22);
    out[1] = (kTagTime << 30) | (static_cast<uint32_t>(t & 0x3FFFFFu) << 8) | ((e.charge_a >> 8) & 0xFFu);
    out[2] = (kTagCharge << 30) | ((e.charge_a & 0xFFu) << 22) | ((e.charge_b & 0xFFFFu) << 6) | (e.flags & 0x3Fu);
}

inline EventFields decode_event(uint32_t w0, uint32_t w1, uint32_t w2) {
    EventFields e;
    e.time = (static_cast<uint64_t>(w0 & 0x3FFFFFFu) << 22) | ((w1 >> 8) & 0x3FFFFFu);
    e.pair = (w0 >> 26) & 0xFu;
    e.charge_a = ((w1 & 0xFFu) << 8) | ((w2 >> 22) & 0xFFu);
    e.charge_b = (w2 >> 6) & 0xFFFFu;
    e.flags = w2 & 0x3Fu;
    return e;
}

}  // namespace kelvra_sim

#endif
