"""Accuracy of unwrap's methods against scikit-image, side by side in one run.

Run through scripts/accuracy. A pixel is right when the result differs from
the truth by the multiple of 2*pi that fits most pixels; invalid pixels are
left out. Each case runs over several seeds of its noise, and the table gives
the worst seed (and the mean over the seeds). Times are the medians of the
unwrap itself over every seed and each of --repeats runs of it (3 by
default; the results must not differ between runs): unwrap's summary line,
or the call for scikit-image. Runs alternate between the methods, so that
a slow minute of the machine falls on all of them alike.

    scripts/accuracy              # every case at 480 x 640, and some at 2048 x 2048
    scripts/accuracy --quick      # one seed, no 2048 x 2048
    scripts/accuracy --repeats 5  # five timed runs of each method a seed
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage.restoration import unwrap_phase

# "mcf, unit weights" is the flow with every pixel weighing 1 (a weights file
# of ones); plain "mcf" weighs each gradient by the quality of the data.
METHODS = [
    ("ls", ["--method", "ls"]),
    ("irls", ["--method", "irls"]),
    ("mcf, unit weights", ["--method", "mcf", "--weights", "{ones}"]),
    ("mcf", ["--method", "mcf"]),
    ("default", []),
]


def benchmark_arguments(default_rounds):
    """The unwrap executable and the rounds a benchmark script is given."""
    import sys
    return sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else default_rounds


def markdown_header(*columns):
    """Prints the head of a Markdown table of these columns."""
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))


def wrap(p):
    return np.angle(np.exp(1j * p))


def steepest(f):
    gy, gx = np.gradient(f)
    return float(np.max(np.hypot(gx, gy)))


def peaks(rows, cols, slope):
    """Peaks and valleys over the map, scaled so that the steepest slope is
    `slope` rad/px."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    u, v = (x - cols / 2) / (cols / 6), (y - rows / 2) / (rows / 6)
    f = (3 * (1 - u) ** 2 * np.exp(-u ** 2 - (v + 1) ** 2) - 10 * (u / 5 - u ** 3 - v ** 5) * np.exp(-u ** 2 - v ** 2)
         - np.exp(-(u + 1) ** 2 - v ** 2) / 3)
    return f * slope / steepest(f)


def tilt(rows, cols, slope):
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    return slope * (x + 0.3 * y) / np.hypot(1, 0.3)


def smooth_random(rows, cols, slope, seed=5):
    """A random smooth field: white noise low-passed by a Gaussian in the
    frequency domain, scaled to its steepest slope."""
    rng = np.random.default_rng(seed)
    ky = np.fft.fftfreq(rows)[:, None]
    kx = np.fft.fftfreq(cols)[None, :]
    spectrum = np.fft.fft2(rng.normal(size=(rows, cols))) * np.exp(-(kx ** 2 + ky ** 2) / (2 * 0.01 ** 2))
    f = np.real(np.fft.ifft2(spectrum))
    return f * slope / steepest(f)


def step_side(rows, cols):
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    return x - 0.4 * cols > 0.3 * (y - rows / 2)


def sheared_step(rows, cols):
    """A true discontinuity: a gentle surface with a 3 pi step along a
    slanted line, as at a fault or a height step. No unwrapper can know the
    step's whole turns from the wrapped phase, so each side is scored up to
    its own constant: what counts is that errors do not spread from it."""
    return peaks(rows, cols, 0.8) + 3 * np.pi * step_side(rows, cols)


