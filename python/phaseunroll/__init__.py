"""Fast 2-D phase unwrapping of NumPy maps and stacks of maps.

    import phaseunroll
    phase = phaseunroll.unwrap(wrapped)              # (H, W) or (N, H, W)
    phase, info = phaseunroll.unwrap(wrapped, info=True)

The engine is the one of the ``unwrap`` command-line tool: least squares of
the wrapped differences by fast cosine transforms, on the CPU (OpenBLAS,
FFTW) or a CUDA GPU.
"""
from __future__ import annotations

import re
import warnings
from typing import Any, Dict, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np

from . import _core

__all__ = ["unwrap", "result_dtype", "Method", "Device", "Transform", "WrapAround"]
__version__ = "0.1.0"


# The names the options take.
Method = Literal["auto", "ls", "irls", "laplacian", "mcf", "quality"]
Device = Literal["auto", "cpu", "cuda"]
Transform = Literal["fft", "gemm"]
# One flag for every axis, or one per axis (z, y, x of a volume; y, x of a map).
WrapAround = Union[bool, Sequence[bool]]
# Bytes, or a size as the command line takes it: "4G", "500M", "2.5GiB".
MemorySize = Union[int, str, None]


def result_dtype(dtype: Any) -> np.dtype:
    """The dtype ``unwrap`` returns for input of this dtype: float64 for
    float64 and complex128, float32 for everything else."""
    d = np.dtype(dtype)
    return np.dtype(np.float64 if (d.kind, d.itemsize) in (("f", 8), ("c", 16)) else np.float32)


def _shape_text(shape: Tuple[int, ...]) -> str:
    return "x".join(str(n) for n in shape)


def _masked_part(value: Any) -> Tuple[Any, Optional[np.ndarray]]:
    """A NumPy masked array's data and its mask (True where masked), or the
    value itself and None."""
    if isinstance(value, np.ma.MaskedArray):
        return np.ma.getdata(value), np.ma.getmaskarray(value)
    return value, None


def _as_real_array(name: str, value: Any) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype.kind not in "fiub":
        raise TypeError(
            f"{name}: unsupported dtype '{array.dtype}'; needs a float, integer or bool array")
    return array


def _engine_floats(array: np.ndarray) -> np.ndarray:
    """float32, float64, complex64 and complex128 in native byte order go in
    as they are, any strides; other complex types as complex128, everything
    else as float32."""
    if array.dtype.kind in "fc" and array.dtype.itemsize in ((4, 8) if array.dtype.kind == "f" else (8, 16)) \
            and array.dtype.isnative:
        return array
    return array.astype(np.complex128 if array.dtype.kind == "c" else np.float32)


def _as_stack(name: str, what: str, array: np.ndarray, frames: int, rows: int, cols: int,
              input_shape: Tuple[int, ...]) -> np.ndarray:
    """A mask or weights of one frame (H, W) or of every frame (N, H, W), as 3-D;
    for a line of samples, a line."""
    if len(input_shape) == 1 and array.shape == input_shape:
        return array.reshape(1, 1, -1)
    if array.ndim == 2 and array.shape == (rows, cols):
        return array[np.newaxis]
    if array.ndim == 3 and array.shape == (frames, rows, cols):
        return array
    raise ValueError(f"{name}: {what} {_shape_text(array.shape)}, the input {_shape_text(input_shape)}")


_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def _memory_bytes(max_memory: Any) -> int:
    """max_memory in bytes; 0 for None."""
    if max_memory is None:
        return 0
    if isinstance(max_memory, (int, np.integer)) and not isinstance(max_memory, bool) and max_memory > 0:
        return int(max_memory)
    if isinstance(max_memory, str):
        match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]?)(?:I?B)?\s*", max_memory.upper())
        if match and float(match.group(1)) > 0:
            return int(float(match.group(1)) * _UNITS[match.group(2)])
    raise ValueError(f"max_memory takes bytes or a size such as '4G' or '500M', not '{max_memory}'")


