// Fast random numbers for the board simulation: xoshiro256** seeded by splitmix64,
// and a tabulated inverse normal so one Gaussian costs a table lookup.
#ifndef KELVRA_SIM_RNG_H
#define KELVRA_SIM_RNG_H

#include <cmath>
#include <cstdint>

namespace kelvra_sim {

inline uint64_t splitmix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Inverse normal CDF at (i + 0.5) / kNormalTableSize; tails end near 3.8 sigma.
constexpr int kNormalTableSize = 16384;
const float *normal_table();

class Rng {
public:
    explicit Rng(uint64_t seed = 1) { reseed(seed); }

    void reseed(uint64_t seed) {
        uint64_t sm = seed;
        for (auto &word : s_) word = splitmix64(sm);
    }

    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // [0, 1)
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // (0, 1]: safe for log().
    double uniform_open0() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }

    double exponential(double mean) { return -std::log(uniform_open0()) * mean; }

    double normal() {
        const uint64_t r = next();
        const uint32_t index = static_cast<uint32_t>(r >> 50);  // 14 bits
        const double frac = static_cast<double>((r >> 18) & 0xFFFFFFFFull) * 0x1.0p-32;
        const float *table = normal_table();
        const uint32_t next_index = index + 1 < static_cast<uint32_t>(kNormalTableSize) ? index + 1 : index;
        return table[index] + (table[next_index] - table[index]) * frac;
    }

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

}  // namespace kelvra_sim

#endif
