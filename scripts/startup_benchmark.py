"""What a user of unwrap waits for: the whole process, against the unwrap it reports.

Run through scripts/startup-benchmark. For a 480 x 640 .npy it runs the tool
again and again, alternating with `unwrap --help`, and prints the medians of
the whole-process wall time, of the unwrap time the tool reports, and their
ratio. It also runs one 4096 x 4096 map and reports the peak resident memory
of the process against the size of the file. Every result is checked against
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


if __name__ == "__main__":
    main()
