"""Benchmark of unwrap against scikit-image and a SciPy version of the same method.

The rows "unwrap laplacian" run the method of phase_unwrap (--method
laplacian --refine 0), the one the SciPy version implements; "unwrap
default" runs the tool's default method, auto, which takes least squares on these clean maps.

Run through scripts/benchmark. Every method gets the same wrapped map; each
row shows the median time of the unwrap itself (no file I/O, no planning)
and the fraction of pixels on the right multiple of 2*pi.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.fft
from skimage.restoration import unwrap_phase

TWO_PI = np.float32(2 * np.pi)


def surface(rows, cols):
    """Smooth peaks and valleys on a tilt, about 40 rad of range, gentle steps."""
    v, u = np.meshgrid(np.linspace(0, 1, rows), np.linspace(0, 1, cols), indexing="ij")
    f = 10.0 * (u - 0.6 * v)
    for cu, cv, sign in [(0.25, 0.3, 1), (0.7, 0.25, -1), (0.5, 0.65, 1), (0.18, 0.82, -0.8), (0.82, 0.78, 0.9)]:
        f += sign * 20.0 * np.exp(-((u - cu) ** 2 + (v - cv) ** 2) / (2 * 0.12 ** 2))
    return f.astype(np.float32)


def wrap(phase):
    return np.angle(np.exp(1j * phase)).astype(np.float32)


def laplacian_unwrap_scipy(psi):
    """The same least-squares Laplacian method in float32 with scipy.fft.dctn."""
    rows, cols = psi.shape
    w = (np.arange(cols, dtype=np.float32)[None, :] ** 2 + np.arange(rows, dtype=np.float32)[:, None] ** 2)
    d = lambda x: scipy.fft.dctn(x, type=2, norm="ortho")
    di = lambda x: scipy.fft.idctn(x, type=2, norm="ortho")
    s, c = np.sin(psi), np.cos(psi)
    ds, dc = d(s) * w, d(c) * w
    ds[0, 0] = dc[0, 0] = 1.0
    b = c * di(ds) - s * di(dc)
    wd = w.copy()
    wd[0, 0] = 1.0
    db = d(b) / wd
    db[0, 0] = 1.0
    phi = di(db)
    return psi + TWO_PI * np.round((phi - psi) / TWO_PI)


def congruent(result, truth):
    k = np.round((result.astype(np.float64) - truth) / (2 * np.pi))
    values, counts = np.unique(k, return_counts=True)
    return counts.max() / k.size


def median_time(fn, repeats):
    times, out = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times)) * 1e3, out


def run_unwrap(exe, src, dst, transform, repeats, method=("--method", "laplacian", "--refine", "0")):
    times = []
    for _ in range(repeats):
        r = subprocess.run([exe, src, dst, "--transform", transform, "--device", "cpu", "--overwrite", *method],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        times.append(float(re.search(r"([0-9.]+) ms", r.stderr).group(1)))
    return float(np.median(times)), np.load(dst)


def main():
    exe = sys.argv[1]
    sizes = [tuple(int(v) for v in s.split("x")) for s in sys.argv[2:]] or [(480, 640), (2048, 2048), (4096, 4096)]
    repeats = {480 * 640: 5}
    rows_out = []
    with tempfile.TemporaryDirectory() as tmp:
        for rows, cols in sizes:
            n = rows * cols
            reps = repeats.get(n, 3 if n <= 2048 * 2048 else 1)
            truth = surface(rows, cols)
            psi = wrap(truth)
            src, dst = os.path.join(tmp, "in.npy"), os.path.join(tmp, "out.npy")
            np.save(src, psi)
            results = {}
            results["unwrap laplacian, fft"] = run_unwrap(exe, src, dst, "fft", reps)
            gemm_ms, gemm_out = run_unwrap(exe, src, dst, "gemm", 1) if n <= 2048 * 2048 else (None, None)
            if gemm_ms is None:
                # Skipped when the 2048x2048 time projects past a minute (it grows as N^1.5).
                prev = [r for r in rows_out if r[0] == "2048x2048" and r[1] == "unwrap laplacian, gemm"]
                projected = prev[0][2] * (n / (2048 * 2048)) ** 1.5 if prev else 0
                if projected <= 60000:
                    gemm_ms, gemm_out = run_unwrap(exe, src, dst, "gemm", 1)
            if gemm_ms is not None:
                results["unwrap laplacian, gemm"] = (gemm_ms, gemm_out)
            results["unwrap default (ls, fft)"] = run_unwrap(exe, src, dst, "fft", reps, method=())
            laplacian_unwrap_scipy(psi)  # warm-up
            results["NumPy/SciPy float32 (dctn)"] = median_time(lambda: laplacian_unwrap_scipy(psi), reps)
            results["skimage unwrap_phase"] = median_time(lambda: unwrap_phase(psi), reps)
            for name, (ms, out) in results.items():
                rows_out.append((f"{rows}x{cols}", name, ms, congruent(out, truth)))
                print(f"{rows}x{cols:<6} {name:<28} {ms:10.1f} ms  {100 * congruent(out, truth):7.3f} % right",
                      file=sys.stderr)

    print("| size | method | median time (ms) | pixels right | vs skimage |")
    print("|---|---|---|---|---|")
    for size, name, ms, right in rows_out:
        sk = [r[2] for r in rows_out if r[0] == size and r[1] == "skimage unwrap_phase"][0]
        print(f"| {size} | {name} | {ms:.1f} | {100 * right:.2f} % | {sk / ms:.1f}x |")


if __name__ == "__main__":
    main()
