"""A peak fit in numpy alone: a Gaussian on a linear background, by weighted least
squares (Levenberg-Marquardt), for scripts that fit spectra read from the server."""

import math

import numpy as np

FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


def _model(p, x, width):
    area, mu, sigma, a, b = p
    k = width / (sigma * math.sqrt(2.0 * math.pi))
    g = np.exp(-0.5 * ((x - mu) / sigma) ** 2)
    f = area * k * g + a + b * x
    jac = np.empty((x.size, 5))
    jac[:, 0] = k * g
    jac[:, 1] = area * k * g * (x - mu) / sigma ** 2
    jac[:, 2] = area * k * g * ((x - mu) ** 2 / sigma ** 3 - 1.0 / sigma)
    jac[:, 3] = 1.0
    jac[:, 4] = x
    return f, jac


def fit_gaussian(counts, lo=None, hi=None, edges=None, max_iterations=200):
    """Fits counts[i] ~ area * (Gaussian of centroid, sigma over bin i) + a + b * x_i.

    counts: 1-D counts per bin. edges: bin edges (len(counts) + 1), default 0, 1, 2, ...
    so that x is the bin number. lo, hi: the range on that axis (bins whose centres lie
    in it). Errors are Poisson (variance max(count, 1)).

    Returns {"centroid", "centroid_error", "fwhm", "fwhm_error", "area", "area_error",
    "background": [a, b], "chi2_ndf"} in the units of `edges`; ValueError when the range
    holds fewer than 6 bins or holds no peak."""
    y_all = np.asarray(counts, dtype=float).ravel()
    if edges is None:
        edges = np.arange(y_all.size + 1, dtype=float)
    edges = np.asarray(edges, dtype=float)
    if edges.size != y_all.size + 1:
        raise ValueError("edges must have one more entry than counts")
    centres = 0.5 * (edges[:-1] + edges[1:])
    keep = np.ones(y_all.size, dtype=bool)
    if lo is not None:
        keep &= centres >= lo
    if hi is not None:
        keep &= centres <= hi
    x = centres[keep]
    y = y_all[keep]
    widths = np.diff(edges)[keep]
    if x.size < 6:
        raise ValueError("the range holds fewer than 6 bins")
    width = float(np.mean(widths))
    # Centred axis: keeps the background terms apart on a range far from 0.
    xc = 0.5 * (x[0] + x[-1])
    u = x - xc

    # Start: a line through the edges of the range, the excess above it as the peak.
    n_edge = max(2, x.size // 10)
    left, right = float(np.mean(y[:n_edge])), float(np.mean(y[-n_edge:]))
    b0 = (right - left) / (u[-n_edge // 2] - u[n_edge // 2]) if u[-1] != u[0] else 0.0
    a0 = 0.5 * (left + right)
    excess = np.clip(y - (a0 + b0 * u), 0.0, None)
    if not excess.sum() > 0.0:
        raise ValueError("no peak above the background in the range")
    mu0 = float(np.sum(excess * u) / excess.sum())
    s0 = float(math.sqrt(max(np.sum(excess * (u - mu0) ** 2) / excess.sum(), width ** 2)))
    p = np.array([excess.sum(), mu0, s0, a0, b0])

    def minimise(p, weight):
        def chi2(params):
            f, _ = _model(params, u, width)
            return float(np.sum(weight * (y - f) ** 2))

        lam = 1e-3
        best = chi2(p)
        for _ in range(max_iterations):
            f, jac = _model(p, u, width)
            jw = jac * weight[:, None]
            alpha = jw.T @ jac
            beta = jw.T @ (y - f)
            improved = converged = False
            while lam < 1e10:
                step = np.linalg.solve(alpha + lam * np.diag(np.diag(alpha)), beta)
                trial = p + step
                if trial[2] > 0.0:
                    c = chi2(trial)
                    if c <= best:
                        converged = best - c < 1e-8 * max(best, 1.0)
                        p, best, improved = trial, c, True
                        lam = max(lam / 10.0, 1e-12)
                        break
                lam *= 10.0
            if not improved or converged:
                break
        return p, best

    # Weights from the counts pull a fit down where counts are few; a second pass weighs
    # by the first pass's model instead.
    p, best = minimise(p, 1.0 / np.maximum(y, 1.0))
    weight = 1.0 / np.maximum(_model(p, u, width)[0], 1.0)
    p, best = minimise(p, weight)

    _, jac = _model(p, u, width)
    try:
        cov = np.linalg.inv((jac * weight[:, None]).T @ jac)
    except np.linalg.LinAlgError:
        raise ValueError("the fit does not converge on this range") from None
    ndf = max(x.size - 5, 1)
    err = np.sqrt(np.clip(np.diag(cov), 0.0, None))
    area, mu, sigma, a, b = p
    return {
        "centroid": float(mu + xc),
        "centroid_error": float(err[1]),
        "fwhm": float(abs(sigma) * FWHM_PER_SIGMA),
        "fwhm_error": float(err[2] * FWHM_PER_SIGMA),
        "area": float(area),
        "area_error": float(err[0]),
        "background": [float(a - b * xc), float(b)],
        "chi2_ndf": best / ndf,
    }


def gaussian_counts(fit, edges):
    """Expected counts per bin under a fit_gaussian result, for plotting."""
    edges = np.asarray(edges, dtype=float)
    x = 0.5 * (edges[:-1] + edges[1:])
    w = np.diff(edges)
    sigma = fit["fwhm"] / FWHM_PER_SIGMA
    g = fit["area"] * w / (sigma * math.sqrt(2.0 * math.pi)) * np.exp(-0.5 * ((x - fit["centroid"]) / sigma) ** 2)
    a, b = fit["background"]
    return g + a + b * x
