// Peak fit on synthetic spectra whose true parameters are known.

#include "analysis/peak_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using analysis::FitPeak;
using analysis::FitRange;
using analysis::PeakFitResult;

namespace {

// True parameters of a synthetic line: area is the Gaussian's total counts, sigma its standard
// deviation in keV, and the background a straight line a + b * x.
struct Truth
{
    double centroid;
    double sigma;
    double area;
    double background_a; // counts per bin at x = 0
    double background_b; // per keV
};

// Standard normal cumulative distribution, written through erfc.
double Phi(double z)
{
    return 0.5 * std::erfc(-z / std::sqrt(2.0));
}

// Expected counts of each bin: the Gaussian integrated over the bin plus the background.
FitRange Expected(const Truth& t, double first_edge, double width, int bins)
{
    FitRange r;
    r.first_edge = first_edge;
    r.width = width;
    for (int i = 0; i < bins; ++i) {
        const double lo = first_edge + i * width;
        const double hi = lo + width;
        // The background is taken at the bin centre; with a = 200 and b = -0.1, the bin from 1332
        // to 1333 expects 200 - 0.1 * 1332.5 = 66.75 background counts.
        r.counts.push_back(t.area * (Phi((hi - t.centroid) / t.sigma) - Phi((lo - t.centroid) / t.sigma)) +
                           t.background_a + t.background_b * (lo + 0.5 * width));
    }
    return r;
}

// Replaces each expected count by one Poisson draw; a fixed seed gives the same spectrum on every
// run.
FitRange Sampled(const FitRange& expected, unsigned seed)
{
    std::mt19937 rng(seed);
    FitRange r = expected;
    for (double& c : r.counts)
        c = double(std::poisson_distribution<long>(c)(rng));
    return r;
}

struct SpectrumCase
{
    const char* name;
    Truth truth;
    double first_edge;
    double width;
    int bins;
};

// The last row spans 488 + 4096 * 0.25 = 1512 keV with the line at 1000; the narrow row puts sigma
// 1.2 keV against 2 keV bins.
const std::vector<SpectrumCase>& Cases()
{
    static const std::vector<SpectrumCase> cases = {
        {"strong line on a flat background", {661.66, 2.5, 20000, 50, 0}, 600, 1.0, 120},
        {"line on a falling background", {1332.49, 3.5, 5000, 200, -0.1}, 1250, 1.0, 160},
        {"line narrower than a bin", {1173.23, 1.2, 3000, 10, 0}, 1140, 2.0, 32},
        {"weak line on a high background", {500, 4.0, 4000, 500, 0}, 440, 1.0, 120},
        {"few counts", {300, 2.0, 200, 0.5, 0}, 280, 1.0, 40},
        {"4096 fine bins", {1000, 3.0, 100000, 20, 0}, 488, 0.25, 4096},
    };
    return cases;
}

// |fit - truth| in units of the fit's error.
double Pull(double fit, double error, double truth)
{
    // A non-positive error yields infinity, so a fit without an error fails every pull bound.
    return error > 0.0 ? std::fabs(fit - truth) / error : std::numeric_limits<double>::infinity();
}

// Ratio of a Gaussian's FWHM to its sigma, 2 * sqrt(2 ln 2).
constexpr double kFwhmPerSigma = 2.3548200450309493;

} // namespace

