"""Accuracy of unwrap's methods against scikit-image on synthetic cases.

Run through scripts/accuracy. A pixel is right when the result differs from
the truth by the multiple of 2*pi that fits most pixels; invalid pixels are
left out. Times are those of the unwrap itself (unwrap's summary line, or
the call for scikit-image).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage.restoration import unwrap_phase

METHODS = [
    ("laplacian, refine 0", ["--method", "laplacian", "--refine", "0"]),
    ("ls, refine 0", ["--method", "ls", "--refine", "0"]),
    ("ls, refine 2", ["--method", "ls", "--refine", "2"]),
    ("ls, refine auto", ["--method", "ls", "--refine", "auto"]),
    ("irls, refine 0", ["--method", "irls", "--refine", "0"]),
]


def surface(rows, cols, amplitude):
    v, u = np.meshgrid(np.linspace(0, 1, rows), np.linspace(0, 1, cols), indexing="ij")
    f = 0.5 * amplitude * (u - 0.6 * v)
    for cu, cv, sign in [(0.25, 0.3, 1), (0.7, 0.25, -1), (0.5, 0.65, 1), (0.18, 0.82, -0.8), (0.82, 0.78, 0.9)]:
        f += sign * amplitude * np.exp(-((u - cu) ** 2 + (v - cv) ** 2) / (2 * 0.12 ** 2))
    return f


def tilt(rows, cols, per_pixel):
    y, x = np.mgrid[0:rows, 0:cols]
    return per_pixel * x + 0.3 * per_pixel * y


def wrap(p):
    return np.angle(np.exp(1j * p))


def cases():
    rng = np.random.default_rng(7)
    big = surface(480, 640, 75.0)  # about 150 rad of range
    yield "smooth, 40 rad", surface(480, 640, 20.0), None, None
    yield "smooth, 150 rad", big, None, None
    yield "tilt 1.5 rad/px", tilt(480, 640, 1.5), None, None
    yield "tilt 2.5 rad/px", tilt(480, 640, 2.5), None, None
    for sigma in (0.1, 0.3, 0.5, 0.7):
        yield f"150 rad, noise {sigma}", big, sigma, None
    yield "odd 257x383, noise 0.3", surface(257, 383, 40.0), 0.3, None
    yield "prime 1x509", surface(1, 509, 20.0), None, None
    yy, xx = np.mgrid[0:480, 0:640]
    hole = (yy - 240) ** 2 + (xx - 300) ** 2 < 70 ** 2
    yield "hole (NaN), noise 0.3", big, 0.3, ("nan", hole)
    border = (yy < 25) | (yy >= 455) | (xx < 25) | (xx >= 615)
    yield "border (mask), noise 0.3", big, 0.3, ("mask", border)


def right(result, truth, invalid):
    ok = ~invalid & np.isfinite(result)
    if not ok.any():
        return 0.0
    k = np.round((result[ok] - truth[ok]) / (2 * np.pi))
    values, counts = np.unique(k, return_counts=True)
    return counts.max() / (~invalid).sum()


def main():
    exe = sys.argv[1]
    rng = np.random.default_rng(11)
    header = ["case"] + [m for m, _ in METHODS] + ["skimage unwrap_phase"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    with tempfile.TemporaryDirectory() as tmp:
        src, dst, mask_path = (os.path.join(tmp, n) for n in ("in.npy", "out.npy", "mask.npy"))
        for name, truth, sigma, invalid_spec in cases():
            noisy = truth + (rng.normal(0, sigma, truth.shape) if sigma else 0)
            psi = wrap(noisy).astype(np.float32)
            invalid = np.zeros(truth.shape, bool)
            extra = []
            if invalid_spec:
                kind, invalid = invalid_spec
                if kind == "nan":
                    psi[invalid] = np.nan
                else:
                    np.save(mask_path, (~invalid).astype(np.float32))
                    extra = ["--mask", mask_path]
            np.save(src, psi)
            cells = [name]
            for _, args in METHODS:
                r = subprocess.run([exe, src, dst, "--device", "cpu"] + args + extra, capture_output=True, text=True)
                if r.returncode != 0:
                    cells.append("refused")
                    continue
                ms = float(re.search(r"([0-9.]+) ms", r.stderr).group(1))
                cells.append(f"{100 * right(np.load(dst).astype(np.float64), truth, invalid):.2f} % / {ms:.1f} ms")
            ski_in = np.ma.masked_array(np.nan_to_num(psi), mask=invalid) if invalid.any() else psi
            t0 = time.perf_counter()
            ski = unwrap_phase(ski_in)
            ms = (time.perf_counter() - t0) * 1e3
            ski = np.ma.filled(ski.astype(np.float64), np.nan) if np.ma.isMaskedArray(ski) else ski
            cells.append(f"{100 * right(np.asarray(ski, np.float64), truth, invalid):.2f} % / {ms:.1f} ms")
            print(" | ".join(cells), file=sys.stderr)
            lines.append("| " + " | ".join(cells) + " |")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
