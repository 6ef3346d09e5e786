#include "peak_fit.h"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace analysis {

namespace {

constexpr int kParams = 5; // area, centroid, sigma, background offset, background slope
constexpr double kFwhmPerSigma = 2.3548200450309493; // 2 sqrt(2 ln 2)
constexpr double kInvSqrt2 = 0.70710678118654752;
constexpr double kInvSqrt2Pi = 0.39894228040143268;

double Phi(double z) { return 0.5 * std::erfc(-z * kInvSqrt2); }
double Density(double z) { return kInvSqrt2Pi * std::exp(-0.5 * z * z); }

// The solver works in bin units around the middle of the range (u = (x - mid) / width),
// which keeps the Jacobian well scaled whatever the energy axis is.
struct Problem
{
    const std::vector<double>* counts;
    std::vector<double> lowEdge; // u of each bin's low edge; the high edge is +1
    std::vector<double> sigma;   // Poisson error of each bin
};

// Counts of the Gaussian integrated over the bin, so wide bins bias neither the
// centroid nor the width, plus the background at the bin centre.
double Model(const double* p, double low)
{
    const double zLow = (low - p[1]) / p[2];
    const double zHigh = (low + 1.0 - p[1]) / p[2];
    return p[0] * (Phi(zHigh) - Phi(zLow)) + p[3] + p[4] * (low + 0.5);
}

int Residuals(const gsl_vector* x, void* data, gsl_vector* f)
{
    const auto* problem = static_cast<const Problem*>(data);
    const double p[kParams] = {gsl_vector_get(x, 0), gsl_vector_get(x, 1), gsl_vector_get(x, 2),
                               gsl_vector_get(x, 3), gsl_vector_get(x, 4)};
    if (p[2] == 0.0)
        return GSL_EDOM;
    for (std::size_t i = 0; i < problem->lowEdge.size(); ++i) {
        const double r = (Model(p, problem->lowEdge[i]) - (*problem->counts)[i]) / problem->sigma[i];
        gsl_vector_set(f, i, r);
    }
    return GSL_SUCCESS;
}

int Jacobian(const gsl_vector* x, void* data, gsl_matrix* J)
{
    const auto* problem = static_cast<const Problem*>(data);
    const double area = gsl_vector_get(x, 0);
    const double mu = gsl_vector_get(x, 1);
    const double sigma = gsl_vector_get(x, 2);
    if (sigma == 0.0)
        return GSL_EDOM;
    for (std::size_t i = 0; i < problem->lowEdge.size(); ++i) {
        const double low = problem->lowEdge[i];
        const double zLow = (low - mu) / sigma;
        const double zHigh = (low + 1.0 - mu) / sigma;
        const double dLow = Density(zLow);
        const double dHigh = Density(zHigh);
        const double s = problem->sigma[i];
        gsl_matrix_set(J, i, 0, (Phi(zHigh) - Phi(zLow)) / s);
        gsl_matrix_set(J, i, 1, area * (dLow - dHigh) / sigma / s);
        gsl_matrix_set(J, i, 2, area * (dLow * zLow - dHigh * zHigh) / sigma / s);
        gsl_matrix_set(J, i, 3, 1.0 / s);
        gsl_matrix_set(J, i, 4, (low + 0.5) / s);
    }
    return GSL_SUCCESS;
}

struct WorkspaceDeleter
{
    void operator()(gsl_multifit_nlinear_workspace* w) const { gsl_multifit_nlinear_free(w); }
};
struct VectorDeleter
{
    void operator()(gsl_vector* v) const { gsl_vector_free(v); }
};
struct MatrixDeleter
{
    void operator()(gsl_matrix* m) const { gsl_matrix_free(m); }
};

struct Solution
{
    bool converged = false;
    double p[kParams] = {};
    double error[kParams] = {};
    double chi2 = 0.0;
};

Solution Solve(Problem& problem, const double* start)
{
    Solution out;
    const std::size_t n = problem.lowEdge.size();
    gsl_multifit_nlinear_fdf fdf;
    fdf.f = &Residuals;
    fdf.df = &Jacobian;
    fdf.fvv = nullptr;
    fdf.n = n;
    fdf.p = kParams;
    fdf.params = &problem;
    gsl_multifit_nlinear_parameters params = gsl_multifit_nlinear_default_parameters();
    std::unique_ptr<gsl_multifit_nlinear_workspace, WorkspaceDeleter> w(
        gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &params, n, kParams));
    std::unique_ptr<gsl_vector, VectorDeleter> x0(gsl_vector_alloc(kParams));
    std::unique_ptr<gsl_matrix, MatrixDeleter> covar(gsl_matrix_alloc(kParams, kParams));
    if (!w || !x0 || !covar)
        return out;
    for (int i = 0; i < kParams; ++i)
        gsl_vector_set(x0.get(), std::size_t(i), start[i]);
    if (gsl_multifit_nlinear_init(x0.get(), &fdf, w.get()) != GSL_SUCCESS)
        return out;
    int info = 0;
    const int status = gsl_multifit_nlinear_driver(200, 1e-10, 1e-10, 0.0, nullptr, nullptr, &info, w.get());
    // Started at an exact minimum (a noiseless spectrum, or a second pass that changes
    // nothing) the solver finds no step to take; the convergence test then decides.
    if (status != GSL_SUCCESS &&
        (gsl_multifit_nlinear_test(1e-10, 1e-8, 0.0, &info, w.get()) != GSL_SUCCESS || info == 0))
        return out;
    const gsl_vector* x = gsl_multifit_nlinear_position(w.get());
    const gsl_vector* f = gsl_multifit_nlinear_residual(w.get());
    gsl_blas_ddot(f, f, &out.chi2);
    if (gsl_multifit_nlinear_covar(gsl_multifit_nlinear_jac(w.get()), 0.0, covar.get()) != GSL_SUCCESS)
        return out;
    for (int i = 0; i < kParams; ++i) {
        out.p[i] = gsl_vector_get(x, std::size_t(i));
        out.error[i] = std::sqrt(std::max(0.0, gsl_matrix_get(covar.get(), std::size_t(i), std::size_t(i))));
        if (!std::isfinite(out.p[i]) || !std::isfinite(out.error[i]))
            return out;
    }
    out.converged = std::isfinite(out.chi2);
    return out;
}