TEST(PeakFit, RecoversKnownParametersWithinErrors)
{
    for (const SpectrumCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const FitRange expected = Expected(c.truth, c.first_edge, c.width, c.bins);
        const PeakFitResult fit = FitPeak(Sampled(expected, 12345));
        ASSERT_TRUE(fit.ok) << fit.error;
        EXPECT_LT(Pull(fit.centroid, fit.centroid_error, c.truth.centroid), 3.0) << fit.centroid;
        EXPECT_LT(Pull(fit.fwhm, fit.fwhm_error, kFwhmPerSigma * c.truth.sigma), 3.0) << fit.fwhm;
        EXPECT_LT(Pull(fit.area, fit.area_error, c.truth.area), 3.0) << fit.area;
        EXPECT_GT(fit.chi2_ndf, 0.5);
        EXPECT_LT(fit.chi2_ndf, 2.0);
        // Five fitted parameters, three for the line and two for the linear background, leave bins
        // - 5 degrees of freedom.
        EXPECT_EQ(fit.ndf, c.bins - 5);

        // Without noise the fit has no bias worth a tenth of its statistical error.
        const PeakFitResult exact = FitPeak(expected);
        ASSERT_TRUE(exact.ok) << exact.error;
        // The noiseless fit is measured in units of the noisy fit's errors, so each bound caps the
        // bias at a tenth of the statistical scatter.
        EXPECT_LT(Pull(exact.centroid, fit.centroid_error, c.truth.centroid), 0.1);
        EXPECT_LT(Pull(exact.fwhm, fit.fwhm_error, kFwhmPerSigma * c.truth.sigma), 0.1);
        EXPECT_LT(Pull(exact.area, fit.area_error, c.truth.area), 0.1);
        // The background is compared at the centroid rather than coefficient by coefficient, to
        // within 1% of a plus 0.01 counts.
        EXPECT_NEAR(exact.background_a + exact.background_b * c.truth.centroid,
                    c.truth.background_a + c.truth.background_b * c.truth.centroid,
                    0.01 * c.truth.background_a + 0.01);
    }
}

TEST(PeakFit, ErrorsMatchTheScatterOfRepeatedSpectra)
{
    // Over many independent spectra the pulls spread with unit width when the reported
    // errors are right; too small or too large errors move it far from 1.
    const SpectrumCase& c = Cases()[0];
    const FitRange expected = Expected(c.truth, c.first_edge, c.width, c.bins);
    double sumCentroid = 0.0, sumArea = 0.0;
    const int runs = 60;
    for (int seed = 1; seed <= runs; ++seed) {
        const PeakFitResult fit = FitPeak(Sampled(expected, unsigned(seed)));
        ASSERT_TRUE(fit.ok) << fit.error;
        const double pc = (fit.centroid - c.truth.centroid) / fit.centroid_error;
        const double pa = (fit.area - c.truth.area) / fit.area_error;
        sumCentroid += pc * pc;
        sumArea += pa * pa;
    }
    EXPECT_NEAR(std::sqrt(sumCentroid / runs), 1.0, 0.3);
    EXPECT_NEAR(std::sqrt(sumArea / runs), 1.0, 0.3);
}

TEST(PeakFit, RefusesRangesWithoutAPeak)
{
    struct Refusal
    {
        const char* name;
        FitRange range;
        const char* reason;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The flat and noise-only rows have counts but no peak, unlike the all-zero row. Five bins is
    // one short of the minimum of six. A NaN and a negative count are both refused as not numbers.
    const std::vector<Refusal> cases = {
        {"empty range", {0, 1, std::vector<double>(50, 0.0)}, "the range is empty"},
        {"flat range", {0, 1, std::vector<double>(50, 100.0)}, "no peak above the background in the range"},
        {"noise only", Sampled({0, 1, std::vector<double>(200, 400.0)}, 7),
         "no peak above the background in the range"},
        {"five bins", {0, 1, {1, 5, 20, 5, 1}}, "the range holds fewer than 6 bins"},
        {"not a number", {0, 1, {1, 5, nan, 20, 5, 1, 1}}, "the counts are not numbers"},
        {"negative counts", {0, 1, {1, 5, -3, 20, 5, 1, 1}}, "the counts are not numbers"},
        {"no axis", {0, 0.0, {1, 5, 20, 50, 20, 5, 1}}, "the block has no energy axis to fit on"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const PeakFitResult fit = FitPeak(c.range);
        EXPECT_FALSE(fit.ok);
        EXPECT_EQ(fit.error, c.reason);
    }
}