def _tile_grid(tiles: Any, tile_overlap: Any) -> Tuple[int, int, int]:
    """(down, across, overlap) of tiles=(R, C) and tile_overlap; (0, 0, overlap) for None."""
    if not isinstance(tile_overlap, (int, np.integer)) or isinstance(tile_overlap, bool) or \
            not 0 <= tile_overlap <= 100000:
        raise ValueError(f"tile_overlap takes a whole number of pixels from 0 to 100000, not '{tile_overlap}'")
    if tiles is None:
        return 0, 0, int(tile_overlap)
    try:
        down, across = (int(n) for n in tiles)
        if not (1 <= down <= 1024 and 1 <= across <= 1024):
            raise ValueError
    except (TypeError, ValueError):
        raise ValueError(f"tiles takes (rows, cols) of tiles, two whole numbers from 1 to 1024, not '{tiles}'") \
            from None
    return down, across, int(tile_overlap)


def _any_wraps(wrap_around: Any) -> bool:
    if isinstance(wrap_around, (bool, np.bool_)):
        return bool(wrap_around)
    return any(bool(w) for w in wrap_around)


def _wrap_flags(wrap_around: Any, axes: int, what: str) -> List[bool]:
    """One flag per axis of a unit, from a bool or a sequence of them."""
    if isinstance(wrap_around, (bool, np.bool_)):
        return [bool(wrap_around)] * axes
    flags = [bool(w) for w in wrap_around]
    if len(flags) != axes:
        raise ValueError(f"wrap_around: {len(flags)} flags for the {axes} axes of {what}")
    return flags


def _unwrap_jointly(wrapped: Any, mask: Any, weights: Any, method: str, volume: bool, wrap_around: Any,
                    info: bool, threads: int) -> Any:
    """Volumes (z, y, x), or maps and lines with wrapped axes, each unwrapped
    as one: a 4-D array is a stack of volumes, a 3-D one without volume=True
    a stack of maps."""
    wrapped, wrapped_masked = _masked_part(wrapped)
    mask, mask_masked = _masked_part(mask)
    weights, weights_masked = _masked_part(weights)
    array = np.asarray(wrapped) if np.iscomplexobj(wrapped) else _as_real_array("wrapped", wrapped)
    if volume and array.ndim not in (3, 4):
        raise ValueError(f"wrapped: a volume has 3 dimensions (z, y, x), or 4 for a stack of them; "
                         f"this array has {array.ndim}")
    if not volume and array.ndim not in (1, 2, 3):
        raise ValueError(f"wrapped: the array has {array.ndim} dimensions; needs 1 (a line of samples), "
                         "2 (rows, cols) or 3 (frames, rows, cols)")
    if array.size == 0:
        raise ValueError(f"wrapped: the array is empty ({' x '.join(str(n) for n in array.shape)})")
    axes = 3 if volume else min(array.ndim, 2)
    flags = _wrap_flags(wrap_around, axes, "a volume" if volume else "a line" if axes == 1 else "a map")
    unit_shape = array.shape[array.ndim - axes:]
    units = array.reshape((-1,) + unit_shape)
    if array.dtype.kind == "c":
        # The phase, and amplitude 0 (nodata) left out.
        phase = np.angle(units)
        left = [units == 0]
    else:
        phase = units.astype(np.float64 if array.dtype == np.float64 else np.float32, copy=False)
        left = []
    valid_parts = []

    def per_unit(name: str, what: str, part: np.ndarray) -> np.ndarray:
        if part.shape == array.shape:
            return part.reshape(units.shape)
        if part.shape == unit_shape:
            return np.broadcast_to(part, units.shape)
        raise ValueError(f"{name}: {what} {_shape_text(part.shape)}, the input {_shape_text(array.shape)}")

    for name, what, part in (("wrapped", "the mask of wrapped is", wrapped_masked),
                             ("mask", "the mask of mask is", mask_masked),
                             ("weights", "the mask of weights is", weights_masked)):
        if part is not None and part.any():
            valid_parts.append(~per_unit(name, what, part))
    if mask is not None:
        m = _as_real_array("mask", mask)
        valid_parts.append(per_unit("mask", "the mask is", m if m.dtype == np.bool_ else m != 0))
    valid_parts += [~p for p in left]
    weight_units = None
    if weights is not None:
        w = _as_real_array("weights", weights)
        w = w.astype(np.float32) / np.float32(np.iinfo(w.dtype).max) if w.dtype.kind in "iu" else w
        weight_units = per_unit("weights", "the weights are", w.astype(np.float32, copy=False))
    # Each unit in the engine's shape: (depth, rows, cols), a map of depth 1.
    engine_shape = (1,) * (3 - axes) + tuple(unit_shape)
    wraps = [False] * (3 - axes) + flags
    out = np.empty(units.shape, np.float32)
    report: Dict[str, Any] = {}
    total_ms = 0.0
    for u in range(units.shape[0]):
        valid = None
        for part in valid_parts:
            valid = part[u] if valid is None else valid & part[u]
        unit_out = np.empty(engine_shape, np.float32)
        report = _core.unwrap_volume(
            np.ascontiguousarray(phase[u], np.float32).reshape(engine_shape),
            None if valid is None else np.ascontiguousarray(valid).reshape(engine_shape),
            None if weight_units is None else np.ascontiguousarray(weight_units[u], np.float32).reshape(engine_shape),
            unit_out, method, *wraps, threads)
        out[u] = unit_out.reshape(unit_shape)
        total_ms += report["ms"]
    report["ms"] = total_ms
    report["units"] = units.shape[0]
    result: np.ndarray = out.reshape(array.shape)
    if result_dtype(array.dtype) == np.float64:
        exact = np.angle(array) if array.dtype.kind == "c" else array.astype(np.float64, copy=False)
        result = exact + 2 * np.pi * np.round((result - exact) / (2 * np.pi))
    if wrapped_masked is not None:
        result = np.ma.masked_array(result, mask=np.isnan(result))
    return (result, report) if info else result


