"""Whole against tiled runs of the unwrap tool on large noisy surfaces, each
as a process of its own timed with its peak resident memory (GNU time), the
Dask entry on a LocalCluster, and the fixed pass and the default idle and
on a busy machine; every result scored against the truth in row blocks, so
that this script stays small beside the runs it measures."""
import contextlib
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

BLOCK = 512  # rows written and scored at a time
START_ENV = dict(os.environ)


def truth_rows(first, rows, cols):
    y, x = np.mgrid[first:first + rows, 0:cols].astype(np.float64)
    return 40 * np.sin(x / 300) * np.cos(y / 250) + 0.05 * x + 0.03 * y


def write_map(path, side, sigma=0.6, seed=7, interferogram=False):
    """A noisy surface, sigma rad of noise, written in blocks of rows: the
    wrapped phase as float32, or as an interferogram, complex64 of amplitude 1."""
    dtype = np.complex64 if interferogram else np.float32
    out = np.lib.format.open_memmap(path, mode="w+", dtype=dtype, shape=(side, side))
    rng = np.random.default_rng(seed)
    for first in range(0, side, BLOCK):
        rows = min(BLOCK, side - first)
        noisy = truth_rows(first, rows, side) + rng.normal(0, sigma, (rows, side))
        out[first:first + rows] = np.exp(1j * noisy) if interferogram else np.angle(np.exp(1j * noisy))
    out.flush()
    del out


def turn_counts(path, side, against=None):
    """Counts of whole turns of the result over the truth (or over another result)."""
    result = np.load(path, mmap_mode="r")
    other = None if against is None else np.load(against, mmap_mode="r")
    counts = {}
    for first in range(0, side, BLOCK):
        rows = min(BLOCK, side - first)
        base = truth_rows(first, rows, side) if other is None else np.asarray(other[first:first + rows], np.float64)
        k, n = np.unique(np.round((np.asarray(result[first:first + rows], np.float64) - base) / (2 * np.pi)),
                         return_counts=True)
        for turn, count in zip(k, n):
            counts[turn] = counts.get(turn, 0) + int(count)
    return max(counts.values()) / (side * side)


def run(tool, args):
    """Runs the tool (or a peer) under GNU time: (seconds, peak RSS in bytes,
    its summary line)."""
    start = time.perf_counter()
    # The environment this script started with: a LocalCluster leaves
    # OMP_NUM_THREADS=1 and the like behind for its workers.
    done = subprocess.run(["/usr/bin/time", "-f", "%M", tool] + args, capture_output=True, text=True, env=START_ENV)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{tool} {' '.join(args)} failed: {done.stderr}")
    lines = done.stderr.strip().splitlines()
    return seconds, int(lines[-1]) * 1024, lines[-2] if len(lines) > 1 else ""


class hogs:
    """A CPU hog (yes) on every core for the time of a with block."""

    def __enter__(self):
        self.procs = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(os.cpu_count())]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def fixed_pass_ms(engine_benchmark):
    """The median time of the 480 x 640 fixed pass; the benchmark checks its
    result before it times it, and fails otherwise."""
    done = subprocess.run([engine_benchmark, "--benchmark_filter=BM_unwrap_pass/", "--benchmark_min_time=0.2",
                           "--timed-only"], capture_output=True, text=True, env=START_ENV)
    found = re.search(r"BM_unwrap_pass/\S*_median\s+([0-9.]+) ms", done.stdout)
    if done.returncode != 0 or not found:
        sys.exit(f"engine_benchmark failed: {done.stdout}{done.stderr}")
    return float(found.group(1))


def busy_machine(tool, engine_benchmark, folder):
    """The fixed pass and the default on a noisy 2048^2 map (the whole
    process, each result scored), idle and with a hog on every core."""
    side = 2048
    path = os.path.join(folder, "map2048.npy")
    write_map(path, side)
    out = os.path.join(folder, "busy_out.npy")
    times = {}
    for load in ("idle", "busy"):
        with hogs() if load == "busy" else contextlib.nullcontext():
            passes = [fixed_pass_ms(engine_benchmark) for _ in range(3)]
            runs = []
            for _ in range(5):
                seconds, _, _ = run(tool, [path, out, "--overwrite", "--quiet"])
                right = turn_counts(out, side)
                if right < 0.9999:
                    sys.exit(f"the 2048² run {load} was {100 * right:.4f} % right")
                runs.append(seconds)
        times[load] = (statistics.median(passes), statistics.median(runs))
    print(f"\nA hog (yes) on every one of the {os.cpu_count()} cores; medians of 3 runs of the benchmark's 7 and of 5 runs:")
    print("| work | idle | a hog on every core | ratio |")
    print("|---|---|---|---|")
    idle, busy = times["idle"], times["busy"]
    print(f"| the fixed pass, 480 × 640 | {idle[0]:.2f} ms | {busy[0]:.2f} ms | {busy[0] / idle[0]:.2f} |")
    print(f"| 2048² σ 0.6, the default, the whole process | {idle[1]:.2f} s | {busy[1]:.2f} s | "
          f"{busy[1] / idle[1]:.2f} |", flush=True)
    os.remove(path)
    os.remove(out)


