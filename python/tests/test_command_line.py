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


@pytest.mark.skipif(sys.platform == "win32", reason="needs a POSIX terminal (pty)")
def test_a_long_run_shows_progress_on_a_terminal_and_nowhere_else(tmp_path):
    import os
    import pty
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:3072, 0:3072]
    noisy = 0.05 * x + 0.03 * y + rng.normal(0, 0.8, x.shape)
    np.save(tmp_path / "in.npy", np.angle(np.exp(1j * noisy)).astype(np.float32))
    # On one thread, in tiles, the run takes a few seconds.
    args = [str(COMMAND), "in.npy", "out.npy", "--overwrite", "--tiles", "8x8", "--threads", "1"]
    leader, follower = pty.openpty()
    ran = subprocess.Popen(args, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    # Read as it runs, so that the terminal never fills; EOF (EIO) once it ends.
    shown = b""
    while True:
        try:
            part = os.read(leader, 65536)
        except OSError:
            break
        if not part:
            break
        shown += part
    os.close(leader)
    assert ran.wait() == 0
    text = shown.decode()
    assert " of 64 tiles, " in text and "\r\x1b[K" in text, text
    assert text.rstrip().endswith("of the overlaps' votes against the join"), text
    piped = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True)
    assert piped.returncode == 0 and " of 64 tiles, " not in piped.stderr, piped.stderr
    assert piped.stderr.startswith("unwrap: 3072 x 3072, method auto"), piped.stderr
