"""The Examples sections of the package's docstrings run as written, with the output they
show, and the documentation pages' Python snippets run in page order."""

import doctest
import importlib
import re
import textwrap
from pathlib import Path

import pytest

# Each module with Examples, and what its examples need beyond the package.
MODULES = [
    ("vormik._classifier", None),
    ("vormik.plotting", "matplotlib"),
    ("vormik.dask", "dask"),
]


@pytest.mark.parametrize(("name", "needs"), MODULES, ids=[name for name, _ in MODULES])
def test_docstring_examples_run(name, needs):
    if needs is not None:
        pytest.importorskip(needs)
    module = importlib.import_module(name)
    tests = [t for t in doctest.DocTestFinder().find(module) if t.examples]
    assert tests, f"{name} has no docstring examples"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for test in tests:
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples failed in {name}"


DOCS = Path(__file__).resolve().parents[2] / "docs"


def _python_blocks(page: Path) -> str:
    """The page's ``.. code-block:: python`` blocks, dedented and joined in page order."""
    blocks = re.findall(r"^\.\. code-block:: python\n\n((?:(?:   .*)?\n)+)", page.read_text(),
                        flags=re.MULTILINE)
    return "\n".join(textwrap.dedent(block) for block in blocks)


@pytest.mark.parametrize("page", ["index.rst", "getting_started.rst"])
def test_documentation_pages_snippets_run(page, tmp_path, monkeypatch):
    pytest.importorskip("pandas")
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    code = _python_blocks(DOCS / page)
    assert "VORMIKClassifier" in code
    monkeypatch.chdir(tmp_path)  # the snippets save model.json
    exec(compile(code, str(DOCS / page), "exec"), {"__name__": "__docs__"})
    import matplotlib.pyplot as plt

    plt.close("all")
