"""What a user of unwrap waits for: the whole process, against the unwrap it reports.

Run through scripts/startup-benchmark. For a 480 x 640 .npy it runs the tool
again and again, alternating with `unwrap --help`, and prints the medians of
the whole-process wall time, of the unwrap time the tool reports, and their
ratio. It also runs one 4096 x 4096 map and reports the peak resident memory
of the process against the size of the file, and 64 files of 480 x 640
through one call (-o DIR) against 64 calls, in turn. Every result is checked against
the synthetic truth before anything is reported.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from benchmark_unwrap import congruent, surface


def run(args, expect=0, peak=False):
    """Runs a command; returns (wall seconds, peak RSS in bytes or None, stderr).

    The peak is measured by GNU time, which starts the program from its own
    small process: a child forked straight from this Python process would
    count Python's memory too. Wall times are taken without it.
    """
    t0 = time.perf_counter()
    p = subprocess.run((["/usr/bin/time", "-f", "%M"] if peak else []) + list(args), stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t0
    if p.returncode != expect:
        raise RuntimeError(f"{' '.join(args)} exited with {p.returncode}: {p.stderr}")
    if not peak:
        return wall, None, p.stderr
    lines = p.stderr.strip().splitlines()
    return wall, int(lines[-1]) * 1024, "\n".join(lines[:-1])


def reported_ms(stderr):
    return float(re.search(r"([0-9.]+) ms$", stderr.strip()).group(1))


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.npy"), os.path.join(tmp, "out.npy")
        truth = surface(480, 640)
        np.save(src, np.angle(np.exp(1j * truth)).astype(np.float32))
        run([exe, src, dst, "--device", "cpu", "--overwrite"])  # warm the file cache
        right = congruent(np.load(dst), truth)
        if right < 0.999:
            sys.exit(f"startup_benchmark: wrong result ({100 * right:.2f} % right); nothing timed")
        walls, unwraps, helps = [], [], []
        for _ in range(rounds):
            wall, _, err = run([exe, src, dst, "--device", "cpu", "--overwrite"])
            walls.append(wall * 1e3)
            unwraps.append(reported_ms(err))
            helps.append(run([exe, "--help"])[0] * 1e3)
        wall, unwrap, help_ms = (statistics.median(v) for v in (walls, unwraps, helps))
        print(f"480x640 .npy, {rounds} runs, {100 * right:.2f} % of pixels right")
        print(f"  whole process (median)    {wall:8.1f} ms")
        print(f"  unwrap it reports         {unwrap:8.1f} ms")
        print(f"  ratio                     {wall / unwrap:8.2f}  (goal: at most 3)")
        print(f"  unwrap --help             {help_ms:8.1f} ms")

        big = np.angle(np.exp(1j * surface(4096, 4096))).astype(np.float32)
        np.save(src, big)
        wall, rss, err = run([exe, src, dst, "--device", "cpu", "--overwrite"], peak=True)
        file_mb = os.path.getsize(src) / 1e6
        right = congruent(np.load(dst), surface(4096, 4096))
        print(f"4096x4096 .npy ({file_mb:.0f} MB), {100 * right:.2f} % of pixels right")
        print(f"  whole process             {wall * 1e3:8.1f} ms, unwrap {reported_ms(err):.1f} ms")
        print(f"  peak resident memory      {rss / 1e6:8.0f} MB = {rss / 1e6 / file_mb:.1f} x the file "
              "(the map, its result and the solver's buffers)")
        # Reading alone: one NaN pixel makes the laplacian method refuse the
        # map right after it is read and checked.
        big[0, 0] = np.nan
        np.save(src, big)
        del big
        _, rss, err = run([exe, src, dst, "--device", "cpu", "--overwrite", "--method", "laplacian"], expect=2, peak=True)
        _, base, _ = run([exe, "--help"], peak=True)
        print(f"  reading it alone          {rss / 1e6:8.0f} MB = {(rss - base) / 1e6 / file_mb:.2f} x the file above the "
              f"{base / 1e6:.0f} MB of `unwrap --help` (the map and its 1-byte validity mask)")

        batch(exe, tmp, max(3, rounds // 7))


def batch(exe, tmp, rounds):
    """64 maps through one call against 64 calls, medians of `rounds` runs of each in turn."""
    inputs = os.path.join(tmp, "inputs")
    out_one, out_many = os.path.join(tmp, "one"), os.path.join(tmp, "many")
    for folder in (inputs, out_one, out_many):
        os.makedirs(folder, exist_ok=True)
    truths = []
    for k in range(64):
        truth = surface(480, 640) * (1 + k / 64)
        truths.append(truth)
        np.save(os.path.join(inputs, f"map{k:02d}.npy"), np.angle(np.exp(1j * truth)).astype(np.float32))
    files = sorted(os.listdir(inputs))
    one_call = [exe, "--device", "cpu", "--overwrite", "-q", "-o", out_one] + [os.path.join(inputs, f) for f in files]
    run(one_call)
    worst = min(congruent(np.load(os.path.join(out_one, f)), t) for f, t in zip(files, truths))
    if worst < 0.999:
        sys.exit(f"startup_benchmark: wrong batch result ({100 * worst:.2f} % right); nothing timed")
    ones, manys = [], []
    for _ in range(rounds):
        ones.append(run(one_call)[0])
        start = time.perf_counter()
        for f in files:
            run([exe, os.path.join(inputs, f), os.path.join(out_many, f), "--device", "cpu", "--overwrite", "-q"])
        manys.append(time.perf_counter() - start)
    one, many = statistics.median(ones), statistics.median(manys)
    print(f"64 files of 480x640, {rounds} runs of each, worst {100 * worst:.2f} % of pixels right")
    print(f"  one call, -o DIR (median) {one * 1e3:8.1f} ms")
    print(f"  64 calls (median)         {many * 1e3:8.1f} ms")
    print(f"  ratio                     {many / one:8.2f}  (goal: at least 2.5)")


if __name__ == "__main__":
    main()
