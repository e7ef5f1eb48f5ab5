"""Maps larger than a memory budget, unwrapped in tiles and joined by their
overlaps' votes, and the estimate of what a call needs."""
import numpy as np
import pytest

import phaseunroll


def noisy_surface(rows, cols, sigma, seed=0):
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    truth = 9 * np.sin(x / 23) * np.cos(y / 19) + 0.35 * x + 0.2 * y
    noisy = truth + np.random.default_rng(seed).normal(0, sigma, truth.shape)
    return truth, np.angle(np.exp(1j * noisy)).astype(np.float32)


def same_turns(a, b):
    """The share of pixels finite in both on the turn of a that most share with b."""
    keep = np.isfinite(a) & np.isfinite(b)
    _, counts = np.unique(np.round((a[keep] - b[keep]) / (2 * np.pi)), return_counts=True)
    return counts.max() / keep.sum()


@pytest.mark.parametrize("method", ["auto", "ls"])
def test_tiles_come_out_on_the_whole_maps_turns(method):
    _, wrapped = noisy_surface(240, 300, 0.45)
    mask = np.ones(wrapped.shape, bool)
    mask[:100, :120] = False
    whole = phaseunroll.unwrap(wrapped, mask=mask, method=method)
    tiled, info = phaseunroll.unwrap(wrapped, mask=mask, method=method, tiles=(3, 3), tile_overlap=16, info=True)
    assert info["tiles"] == (3, 3)
    assert np.array_equal(np.isnan(tiled), ~mask)
    assert same_turns(tiled, whole) >= 0.9999
    assert info["join_dissent"] < 0.001
    # The map's residues, counted for info as a whole call counts them.
    assert info["residues"] == phaseunroll.unwrap(wrapped, mask=mask, method=method, info=True)[1]["residues"] > 0


def test_a_budget_the_whole_map_does_not_fit_cuts_it_into_tiles():
    truth, wrapped = noisy_surface(600, 800, 0.3)
    whole = phaseunroll.unwrap(wrapped, estimate=True)
    assert whole["tiles"] == (1, 1)
    budget = whole["memory_bytes"] // 2
    plan = phaseunroll.unwrap(wrapped, max_memory=budget, estimate=True)
    assert plan["tiles"] != (1, 1) and plan["memory_bytes"] <= budget
    result, info = phaseunroll.unwrap(wrapped, max_memory=budget, info=True)
    assert info["tiles"] == plan["tiles"]
    assert same_turns(result, truth) >= 0.9999
    # The same budget in the command line's words.
    assert phaseunroll.unwrap(wrapped, max_memory=f"{budget / 2**20:.3f}M", estimate=True)["tiles"] == plan["tiles"]


@pytest.mark.parametrize("call, error, words", [
    (lambda w: phaseunroll.unwrap(w, max_memory="1K"), MemoryError, "is too small for this 400 x 500 map"),
    (lambda w: phaseunroll.unwrap(w, max_memory="lots"), ValueError, "max_memory takes bytes or a size"),
    (lambda w: phaseunroll.unwrap(w, tiles=(0, 2)), ValueError, "tiles takes (rows, cols) of tiles"),
    (lambda w: phaseunroll.unwrap(w, tiles=(2, 2), tile_overlap=-1), ValueError, "tile_overlap takes"),
    (lambda w: phaseunroll.unwrap(w[None], tiles=(2, 2), volume=True), ValueError, "for maps unwrapped frame by frame"),
])
def test_bad_budgets_and_grids_say_so(call, error, words):
    _, wrapped = noisy_surface(400, 500, 0.3)
    with pytest.raises(error, match=None) as raised:
        call(wrapped)
    assert words in str(raised.value)
