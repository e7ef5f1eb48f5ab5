"""The whole unwrap process against scikit-image's unwrap_phase call.

Run through scripts/against-skimage. Each map is unwrapped once by both and
scored against its noise-free surface, as scripts/accuracy scores it (pixels
on the right multiple of 2 pi, up to one constant turn); a map that unwrap
gets less right than the floor given for it stops the run before anything
is timed. Then the two run in turn, ROUNDS times (3 on pure noise), and the
medians are printed as a Markdown table: the process from exec to exit,
reading and writing .npy files, beside the library call alone, which leaves
out Python's start-up and the file, in scikit-image's favour.
"""
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
from skimage.restoration import unwrap_phase

from accuracy_table import benchmark_arguments, interferogram, markdown_header, peaks, right, tilt, wrap

ROWS, COLS = 480, 640


def maps():
    """(name, truth, noise sigma, seed, floor of pixels right, rounds divisor)."""
    surface = peaks(ROWS, COLS, 1.5)
    yield "peaks, clean (least squares)", surface, 0.0, 1, 1.0, 1
    yield "peaks, σ = 0.7", surface, 0.7, 1, 0.9999, 1
    yield "tilt 1 rad/px, σ = 0.9, seed 1", tilt(ROWS, COLS, 1.0), 0.9, 1, 0.999, 1
    yield "earthquake 3, noise 0.4", interferogram(ROWS, COLS, 3), 0.4, 3, 0.9999, 1
    # Nothing to get right: the worst case for time.
    yield "pure noise, the worst case", None, None, 7, 0.0, 3


def main():
    exe, rounds = benchmark_arguments(7)
    markdown_header("map (480 × 640)", "`unwrap` process", "scikit-image call", "ratio", "`unwrap` right",
                    "scikit-image right")
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.npy"), os.path.join(tmp, "out.npy")
        for name, truth, sigma, seed, floor, divisor in maps():
            rng = np.random.default_rng(seed)
            if truth is None:
                psi = rng.uniform(-np.pi, np.pi, (ROWS, COLS)).astype(np.float32)
            else:
                psi = wrap(truth + (rng.normal(0, sigma, truth.shape) if sigma else 0)).astype(np.float32)
            np.save(src, psi)
            command = [exe, src, dst, "--device", "cpu", "--quiet", "--overwrite"]
            subprocess.run(command, check=True)
            ski = unwrap_phase(psi)
            invalid = np.zeros(psi.shape, bool)
            if truth is not None:
                ours = right(np.load(dst).astype(np.float64), truth, invalid)
                theirs = right(np.asarray(ski, np.float64), truth, invalid)
                if ours < floor:
                    raise SystemExit(f"against-skimage: unwrap put {100 * ours:.3f} % of {name} right, "
                                     f"below the {100 * floor:.2f} % expected")
            process, call = [], []
            for _ in range(max(1, rounds // divisor)):
                t0 = time.perf_counter()
                subprocess.run(command, check=True)
                process.append((time.perf_counter() - t0) * 1e3)
                t0 = time.perf_counter()
                unwrap_phase(psi)
                call.append((time.perf_counter() - t0) * 1e3)
            a, b = statistics.median(process), statistics.median(call)
            scores = ("(nothing to get right)", "") if truth is None else (f"{100 * ours:.3f} %", f"{100 * theirs:.3f} %")
            print(f"| {name} | {a:.0f} ms | {b:.0f} ms | {b / a:.2f}× | {scores[0]} | {scores[1]} |", flush=True)


if __name__ == "__main__":
    main()
