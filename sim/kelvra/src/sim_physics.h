// What the simulated detector sees: gamma energies from a 137Cs + 60Co source with
// room background, positions along the detector behind a five-slit collimator, the
// share of the 16 detector pairs, and the arrival times of a pulsed beam (Kelvra_LIB.h
// documents the lines, the resolution and the T0 input).
#ifndef KELVRA_SIM_PHYSICS_H
#define KELVRA_SIM_PHYSICS_H

#include <cstdint>

#include "Kelvra_LIB.h"
#include "sim_rng.h"

namespace kelvra_sim {

constexpr int kPairs = 16;
constexpr int kInputs = 32;
constexpr double kRawPerKeV = 10.0;
constexpr double kNoiseRaw = KELVRA_SIM_NOISE_KEV * kRawPerKeV;  // per input, raw charge units
constexpr double kT0PeriodNs = KELVRA_SIM_T0_PERIOD_NS;

// Energy deposited in the detector (keV), before resolution.
double sample_deposit(Rng &rng);
// Measured energy: deposit smeared by the scintillator resolution (KELVRA_SIM_FWHM_AT_CS137).
double smear(double deposit_kev, Rng &rng);
// Arrival time within a T0 period (ns) of the quantile q (0 <= q < 1) of the arrivals with
// the beam on: flat activity plus the beam's flight-time peak. Monotonic in q, so a
// uniform arrival stream mapped through it keeps its order.
double t0_phase_ns(double q);
// Position 0..1 along the detector.
double sample_position(Rng &rng);
// Which pair the gamma hit.
uint32_t sample_pair(Rng &rng);
// Relative share of pair p among all interactions (sums to 1).
double pair_share(uint32_t pair);

}  // namespace kelvra_sim

#endif
