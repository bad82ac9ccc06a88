"""Fuzz entries of the L=2 and L=3 hot paths and the relaxed and augmented
miners (see fuzzkit.py)."""

from hypothesis import strategies as st

import _vormik_core as vc
from fuzz_entries_core import _miner
from fuzzkit import Entry, check_patterns, ints, small_ints


def _without(*names):
    def draw(data):
        kwargs = _miner(data)
        for name in names:
            kwargs.pop(name)
        return kwargs
    return draw


def _relaxed(*drop, quota=False):
    base = _without(*drop)

    def draw(data):
        kwargs = base(data)
        kwargs["relaxed_cols"] = data.draw(st.one_of(st.lists(small_ints(-1, 6), max_size=4),
                                                     st.sampled_from([[0], [], [2**31]])))
        if quota:
            kwargs["relaxed_quota"] = data.draw(st.one_of(st.sampled_from([0, 1, 3]), ints()))
        return kwargs
    return draw


def _check_augmented(result, _kwargs):
    assert isinstance(result, vc.AugmentedPatternsResult)
    check_patterns(result.patterns, None)
    check_patterns(result.relaxed_patterns, None)


ENTRIES = [
    Entry("mine_patterns_l2", _without("L"), check=check_patterns),
    Entry("mine_patterns_l3", _without("L"), check=check_patterns),
    Entry("mine_patterns_l2_augmented_patterns", _relaxed("L", quota=True), check=_check_augmented),
    Entry("mine_patterns_l2_augmented_patterns_v2", _relaxed("L"), check=check_patterns),
    Entry("mine_patterns_relaxed", _relaxed(), check=check_patterns),
]
