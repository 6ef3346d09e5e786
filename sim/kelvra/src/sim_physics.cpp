/*
 * Draws random detector events. These are deposited energies from four gamma lines and a room
 * background, energy smearing that grows with the square root of energy, a hit position from 0 to
 * 1, the hit pair from a parabolic share profile, and an arrival phase within a T0 period. The
 * tables are built once, on first use, through function-local statics. Both inverse tables are
 * built the same way: a density is summed on a fine grid into a CDF, which is inverted at evenly
 * spaced fractions by linear interpolation.
 */
#include "sim_physics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kelvra_sim {
namespace {

constexpr double kElectronMass = 510.999;  // keV

// Acklam's rational approximation of the inverse normal CDF (relative error ~1e-9).
double inverse_normal(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01,  -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    const double low = 0.02425;
    // The lower tail uses q = sqrt(-2 ln p); the upper tail reuses this branch by symmetry.
    if (p < low) {
        const double q = std::sqrt(-2 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    }
    if (p > 1 - low) return -inverse_normal(1 - p);
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

struct NormalTable {
    std::array<float, kNormalTableSize> values;
    NormalTable() {
        for (int i = 0; i < kNormalTableSize; ++i)
            values[i] = static_cast<float>(inverse_normal((i + 0.5) / kNormalTableSize));
    }
};

// Inverse CDF of the Klein-Nishina electron energy for one gamma line.
class ComptonTable {
public:
    static constexpr int kSize = 1024;

    explicit ComptonTable(double gamma_kev) {
        const double alpha = gamma_kev / kElectronMass;
        // The Compton edge is E × 2α / (1 + 2α); for the 661.657 keV line α ≈ 1.295 and the edge
        // is about 477 keV.
        edge_ = gamma_kev * 2 * alpha / (1 + 2 * alpha);
        const int steps = 8192;
        std::vector<double> cdf(steps + 1, 0.0);
        for (int i = 1; i <= steps; ++i) {
            const double t = edge_ * (i - 0.5) / steps;
            const double s = t / gamma_kev;
            const double density =
                2 + s * s / (alpha * alpha * (1 - s) * (1 - s)) + s / (1 - s) * (s - 2 / alpha);
            // The density is summed by the midpoint rule, with negative values clamped to zero, so
            // the CDF never decreases.
            cdf[i] = cdf[i - 1] + std::max(density, 0.0);
        }
        int j = 0;
        for (int k = 0; k <= kSize; ++k) {
            const double target = cdf[steps] * k / kSize;
            while (j < steps && cdf[j + 1] < target) ++j;
            const double span = cdf[j + 1] - cdf[j];
            const double frac = span > 0 ? (target - cdf[j]) / span : 0.0;
            inverse_[k] = edge_ * (j + std::clamp(frac, 0.0, 1.0)) / steps;
        }
    }

    double edge() const { return edge_; }

    double sample(Rng &rng) const {
        const double x = rng.uniform() * kSize;
        const int k = static_cast<int>(x);
        return inverse_[k] + (inverse_[k + 1] - inverse_[k]) * (x - k);
    }

private:
    double edge_ = 0;
    std::array<double, kSize + 1> inverse_{};
};

// Inverse of the cumulative arrival share over one T0 period: (1 - beam) * t / period for
// the flat activity plus beam * (Gaussian CDF of the flight time, cut to the period).
class ArrivalTable {
public:
    static constexpr int kSize = 4096;

    ArrivalTable() {
        const int steps = 1 << 17;
        const double beam = KELVRA_SIM_BEAM_SHARE;
        auto gauss = [](double t) {
            return 0.5 * std::erfc(-(t - KELVRA_SIM_FLIGHT_NS) / (KELVRA_SIM_FLIGHT_SIGMA_NS * std::sqrt(2.0)));
        };
        const double g0 = gauss(0.0);
        // Dividing by gspan rescales the Gaussian part to run from 0 at t = 0 to 1 at the period,
        // so the whole CDF ends at 1.
        const double gspan = gauss(kT0PeriodNs) - g0;
        std::vector<double> cdf(steps + 1);
        for (int i = 0; i <= steps; ++i) {
            const double t = kT0PeriodNs * i / steps;
            cdf[i] = (1 - beam) * i / steps + beam * (gauss(t) - g0) / gspan;
        }
        int j = 0;
        for (int k = 0; k <= kSize; ++k) {
            const double target = static_cast<double>(k) / kSize;
            while (j < steps - 1 && cdf[j + 1] < target) ++j;
            const double span = cdf[j + 1] - cdf[j];
            const double frac = span > 0 ? (target - cdf[j]) / span : 0.0;
            inverse_[k] = kT0PeriodNs * (j + std::clamp(frac, 0.0, 1.0)) / steps;
        }
    }

    double at(double q) const {
        const double x = std::clamp(q, 0.0, 1.0) * kSize;
        // Capping k at kSize - 1 lets q = 1 still interpolate: k = 4095 with weight 1 on
        // inverse_[4096].
        const int k = std::min(static_cast<int>(x), kSize - 1);
        return inverse_[k] + (inverse_[k + 1] - inverse_[k]) * (x - k);
    }

private:
    std::array<double, kSize + 1> inverse_{};
};

struct Line {
    double energy;
    double photo_fraction;      // full absorption
    double backscatter_fraction;
    ComptonTable compton;
    Line(double e, double photo, double back) : energy(e), photo_fraction(photo), backscatter_fraction(back), compton(e) {}
};

struct Physics {
    Line cs662{661.657, 0.32, 0.05};
    Line co1173{1173.228, 0.22, 0.04};
    Line co1332{1332.492, 0.20, 0.04};
    Line k1461{1460.820, 0.18, 0.04};
    std::array<double, kPairs> share{};
    std::array<uint8_t, 4096> pair_lookup{};

    Physics() {
        // Pairs near the middle of the array see more of the source.
        double sum = 0;
        for (int p = 0; p < kPairs; ++p) {
            const double x = (p - 7.5) / 7.5;
            // Before normalising, share runs from 0.55 at the end pairs (x = ±1) to almost 1 near
            // the centre.
            share[p] = 1.0 - 0.45 * x * x;
            sum += share[p];
        }
        double acc = 0;
        size_t filled = 0;
        for (int p = 0; p < kPairs; ++p) {
            share[p] /= sum;
            acc += share[p];
            // Each pair owns lookup entries up to the rounded running share × 4096; the last pair
            // always fills to the end, so rounding leaves no entry unset.
            const size_t until = p == kPairs - 1 ? pair_lookup.size()
                                                 : static_cast<size_t>(std::lround(acc * pair_lookup.size()));
            for (; filled < until; ++filled) pair_lookup[filled] = static_cast<uint8_t>(p);
        }
    }

    double line(const Line &l, Rng &rng) const {
        const double r = rng.uniform();
        // Cumulative cuts: for the 662 keV line, r < 0.32 gives full absorption, r below 0.37
        // backscatter, r below 0.44 the valley, and the remaining 56% the Compton continuum.
        if (r < l.photo_fraction) return l.energy;
        if (r < l.photo_fraction + l.backscatter_fraction) {
            // Photon scattered back into the crystal from the shielding behind it.
            const double alpha = l.energy / kElectronMass;
            // The backscatter peak sits at E / (1 + 2α), about 184 keV for the 662 keV line, with
            // a 12 keV Gaussian spread.
            return l.energy / (1 + 2 * alpha) + 12.0 * rng.normal();
        }
        if (r < l.photo_fraction + l.backscatter_fraction + 0.07) {
            // Multiple scattering fills the valley between the edge and the peak.
            return l.compton.edge() + (l.energy - l.compton.edge()) * rng.uniform();
        }
        return l.compton.sample(rng);
    }
};

const Physics &physics() {
    static const Physics instance;
    return instance;
}

}  // namespace

const float *normal_table() {
    static const NormalTable table;
    return table.values.data();
}

double sample_deposit(Rng &rng) {
    const Physics &ph = physics();
    const double r = rng.uniform();
    // 55% of events come from the 662 keV line (7% of those as 32.2 keV x-rays), 35% from the 1173
    // and 1332 keV lines split evenly, and 10% from background, a quarter of which is the 1461 keV
    // line.
    if (r < 0.55) {
        if (rng.uniform() < 0.07) return 32.2;  // Ba K x-rays following the 137Cs decay
        return ph.line(ph.cs662, rng);
    }
    if (r < 0.90) return rng.uniform() < 0.5 ? ph.line(ph.co1173, rng) : ph.line(ph.co1332, rng);
    // Room background: falling low-energy continuum and the 40K line.
    if (rng.uniform() < 0.25) return ph.line(ph.k1461, rng);
    return 20.0 + rng.exponential(140.0);
}

double smear(double deposit_kev, Rng &rng) {
    if (deposit_kev <= 0) return 0;
    // Dividing by 2.35482 turns FWHM into sigma; scaling by sqrt(E / E_ref) gives a deposit four
    // times the reference energy twice the reference sigma.
    const double sigma = KELVRA_SIM_FWHM_AT_CS137 / 2.3548200450309493 * std::sqrt(deposit_kev / KELVRA_SIM_CS137_KEV);
    // Smeared energies are clamped at zero.
    return std::max(0.0, deposit_kev + sigma * rng.normal());
}

double t0_phase_ns(double q) {
    static const ArrivalTable table;
    return table.at(q);
}

double sample_position(Rng &rng) {
    // Five collimator slits; some gammas get through the collimator body.
    if (rng.uniform() < 0.15) return rng.uniform();
    const double centre = 0.1 + 0.2 * rng.below(5);
    return std::clamp(centre + 0.012 * rng.normal(), 0.0, 1.0);
}

// The shifted value indexes pair_lookup, so a pair's chance follows how many of the 4096 entries
// it owns.
uint32_t sample_pair(Rng &rng) { return physics().pair_lookup[rng.next() >> 52]; }

// Pairs outside the range get a share of 0.
double pair_share(uint32_t pair) { return pair < kPairs ? physics().share[pair] : 0.0; }

}  // namespace kelvra_sim
