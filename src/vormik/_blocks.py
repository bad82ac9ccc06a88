"""Where a fit's rows live: blocks of rows, and the passes over them as map-and-add.

A fit reads its rows only through `Rows`: ``derive`` turns every block into
something kept beside it (its encoded columns, its term values), ``reduce``
maps a function over the blocks and adds the results, ``collect`` brings
each block's (small) result back in block order. `LocalRows` holds blocks of
an in-memory table; the Dask estimator holds the partitions of a cluster
table behind the same three calls, so both fits run the same stage code.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol, TypeVar

import numpy as np

from vormik._input import Columns

__all__ = ["RowBlock", "Rows", "LocalRows", "BLOCK_ROWS", "local_rows"]

T = TypeVar("T")

# Rows per block of an in-memory table.
BLOCK_ROWS = 65536


@dataclass
class RowBlock:
    """Training rows with positive weight: their columns, class index, weight and global row index."""

    columns: Columns
    y: np.ndarray[Any, Any]
    weight: np.ndarray[Any, Any]
    index: np.ndarray[Any, Any]


class Rows(Protocol):
    def derive(self, fn: Callable[[Any], Any]) -> Rows: ...

    def reduce(self, fn: Callable[[Any], T], combine: Callable[[T, T], T]) -> T: ...

    def collect(self, fn: Callable[[Any], T]) -> list[T]: ...


class LocalRows:
    """Blocks held in this process."""

    def __init__(self, blocks: list[Any]) -> None:
        self.blocks = blocks

    def derive(self, fn: Callable[[Any], Any]) -> LocalRows:
        return LocalRows([fn(block) for block in self.blocks])

    def reduce(self, fn: Callable[[Any], T], combine: Callable[[T, T], T]) -> T:
        total: T | None = None
        for block in self.blocks:
            result = fn(block)
            total = result if total is None else combine(total, result)
        if total is None:
            raise ValueError("no rows to fit")
        return total

    def collect(self, fn: Callable[[Any], T]) -> list[T]:
        return [fn(block) for block in self.blocks]


def local_rows(columns: Columns, y: np.ndarray[Any, Any], weight: np.ndarray[Any, Any]) -> LocalRows:
    """An in-memory table in blocks of BLOCK_ROWS rows, rows without weight left out."""
    blocks = []
    n = columns.n_rows
    for start in range(0, n, BLOCK_ROWS):
        rows = np.arange(start, min(n, start + BLOCK_ROWS))
        rows = rows[weight[rows] > 0]
        if len(rows):
            blocks.append(RowBlock(columns.take(rows), y[rows], weight[rows], rows))
    return LocalRows(blocks)