@overload
def unwrap(wrapped: Any, *, mask: Any = ..., weights: Any = ..., coherence: Any = ...,
           nlooks: float = ..., method: Method = ..., refine: Union[int, Literal["auto"]] = ...,
           device: Device = ..., transform: Transform = ..., volume: bool = ...,
           wrap_around: WrapAround = ..., threads: Optional[int] = ...,
           max_memory: MemorySize = ..., tiles: Optional[Tuple[int, int]] = ..., tile_overlap: int = ...,
           estimate: Literal[False] = ...,
           conncomp: Literal[False] = ..., conncomp_min_size: float = ..., conncomp_coherence: float = ...,
           info: Literal[False] = ...) -> np.ndarray: ...


@overload
def unwrap(wrapped: Any, *, mask: Any = ..., weights: Any = ..., coherence: Any = ...,
           nlooks: float = ..., method: Method = ..., refine: Union[int, Literal["auto"]] = ...,
           device: Device = ..., transform: Transform = ..., volume: bool = ...,
           wrap_around: WrapAround = ..., threads: Optional[int] = ...,
           max_memory: MemorySize = ..., tiles: Optional[Tuple[int, int]] = ..., tile_overlap: int = ...,
           estimate: Literal[False] = ...,
           conncomp: Literal[False] = ..., conncomp_min_size: float = ..., conncomp_coherence: float = ...,
           info: Literal[True]) -> Tuple[np.ndarray, Dict[str, Any]]: ...


@overload
def unwrap(wrapped: Any, *, mask: Any = ..., weights: Any = ..., coherence: Any = ...,
           nlooks: float = ..., method: Method = ..., refine: Union[int, Literal["auto"]] = ...,
           device: Device = ..., transform: Transform = ..., volume: bool = ...,
           wrap_around: WrapAround = ..., threads: Optional[int] = ...,
           max_memory: MemorySize = ..., tiles: Optional[Tuple[int, int]] = ..., tile_overlap: int = ...,
           estimate: Literal[False] = ...,
           conncomp: Literal[True], conncomp_min_size: float = ..., conncomp_coherence: float = ...,
           info: Literal[False] = ...) -> Tuple[np.ndarray, np.ndarray]: ...


