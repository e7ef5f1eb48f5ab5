"""unwrap in decorrelated ground, against scikit-image's unwrap_phase.

Run through scripts/decorrelated-benchmark. Each scene is an earthquake
interferogram (scripts/accuracy_table.py) whose phase noise is drawn for a
coherence and a number of looks: coherent ground at 0.85, and decorrelated
ground (a lake, or thin rivers) at 0.05, where the phase is all but noise.
Each run is scored on the coherent pixels (right up to one constant turn per
side of a river, as no tool can know the offset across it), then timed in
turn with its peers, ROUNDS times, and the medians printed as a Markdown
table: unwrap as a whole process (.npy in and out), scikit-image as the
library call alone. A map of pure noise is timed too (nothing on it is
right or wrong), and the 4096 x 4096 lake once. A second table gives the
flow's own time against its residues, on noisy tilts of growing size.
"""
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
from skimage.restoration import unwrap_phase

from accuracy_table import benchmark_arguments, interferogram, markdown_header, wrap

LOOKS = 5


def scene(kind, rows, cols, seed):
    """(wrapped, coherence, truth, decorrelated mask)."""
    truth = interferogram(rows, cols, 3)
    y, x = np.mgrid[0:rows, 0:cols]
    if kind == "noise":
        bad = np.ones((rows, cols), bool)
    elif kind == "lake":
        bad = (y - 0.6 * rows) ** 2 + (x - 0.3 * cols) ** 2 < (0.28 * min(rows, cols)) ** 2
    else:  # rivers: two thin meandering bands across the map
        a = 0.3 * rows + 0.05 * rows * np.sin(x / cols * 9)
        b = 0.7 * rows + 0.04 * rows * np.cos(x / cols * 13)
        bad = (np.abs(y - a) < 3) | (np.abs(y - b) < 2)
    gamma = np.where(bad, 0.05, 0.85)
    sigma = np.sqrt((1 - gamma ** 2) / (2 * LOOKS * gamma ** 2))
    rng = np.random.default_rng(seed)
    phase = truth + rng.normal(0, 1, truth.shape) * np.minimum(sigma, 10)
    phase[bad] = rng.uniform(-np.pi, np.pi, bad.sum())
    return wrap(phase).astype(np.float32), gamma.astype(np.float32), truth, bad


def right_on_coherent(result, truth, bad):
    """Coherent pixels on the turn that fits most of their 4-connected part."""
    from scipy import ndimage
    if bad.all():
        return float("nan")
    parts, count = ndimage.label(~bad)
    right = 0
    for label in range(1, count + 1):
        part = parts == label
        k = np.round((result[part] - truth[part]) / (2 * np.pi))
        k = k[np.isfinite(k)]
        if k.size:
            right += np.unique(k, return_counts=True)[1].max()
    return right / (~bad).sum()


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def scene_table(exe, rounds, files):
    markdown_header("scene", "tool", "right on coherent pixels", "time (median)")
    scenes = (("lake", 1024, 1024, rounds), ("rivers", 1024, 1024, rounds), ("lake", 480, 640, rounds),
              ("noise", 480, 640, rounds), ("lake", 4096, 4096, 1))
    for kind, rows, cols, runs_of_each in scenes:
        psi, gamma, truth, bad = scene(kind, rows, cols, 1)
        np.save(files["ifg.npy"], psi)
        np.save(files["coh.npy"], gamma)
        np.save(files["mask.npy"], ~bad)
        runs = {"`unwrap`": []}
        if kind != "noise":
            runs["`unwrap --coherence --nlooks 5`"] = ["--coherence", files["coh.npy"], "--nlooks", str(LOOKS)]
            runs["`unwrap --mask` (the decorrelated ground)"] = ["--mask", files["mask.npy"]]
        rows_out = []
        for name, extra in runs.items():
            command = [exe, files["ifg.npy"], files["out.npy"], "--quiet", "--overwrite", "--device", "cpu"] + extra
            subprocess.run(command, check=True, stderr=subprocess.DEVNULL)
            score = right_on_coherent(np.load(files["out.npy"]).astype(np.float64), truth, bad)
            times = [timed(lambda: subprocess.run(command, check=True, stderr=subprocess.DEVNULL))
                     for _ in range(runs_of_each)]
            rows_out.append((name, score, statistics.median(times)))
        ski = np.asarray(unwrap_phase(psi), np.float64)
        score = right_on_coherent(ski, truth, bad)
        times = [timed(lambda: unwrap_phase(psi)) for _ in range(runs_of_each)]
        rows_out.append(("scikit-image `unwrap_phase`", score, statistics.median(times)))
        for name, score, seconds in rows_out:
            right = "—" if np.isnan(score) else f"{100 * score:.3f} %"
            print(f"| {kind} {rows} × {cols} | {name} | {right} | {seconds:.2f} s |", flush=True)


def growth_table(exe, files):
    """The flow's time (its own, from the summary line) against its residues."""
    print()
    markdown_header("noisy tilt (σ = 0.7 rad)", "residues", "flow time", "µs a residue")
    rng = np.random.default_rng(5)
    for side in (512, 1024, 2048, 4096):
        y, x = np.mgrid[0:side, 0:side]
        psi = wrap(1.0 * x + rng.normal(0, 0.7, (side, side))).astype(np.float32)
        np.save(files["ifg.npy"], psi)
        command = [exe, files["ifg.npy"], files["out.npy"], "--overwrite", "--device", "cpu", "--method", "mcf"]
        said = subprocess.run(command, check=True, capture_output=True, text=True).stderr
        residues = int(said.split(" residues")[0].split()[-1].lstrip("("))
        ms = float(said.rsplit(", ", 1)[1].split(" ms")[0])
        print(f"| {side} × {side} | {residues} | {ms / 1000:.2f} s | {1000 * ms / residues:.1f} |", flush=True)


def main():
    exe, rounds = benchmark_arguments(3)
    with tempfile.TemporaryDirectory() as tmp:
        files = {name: os.path.join(tmp, name) for name in ("ifg.npy", "coh.npy", "mask.npy", "out.npy")}
        scene_table(exe, rounds, files)
        growth_table(exe, files)


if __name__ == "__main__":
    main()
