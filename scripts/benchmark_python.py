"""The Python side of the benchmark: phaseunroll.unwrap's overhead over its
engine, a stack call against single calls, the peak memory of a stack call,
the Dask recipe on a LocalCluster, and scikit-image's unwrap_phase in a loop,
all in one run on the same frames. Every result is checked before it is
timed. Run by scripts/benchmark-python in the venv it makes."""
import argparse
import ctypes
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

import phaseunroll

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
import dask_stack  # noqa: E402


def congruent_fraction(result, truth):
    turns = (result - truth) / (2 * np.pi)
    k = np.round(np.median(turns))
    return float(np.mean(np.abs(turns - k) < 0.25))


def check(label, result, truth, at_least=0.9999):
    frames = [(result, truth)] if result.ndim == 2 else zip(result, truth)
    worst = min(congruent_fraction(r, t) for r, t in frames)
    if worst < at_least:
        raise SystemExit(f"benchmark_python: {label} gets only {100 * worst:.3f} % right; nothing timed")
    return worst


def overhead(wrapped, truth, calls):
    """Median wall time of a call and the engine's own time of the same call."""
    check("a single call", phaseunroll.unwrap(wrapped), truth)
    walls, engine = [], []
    for _ in range(calls):
        start = time.perf_counter()
        _, info = phaseunroll.unwrap(wrapped, info=True)
        walls.append((time.perf_counter() - start) * 1e3)
        engine.append(info["call_ms"])
    ratios = [w / e for w, e in zip(walls, engine)]
    return statistics.median(walls), statistics.median(engine), statistics.median(ratios)


def stack_against_singles(stack, truth, rounds):
    check("the stack call", phaseunroll.unwrap(stack), truth)
    stacked, singles = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        phaseunroll.unwrap(stack)
        stacked.append(time.perf_counter() - start)
        start = time.perf_counter()
        for frame in stack:
            phaseunroll.unwrap(frame)
        singles.append(time.perf_counter() - start)
    n = len(stack)
    return n / statistics.median(stacked), n / statistics.median(singles)


def resident_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise SystemExit(f"benchmark_python: no {field} in /proc/self/status")


def peak_during(call):
    """The peak resident memory while call runs, beyond what was resident
    before it: freed memory is handed back first (glibc's malloc_trim), so
    that reusing it shows, and the peak is reset (Linux's clear_refs)."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = resident_bytes("VmRSS")
    result = call()
    return result, resident_bytes("VmHWM") - before


def peak_memory(frames, rows, cols):
    """Runs in a process of its own: the peak resident memory of a stack call
    beyond the input, against its output plus one frame's working set per
    worker, the working set measured by a single call in another process."""
    stack = dask_stack.synthetic_stack(frames, rows, cols)
    phaseunroll.unwrap(stack[:2, :8, :8])  # the library loaded, its threads made
    result, peak = peak_during(lambda: phaseunroll.unwrap(stack))
    return {"input": stack.nbytes, "output": result.nbytes, "peak_beyond_input": peak}


def single_working_set(rows, cols):
    frame = dask_stack.synthetic_stack(1, rows, cols)[0]
    phaseunroll.unwrap(frame[:8, :8])
    result, peak = peak_during(lambda: phaseunroll.unwrap(frame))
    return {"working_set": peak - result.nbytes}


def in_own_process(function, *args, env=None):
    code = (f"import json, sys; sys.path.insert(0, {str(ROOT / 'scripts')!r}); import benchmark_python as b; "
            f"print(json.dumps(b.{function}(*{list(args)!r})))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env={**os.environ, **(env or {})})
    return json.loads(out.stdout.strip().splitlines()[-1])


def stack_fps_one_thread(frames, rows, cols):
    """In a process limited to one thread: what sharing the plan and the
    buffers buys, without frames side by side."""
    stack, truth = dask_stack.synthetic_stack(frames, rows, cols, truth=True)
    fps_stack, fps_single = stack_against_singles(stack, truth, 3)
    return {"stack": fps_stack, "singles": fps_single}


def scikit_image_fps(stack, truth):
    from skimage.restoration import unwrap_phase

    frames = [unwrap_phase(f.astype(np.float64)).astype(np.float32) for f in stack[:2]]
    check("scikit-image", np.stack(frames), truth[:2], at_least=0.999)
    start = time.perf_counter()
    for f in stack:
        unwrap_phase(f.astype(np.float64))
    return len(stack) / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=64)
    args = parser.parse_args()
    rows, cols = 480, 640
    stack, truth = dask_stack.synthetic_stack(args.frames, rows, cols, truth=True)
    cpus = os.cpu_count()
    print(f"phaseunroll {phaseunroll.__version__}, {cpus} CPUs, frames of {rows} x {cols}, "
          f"device {phaseunroll.unwrap(stack[0], info=True)[1]['device']}")

    wall, engine, ratio = overhead(stack[0], truth[0], 41)
    print(f"single call: {wall:.2f} ms in Python, {engine:.2f} ms in the engine's call; "
          f"overhead {100 * (ratio - 1):.2f} % (median of 41 calls)")

    fps_stack, fps_single = stack_against_singles(stack, truth, 3)
    one = in_own_process("stack_fps_one_thread", args.frames, rows, cols, env={"OMP_NUM_THREADS": "1"})
    print(f"stack of {args.frames}: {fps_stack:.1f} frames/s in one call, {fps_single:.1f} frames/s in "
          f"{args.frames} single calls: {fps_stack / fps_single:.2f}x (medians of 3 rounds)")
    print(f"  on one thread: {one['stack']:.1f} against {one['singles']:.1f} frames/s "
          f"({one['stack'] / one['singles']:.2f}x): what one plan and one set of buffers buy; "
          f"the rest is frames side by side")

    memory = in_own_process("peak_memory", args.frames, rows, cols)
    working = in_own_process("single_working_set", rows, cols)["working_set"]
    bound = memory["output"] + cpus * working
    print(f"peak memory of the stack call beyond its input: {memory['peak_beyond_input'] / 1e6:.1f} MB; "
          f"output {memory['output'] / 1e6:.1f} MB + {cpus} x {working / 1e6:.1f} MB working set = "
          f"{bound / 1e6:.1f} MB")

    from dask.distributed import Client, LocalCluster

    big = dask_stack.synthetic_stack(4 * args.frames, rows, cols)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        fps = dask_stack.run(client, big, chunk=16)
    print(f"dask, {len(big)} frames in chunks of 16 on a LocalCluster of 2 worker processes of 1 thread: "
          f"{fps['cluster']:.1f} frames/s with the frames on the "
          f"workers, {fps['cluster'] / fps['direct']:.2f} of the direct call's {fps['direct']:.1f}; "
          f"{fps['end_to_end']:.1f} frames/s from this process and back (medians of 3 rounds)")

    sk_frames = min(args.frames, 16)
    sk = scikit_image_fps(stack[:sk_frames], truth[:sk_frames])
    print(f"scikit-image unwrap_phase in a loop over {sk_frames} frames: {sk:.1f} frames/s; "
          f"phaseunroll's stack call {fps_stack / sk:.1f}x that")


if __name__ == "__main__":
    main()
