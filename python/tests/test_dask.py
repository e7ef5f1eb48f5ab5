"""phaseunroll.dask on a LocalCluster: a map in tiles as tasks, joined on the
client, and a stack frame by frame, against the direct calls."""
import numpy as np
import pytest

import phaseunroll

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
import phaseunroll.dask  # noqa: E402  (needs dask)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def noisy_map(rows=300, cols=340, sigma=0.5, seed=3):
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    truth = 9 * np.sin(x / 23) * np.cos(y / 19) + 0.35 * x + 0.2 * y
    return np.angle(np.exp(1j * (truth + np.random.default_rng(seed).normal(0, sigma, truth.shape)))).astype(np.float32)


@pytest.mark.parametrize("form", ["numpy", "dask", "path"])
def test_tiles_on_the_cluster_are_the_direct_tiled_call(client, tmp_path, form):
    wrapped = noisy_map()
    mask = np.ones(wrapped.shape, bool)
    mask[:120, :130] = False  # one tile without a valid pixel
    direct = phaseunroll.unwrap(wrapped, mask=mask, tiles=(3, 3), tile_overlap=16)
    if form == "numpy":
        source, mask_source = wrapped, mask
    elif form == "dask":
        source, mask_source = da.from_array(wrapped, chunks=(100, 100)), da.from_array(mask, chunks=(100, 100))
    else:
        np.save(tmp_path / "map.npy", wrapped)
        np.save(tmp_path / "mask.npy", mask)
        source, mask_source = str(tmp_path / "map.npy"), tmp_path / "mask.npy"
    result, info = phaseunroll.dask.unwrap(source, mask=mask_source, tiles=(3, 3), tile_overlap=16, client=client,
                                           info=True)
    np.testing.assert_array_equal(result, direct)
    assert info["empty_tiles"] == 1 and info["dissent"] <= info["votes"] // 1000


def test_a_stack_on_the_cluster_is_the_direct_call(client):
    stack = np.stack([noisy_map(64, 96, 0.2, seed) for seed in range(8)])
    lazy = phaseunroll.dask.unwrap_stack(da.from_array(stack, chunks=(3, 32, 96)), method="irls")
    np.testing.assert_allclose(client.compute(lazy).result(), phaseunroll.unwrap(stack, method="irls"), atol=1e-4)


def test_bad_calls_say_so(client):
    with pytest.raises(ValueError, match="a map has 2 dimensions"):
        phaseunroll.dask.unwrap(np.zeros((2, 3, 4), np.float32), client=client)
    with pytest.raises(ValueError, match="mask: 3 x 4, the input 30 x 40"):
        phaseunroll.dask.unwrap(np.zeros((30, 40), np.float32), mask=np.ones((3, 4), bool), client=client)
    with pytest.raises(ValueError, match="takes no volume"):
        phaseunroll.dask.unwrap(np.zeros((30, 40), np.float32), volume=True, client=client)
