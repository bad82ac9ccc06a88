"""The README's Python snippets run as written, and print what it says they print.

Each ```python block runs in a fresh interpreter in its own temporary folder.
A ```text block after it (before any other code block) is that snippet's
output: its lines (but "...", which stands for lines left out) must appear in
the output, in order. The Dask
snippet reads a parquet folder, which is written first from the table the
first snippet uses.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)


def _snippets() -> list:
    """(code, shown output or None) of each python block, in the README's order."""
    pairs: list[list] = []
    previous = None
    for match in BLOCK.finditer(README.read_text()):
        if match[1] == "python":
            pairs.append([match[2], None])
        elif match[1] == "text" and previous == "python":
            pairs[-1][1] = match[2]
        previous = match[1]
    params = []
    for index, (code, expected) in enumerate(pairs):
        marks = []
        if "dask" in code:
            marks.append(pytest.mark.skipif(
                not all(_importable(m) for m in ("dask.dataframe", "distributed", "pyarrow")),
                reason="the Dask snippet needs the dask extra and pyarrow"))
        params.append(pytest.param(code, expected, id=f"snippet{index}", marks=marks))
    return params


def _importable(module: str) -> bool:
    import importlib.util

    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


def _write_parquet_table(folder: Path) -> None:
    from sklearn.datasets import load_breast_cancer

    frame = load_breast_cancer(as_frame=True).frame.rename(columns={"target": "y"})
    folder.mkdir()
    for part, rows in enumerate((frame.iloc[:300], frame.iloc[300:])):
        rows.to_parquet(folder / f"part.{part}.parquet")


def test_readme_has_snippets():
    assert len(_snippets()) >= 2


@pytest.mark.parametrize("code, expected", _snippets())
def test_snippet_runs_and_prints_what_the_readme_shows(code, expected, tmp_path):
    if "read_parquet(" in code:
        _write_parquet_table(tmp_path / "table")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    if expected is None:
        return
    printed = [line.rstrip() for line in done.stdout.splitlines()]
    position = 0
    for line in (line.rstrip() for line in expected.splitlines()):
        if not line or line == "...":
            continue
        assert line in printed[position:], f"{line!r} not printed (after line {position}):\n{done.stdout}"
        position = printed.index(line, position) + 1
