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
import sys
import time
from typing import Any

import numpy as np

import phaseunroll


def unwrap_dask(stack: Any, **options: Any) -> Any:
    """A lazy dask array: stack (frames, rows, cols) unwrapped frame by frame.

    Chunks must hold whole frames; the stack is rechunked along the frames
    only if they do not. options go to phaseunroll.unwrap (method, refine,
    device, ...); mask and weights of one (rows, cols) frame are sent along
    with every task.
    """
    if stack.ndim != 3:
        raise ValueError(f"stack: needs 3 dimensions (frames, rows, cols), not {stack.ndim}")
    if len(stack.chunks[1]) != 1 or len(stack.chunks[2]) != 1:
        stack = stack.rechunk({1: -1, 2: -1})

    def unwrap_block(block: np.ndarray) -> np.ndarray:
        return phaseunroll.unwrap(block, **options)

    return stack.map_blocks(unwrap_block, dtype=np.float32)


def synthetic_stack(frames: int, rows: int, cols: int, seed: int = 0) -> np.ndarray:
    """Wrapped frames of a smooth surface that grows and tilts from frame to
    frame, with a little noise: what an interferogram series looks like."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float32)
    u, v = (x - cols / 2) / (cols / 6), (y - rows / 2) / (rows / 6)
    bump = np.exp(-(u * u + v * v) / 2)
    stack = np.empty((frames, rows, cols), dtype=np.float32)
    for f in range(frames):
        truth = (20 + f) * bump + 0.02 * f * x
        stack[f] = np.angle(np.exp(1j * (truth + rng.normal(0, 0.1, truth.shape))))
    return stack


def run(client: Any, stack: np.ndarray, chunk: int) -> tuple[float, float]:
    """Unwraps the stack on the client's cluster and checks it against the
    direct call. Returns frames per second twice: with the frames already on
    the workers and the results left there (as in a pipeline that reads and
    writes its own storage), and end to end from this process and back."""
    import dask.array as da
    from dask.distributed import wait

    direct = phaseunroll.unwrap(stack)
    # Warms every worker (import, first plan). Every array gets a name of its
    # own (name=False): arrays named by a hash of equal data would share keys,
    # and a second computation could hand back results still held from the first.
    warm = stack[: chunk * len(client.scheduler_info()["workers"])].copy()
    client.compute(unwrap_dask(da.from_array(warm, chunks=(chunk, -1, -1), name=False))).result()

    source = client.persist(da.from_array(stack, chunks=(chunk, -1, -1), name=False))
    wait(source)
    start = time.perf_counter()
    unwrapped = client.persist(unwrap_dask(source))
    wait(unwrapped)
    in_cluster = stack.shape[0] / (time.perf_counter() - start)
    result = unwrapped.compute()
    if result.shape != direct.shape or not np.allclose(result, direct, atol=1e-4, equal_nan=True):
        raise SystemExit("dask_stack: the cluster's result differs from the direct call")

    start = time.perf_counter()
    client.compute(unwrap_dask(da.from_array(stack, chunks=(chunk, -1, -1), name=False))).result()
    end_to_end = stack.shape[0] / (time.perf_counter() - start)
    return in_cluster, end_to_end


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", metavar="ADDRESS", help="an existing cluster's scheduler, e.g. tcp://host:8786")
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--shape", default="480x640", help="ROWSxCOLS of each frame")
    parser.add_argument("--chunk", type=int, default=8, help="frames per task")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    args = parser.parse_args(argv)
    try:
        rows, cols = (int(n) for n in args.shape.lower().split("x"))
    except ValueError:
        parser.error(f"--shape takes ROWSxCOLS, not '{args.shape}'")
    if args.frames < 1 or args.chunk < 1 or args.workers < 1 or rows < 1 or cols < 1:
        parser.error("--frames, --chunk, --workers and the shape must be positive")

    from dask.distributed import Client, LocalCluster

    stack = synthetic_stack(args.frames, rows, cols)
    if args.scheduler:
        with Client(args.scheduler) as client:
            fps, end_to_end = run(client, stack, args.chunk)
        where = args.scheduler
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          host="127.0.0.1", dashboard_address=None) as cluster, Client(cluster) as client:
            fps, end_to_end = run(client, stack, args.chunk)
        where = f"LocalCluster of {args.workers} worker processes"

    start = time.perf_counter()
    phaseunroll.unwrap(stack)
    direct_fps = args.frames / (time.perf_counter() - start)
    print(f"dask_stack: {args.frames} frames of {rows} x {cols} on {where}: {fps:.1f} frames/s with the "
          f"frames on the workers, {end_to_end:.1f} frames/s from this process and back; "
          f"{direct_fps:.1f} frames/s by the direct call; results agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