@overload
def unwrap(wrapped: Any, *, mask: Any = ..., weights: Any = ..., coherence: Any = ...,
           nlooks: float = ..., method: Method = ..., refine: Union[int, Literal["auto"]] = ...,
           device: Device = ..., transform: Transform = ..., volume: bool = ...,
           wrap_around: WrapAround = ..., threads: Optional[int] = ...,
           max_memory: MemorySize = ..., tiles: Optional[Tuple[int, int]] = ..., tile_overlap: int = ...,
           estimate: Literal[False] = ...,
           conncomp: Literal[True], conncomp_min_size: float = ..., conncomp_coherence: float = ...,
           info: Literal[True]) -> Tuple[np.ndarray, np.ndarray, Dict[str, Any]]: ...


@overload
def unwrap(wrapped: Any, *, mask: Any = ..., weights: Any = ..., coherence: Any = ...,
           nlooks: float = ..., method: Method = ..., refine: Union[int, Literal["auto"]] = ...,
           device: Device = ..., transform: Transform = ..., volume: bool = ...,
           wrap_around: WrapAround = ..., threads: Optional[int] = ...,
           max_memory: MemorySize = ..., tiles: Optional[Tuple[int, int]] = ..., tile_overlap: int = ...,
           estimate: Literal[True], conncomp: bool = ..., conncomp_min_size: float = ...,
           conncomp_coherence: float = ..., info: bool = ...) -> Dict[str, Any]: ...


@overload
def unwrap(wrapped: Any, *, mask: Any = ..., weights: Any = ..., coherence: Any = ...,
           nlooks: float = ..., method: Method = ..., refine: Union[int, Literal["auto"]] = ...,
           device: Device = ..., transform: Transform = ..., volume: bool = ...,
           wrap_around: WrapAround = ..., threads: Optional[int] = ...,
           max_memory: MemorySize = ..., tiles: Optional[Tuple[int, int]] = ..., tile_overlap: int = ...,
           estimate: bool = ..., conncomp: bool = ...,
           conncomp_min_size: float = ..., conncomp_coherence: float = ...,
           info: bool = ...) -> Union[np.ndarray, Tuple[Any, ...], Dict[str, Any]]: ...