def main():
    tool = sys.argv[1]
    engine_benchmark = sys.argv[2]
    large = int(sys.argv[3]) if len(sys.argv) > 3 else 16384
    huge = int(sys.argv[4]) if len(sys.argv) > 4 else 32768
    print(f"machine: {os.cpu_count()} cores")
    print("| map | run | right | time | peak RSS | same turns as whole |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as folder:
        mid = os.path.join(folder, "map8192.npy")
        write_map(mid, 8192)
        whole = os.path.join(folder, "whole.npy")
        runs = [("whole", [mid, whole]),
                ("--tiles 4x4", [mid, os.path.join(folder, "tiles.npy"), "--tiles", "4x4"]),
                ("--max-memory 2G", [mid, os.path.join(folder, "budget.npy"), "--max-memory", "2G"])]
        for name, args in runs:
            seconds, rss, summary = run(tool, args + ["--overwrite"])
            right = turn_counts(args[1], 8192)
            same = "" if name == "whole" else f"{100 * turn_counts(args[1], 8192, whole):.4f} %"
            print(f"| 8192² σ 0.6 | `{name}` | {100 * right:.4f} % | {seconds:.2f} s | {rss / 1e9:.2f} GB | {same} |",
                  flush=True)
            print(f"<!-- {summary} -->", flush=True)
        # The peer: scikit-image's unwrap_phase on the same map, as a process
        # of its own too (Python's start-up and the .npy files included).
        peer_out = os.path.join(folder, "skimage.npy")
        peer = ("import sys, numpy as np; from skimage.restoration import unwrap_phase; "
                "np.save(sys.argv[2], unwrap_phase(np.load(sys.argv[1])).astype(np.float32))")
        seconds, rss, _ = run(sys.executable, ["-c", peer, mid, peer_out])
        print(f"| 8192² σ 0.6 | scikit-image `unwrap_phase` (peer) | {100 * turn_counts(peer_out, 8192):.4f} % | "
              f"{seconds:.2f} s | {rss / 1e9:.2f} GB | {100 * turn_counts(peer_out, 8192, whole):.4f} % |", flush=True)
        os.remove(peer_out)
        # The same map through phaseunroll.dask on a 4-worker LocalCluster,
        # in the tiles of the --tiles 4x4 run, against the whole run.
        from dask.distributed import Client, LocalCluster

        import phaseunroll.dask
        with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as cluster, Client(cluster) as client:
            start = time.perf_counter()
            result = phaseunroll.dask.unwrap(mid, tiles=(4, 4), client=client)
            seconds = time.perf_counter() - start
        through_dask = os.path.join(folder, "dask.npy")
        np.save(through_dask, result)
        del result
        print(f"| 8192² σ 0.6 | `phaseunroll.dask.unwrap`, 4 x 4 tiles, 4 workers | "
              f"{100 * turn_counts(through_dask, 8192):.4f} % | {seconds:.2f} s | (the client) | "
              f"{100 * turn_counts(through_dask, 8192, whole):.4f} % |", flush=True)
        os.remove(mid)
        # Larger maps under a budget of 4 GB, read and written a window at a
        # time: float32 in place, an interferogram through a scratch file.
        for side, interferogram in [(large, False), (large, True), (huge, False)]:
            if side <= 0:
                continue
            big = os.path.join(folder, f"map{side}.npy")
            write_map(big, side, interferogram=interferogram)
            out = os.path.join(folder, "big_out.npy")
            seconds, rss, summary = run(tool, [big, out, "--max-memory", "4G", "--overwrite"])
            right = turn_counts(out, side)
            kind = "complex64" if interferogram else "float32"
            print(f"| {side}² σ 0.6, {kind} | `--max-memory 4G` | {100 * right:.5f} % | {seconds:.2f} s | "
                  f"{rss / 1e9:.2f} GB | |")
            print(f"<!-- {summary} -->", flush=True)
            os.remove(big)
            os.remove(out)
        busy_machine(tool, engine_benchmark, folder)


if __name__ == "__main__":
    main()