PeakFitResult Refuse(const char* reason)
{
    PeakFitResult r;
    r.error = reason;
    return r;
}

} // namespace

PeakFitResult FitPeak(const FitRange& range)
{
    // GSL's default handler aborts the process; every status is checked here instead.
    static std::once_flag handlerOff;
    std::call_once(handlerOff, [] { gsl_set_error_handler_off(); });

    const int n = int(range.counts.size());
    if (n < kMinFitBins)
        return Refuse("the range holds fewer than 6 bins");
    if (!(range.width > 0.0) || !std::isfinite(range.width) || !std::isfinite(range.first_edge))
        return Refuse("the block has no energy axis to fit on");
    double total = 0.0;
    for (double c : range.counts) {
        if (!(c >= 0.0) || !std::isfinite(c))
            return Refuse("the counts are not numbers");
        total += c;
    }
    if (total <= 0.0)
        return Refuse("the range is empty");

    Problem problem;
    problem.counts = &range.counts;
    problem.lowEdge.resize(std::size_t(n));
    problem.sigma.resize(std::size_t(n));
    const double mid = 0.5 * n;
    for (int i = 0; i < n; ++i)
        problem.lowEdge[std::size_t(i)] = i - mid;

    // Start: a line through the mean counts of both ends, the net counts above it as the
    // area, the highest net bin as the centroid and area / height as the width.
    const int k = std::max(1, std::min(8, n / 6));
    double left = 0.0, right = 0.0;
    for (int i = 0; i < k; ++i) {
        left += range.counts[std::size_t(i)];
        right += range.counts[std::size_t(n - 1 - i)];
    }
    left /= k;
    right /= k;
    const double uLeft = problem.lowEdge[0] + 0.5 * k;
    const double uRight = problem.lowEdge[std::size_t(n - 1)] + 1.0 - 0.5 * k;
    const double slope = (right - left) / (uRight - uLeft);
    const double offset = left - slope * uLeft;
    double net = 0.0, height = 0.0;
    int peakBin = 0;
    for (int i = 0; i < n; ++i) {
        const double above = range.counts[std::size_t(i)] - (offset + slope * (problem.lowEdge[std::size_t(i)] + 0.5));
        net += above;
        if (above > height) {
            height = above;
            peakBin = i;
        }
    }
    // A peak must stand out of the Poisson noise of the whole range.
    if (!(net > 3.0 * std::sqrt(total)) || height <= 0.0)
        return Refuse("no peak above the background in the range");
    const double sigma0 = std::clamp(net / (height * 2.5066282746310002), 0.5, 0.25 * n);
    double start[kParams] = {net, problem.lowEdge[std::size_t(peakBin)] + 0.5, sigma0, offset, slope};

    // First pass weighs each bin by its own counts; the second by the first fit's
    // expectation, which removes the low bias that counts-based weights give a peak.
    for (int i = 0; i < n; ++i)
        problem.sigma[std::size_t(i)] = std::sqrt(std::max(range.counts[std::size_t(i)], 1.0));
    Solution s = Solve(problem, start);
    if (!s.converged)
        return Refuse("the fit did not converge");
    for (int i = 0; i < n; ++i)
        problem.sigma[std::size_t(i)] = std::sqrt(std::max(Model(s.p, problem.lowEdge[std::size_t(i)]), 1.0));
    s = Solve(problem, s.p);
    if (!s.converged)
        return Refuse("the fit did not converge");

    double area = s.p[0], mu = s.p[1], sigma = s.p[2];
    if (sigma < 0.0) { // the model is symmetric in the sign of sigma times area
        sigma = -sigma;
        area = -area;
    }
    if (!(area > 0.0) || !(sigma > 0.0) || mu < problem.lowEdge[0] ||
        mu > problem.lowEdge[std::size_t(n - 1)] + 1.0 || sigma > n)
        return Refuse("no peak in the range");

    PeakFitResult r;
    r.ndf = n - kParams;
    r.chi2_ndf = s.chi2 / r.ndf;
    // Errors grow with a poor fit (chi2/ndf above 1), never shrink below the Poisson ones.
    const double scale = std::sqrt(std::max(1.0, r.chi2_ndf));
    // A Gaussian fitted to background noise has an area within a few errors of nothing.
    if (!(area > 3.0 * s.error[0] * scale))
        return Refuse("no peak above the background in the range");
    r.ok = true;
    const double w = range.width;
    const double xMid = range.first_edge + mid * w;
    r.centroid = xMid + mu * w;
    r.centroid_error = s.error[1] * w * scale;
    r.sigma = sigma * w;
    r.sigma_error = s.error[2] * w * scale;
    r.fwhm = kFwhmPerSigma * r.sigma;
    r.fwhm_error = kFwhmPerSigma * r.sigma_error;
    r.area = area;
    r.area_error = s.error[0] * scale;
    // a' + b' u with u = (x - xMid) / w, as a + b x.
    r.background_b = s.p[4] / w;
    r.background_a = s.p[3] - s.p[4] * xMid / w;
    return r;
}

double FittedCounts(const PeakFitResult& fit, double low_edge, double width)
{
    if (!fit.ok || !(fit.sigma > 0.0))
        return 0.0;
    const double zLow = (low_edge - fit.centroid) / fit.sigma;
    const double zHigh = (low_edge + width - fit.centroid) / fit.sigma;
    return fit.area * (Phi(zHigh) - Phi(zLow)) + fit.background_a +
           fit.background_b * (low_edge + 0.5 * width);
}

} // namespace analysis