def unwrap(wrapped: Any, *, mask: Any = None, weights: Any = None, coherence: Any = None,
           nlooks: float = 1, method: Method = "auto", refine: Union[int, Literal["auto"]] = 0,
           device: Device = "auto", transform: Transform = "fft", volume: bool = False,
           wrap_around: WrapAround = False, threads: Optional[int] = None,
           max_memory: MemorySize = None, tiles: Optional[Tuple[int, int]] = None,
           tile_overlap: int = 64, estimate: bool = False, conncomp: bool = False,
           conncomp_min_size: float = 0.001, conncomp_coherence: float = 0.3,
           info: bool = False) -> Any:
    """Unwraps a wrapped phase map, or a stack of them frame by frame.

    Parameters
    ----------
    wrapped
        A 1-D line of samples, a 2-D map (rows, cols) or a 3-D stack (frames,
        rows, cols) of wrapped phase in radians: float32 or float64 (integers and bools are read as
        floats), C or Fortran order or any strided view; frames are copied
        only when they are not float32 rows in order. float64 and complex128
        input gives a float64 result, the input's phase plus whole turns in
        double precision; every other input gives float32. A complex array (an
        interferogram) is unwrapped as its phase, the argument; its
        amplitude is not used, and a pixel of amplitude 0 is invalid.
    mask
        Same shape as ``wrapped``, or one (rows, cols) frame for every frame
        of a stack; nonzero marks valid pixels (bool, any integer or float
        type). NaN and infinite pixels of ``wrapped`` are invalid too. Invalid
        pixels are left out of the fit and come out as NaN. Where
        ``wrapped`` (or ``mask`` or ``weights``) is a ``numpy.ma`` masked
        array, its masked pixels are invalid too, as scikit-image takes
        them, and the result is then a masked array whose mask is every
        pixel left out.
    weights
        Per-pixel quality in [0, 1], shaped like ``mask``; an edge weighs the
        smaller of its two pixels' (``ls``, ``irls`` and ``mcf``). Integer weights are
        divided by their type's largest value, bools are 0 or 1. Where the
        weights are all alike, ``mcf`` takes, of the many flows of least cost,
        the one the data favours.
    coherence
        Interferometric coherence in [0, 1], shaped like ``mask``, instead of
        ``weights``: each pixel weighs v0 / (v0 + v), v the phase variance its
        coherence allows by the Cramer-Rao bound, (1 - g^2) / (2 nlooks g^2),
        and v0 = 0.25 rad^2, so that decorrelated ground weighs nearly nothing.
    nlooks
        The looks averaged into each coherence value (default 1).
    conncomp
        Also return the connected components, a uint32 array of the result's
        shape: 0 where a pixel is invalid, decorrelated (below
        ``conncomp_coherence`` with ``coherence``; without, where the
        consistency of the phase differences in the 15x15 window around it is
        below 0.2) or in a region smaller than ``conncomp_min_size`` of the
        map; 1, 2, ... for the regions these leave, largest first, each
        unwrapped consistently up to a constant of its own. The call then
        returns ``(phase, labels)``, or ``(phase, labels, info)``.
    method
        ``"auto"`` least squares where the wrapped gradients have residues in
        at most 0.05 % of their 2x2 loops of valid pixels, else ``"mcf"``; ``"ls"`` least
        squares of the wrapped differences, ``"irls"`` reweighted least squares
        towards an L1 fit, for heavy noise, ``"laplacian"`` the Laplacian
        estimate of the fixed program (no invalid pixels, no weights),
        ``"mcf"`` minimum L1-norm corrections by a minimum-cost flow (on the
        CPU; unless ``weights`` is given, each gradient is first moved by
        whole turns nearest the mean of the gradients around it, and a turn
        costs more the further it takes the gradient from that mean; then a
        pixel more than half a turn from the plane fitted to its 9x9
        neighbours, where they lie near one, goes to the turn nearest it;
        each separate region of valid pixels gets its own constant).
    refine
        Rounds of residual correction (0 to 1000), or ``"auto"``: correct until
        no 2*pi integer changes, at most 8 rounds.
    device
        ``"auto"`` CUDA when built and a GPU answers, else the CPU; ``"cpu"``;
        ``"cuda"``.
    transform
        ``"fft"`` fast cosine transforms (default) or ``"gemm"`` dense products
        with DCT matrices.
    volume
        Unwrap a 3-D ``wrapped`` (z, y, x) as one volume, jointly, instead of
        frame by frame; a 4-D one is a stack of volumes, each alone. Methods
        ``"auto"``, ``"ls"`` (least squares over the volume) and
        ``"quality"`` (quality-guided region growing), on the CPU; mask and
        weights have the input's shape or one volume's.
    wrap_around
        A bool, or one per axis (z, y, x of a volume; y, x of a map): the
        axes that are periodic, the last sample beside the first. Maps and
        lines with a wrapped axis are unwrapped by ``"auto"``, ``"ls"``,
        ``"quality"`` or ``"mcf"`` (whose network closes over the edge), on
        the CPU.
    threads
        The host threads the call's work may use (None: every core); on a
        machine whose cores are busy, fewer may run faster. The limit holds
        for this call alone.
    max_memory
        The memory the call's work may take, in bytes or as ``"4G"``: a map
        whose whole solve does not fit is unwrapped in overlapping tiles,
        side by side, joined by whole turns voted in their overlaps
        (MemoryError where not even one tile fits).
    tiles, tile_overlap
        Unwrap each map in ``tiles=(R, C)`` tiles, each sharing
        ``tile_overlap`` pixels (default 64, at least 2) with the next.
    estimate
        Return, without unwrapping, a dict of the plan: tiles, tile_shape,
        tile_overlap, tiles_side_by_side, memory_bytes (what the call would
        need, inputs and result included), plan (in words) and device.
    info
        Also return a dict of what the run did: method, path taken (auto's
        choice: "ls", "mcf", "irls", or "ls and mcf" for a stack; "fill" for
        a map of noise all over), frames, rows, cols, refinements,
        cg_iterations, invalid_pixels, residues, decorrelated_pixels (set
        aside and filled from the land), noise_frames (frames of noise all
        over: a RuntimeWarning says their result is a guess),
        transform, device, ms (the unwrap itself, summed over the frames,
        which may run side by side) and call_ms (the engine's whole call:
        planning, buffers and every frame).

    Returns
    -------
    numpy.ndarray
        float32 (float64 for float64 or complex128 input) continuous phase of
        the shape of ``wrapped``, NaN at invalid pixels (a masked array where
        ``wrapped`` is one); with ``conncomp=True`` or ``info=True`` a tuple
        (phase, labels, info) of those asked for. Type checkers see the
        tuple's parts from the literal values of ``conncomp`` and ``info``.

    Raises
    ------
    TypeError
        An argument of the wrong type, such as a complex array.
    ValueError
        Bad input: a shape, a value out of range, no valid pixel; the message
        has the words of the command-line tool.
    MemoryError
        The map does not fit in memory.
    KeyboardInterrupt
        Ctrl-C during the call: the work stops within a step of its solve
        (well within a second), frees everything, and the interrupt is
        raised.

    The GIL is released while the engine works, so threads may call this at
    once. Each call plans and allocates once for all the frames of its stack.
    """
    # The names of methods, devices and transforms are checked by the engine.
    if isinstance(refine, str):
        if refine != "auto":
            raise ValueError(f"refine takes auto or a whole number from 0 to 1000, not '{refine}'")
        rounds = -1
    elif isinstance(refine, (int, np.integer)) and not isinstance(refine, bool) and 0 <= refine <= 1000:
        rounds = int(refine)
    else:
        raise ValueError(f"refine takes auto or a whole number from 0 to 1000, not '{refine}'")

    if threads is None:
        thread_limit = 0
    elif isinstance(threads, (int, np.integer)) and not isinstance(threads, bool) and 1 <= threads <= 1024:
        thread_limit = int(threads)
    else:
        raise ValueError(f"threads takes a whole number from 1 to 1024, or None for every core, not '{threads}'")
    memory_bytes = _memory_bytes(max_memory)
    tiles_down, tiles_across, overlap = _tile_grid(tiles, tile_overlap)
    if volume or _any_wraps(wrap_around):
        if memory_bytes or tiles_down or estimate:
            raise ValueError("max_memory, tiles and estimate are for maps unwrapped frame by frame, not volumes or "
                             "wrapped axes")
        if coherence is not None or conncomp:
            raise ValueError("coherence and conncomp are for maps unwrapped frame by frame, not volumes or "
                             "wrapped axes")
        if device == "cuda":
            raise ValueError("volumes and wrapped axes are unwrapped on the CPU; give device='auto' or 'cpu'")
        if rounds != 0:
            raise ValueError("refine is for maps unwrapped frame by frame, not volumes or wrapped axes")
        return _unwrap_jointly(wrapped, mask, weights, method, volume, wrap_around, info, thread_limit)

    wrapped, wrapped_masked = _masked_part(wrapped)
    mask, mask_masked = _masked_part(mask)
    weights, weights_masked = _masked_part(weights)
    array = np.asarray(wrapped) if np.iscomplexobj(wrapped) else _as_real_array("wrapped", wrapped)
    if array.ndim not in (1, 2, 3):
        raise ValueError(f"wrapped: the array has {array.ndim} dimensions; needs 1 (a line of samples), "
                         "2 (rows, cols) or 3 (frames, rows, cols)")
    if array.size == 0:
        raise ValueError(f"wrapped: the array is empty ({' x '.join(str(n) for n in array.shape)})")
    if int(np.prod(array.shape[-2:])) > 2**31 - 1:
        raise ValueError(f"wrapped: the array is too large ({' x '.join(str(n) for n in array.shape)})")
    # A line is a map of one row; a map, a stack of one frame.
    stack = array.reshape((1,) * (3 - array.ndim) + array.shape)
    frames, rows, cols = stack.shape
    stack = _engine_floats(stack)

    # Every masked part, of any of the three, leaves its pixels out.
    left_out = []
    for name, what, part in (("wrapped", "the mask of wrapped is", wrapped_masked),
                             ("mask", "the mask of mask is", mask_masked),
                             ("weights", "the mask of weights is", weights_masked)):
        if part is not None and part.any():
            left_out.append(_as_stack(name, what, part, frames, rows, cols, array.shape))
    mask_stack = None
    if mask is not None:
        m = _as_real_array("mask", mask)
        if m.dtype != np.bool_:
            m = m != 0
        mask_stack = _as_stack("mask", "the mask is", m, frames, rows, cols, array.shape)
    if left_out:
        valid = np.ones((1, rows, cols), dtype=bool) if mask_stack is None else mask_stack
        for part in left_out:
            valid = valid & ~part
        mask_stack = np.ascontiguousarray(valid)
    weight_stack = None
    weights_largest = 0.0
    if weights is not None:
        w = _as_real_array("weights", weights)
        if w.dtype.kind in "iu":
            # The engine divides them by their type's largest value.
            weights_largest = float(np.iinfo(w.dtype).max)
            w = w.astype(np.float32)
        weight_stack = _as_stack("weights", "the weights are", _engine_floats(w), frames, rows, cols, array.shape)

    coherence_stack = None
    if coherence is not None:
        coherence, coherence_masked = _masked_part(coherence)
        c = _as_real_array("coherence", coherence)
        coherence_stack = _as_stack("coherence", "the coherence map is", _engine_floats(c), frames, rows, cols,
                                    array.shape)
        if coherence_masked is not None and coherence_masked.any():
            part = _as_stack("coherence", "the mask of coherence is", coherence_masked, frames, rows, cols, array.shape)
            valid = np.ones((1, rows, cols), dtype=bool) if mask_stack is None else mask_stack
            mask_stack = np.ascontiguousarray(valid & ~part)
    if not isinstance(nlooks, (int, float, np.integer, np.floating)) or isinstance(nlooks, bool):
        raise ValueError(f"nlooks takes a number of looks from 1 to 1000000, not '{nlooks}'")

    out = np.empty((frames, rows, cols), dtype=np.float32)
    labels = np.empty((frames, rows, cols), dtype=np.uint32) if conncomp else None
    report = _core.unwrap_stack(stack, mask_stack, weight_stack, out, method, rounds, device, transform, info,
                                weights_largest, coherence_stack, float(nlooks), labels,
                                float(conncomp_min_size), float(conncomp_coherence), thread_limit,
                                memory_bytes, tiles_down, tiles_across, overlap, bool(estimate))
    if estimate:
        return report
    if report["noise_frames"]:
        which = (f"{report['noise_frames']} of {frames} frames" if array.ndim == 3 else "the map")
        warnings.warn(f"{which}: the phase is noise all over (no coherent ground); the result is a guess",
                      RuntimeWarning, stacklevel=2)
    result = out.reshape(array.shape)
    if result_dtype(array.dtype) == np.float64:
        # Double precision in, double precision out: the input's own phase
        # plus the whole turns the engine found, in float64.
        phase = np.angle(array) if array.dtype.kind == "c" else array.astype(np.float64, copy=False)
        result = phase + 2 * np.pi * np.round((result - phase) / (2 * np.pi))
    if wrapped_masked is not None:
        result = np.ma.masked_array(result, mask=np.isnan(result))
    if conncomp:
        components = labels.reshape(array.shape)
        return (result, components, report) if info else (result, components)
    return (result, report) if info else result
