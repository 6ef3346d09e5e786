#pragma once

// Fit of one peak in a histogram range: a Gaussian plus a linear background, by weighted
// nonlinear least squares (GSL's trust-region solver) with Poisson errors on the counts.
// Pure computation on a copy of the counts; safe from any thread.

#include <string>
#include <vector>

namespace analysis {

// Counts of consecutive bins of equal width; bin i spans
// [first_edge + i * width, first_edge + (i + 1) * width) on the energy axis.
struct FitRange
{
    double first_edge = 0.0;
    double width = 1.0;
    std::vector<double> counts;
};

struct PeakFitResult
{
    bool ok = false;
    std::string error;            // why there is no fit, when !ok
    double centroid = 0.0;        // energy axis units
    double centroid_error = 0.0;
    double sigma = 0.0;
    double sigma_error = 0.0;
    double fwhm = 0.0;            // 2 sqrt(2 ln 2) sigma
    double fwhm_error = 0.0;
    double area = 0.0;            // net counts of the Gaussian
    double area_error = 0.0;
    double background_a = 0.0;    // background counts per bin = a + b * x (x: bin centre)
    double background_b = 0.0;
    double chi2_ndf = 0.0;
    int ndf = 0;
};

// Fewest bins a fit takes: five parameters and at least one degree of freedom.
constexpr int kMinFitBins = 6;

PeakFitResult FitPeak(const FitRange& range);

// Expected counts in bin i of `range` under the fitted model (for drawing and tests).
double FittedCounts(const PeakFitResult& fit, double low_edge, double width);

} // namespace analysis
