"""The README's Python examples pass mypy against the installed package."""
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# The arrays the examples take as given.
PRELUDE = """\
import numpy as np
wrapped = np.zeros((4, 5), np.float32)
stack = np.zeros((2, 4, 5), np.float32)
mask = np.ones((4, 5), bool)
ifg = np.ones((4, 5), np.complex64)
coh = np.ones((4, 5), np.float32)
"""


def readme_examples():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    return [b for b in blocks if "import phaseunroll" in b]


def mypy(source, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(source)
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(script)], capture_output=True, text=True)


def test_mypy_passes_the_readme_examples(tmp_path):
    examples = readme_examples()
    assert examples, "no Python example in the README"
    checked = mypy(PRELUDE + "\n".join(examples), tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.parametrize("line, error", [
    ('phaseunroll.unwrap(wrapped, method="l1")', 'No overload variant of "unwrap"'),
    ("phaseunroll.unwrap(wrapped, info=True).shape", 'has no attribute "shape"'),
])
def test_mypy_catches_a_misspelt_method_and_a_tuple_taken_for_an_array(tmp_path, line, error):
    checked = mypy(PRELUDE + "import phaseunroll\n" + line + "\n", tmp_path)
    assert checked.returncode == 1 and error in checked.stdout, checked.stdout + checked.stderr
