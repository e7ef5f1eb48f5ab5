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


def run(args):
    """Runs a command; returns (wall seconds, peak RSS in bytes, stderr)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    err = p.stderr.read()
    p.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError(f"{' '.join(args)} exited with {code}: {err}")
    return wall, usage.ru_maxrss * 1024, err


def reported_ms(stderr):
    return float(re.search(r"([0-9.]+) ms$", stderr.strip()).group(1))


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.npy"), os.path.join(tmp, "out.npy")
        truth = surface(480, 640)
        np.save(src, np.angle(np.exp(1j * truth)).astype(np.float32))
        run([exe, src, dst, "--device", "cpu"])  # warm the file cache
        right = congruent(np.load(dst), truth)
        if right < 0.999:
            sys.exit(f"startup_benchmark: wrong result ({100 * right:.2f} % right); nothing timed")
        walls, unwraps, helps = [], [], []
        for _ in range(rounds):
            wall, _, err = run([exe, src, dst, "--device", "cpu"])
            walls.append(wall * 1e3)
            unwraps.append(reported_ms(err))
            helps.append(run([exe, "--help"])[0] * 1e3)
        wall, unwrap, help_ms = (statistics.median(v) for v in (walls, unwraps, helps))
        print(f"480x640 .npy, {rounds} runs, {100 * right:.2f} % of pixels right")
        print(f"  whole process (median)    {wall:8.1f} ms")
        print(f"  unwrap it reports         {unwrap:8.1f} ms")
        print(f"  ratio                     {wall / unwrap:8.2f}  (goal: at most 3)")
        print(f"  unwrap --help             {help_ms:8.1f} ms")

        big = surface(4096, 4096)
        np.save(src, np.angle(np.exp(1j * big)).astype(np.float32))
        del big
        wall, rss, err = run([exe, src, dst, "--device", "cpu"])
        file_mb = os.path.getsize(src) / 1e6
        right = congruent(np.load(dst), surface(4096, 4096))
        print(f"4096x4096 .npy ({file_mb:.0f} MB), {100 * right:.2f} % of pixels right")
        print(f"  whole process             {wall * 1e3:8.1f} ms, unwrap {reported_ms(err):.1f} ms")
        print(f"  peak resident memory      {rss / 1e6:8.0f} MB = {rss / 1e6 / file_mb:.1f} x the file")


if __name__ == "__main__":
    main()
