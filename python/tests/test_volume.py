"""Volumes unwrapped jointly and axes that wrap around, as scikit-image's own
test cases describe them: analytic ramps and volumes, with and without a
mask, compared up to a constant, and periodic axes joined across their edge."""
import numpy as np
import pytest

import phaseunroll


def wrap(p):
    return np.angle(np.exp(1j * p))


def equal_up_to_a_constant(result, truth):
    keep = np.isfinite(truth)
    turns = np.round((result[keep] - truth[keep]) / (2 * np.pi))
    return np.all(turns == turns.flat[0]) and np.allclose(result[keep] - 2 * np.pi * turns, truth[keep], atol=1e-4)


def ramp(shape):
    grids = np.meshgrid(*[np.arange(n, dtype=np.float64) for n in shape], indexing="ij")
    return 2 * np.pi * sum(g * k for g, k in zip(grids, (0.05, 0.2, 0.1)[-len(shape):]))


@pytest.mark.parametrize("method", ["auto", "ls", "quality"])
@pytest.mark.parametrize("masked", [False, True], ids=["whole", "masked"])
def test_ramps_and_volumes_come_out_up_to_a_constant(method, masked):
    for truth in (ramp((12, 20, 24)), ramp((30, 40))):
        psi = wrap(truth)
        volume = truth.ndim == 3
        if masked:
            mask = np.ones(truth.shape, bool)
            mask[..., 5:9, 6:10] = False
            result = phaseunroll.unwrap(np.ma.masked_array(psi, ~mask), volume=volume, method=method,
                                        wrap_around=False if volume else [False, False])
            truth = np.where(mask, truth, np.nan)
            assert isinstance(result, np.ma.MaskedArray) and np.array_equal(result.mask, ~mask)
            result = result.filled(np.nan)
        else:
            result = phaseunroll.unwrap(psi, volume=volume, method=method) if volume \
                else phaseunroll.unwrap(psi, method=method)
        assert result.dtype == np.float64 and result.shape == truth.shape
        assert equal_up_to_a_constant(result, truth), (method, truth.shape)


def parted_periodic(shape, axis):
    """A phase periodic along `axis` (two turns up and back) with a slope
    across it alone, which leaves the axis periodic, and a mask whose band
    across the axis parts it: only the wrapped edge joins the halves."""
    n = shape[axis]
    along = np.arange(n).reshape([-1 if a == axis else 1 for a in range(len(shape))])
    band = (along >= n // 2 - 2) & (along < n // 2 + 2)
    truth = np.broadcast_to(2 * np.pi * (1 - np.cos(2 * np.pi * along / n)), shape) + \
        np.take(ramp(shape) * 0.2, [0], axis=axis)
    return truth, ~np.broadcast_to(band, shape)


def runs_on_across(result, axis):
    first, last = np.take(result, 0, axis=axis), np.take(result, result.shape[axis] - 1, axis=axis)
    return np.all(np.abs(first - last) < np.pi)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("method", ["ls", "quality"])
def test_a_wrapped_axis_joins_the_halves_a_mask_parts(axis, method):
    truth, mask = parted_periodic((16, 18, 20), axis)
    flags = [a == axis for a in range(3)]
    result = phaseunroll.unwrap(wrap(truth), mask=mask, volume=True, wrap_around=flags, method=method)
    assert equal_up_to_a_constant(result, np.where(mask, truth, np.nan))
    assert runs_on_across(result, axis)
    # A map, the same way, with its axes named y, x.
    if axis > 0:
        plane = np.take(truth, 0, axis=0)
        plane_mask = np.take(mask, 0, axis=0)
        result = phaseunroll.unwrap(wrap(plane), mask=plane_mask, wrap_around=flags[1:], method=method)
        assert equal_up_to_a_constant(result, np.where(plane_mask, plane, np.nan))


@pytest.mark.parametrize("axis", [0, 1])
def test_the_flow_closes_its_network_over_a_wrapped_edge(axis):
    truth, mask = parted_periodic((30, 36), axis)
    noisy = truth + np.random.default_rng(4).normal(0, 0.3, truth.shape)
    flags = [a == axis for a in range(2)]
    result, info = phaseunroll.unwrap(wrap(noisy), mask=mask, wrap_around=flags, method="mcf", info=True)
    assert info["path"] == "mcf"
    assert equal_up_to_a_constant(result, np.where(mask, noisy, np.nan))
    assert runs_on_across(result, axis)


def test_a_stack_of_volumes_is_each_volume_alone():
    rng = np.random.default_rng(3)
    volumes = np.stack([wrap(ramp((6, 10, 12)) * s + rng.normal(0, 0.3, (6, 10, 12))) for s in (1.0, 1.5)])
    together, info = phaseunroll.unwrap(volumes, volume=True, info=True)
    assert info["units"] == 2 and together.shape == volumes.shape
    for k in range(2):
        np.testing.assert_array_equal(together[k], phaseunroll.unwrap(volumes[k], volume=True))


def test_a_noisy_volume_is_right_jointly():
    z, y, x = np.mgrid[0:24, 0:48, 0:48]
    truth = 6 * np.sin(x / 9) * np.cos(y / 11) + 0.4 * x + 0.9 * z + 2 * np.sin(z / 4)
    psi = wrap(truth + np.random.default_rng(1).normal(0, 0.6, truth.shape)).astype(np.float32)
    result, info = phaseunroll.unwrap(psi, volume=True, info=True)
    assert info["path"] == "quality" and info["residues"] > 0
    turns = np.round((result - truth) / (2 * np.pi))
    assert np.unique(turns, return_counts=True)[1].max() / turns.size >= 0.999


@pytest.mark.parametrize("call, message", [
    (lambda: phaseunroll.unwrap(np.zeros((4, 5)), volume=True), "a volume has 3 dimensions"),
    (lambda: phaseunroll.unwrap(np.zeros((3, 4, 5)), volume=True, wrap_around=[True, False]),
     "wrap_around: 2 flags for the 3 axes of a volume"),
    (lambda: phaseunroll.unwrap(np.zeros((3, 4, 5)), volume=True, coherence=np.ones((3, 4, 5))),
     "coherence and conncomp are for maps"),
    (lambda: phaseunroll.unwrap(np.zeros((3, 4, 5)), volume=True, method="mcf"),
     "the mcf method unwraps maps, not volumes"),
    (lambda: phaseunroll.unwrap(np.zeros((3, 4, 5)), volume=True, mask=np.ones((4, 4), bool)),
     "mask: the mask is 4x4, the input 3x4x5"),
])
def test_volume_calls_that_cannot_run_say_why(call, message):
    with pytest.raises(ValueError, match=message):
        call()
