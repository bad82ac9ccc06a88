import math
import pickle

import _vormik_core as vc
import pytest

PE = vc.PatternEntry


def make_entry(utility, items, ig):
    entry = PE.__new__(PE)
    entry.__setstate__((utility, items, ig))
    return entry


def test_pattern_entry_state_and_pickle():
    entry = make_entry(1.5, [3, 1, 7], float("nan"))
    assert entry.utility == 1.5 and entry.items == [3, 1, 7] and math.isnan(entry.ig)
    u, items, ig = entry.__getstate__()
    assert (u, items) == (1.5, [3, 1, 7]) and math.isnan(ig)
    back = pickle.loads(pickle.dumps(make_entry(2.0, [5], 0.25)))
    assert (back.utility, back.items, back.ig) == (2.0, [5], 0.25)
    with pytest.raises(TypeError):
        PE()
    with pytest.raises(AttributeError):
        entry.utility = 3.0


@pytest.mark.parametrize("state", [(1.0, [1]), (1.0, [1], 0.0, 4), ()])
def test_pattern_entry_setstate_wrong_length(state):
    with pytest.raises(RuntimeError) as info:
        PE.__new__(PE).__setstate__(state)
    assert str(info.value) == f"PatternEntry.__setstate__: expected 3-tuple, got {len(state)}"
