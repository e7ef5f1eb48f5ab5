"""phaseunroll.unwrap as a Python user calls it: input kinds, errors, threads,
and the Dask recipe on a LocalCluster."""
import pathlib
import sys
import threading

import numpy as np
import pytest

import phaseunroll

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def surface(rows, cols, amplitude=12.0, seed=0):
    """A smooth surface that wraps many times, and its wrapped phase."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    u, v = (x - cols / 2) / (cols / 5), (y - rows / 2) / (rows / 5)
    truth = amplitude * (np.exp(-(u * u + v * v)) - 0.5 * np.exp(-((u - 1) ** 2 + (v + 1) ** 2))) + 0.3 * x
    return truth.astype(np.float32), np.angle(np.exp(1j * truth)).astype(np.float32)


def congruent(result, truth):
    """Whether result equals truth up to one constant multiple of 2*pi, where
    both are finite."""
    keep = np.isfinite(truth)
    turns = (result[keep] - truth[keep]) / (2 * np.pi)
    k = np.round(np.median(turns))
    return bool(np.all(np.abs(turns - k) < 0.01))


TRUTH, WRAPPED = surface(60, 80)
STACK_TRUTH = np.stack([surface(60, 80, a)[0] for a in (6.0, 12.0, 18.0)])
STACK = np.angle(np.exp(1j * STACK_TRUTH)).astype(np.float32)


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


# Every way a user may hold the same map: the result must be that of the
# plain float32 C-ordered map.
INPUT_KINDS = {
    "float32 C": lambda a: a,
    "float64 C": lambda a: a.astype(np.float64),
    "float32 Fortran": np.asfortranarray,
    "float64 Fortran": lambda a: np.asfortranarray(a.astype(np.float64)),
    "strided view": lambda a: np.repeat(np.repeat(a, 2, axis=-1), 3, axis=-2)[..., ::3, ::2],
    "reversed view": lambda a: a[..., ::-1, ::-1][..., ::-1, ::-1],
    "transposed twice": lambda a: np.ascontiguousarray(np.swapaxes(a, -1, -2)).swapaxes(-1, -2),
    "big-endian float32": big_endian,
    "float16": lambda a: a.astype(np.float16),
    "complex64 interferogram": lambda a: (2.5 * np.exp(1j * a)).astype(np.complex64),
    "complex128 Fortran": lambda a: np.asfortranarray(0.1 * np.exp(1j * a.astype(np.float64))),
}


@pytest.mark.parametrize("kind", INPUT_KINDS)
@pytest.mark.parametrize("dims", [2, 3])
def test_every_input_kind_gives_the_result_of_a_plain_map(kind, dims):
    base = WRAPPED if dims == 2 else STACK
    expected = phaseunroll.unwrap(base)
    given = INPUT_KINDS[kind](base)
    result = phaseunroll.unwrap(given)
    double = (given.dtype.kind, given.dtype.itemsize) in (("f", 8), ("c", 16))
    assert result.dtype == (np.float64 if double else np.float32) and result.shape == base.shape
    assert result.dtype == phaseunroll.result_dtype(given.dtype)
    if kind == "float16":  # a different map after rounding: only check it is right
        truth = TRUTH if dims == 2 else STACK_TRUTH
        frames = [(result, truth)] if dims == 2 else zip(result, truth)
        assert all(congruent(r, t) for r, t in frames)
    else:
        np.testing.assert_allclose(result, expected, atol=1e-4)
    frames = [(expected, TRUTH)] if dims == 2 else zip(expected, STACK_TRUTH)
    assert all(congruent(r, t) for r, t in frames)


def test_threads_change_the_time_not_the_result():
    noisy = np.angle(np.exp(1j * (TRUTH + np.random.default_rng(9).normal(0, 0.8, TRUTH.shape)))).astype(np.float32)
    for method in ("auto", "ls", "quality"):
        everything = phaseunroll.unwrap(noisy, method=method)
        for threads in (1, 3):
            np.testing.assert_array_equal(phaseunroll.unwrap(noisy, method=method, threads=threads), everything)
    with pytest.raises(ValueError, match="threads takes a whole number from 1 to 1024"):
        phaseunroll.unwrap(noisy, threads=0)


def test_a_line_of_samples_unwraps_as_numpy_unwraps_it():
    truth = np.cumsum(np.random.default_rng(8).uniform(-2.5, 2.5, 500))
    line = np.angle(np.exp(1j * truth))
    result = phaseunroll.unwrap(line)
    assert result.shape == line.shape and result.dtype == np.float64
    np.testing.assert_allclose(result - result[0], np.unwrap(line) - np.unwrap(line)[0], atol=1e-9)
    mask = np.ones(line.shape, bool)
    mask[100:110] = False
    masked = phaseunroll.unwrap(line.astype(np.float32), mask=mask)
    assert masked.shape == line.shape and np.isnan(masked[100:110]).all()
    with pytest.raises(ValueError, match="the mask is 7, the input 500"):
        phaseunroll.unwrap(line, mask=np.ones(7, bool))


def test_coherence_weighs_each_pixel_by_the_variance_it_allows():
    # Above the components' threshold of 0.3 nothing is set aside, and the
    # coherence is the weights it makes.
    gamma = np.clip(np.linspace(0.3, 1.0, WRAPPED.size).reshape(WRAPPED.shape), 0, 1).astype(np.float32)
    variance = (1 - gamma.astype(np.float64) ** 2) / (2 * 3 * gamma.astype(np.float64) ** 2)
    weights = (0.25 / (0.25 + variance)).astype(np.float32)
    by_coherence = phaseunroll.unwrap(WRAPPED, coherence=gamma, nlooks=3, method="mcf")
    by_weights = phaseunroll.unwrap(WRAPPED, weights=weights, method="mcf")
    np.testing.assert_array_equal(by_coherence, by_weights)
    assert congruent(by_coherence, TRUTH)
    # A lake of noise inside the land is set aside and filled from it.
    lake = np.zeros(WRAPPED.shape, bool)
    lake[20:35, 30:50] = True
    noisy = np.where(lake, np.random.default_rng(4).uniform(-np.pi, np.pi, WRAPPED.shape), WRAPPED).astype(np.float32)
    result = phaseunroll.unwrap(noisy, coherence=np.where(lake, 0.05, 0.9).astype(np.float32), nlooks=5)
    assert np.all(np.isfinite(result))
    assert congruent(result, np.where(lake, np.nan, TRUTH))


def test_without_coherence_a_map_of_noise_warns_that_its_result_is_a_guess():
    noise = np.random.default_rng(6).uniform(-np.pi, np.pi, (96, 128)).astype(np.float32)
    with pytest.warns(RuntimeWarning, match="the map: the phase is noise all over"):
        result, info = phaseunroll.unwrap(noise, info=True)
    assert info["path"] == "fill" and info["noise_frames"] == 1
    assert info["decorrelated_pixels"] == noise.size
    turns = (result - noise) / (2 * np.pi)
    np.testing.assert_allclose(turns, np.round(turns), atol=1e-3)


def test_connected_components_label_each_region_and_leave_out_the_rest():
    mask = np.ones(WRAPPED.shape, bool)
    mask[:, 50:53] = False          # parts the map in two
    mask[10:12, 51] = True          # a 2-pixel region, too small to label
    gamma = np.full(WRAPPED.shape, 0.9, np.float32)
    gamma[40:50, 5:15] = 0.1        # decorrelated: labelled 0
    phase, labels, info = phaseunroll.unwrap(WRAPPED, mask=mask, coherence=gamma, nlooks=5, conncomp=True,
                                             info=True)
    assert labels.dtype == np.uint32 and labels.shape == WRAPPED.shape
    assert set(np.unique(labels)) == {0, 1, 2}
    untrusted = ~mask | (gamma < 0.3)
    untrusted[10:12, 51] = True
    np.testing.assert_array_equal(labels == 0, untrusted)
    assert (labels == 1).sum() > (labels == 2).sum()
    for label in (1, 2):
        part = np.where(labels == label, TRUTH, np.nan)
        assert congruent(np.where(labels == label, phase, np.nan), part)
    stack_phase, stack_labels = phaseunroll.unwrap(STACK, conncomp=True)
    assert stack_labels.shape == STACK.shape and np.all(stack_labels == 1)


def test_float64_in_gives_float64_whole_turns_from_the_input():
    wrapped = np.angle(np.exp(1j * TRUTH.astype(np.float64)))
    result = phaseunroll.unwrap(wrapped)
    assert result.dtype == np.float64
    turns = (result - wrapped) / (2 * np.pi)
    assert np.max(np.abs(turns - np.round(turns))) < 1e-12
    assert congruent(result, TRUTH)
    masked = phaseunroll.unwrap(np.ma.masked_array(wrapped, mask=np.eye(60, 80, dtype=bool)))
    assert masked.dtype == np.float64 and masked.mask[0, 0]


def test_complex_pixels_of_amplitude_zero_are_invalid():
    ifg = np.exp(1j * TRUTH.astype(np.float64))
    ifg[3, 4] = 0
    result, info = phaseunroll.unwrap(ifg, info=True)
    assert info["invalid_pixels"] == 1 and np.isnan(result[3, 4])
    truth = TRUTH.copy()
    truth[3, 4] = np.nan
    assert congruent(result, truth)


@pytest.mark.parametrize("mask_kind", [np.bool_, np.uint8, np.int64, np.float32])
def test_masks_of_any_type_leave_pixels_out_as_nan(mask_kind):
    mask = np.ones(WRAPPED.shape, dtype=mask_kind)
    mask[10:20, 30:50] = 0
    wrapped = WRAPPED.copy()
    wrapped[0, 0] = np.nan
    result, info = phaseunroll.unwrap(wrapped, mask=mask, info=True)
    invalid = (mask == 0) | np.isnan(wrapped)
    assert np.array_equal(np.isnan(result), invalid)
    assert info["invalid_pixels"] == int(invalid.sum())
    assert congruent(result, np.where(invalid, np.nan, TRUTH))


def test_a_stack_takes_one_mask_for_every_frame_or_one_a_frame():
    mask = np.ones(WRAPPED.shape, dtype=bool)
    mask[5:9, 5:9] = False
    one = phaseunroll.unwrap(STACK, mask=mask)
    each = phaseunroll.unwrap(STACK, mask=np.broadcast_to(mask, STACK.shape))
    np.testing.assert_array_equal(one, each)
    for f in range(len(STACK)):
        np.testing.assert_allclose(one[f], phaseunroll.unwrap(STACK[f], mask=mask), atol=1e-4, equal_nan=True)


@pytest.mark.parametrize("weight_kind", [np.float32, np.float64, np.uint8, np.uint16, np.bool_])
def test_weights_of_any_type_are_scaled_and_keep_noise_out(weight_kind):
    # A band of pure noise through the map, weighted 0; the rest weighs all it can.
    wrapped = WRAPPED.copy()
    wrapped[:, 40:45] = np.random.default_rng(1).uniform(-np.pi, np.pi, (60, 5))
    top = 1 if weight_kind in (np.float32, np.float64, np.bool_) else np.iinfo(weight_kind).max
    weights = np.full(wrapped.shape, top, dtype=weight_kind)
    weights[:, 40:45] = 0
    result = phaseunroll.unwrap(wrapped, weights=weights, method="ls")
    scored = TRUTH.copy()
    scored[:, 40:45] = np.nan
    assert congruent(result, scored)


def test_mcf_takes_masks_and_weights():
    mask = np.ones(WRAPPED.shape, dtype=bool)
    mask[20:30, 20:30] = False
    weights = np.full(WRAPPED.shape, 0.5)
    result, info = phaseunroll.unwrap(WRAPPED, mask=mask, weights=weights, method="mcf", info=True)
    assert info["method"] == "mcf"
    assert np.array_equal(np.isnan(result), ~mask)
    assert congruent(result, np.where(mask, TRUTH, np.nan))


def test_auto_takes_least_squares_on_clean_maps_and_the_flow_on_noisy_ones():
    _, clean = phaseunroll.unwrap(WRAPPED, info=True)
    assert clean["method"] == "auto" and clean["path"] == "ls" and clean["residues"] == 0
    noisy = np.angle(np.exp(1j * (TRUTH + np.random.default_rng(4).normal(0, 0.9, TRUTH.shape))))
    _, rough = phaseunroll.unwrap(noisy, info=True)
    assert rough["path"] == "mcf" and rough["residues"] > 0
    _, both = phaseunroll.unwrap(np.stack([WRAPPED, noisy.astype(np.float32)]), info=True)
    assert both["path"] == "ls and mcf"


def test_info_says_what_ran():
    wrapped = WRAPPED.copy()
    wrapped[3, 4] = np.nan
    result, info = phaseunroll.unwrap(wrapped, method="irls", info=True)
    assert info["method"] == "irls" and info["path"] == "irls"
    assert info["frames"] == 1 and info["invalid_pixels"] == 1
    assert info["cg_iterations"] > 0 and info["ms"] > 0
    assert info["residues"] == 0
    assert info["device"].startswith(("CPU", "CUDA"))
    noisy = np.angle(np.exp(1j * (TRUTH + np.random.default_rng(0).normal(0, 0.8, TRUTH.shape))))
    assert phaseunroll.unwrap(noisy, info=True)[1]["residues"] > 0
    _, stack_info = phaseunroll.unwrap(STACK, info=True)
    assert stack_info["frames"] == 3


def one_nan(a):
    a = a.copy()
    a[0, 7] = np.nan
    return a


ERRORS = [
    ("complex weights", lambda: phaseunroll.unwrap(WRAPPED, weights=np.ones(WRAPPED.shape, np.complex64)), TypeError,
     "weights: unsupported dtype 'complex64'"),
    ("object", lambda: phaseunroll.unwrap(np.array([["a", "b"]], dtype=object)), TypeError, "unsupported dtype"),
    ("0-D", lambda: phaseunroll.unwrap(np.float32(1.0)), ValueError, "the array has 0 dimensions; needs 1"),
    ("4-D", lambda: phaseunroll.unwrap(STACK[None]), ValueError, "the array has 4 dimensions"),
    ("empty", lambda: phaseunroll.unwrap(np.zeros((0, 5), np.float32)), ValueError, "the array is empty (0 x 5)"),
    ("all NaN", lambda: phaseunroll.unwrap(np.full((4, 4), np.nan)), ValueError, "wrapped: no valid pixel"),
    ("all masked", lambda: phaseunroll.unwrap(WRAPPED, mask=np.zeros(WRAPPED.shape, bool)), ValueError,
     "no valid pixel (every pixel is NaN, infinite or masked out)"),
    ("masked frame", lambda: phaseunroll.unwrap(STACK, mask=np.stack([np.ones((60, 80))] * 2 + [np.zeros((60, 80))])),
     ValueError, "wrapped frame 2: no valid pixel"),
    ("mask shape", lambda: phaseunroll.unwrap(WRAPPED, mask=np.ones((2, 2))), ValueError,
     "mask: the mask is 2x2, the input 60x80"),
    ("weights shape", lambda: phaseunroll.unwrap(STACK, weights=np.ones((2, 60, 80))), ValueError,
     "weights: the weights are 2x60x80, the input 3x60x80"),
    ("NaN weight", lambda: phaseunroll.unwrap(WRAPPED, weights=one_nan(np.ones(WRAPPED.shape))), ValueError,
     "weights: weights must lie in [0, 1]; pixel (0, 7) holds nan"),
    ("weight above 1", lambda: phaseunroll.unwrap(WRAPPED, weights=np.full(WRAPPED.shape, 1.5)), ValueError,
     "weights: weights must lie in [0, 1]; pixel (0, 0) holds 1.5"),
    ("laplacian with NaN", lambda: phaseunroll.unwrap(one_nan(WRAPPED), method="laplacian"), ValueError,
     "wrapped: 1 invalid pixels (NaN, infinite or masked out); the laplacian method cannot leave pixels out"),
    ("laplacian with weights", lambda: phaseunroll.unwrap(WRAPPED, weights=np.ones(WRAPPED.shape), method="laplacian"),
     ValueError, "the laplacian method takes no weights"),
    ("method", lambda: phaseunroll.unwrap(WRAPPED, method="fast"), ValueError,
     "method takes auto, ls, irls, laplacian, mcf or quality, not 'fast'"),
    ("refine", lambda: phaseunroll.unwrap(WRAPPED, refine=-2), ValueError, "refine takes auto or a whole number"),
    ("device", lambda: phaseunroll.unwrap(WRAPPED, device="tpu"), ValueError, "device takes auto, cpu or cuda"),
    ("transform", lambda: phaseunroll.unwrap(WRAPPED, transform="dft"), ValueError, "transform takes fft or gemm"),
    ("too large", lambda: phaseunroll.unwrap(np.lib.stride_tricks.as_strided(WRAPPED, (70000, 70000), (0, 0))),
     ValueError, "the array is too large (70000 x 70000)"),
    ("all-zero weights", lambda: phaseunroll.unwrap(WRAPPED, weights=np.zeros(WRAPPED.shape)), ValueError,
     "weights: no two neighbouring valid pixels both have a weight above 0"),
    ("phases beyond float32", lambda: phaseunroll.unwrap(WRAPPED * 1e10, method="mcf"), ValueError,
     "too large to be a phase in float32"),
    ("huge constant", lambda: phaseunroll.unwrap(np.full((8, 8), 1e30)), ValueError, "pixel (0, 0) holds 1e+30"),
    ("largest float", lambda: phaseunroll.unwrap(np.full((8, 8), 3.4e38, np.float32)), ValueError,
     "too large to be a phase"),
    ("coherence and weights", lambda: phaseunroll.unwrap(WRAPPED, weights=np.ones(WRAPPED.shape),
                                                         coherence=np.ones(WRAPPED.shape)), ValueError,
     "coherence: a coherence map makes the weights; give it or weights, not both"),
    ("coherence above 1", lambda: phaseunroll.unwrap(WRAPPED, coherence=np.full(WRAPPED.shape, 1.5)), ValueError,
     "coherence: coherence must lie in [0, 1]; pixel (0, 0) holds 1.5"),
    ("coherence shape", lambda: phaseunroll.unwrap(WRAPPED, coherence=np.ones((3, 3))), ValueError,
     "coherence: the coherence map is 3x3, the input 60x80"),
    ("nlooks", lambda: phaseunroll.unwrap(WRAPPED, coherence=np.ones(WRAPPED.shape), nlooks=0.5), ValueError,
     "nlooks takes a number of looks from 1"),
    ("masked-array mask shape", lambda: phaseunroll.unwrap(np.ma.masked_array(WRAPPED), mask=np.ma.masked_array(
        np.ones((2, 2)), mask=[[1, 0], [0, 0]])), ValueError, "mask: the mask of mask is 2x2, the input 60x80"),
]


@pytest.mark.parametrize("label,call,error,words", ERRORS, ids=[e[0] for e in ERRORS])
def test_bad_input_raises_with_the_tools_words(label, call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value), label


def test_masked_arrays_leave_their_masked_pixels_out_and_come_back_masked():
    junk = np.random.default_rng(5).uniform(-np.pi, np.pi, WRAPPED.shape).astype(np.float32)
    band = np.zeros(WRAPPED.shape, bool)
    band[:, 30:34] = True
    data = np.where(band, junk, WRAPPED)
    result = phaseunroll.unwrap(np.ma.masked_array(data, mask=band))
    assert isinstance(result, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(result), band)
    plain = phaseunroll.unwrap(data, mask=~band)
    assert np.array_equal(result.filled(np.nan), plain, equal_nan=True)
    # Combined with mask=, and for a stack with a mask of one frame.
    corner = np.ones(WRAPPED.shape, bool)
    corner[:5, :5] = False
    both = phaseunroll.unwrap(np.ma.masked_array(data, mask=band), mask=corner)
    assert np.array_equal(np.ma.getmaskarray(both), band | ~corner)
    stack = phaseunroll.unwrap(np.ma.masked_array(np.stack([data] * 3), mask=np.stack([band] * 3)))
    assert np.array_equal(np.ma.getmaskarray(stack), np.stack([band] * 3))
    # A masked array with nothing masked is a plain map, returned masked.
    whole = phaseunroll.unwrap(np.ma.masked_array(WRAPPED))
    assert isinstance(whole, np.ma.MaskedArray) and not whole.mask.any()
    assert congruent(whole.filled(np.nan), TRUTH)


def test_ctrl_c_stops_a_long_call_soon_and_frees_everything():
    import os
    import signal
    import time

    # Eight masked frames of 1000 rounds of refinement each: about ten
    # seconds a frame here, and the interrupt comes after 0.3 s.
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:256, 0:256]
    frames = np.angle(np.exp(1j * (0.3 * x + 0.2 * y + rng.normal(0, 0.3, (8, 256, 256))))).astype(np.float32)
    mask = rng.random((256, 256)) > 0.2
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    # Python's own Ctrl-C handler, as an interactive interpreter has it: a
    # process started in the background of a script (as a CI runner may
    # start the tests) inherits SIGINT ignored, and Python then leaves it so.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, interrupt)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            phaseunroll.unwrap(frames, mask=mask, method="ls", refine=1000)
        stopped = time.monotonic()
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert stopped - sent[0] < 1.0, stopped - sent[0]
    assert congruent(phaseunroll.unwrap(WRAPPED), TRUTH)  # the interpreter and the engine go on


def test_cuda_without_a_device_raises_and_the_interpreter_goes_on():
    try:
        result = phaseunroll.unwrap(WRAPPED, device="cuda")
    except RuntimeError as e:  # no driver or no device here: says why
        assert "--device cuda" in str(e) or "cuda" in str(e).lower()
    else:
        assert congruent(result, TRUTH)
    assert congruent(phaseunroll.unwrap(WRAPPED), TRUTH)


def test_threads_unwrap_different_shapes_at_once():
    # Each thread plans its own shapes while the others plan and run theirs.
    shapes = [(48 + 7 * t, 64 + 5 * t) for t in range(4)]
    cases = [surface(r, c, 10.0 + t) for t, (r, c) in enumerate(shapes)]
    failures = []
    start = threading.Barrier(len(cases))

    def work(t):
        truth, wrapped = cases[t]
        start.wait()
        for _ in range(5):
            result = phaseunroll.unwrap(wrapped, method="irls" if t % 2 else "ls")
            if not congruent(result, truth):
                failures.append(t)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def test_the_dask_recipe_on_a_local_cluster_matches_the_direct_call():
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import dask_stack
    finally:
        sys.path.pop(0)
    stack = dask_stack.synthetic_stack(12, 64, 96)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        lazy = dask_stack.unwrap_dask(da.from_array(stack, chunks=(3, 32, 96)), method="irls")
        result = client.compute(lazy).result()
        fps = dask_stack.run(client, stack, chunk=4, rounds=1)
    np.testing.assert_allclose(result, phaseunroll.unwrap(stack, method="irls"), atol=1e-4)
    assert set(fps) == {"cluster", "end_to_end", "direct"}
    assert dask_stack.main(["--frames", "8", "--shape", "40x50", "--chunk", "2"]) == 0
