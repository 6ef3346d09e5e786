// What the simulated detector sees: gamma energies from a 137Cs + 60Co source with
// room background, positions along the detector behind a five-slit collimator, and
// the share of the 16 detector pairs.
#ifndef KELVRA_SIM_PHYSICS_H
#define KELVRA_SIM_PHYSICS_H

#include <cstdint>

#include "sim_rng.h"

namespace kelvra_sim {

constexpr int kPairs = 16;
constexpr int kInputs = 32;
constexpr double kRawPerKeV = 10.0;
constexpr double kNoiseRaw = 15.0;  // electronic noise per input, raw charge units

// Energy deposited in the detector (keV), before resolution.
double sample_deposit(Rng &rng);
// Measured energy: deposit smeared by the scintillator resolution (7% FWHM at 662 keV).
double smear(double deposit_kev, Rng &rng);
// Position 0..1 along the detector.
double sample_position(Rng &rng);
// Which pair the gamma hit.
uint32_t sample_pair(Rng &rng);
// Relative share of pair p among all interactions (sums to 1).
double pair_share(uint32_t pair);

}  // namespace kelvra_sim

#endif