def okada_point_source(rows, cols, pixel_m=90.0, depth_m=6000.0, dip_deg=35.0, slip_m3=1.2e8, rake_deg=70.0):
    """Surface displacement (east, north, up) of a point dislocation in an
    elastic half-space (Okada, 1985, point source; Poisson's ratio 0.25),
    strike north, as for a thrust earthquake under the middle of the map.
    slip_m3 is the slip times the fault area."""
    mu_over = 0.5  # mu / (lambda + mu) for Poisson's ratio 0.25
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    # Okada's x runs along strike (north), y across it (east).
    ox = -(y - rows / 2) * pixel_m
    oy = (x - cols / 2) * pixel_m
    d = depth_m
    dip = np.radians(dip_deg)
    sd, cd = np.sin(dip), np.cos(dip)
    p = oy * cd + d * sd
    q = oy * sd - d * cd
    r = np.sqrt(ox ** 2 + oy ** 2 + d ** 2)
    rd = r + d
    i1 = mu_over * oy * (1 / (r * rd ** 2) - ox ** 2 * (3 * r + d) / (r ** 3 * rd ** 3))
    i2 = mu_over * ox * (1 / (r * rd ** 2) - oy ** 2 * (3 * r + d) / (r ** 3 * rd ** 3))
    i3 = mu_over * ox / r ** 3 - i2
    i4 = mu_over * (-ox * oy * (2 * r + d) / (r ** 3 * rd ** 2))
    i5 = mu_over * (1 / (r * rd) - ox ** 2 * (2 * r + d) / (r ** 3 * rd ** 2))
    u1 = slip_m3 * np.cos(np.radians(rake_deg))
    u2 = slip_m3 * np.sin(np.radians(rake_deg))
    ux = -u1 / (2 * np.pi) * (3 * ox ** 2 * q / r ** 5 + i1 * sd) - u2 / (2 * np.pi) * (3 * ox * p * q / r ** 5 - i3 * sd * cd)
    uy = -u1 / (2 * np.pi) * (3 * ox * oy * q / r ** 5 + i2 * sd) - u2 / (2 * np.pi) * (3 * oy * p * q / r ** 5 - i1 * sd * cd)
    uz = -u1 / (2 * np.pi) * (3 * ox * d * q / r ** 5 + i4 * sd) - u2 / (2 * np.pi) * (3 * d * p * q / r ** 5 - i5 * sd * cd)
    north, east = ux, uy
    return east, north, uz


def interferogram(rows, cols, seed):
    """An earthquake seen by a C-band radar along its line of sight (incidence
    35 degrees, heading -12 degrees), with correlated power-law atmospheric
    delay (exponent 8/3, 1.5 rad rms) and decorrelation noise added later."""
    east, north, up = okada_point_source(rows, cols)
    incidence, heading = np.radians(35.0), np.radians(-12.0)
    los = (-np.sin(incidence) * np.cos(heading) * east + np.sin(incidence) * np.sin(heading) * north
           + np.cos(incidence) * up)
    wavelength = 0.0555
    phase = 4 * np.pi / wavelength * los
    rng = np.random.default_rng(100 + seed)
    ky = np.fft.fftfreq(rows)[:, None]
    kx = np.fft.fftfreq(cols)[None, :]
    k = np.hypot(kx, ky)
    k[0, 0] = np.inf
    atmosphere = np.real(np.fft.ifft2(np.fft.fft2(rng.normal(size=(rows, cols))) * k ** (-8 / 6)))
    atmosphere *= 1.5 / atmosphere.std()
    return phase + atmosphere


def cases(quick):
    seeds = [1] if quick else [1, 2, 3]
    rows, cols = 480, 640
    # A tilt of 2.5 rad/px is unwrappable only without noise: with sigma =
    # 0.3 rad, 7 % of the differences already pass pi. The noisy tilt is 1 rad/px.
    yield "tilt 2.5 rad/px, clean", tilt(rows, cols, 2.5), 0.0, None, [1]
    families = [
        ("peaks 1.5 rad/px", peaks(rows, cols, 1.5)),
        ("tilt 1 rad/px", tilt(rows, cols, 1.0)),
        ("random smooth 1.2 rad/px", smooth_random(rows, cols, 1.2)),
        ("sheared step", sheared_step(rows, cols)),
    ]
    for name, truth in families:
        for sigma in (0.3, 0.5, 0.7, 0.9):
            yield f"{name}, noise {sigma}", truth, sigma, None, seeds
    yy, xx = np.mgrid[0:rows, 0:cols]
    hole = (yy - 240) ** 2 + (xx - 300) ** 2 < 70 ** 2
    border = (yy < 25) | (yy >= 455) | (xx < 25) | (xx >= 615)
    for sigma in (0.5, 0.7):
        yield f"peaks, NaN hole, noise {sigma}", families[0][1], sigma, ("nan", hole), seeds
        yield f"peaks, masked border, noise {sigma}", families[0][1], sigma, ("mask", border), seeds
    for seed in seeds:
        yield f"earthquake interferogram {seed}, noise 0.4", interferogram(rows, cols, seed), 0.4, None, [seed]
    if not quick:
        big = peaks(2048, 2048, 1.5)
        for sigma in (0.5, 0.7):
            yield f"peaks 2048 x 2048, noise {sigma}", big, sigma, None, [1]
        yield "tilt 1 rad/px 2048 x 2048, noise 0.7", tilt(2048, 2048, 1.0), 0.7, None, [1]


