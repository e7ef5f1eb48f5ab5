"""python -m phaseunroll: the unwrap command-line tool, built into the package.
pip's `unwrap` command runs the same."""
import os
import subprocess
import sys
from pathlib import Path


def tool_path() -> Path:
    """The unwrap executable inside the package."""
    return Path(__file__).with_name("unwrap.exe" if os.name == "nt" else "unwrap")


def main() -> int:
    tool = tool_path()
    if not tool.is_file():
        sys.stderr.write(f"unwrap: {tool}: the tool is missing from this install of phaseunroll; reinstall it\n")
        return 2
    arguments = [str(tool)] + sys.argv[1:]
    if os.name == "posix":
        # The tool takes this process over: its exit status, its signals
        # (Ctrl-C) and the terminal are the caller's directly.
        os.execv(str(tool), arguments)
    return subprocess.call(arguments)


if __name__ == "__main__":
    sys.exit(main())
