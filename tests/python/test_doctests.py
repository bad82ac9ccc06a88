"""The Examples sections of the package's docstrings run as written, with the output they show."""

import doctest
import importlib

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
