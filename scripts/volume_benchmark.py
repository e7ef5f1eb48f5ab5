"""phaseunroll on volumes and wrapped axes, beside scikit-image's
unwrap_phase, in one run. Each result is scored first (voxels on the turn
that fits most of them, the whole volume up to one constant), then timed in
turn with its peers, ROUNDS times (default 3); the medians are printed as a
Markdown table. Run by scripts/volume-benchmark."""
import statistics
import sys
import time

import numpy as np
from skimage.restoration import unwrap_phase

import phaseunroll


def wrap(p):
    return np.angle(np.exp(1j * p))


def right(result, truth):
    """The share of the valid voxels (finite in truth) on the turn that fits most."""
    turns = np.round((result - truth) / (2 * np.pi))
    return np.unique(turns[np.isfinite(turns)], return_counts=True)[1].max() / np.isfinite(truth).sum()


def noisy_volume(depth, rows, cols, sigma, seed=1):
    z, y, x = np.mgrid[0:depth, 0:rows, 0:cols]
    truth = 8 * np.sin(x / 20) * np.cos(y / 25) + 0.15 * x + 0.3 * z + 3 * np.sin(z / 10)
    return wrap(truth + np.random.default_rng(seed).normal(0, sigma, truth.shape)).astype(np.float32), truth


def periodic_map(rows, cols, sigma, seed=2):
    """A map periodic along x (an angle), parted by a masked band: only the
    wrapped edge joins its halves."""
    y, x = np.mgrid[0:rows, 0:cols]
    truth = 2 * np.pi * 2 * (1 - np.cos(2 * np.pi * x / cols)) + 0.05 * y
    band = (x >= cols // 2 - 3) & (x < cols // 2 + 3)
    psi = wrap(truth + np.random.default_rng(seed).normal(0, sigma, truth.shape)).astype(np.float32)
    return np.ma.masked_array(psi, band), np.where(band, np.nan, truth)


def noisy_torus(rows, cols, sigma, seed=3):
    """A noisy surface periodic both ways: every loop across both edges is a
    loop like any other."""
    y, x = np.mgrid[0:rows, 0:cols] * (2 * np.pi / np.array([rows, cols]))[:, None, None]
    truth = 40 * np.sin(x) * np.cos(y) + 20 * np.cos(2 * y)
    return wrap(truth + np.random.default_rng(seed).normal(0, sigma, truth.shape)).astype(np.float32), truth


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print("| case | tool | right | time (median) |")
    print("|---|---|---|---|")
    psi, truth = noisy_volume(64, 128, 128, 0.6)
    cases = [
        ("noisy volume 64 × 128 × 128, σ = 0.6", truth, [
            ("phaseunroll `volume=True`", lambda: phaseunroll.unwrap(psi, volume=True)),
            ("phaseunroll `volume=True, method=\"ls\"`", lambda: phaseunroll.unwrap(psi, volume=True, method="ls")),
            ("phaseunroll frame by frame", lambda: phaseunroll.unwrap(psi)),
            ("scikit-image `unwrap_phase`", lambda: unwrap_phase(psi)),
        ]),
    ]
    ring, ring_truth = periodic_map(512, 512, 0.3)
    cases.append(("map 512 × 512 periodic in x, parted by a mask", ring_truth, [
        ("phaseunroll `wrap_around=[False, True]`",
         lambda: phaseunroll.unwrap(ring, wrap_around=[False, True]).filled(np.nan)),
        ("phaseunroll `wrap_around=[False, True], method=\"mcf\"`",
         lambda: phaseunroll.unwrap(ring, wrap_around=[False, True], method="mcf").filled(np.nan)),
        ("phaseunroll, no wrap", lambda: phaseunroll.unwrap(ring).filled(np.nan)),
        ("scikit-image `wrap_around=[False, True]`",
         lambda: unwrap_phase(ring, wrap_around=[False, True]).filled(np.nan)),
    ]))
    torus, torus_truth = noisy_torus(1024, 1024, 0.7)
    cases.append(("noisy torus 1024 × 1024, σ = 0.7, both axes wrapped", torus_truth, [
        ("phaseunroll `wrap_around=True` (auto: mcf)", lambda: phaseunroll.unwrap(torus, wrap_around=True)),
        ("phaseunroll `wrap_around=True, method=\"quality\"`",
         lambda: phaseunroll.unwrap(torus, wrap_around=True, method="quality")),
        ("phaseunroll, no wrap", lambda: phaseunroll.unwrap(torus)),
        ("scikit-image `wrap_around=True`", lambda: unwrap_phase(torus, wrap_around=True)),
    ]))
    for name, expected, tools in cases:
        scores = {tool: right(np.asarray(run(), np.float64), expected) for tool, run in tools}
        times = {tool: [] for tool, _ in tools}
        for _ in range(rounds):
            for tool, run in tools:
                start = time.perf_counter()
                run()
                times[tool].append(time.perf_counter() - start)
        for tool, _ in tools:
            print(f"| {name} | {tool} | {100 * scores[tool]:.4f} % | {statistics.median(times[tool]):.3f} s |",
                  flush=True)


if __name__ == "__main__":
    main()
