"""phaseunroll on a Dask cluster: a stack frame by frame (unwrap_stack), or
one map in tiles (unwrap), each tile a task on any dask.distributed cluster,
joined on the client by the votes of their overlaps, as the engine's own
tiled runs are (phaseunroll.unwrap(tiles=...)). Every worker needs
phaseunroll installed, as on the machine that submits.

Workers run one engine thread each unless told otherwise (threads=): a
cluster of one worker process a core uses the machine as one call does.
"""
from __future__ import annotations

import math
import os
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

import phaseunroll
from phaseunroll import _core

# The side of the tiles unwrap cuts a map into when no grid is asked for:
# large enough that a task's few milliseconds of overhead vanish in it,
# small enough that many run side by side.
DEFAULT_TILE_SIDE = 2048


def unwrap_stack(stack: Any, *, threads: Optional[int] = 1, **options: Any) -> Any:
    """A lazy dask array: stack (frames, rows, cols), a dask array, unwrapped
    frame by frame, a chunk of whole frames a task.

    Chunks must hold whole frames; the stack is rechunked along the frames
    only if they do not. options go to phaseunroll.unwrap (method, refine,
    mask and weights of one frame, ...); threads is each task's engine
    threads (None: every core of its worker)."""
    if stack.ndim != 3:
        raise ValueError(f"stack: needs 3 dimensions (frames, rows, cols), not {stack.ndim}")
    if len(stack.chunks[1]) != 1 or len(stack.chunks[2]) != 1:
        stack = stack.rechunk({1: -1, 2: -1})

    def unwrap_block(block: np.ndarray) -> np.ndarray:
        return phaseunroll.unwrap(block, threads=threads, **options)

    return stack.map_blocks(unwrap_block, dtype=phaseunroll.result_dtype(stack.dtype))


def _window(source: Any, r0: int, c0: int, rows: int, cols: int) -> Any:
    """A tile's window of a map: a slice of an array, or of a .npy that each
    worker opens itself, memory-mapped."""
    if isinstance(source, str):
        source = np.load(source, mmap_mode="r")
    return source[r0:r0 + rows, c0:c0 + cols]


def _unwrap_tile(wrapped: Any, mask: Any, weights: Any, coherence: Any, threads: Optional[int],
                 options: Dict[str, Any]) -> np.ndarray:
    """One tile, as the engine's tiled runs unwrap it: a tile without a
    valid pixel comes out all NaN."""
    phase = np.asarray(wrapped)
    phase = np.angle(phase) if np.iscomplexobj(phase) else phase.astype(np.float32, copy=False)
    valid = np.isfinite(phase)
    if mask is not None:
        valid &= np.asarray(mask) != 0
    if not valid.any():
        return np.full(phase.shape, np.nan, np.float32)
    result = phaseunroll.unwrap(phase.astype(np.float32, copy=False), mask=None if mask is None else np.asarray(mask),
                                weights=None if weights is None else np.asarray(weights),
                                coherence=None if coherence is None else np.asarray(coherence),
                                threads=threads, **options)
    return np.ascontiguousarray(result, np.float32)


def unwrap(wrapped: Any, *, mask: Any = None, weights: Any = None, coherence: Any = None,
           tiles: Optional[Tuple[int, int]] = None, tile_overlap: int = 64, client: Any = None,
           threads: Optional[int] = 1, info: bool = False,
           **options: Any) -> Union[np.ndarray, Tuple[np.ndarray, Dict[str, Any]]]:
    """Unwraps one map (rows, cols) in tiles, each a task on a dask.distributed
    cluster, and joins them here by whole turns voted in their overlaps.

    wrapped is a dask array, a NumPy array, or the path of a .npy that every
    worker can read (each reads its own tile's window, memory-mapped). mask,
    weights and coherence, where given, are shaped like it, in any of the
    same forms. tiles=(R, C) is the grid (default: tiles of about
    DEFAULT_TILE_SIDE pixels a side), tile_overlap the pixels each shares
    with the next. client is the cluster's Client (default: the current one).
    threads: each task's engine threads (None: every core of its worker).
    options go to phaseunroll.unwrap for each tile (method, nlooks, ...).

    Returns the float32 result, NaN at invalid pixels; with info=True also
    a dict of the grid and the join: links, votes and dissent (the votes
    the joined map does not keep). The result is that of
    phaseunroll.unwrap(wrapped, tiles=..., tile_overlap=...) on one machine.
    """
    from dask import delayed
    from dask.distributed import as_completed, get_client

    for name in ("volume", "wrap_around", "conncomp", "max_memory", "estimate", "refine_tiles"):
        if options.get(name):
            raise ValueError(f"phaseunroll.dask.unwrap takes no {name}; it unwraps one map in tiles")
    sources = {"wrapped": wrapped, "mask": mask, "weights": weights, "coherence": coherence}
    for name, value in sources.items():
        if isinstance(value, os.PathLike):
            sources[name] = os.fspath(value)
    shapes = {}
    for name, value in sources.items():
        if value is None:
            continue
        shape = np.load(value, mmap_mode="r").shape if isinstance(value, str) else np.shape(value)
        if len(shape) != 2:
            raise ValueError(f"{name}: a map has 2 dimensions (rows, cols); this has {len(shape)}")
        shapes[name] = tuple(shape)
    rows, cols = shapes["wrapped"]
    for name, shape in shapes.items():
        if shape != (rows, cols):
            raise ValueError(f"{name}: {shape[0]} x {shape[1]}, the input {rows} x {cols}")
    if tiles is None:
        tiles = (max(1, math.ceil(rows / DEFAULT_TILE_SIDE)), max(1, math.ceil(cols / DEFAULT_TILE_SIDE)))
    down, across, overlap = phaseunroll._tile_grid(tiles, tile_overlap)
    grid = _core.tile_grid(rows, cols, down, across, overlap)
    tile_rows, tile_cols = grid["tile_shape"]

    client = client or get_client()
    # Each tile a task of its own; its windows come from a dask array's
    # chunks, a NumPy array's slices sent with it, or the worker's own read.
    tasks = []
    for t in range(down * across):
        r0, c0 = grid["row_start"][t // across], grid["col_start"][t % across]
        parts = [None if v is None else
                 delayed(_window, pure=True)(v, r0, c0, tile_rows, tile_cols) if isinstance(v, str) else
                 v[r0:r0 + tile_rows, c0:c0 + tile_cols]
                 for v in (sources["wrapped"], sources["mask"], sources["weights"], sources["coherence"])]
        tasks.append(delayed(_unwrap_tile, pure=False)(*parts, threads, options))
    futures = {future: t for t, future in enumerate(client.compute(tasks))}

    out = np.empty((rows, cols), np.float32)
    assembly = _core.TileAssembly(rows, cols, down, across, overlap, out)
    for future in as_completed(list(futures)):
        assembly.add(futures.pop(future), future.result())
        future.release()
    phase = sources["wrapped"]
    phase = np.load(phase, mmap_mode="r") if isinstance(phase, str) else phase
    phase = np.asarray(phase.compute() if hasattr(phase, "compute") else phase)
    phase = np.angle(phase) if np.iscomplexobj(phase) else phase
    report = assembly.finish(np.ascontiguousarray(phase, np.float32))
    if info:
        report.update(tiles=(down, across), tile_shape=(tile_rows, tile_cols), tile_overlap=overlap)
        return out, report
    return out
