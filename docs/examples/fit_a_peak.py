#!/usr/bin/env python3
"""Take a short run and fit the 662 keV line, cell by cell as in a notebook.

    PYTHONPATH=python python3 docs/examples/fit_a_peak.py [--port 51234] [--seconds 10]
    python3 docs/examples/fit_a_peak.py --live        # fit the live spectrum, no run

Needs a server on the demo configuration (scripts/run-demo.sh); with a control token
set ORVANE_TOKEN. Prints the fit of the summed sum spectrum by numpy, and the server's
own fit of the fullest channel beside a numpy fit of the same counts.
"""

# %% Connect
import argparse
import time

import numpy as np

import orvane

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--host", default="localhost")
parser.add_argument("--port", type=int, default=orvane.DEFAULT_PORT)
parser.add_argument("--seconds", type=float, default=10.0, help="length of the run")
parser.add_argument("--run-id", default=time.strftime("fit-%Y%m%d-%H%M%S"))
parser.add_argument("--live", action="store_true", help="fit the live spectrum, record no run")
args = parser.parse_args()

# The demo's sum spectrum: one channel per detector pair, gain 1 (one bin per unit).
SUM = "processing/0/filter_chain/energy/chain/sum_spectrum"
PEAK = (560.0, 760.0)

client = orvane.Client(args.host, args.port)

# %% Count: the spectrum counts only in freerun
client.run_control(SUM, "freerun")
if args.live:
    orvane.wait_until(lambda: client.spectrum(SUM).sum() > 20000, timeout=120, what="20000 counts")
else:
    client.reset_histogram(SUM)
    client.start_dump(args.run_id, stop_after_s=args.seconds)
    run = orvane.wait_until(
        lambda: (lambda r: r if r["state"] == "stopped" else None)(client.get_state()["run"]),
        timeout=args.seconds + 60, poll=0.5, what=f"run {args.run_id} to end")
    print(f"run {run['run_id']}: {run['events']:.0f} events stored in {run['live_s']:.1f} s")
    counters = client.get_counters()
    print(f"events lost in the chains: {counters['lost']}")

# %% Read the spectrum: 16 channels x 2048 bins as a numpy array
counts = client.spectrum(SUM)
total = counts.sum(axis=0)
print(f"sum spectrum: {counts.shape[0]} channels x {counts.shape[1]} bins, {total.sum()} counts")

# %% Fit with numpy: Gaussian plus linear background, Poisson weights
fit = orvane.fit_gaussian(total, *PEAK)
print("numpy fit, all channels: centroid {centroid:.2f} ± {centroid_error:.2f}, FWHM {fwhm:.2f} ± "
      "{fwhm_error:.2f}, area {area:.0f} ± {area_error:.0f}, chi2/ndf {chi2_ndf:.2f}".format(**fit))
print(f"resolution at the peak: {100 * fit['fwhm'] / fit['centroid']:.1f} % FWHM")

# %% The server fits one channel itself; compare it with numpy on the same counts
channel = int(np.argmax(counts[:, int(PEAK[0]):int(PEAK[1])].sum(axis=1)))
server_fit = client.fit(SUM, channel, *PEAK)
numpy_fit = orvane.fit_gaussian(counts[channel], *PEAK)
for name, f in (("server", server_fit), ("numpy", numpy_fit)):
    print(f"channel {channel}, {name:6s}: centroid {f['centroid']:.2f} ± {f['centroid_error']:.2f}, "
          f"FWHM {f['fwhm']:.2f}, area {f['area']:.0f} ± {f['area_error']:.0f}")

# %% Plot, when matplotlib is there
try:
    import matplotlib.pyplot as plt
except ImportError:
    plt = None
if plt is not None:
    from orvane.peaks import gaussian_counts
    edges = np.arange(total.size + 1.0)
    plt.step(edges[:-1], total, where="post", label="counts")
    sel = slice(int(PEAK[0]), int(PEAK[1]) + 1)
    plt.plot(edges[sel] + 0.5, gaussian_counts(fit, edges)[sel], label="fit")
    plt.xlim(PEAK[0] - 100, PEAK[1] + 100)
    plt.xlabel("energy (bin)")
    plt.legend()
    plt.savefig("fit_a_peak.png")
    print("plot: fit_a_peak.png")

client.close()
