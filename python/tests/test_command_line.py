"""The unwrap tool that comes with the package: `python -m phaseunroll` and
the `unwrap` command pip installs run it, with its exit statuses."""
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import phaseunroll

COMMAND = pathlib.Path(sys.executable).with_name("unwrap")


@pytest.mark.parametrize("launch", [[sys.executable, "-m", "phaseunroll"], [str(COMMAND)]],
                         ids=["python -m phaseunroll", "unwrap"])
def test_the_tool_runs_as_the_package_unwraps(launch, tmp_path):
    version = subprocess.run(launch + ["--version"], capture_output=True, text=True)
    assert version.returncode == 0 and phaseunroll.__version__ in version.stdout, version
    truth = np.add.outer(np.linspace(0, 30, 40), np.linspace(0, 20, 50))
    np.save(tmp_path / "in.npy", np.angle(np.exp(1j * truth)).astype(np.float32))
    ran = subprocess.run(launch + ["in.npy", "out.npy", "--quiet"], cwd=tmp_path, capture_output=True, text=True)
    assert ran.returncode == 0 and ran.stderr == "", ran
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"),
                                  phaseunroll.unwrap(np.load(tmp_path / "in.npy")))
    refused = subprocess.run(launch + ["missing.npy", "out2.npy"], cwd=tmp_path, capture_output=True, text=True)
    assert refused.returncode == 2 and "missing.npy" in refused.stderr, refused
    assert not (tmp_path / "out2.npy").exists()