def right(result, truth, invalid, sides=None):
    """The fraction of valid pixels on the multiple of 2 pi that fits most of
    them; with sides (a boolean map), each side has its own multiple."""
    total = 0
    for part in ([None] if sides is None else [sides, ~sides]):
        ok = ~invalid & np.isfinite(result) & (True if part is None else part)
        if ok.any():
            k = np.round((result[ok] - truth[ok]) / (2 * np.pi))
            total += np.unique(k, return_counts=True)[1].max()
    return total / (~invalid).sum()


def run_case(exe, tmp, name, truth, sigma, invalid_spec, seeds, repeats):
    """{column: ([fraction per seed], [ms per run])}."""
    sides = step_side(*truth.shape) if name.startswith("sheared step") else None
    src, dst, mask_path, ones_path = (os.path.join(tmp, n) for n in ("in.npy", "out.npy", "mask.npy", "ones.npy"))
    np.save(ones_path, np.ones(truth.shape, np.float32))
    scores = {name: ([], []) for name, _ in METHODS + [("skimage", None)]}
    for seed in seeds:
        noisy = truth + (np.random.default_rng(seed).normal(0, sigma, truth.shape) if sigma else 0)
        psi = wrap(noisy).astype(np.float32)
        invalid = np.zeros(truth.shape, bool)
        extra = []
        if invalid_spec:
            kind, invalid = invalid_spec
            if kind == "nan":
                psi[invalid] = np.nan
            else:
                np.save(mask_path, ~invalid)
                extra = ["--mask", mask_path]
        np.save(src, psi)
        ski_in = np.ma.masked_array(np.nan_to_num(psi), mask=invalid) if invalid.any() else psi
        first = {}
        for run in range(repeats):
            for method, args in METHODS:
                args = [a.replace("{ones}", ones_path) for a in args]
                r = subprocess.run([exe, src, dst, "--device", "cpu", "--overwrite"] + args + extra, capture_output=True,
                                   text=True)
                if r.returncode != 0:
                    raise SystemExit(f"accuracy: unwrap failed: {r.stderr}")
                result = np.load(dst)
                if run == 0:
                    first[method] = result
                    scores[method][0].append(right(result.astype(np.float64), truth, invalid, sides))
                elif not np.array_equal(result, first[method], equal_nan=True):
                    raise SystemExit(f"accuracy: {method} gave another result on {name!r}, seed {seed}, run {run + 1}")
                scores[method][1].append(float(re.search(r"([0-9.]+) ms$", r.stderr.strip()).group(1)))
            t0 = time.perf_counter()
            ski = unwrap_phase(ski_in)
            scores["skimage"][1].append((time.perf_counter() - t0) * 1e3)
            if run == 0:
                ski = np.ma.filled(ski.astype(np.float64), np.nan) if np.ma.isMaskedArray(ski) else ski
                scores["skimage"][0].append(right(np.asarray(ski, np.float64), truth, invalid, sides))
    return scores


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")
    columns = [name for name, _ in METHODS] + ["skimage"]
    header = ["case", "seeds"] + [f"{c}: worst (mean) / ms" for c in columns] + ["skimage / default time"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    with tempfile.TemporaryDirectory() as tmp:
        for name, truth, sigma, invalid_spec, seeds in cases(args.quick):
            scores = run_case(args.exe, tmp, name, truth, sigma, invalid_spec, seeds, args.repeats)
            cells = [name, str(len(seeds))]
            for c in columns:
                fractions, ms = scores[c]
                cells.append(f"{100 * min(fractions):.3f} ({100 * np.mean(fractions):.3f}) % / {np.median(ms):.0f}")
            cells.append(f"{np.median(scores['skimage'][1]) / np.median(scores['default'][1]):.1f}x")
            print(" | ".join(cells), file=sys.stderr, flush=True)
            lines.append("| " + " | ".join(cells) + " |")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
