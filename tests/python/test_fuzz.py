"""Property-based fuzzing of every registered entry point.

Each entry of the table (fuzz_entries_*.py) is called with arguments drawn by
Hypothesis; the call must return a well-formed result or raise one of the
documented exception types with a message. A crash ends the run, and a call
that hangs is stopped by faulthandler with a traceback. The examples are
derandomised; VORMIK_FUZZ_EXAMPLES raises the per-entry budget for long
local runs.
"""

import faulthandler
import importlib
import os
import pathlib

import _vormik_core as vc
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from fuzzkit import DOCUMENTED_ERRORS, Entry

EXAMPLES = int(os.environ.get("VORMIK_FUZZ_EXAMPLES", "60"))
HANG_SECONDS = 120


def _load_entries() -> list[Entry]:
    entries = []
    for path in sorted(pathlib.Path(__file__).parent.glob("fuzz_entries_*.py")):
        entries += importlib.import_module(path.stem).ENTRIES
    return entries


ENTRIES = _load_entries()


def test_every_registered_name_is_fuzzed():
    public = {name for name in dir(vc) if not name.startswith("_") and callable(getattr(vc, name))}
    covered = {entry.name.split(" ")[0].split(".")[0] for entry in ENTRIES}
    assert public - covered == set()


FUZZ_SETTINGS = settings(
    max_examples=EXAMPLES,
    derandomize=True,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda entry: entry.name)
def test_entry_point_never_crashes(entry):
    @FUZZ_SETTINGS
    @given(data=st.data())
    def run(data):
        drawn = entry.draw(data)
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        try:
            with np.errstate(all="ignore"):
                result = entry.invoke(drawn)
        except DOCUMENTED_ERRORS as error:
            assert str(error), f"{type(error).__name__} without a message"
            return
        finally:
            faulthandler.cancel_dump_traceback_later()
        if entry.check is not None:
            entry.check(result, drawn)

    run()


@st.composite
def training_tables(draw):
    """Mixed tables as preparation sees them: numeric columns with special
    values, integer, pre-coded and categorical columns with missing values."""
    n = draw(st.integers(2, 60))
    kinds = draw(st.lists(st.sampled_from(["num", "num", "int", "pre", "cat"]), min_size=1, max_size=5))
    p = len(kinds)
    special = st.sampled_from([np.nan, np.inf, -np.inf, -0.0, 1e308, -1e308, 1e-300])
    columns, cat_raw = [], []
    for kind in kinds:
        if kind == "num":
            col = draw(st.lists(st.one_of(st.floats(-5, 5), special), min_size=n, max_size=n))
        elif kind == "int":
            col = draw(st.lists(st.one_of(st.integers(-3, 9).map(float), st.just(np.nan)), min_size=n, max_size=n))
        elif kind == "pre":
            col = draw(st.lists(st.one_of(st.integers(0, 4).map(float), st.just(np.nan)), min_size=n, max_size=n))
        else:
            col = [0.0] * n
        columns.append(col)
        if kind == "cat":
            values = draw(st.lists(st.sampled_from(["a", "b", "c", None]), min_size=n, max_size=n))
            cat_raw.append(np.array(values, dtype=object))
        else:
            cat_raw.append(None)
    X = np.array(columns, dtype=float).T.copy()
    y = np.array(draw(st.lists(st.integers(0, 2), min_size=n, max_size=n)), dtype=np.int64)
    y[:2] = [0, 1]
    kwargs = {"is_precoded": np.array([k == "pre" for k in kinds], np.uint8)}
    if p >= 2 and draw(st.booleans()):
        kwargs["eu_pair_left"], kwargs["eu_pair_right"] = [0], [p - 1]
    return (X, y, draw(st.sampled_from([-1, 2, 3, 5])), np.array([k == "cat" for k in kinds], np.uint8),
            np.array([k == "int" for k in kinds], np.uint8), cat_raw, kwargs)


@FUZZ_SETTINGS
@given(table=training_tables(), pair_seed=st.integers(0, 2**16))
def test_test_path_reproduces_the_training_matrix(table, pair_seed):
    X, y, B, is_cat, is_int, cat_raw, kwargs = table
    td = vc.prepare_transactions(X, y, B, None, is_cat, is_int, cat_raw, **kwargs)
    items = sorted(td.item_map)
    if not items:
        return
    rng = np.random.default_rng(pair_seed)
    patterns = [[i] for i in items] + [sorted(rng.choice(items, 2).tolist()) for _ in range(10)]
    entries = []
    for items_of in patterns:
        entry = vc.PatternEntry.__new__(vc.PatternEntry)
        entry.__setstate__((1.0, items_of, 0.0))
        entries.append(entry)
    for train, test in ((vc.build_train_matrix, vc.build_test_matrix),
                        (vc.build_train_matrix_csr, vc.build_test_matrix_csr)):
        for a, b in zip(train(td, entries), test(X, td, cat_raw, entries)):
            np.testing.assert_array_equal(a, b)
