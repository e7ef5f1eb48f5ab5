#!/usr/bin/env python3
"""Unwraps a stack of wrapped phase maps on a Dask cluster, a chunk of whole
frames per task, and checks the result against the direct call.

    python3 examples/dask_stack.py                       # LocalCluster on localhost
    python3 examples/dask_stack.py --scheduler tcp://host:8786

Run with no arguments it makes a synthetic stack, starts a LocalCluster of
worker processes on this machine, unwraps the stack there, checks it against
phaseunroll.unwrap called directly and prints frames per second. Every worker
needs phaseunroll installed, as on the machine that submits.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any

import numpy as np

import phaseunroll
import phaseunroll.dask


# The recipe itself lives in the package: a chunk of whole frames a task.
unwrap_dask = phaseunroll.dask.unwrap_stack


def synthetic_stack(frames: int, rows: int, cols: int, seed: int = 0, truth: bool = False) -> Any:
    """Wrapped frames of a smooth surface that grows and tilts from frame to
    frame, with a little noise: what an interferogram series looks like.
    It starts over every 100 frames, so that none is aliased.
    With truth=True, also the unwrapped surfaces (without the noise)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float32)
    u, v = (x - cols / 2) / (cols / 6), (y - rows / 2) / (rows / 6)
    bump = np.exp(-(u * u + v * v) / 2)
    stack = np.empty((frames, rows, cols), dtype=np.float32)
    surfaces = np.empty_like(stack) if truth else None
    for f in range(frames):
        # The series starts over every 100 frames, so that no frame's slope
        # passes pi per pixel (an aliased frame has no right answer to check).
        g = f % 100
        surface = (20 + g) * bump + 0.01 * g * x
        stack[f] = np.angle(np.exp(1j * (surface + rng.normal(0, 0.1, surface.shape))))
        if truth:
            surfaces[f] = surface
    return (stack, surfaces) if truth else stack


def run(client: Any, stack: np.ndarray, chunk: int, rounds: int = 3) -> dict:
    """Unwraps the stack on the client's cluster and checks it against the
    direct call. Returns frames per second, each the median of `rounds`
    rounds that alternate with the direct call: "cluster" with the frames
    already on the workers and the results left there (as in a pipeline that
    reads and writes its own storage), "end_to_end" from this process and
    back, and "direct" for phaseunroll.unwrap here."""
    import dask.array as da
    from dask.distributed import wait

    frames = stack.shape[0]
    direct = phaseunroll.unwrap(stack)
    # Warms every worker (import, first plan). Every array gets a name of its
    # own (name=False): arrays named by a hash of equal data would share keys,
    # and a second computation could hand back results still held from the first.
    warm = stack[: chunk * len(client.scheduler_info()["workers"])].copy()
    client.compute(unwrap_dask(da.from_array(warm, chunks=(chunk, -1, -1), name=False))).result()
    source = client.persist(da.from_array(stack, chunks=(chunk, -1, -1), name=False))
    wait(source)

    times: dict = {"cluster": [], "end_to_end": [], "direct": []}
    for _ in range(rounds):
        start = time.perf_counter()
        unwrapped = client.persist(unwrap_dask(source))
        wait(unwrapped)
        times["cluster"].append(time.perf_counter() - start)
        result = unwrapped.compute()
        if result.shape != direct.shape or not np.allclose(result, direct, atol=1e-4, equal_nan=True):
            raise SystemExit("dask_stack: the cluster's result differs from the direct call")
        del unwrapped

        start = time.perf_counter()
        client.compute(unwrap_dask(da.from_array(stack, chunks=(chunk, -1, -1), name=False))).result()
        times["end_to_end"].append(time.perf_counter() - start)

        start = time.perf_counter()
        phaseunroll.unwrap(stack)
        times["direct"].append(time.perf_counter() - start)
    return {key: frames / float(np.median(seconds)) for key, seconds in times.items()}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", metavar="ADDRESS", help="an existing cluster's scheduler, e.g. tcp://host:8786")
    parser.add_argument("--frames", type=int, default=128)
    parser.add_argument("--shape", default="480x640", help="ROWSxCOLS of each frame")
    # A chunk a worker by default: tasks of more frames leave workers idle
    # while others finish, and each task costs Dask a few milliseconds.
    parser.add_argument("--chunk", type=int, default=None,
                        help="frames per task (default: the frames shared out, one chunk a worker)")
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    parser.add_argument("--workers", type=int, default=cores,
                        help="worker processes of the LocalCluster (default: one a core)")
    parser.add_argument("--threads", type=int, default=1, help="threads of each worker process")
    args = parser.parse_args(argv)
    try:
        rows, cols = (int(n) for n in args.shape.lower().split("x"))
    except ValueError:
        parser.error(f"--shape takes ROWSxCOLS, not '{args.shape}'")
    if args.chunk is None:
        args.chunk = max(1, -(-args.frames // args.workers))
    if min(args.frames, args.chunk, args.workers, args.threads, rows, cols) < 1:
        parser.error("--frames, --chunk, --workers, --threads and the shape must be positive")

    from dask.distributed import Client, LocalCluster

    stack = synthetic_stack(args.frames, rows, cols)
    if args.scheduler:
        with Client(args.scheduler) as client:
            fps = run(client, stack, args.chunk)
        where = args.scheduler
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads, processes=True,
                          host="127.0.0.1", dashboard_address=None) as cluster, Client(cluster) as client:
            fps = run(client, stack, args.chunk)
        where = f"LocalCluster of {args.workers} worker process(es) of {args.threads} thread(s)"

    print(f"dask_stack: {args.frames} frames of {rows} x {cols} on {where}: {fps['cluster']:.1f} frames/s "
          f"with the frames on the workers ({fps['cluster'] / fps['direct']:.2f} of the direct call), "
          f"{fps['end_to_end']:.1f} frames/s from this process and back; {fps['direct']:.1f} frames/s by the "
          f"direct call; results agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
