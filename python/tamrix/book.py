"""A book of contracts for :func:`tamrix.price_many`: their ids, and the
contracts of a range packed for a worker process.

A mapping (id -> contract) or a sequence (id = position) holds Contracts or
Arrow tables, each pickled on its own so that one that cannot be sent fails
alone. One Arrow table with an id column is split by id: each range of ids
travels as one compact table with the row offsets of its contracts.
"""
from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, List, Union

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .contract import Contract
from .events import COLUMNS, _as_table, _texts
from .pickling import HINT, dumps, loads


def _compact(table: pa.Table) -> pa.Table:
    """The table on buffers of its own: pickling a slice writes its whole parent."""
    if table.get_total_buffer_size() > 2 * table.nbytes + 4096:
        return table.take(pa.array(np.arange(table.num_rows)))
    return table


@dataclass(frozen=True)
class TableRows:
    """The rows of consecutive contracts of one table: contract j is rows
    offsets[j] to offsets[j + 1]."""

    table: pa.Table
    offsets: np.ndarray

    def __len__(self) -> int:
        return len(self.offsets) - 1


Packed = Union[List[Union[bytes, str]], TableRows]
"""Contracts of a range: pickled ones (bytes) or why one could not be pickled
(str); or the rows of one table."""


def unpack(items: Packed, j: int) -> Any:
    """Contract j of a packed range, in the worker."""
    if isinstance(items, TableRows):
        start = int(items.offsets[j])
        return items.table.slice(start, int(items.offsets[j + 1]) - start)
    item = items[j]
    if isinstance(item, str):
        raise TypeError(item)
    try:
        return loads(item)
    except Exception as e:
        raise TypeError(f"the worker process could not load the contract: {type(e).__name__}: {e}") from None


class _Listed:
    def __init__(self, ids: List[str], contracts: List[Any]):
        if len(set(ids)) != len(ids):
            raise ValueError("contract ids must be distinct as text; two keys give the same id")
        self.ids = pa.array(ids, pa.string())
        self._contracts = contracts
        self._last = (-1, b"")  # a contract spanning two chunks is pickled once

    def __len__(self) -> int:
        return len(self._contracts)

    def _pickled(self, i: int) -> Union[bytes, str]:
        if self._last[0] == i:
            return self._last[1]
        c = self._contracts[i]
        try:
            if not isinstance(c, (Contract, pa.Table)):
                c = _as_table(c)
        except Exception as e:
            out: Union[bytes, str] = str(e)
        else:
            try:
                out = dumps(_compact(c) if isinstance(c, pa.Table) else c)
            except Exception as e:
                out = f"the contract cannot be sent to a worker process: {type(e).__name__}: {e}; {HINT}"
        self._last = (i, out)
        return out

    def pack(self, first: int, stop: int) -> Packed:
        return [self._pickled(i) for i in range(first, stop)]


class _OneTable:
    def __init__(self, table: pa.Table, id_column: str):
        if id_column not in table.column_names:
            raise ValueError(f"the table has no id column {id_column!r} (id_column=...); "
                             f"its columns are {', '.join(map(repr, table.column_names))}")
        missing = [c for c in COLUMNS if c not in table.column_names]
        if missing:
            raise ValueError(f"the table has no column {', '.join(map(repr, missing))}; "
                             f"each contract needs {', '.join(map(repr, COLUMNS))}")
        ids = table.column(id_column)
        if ids.null_count:
            raise ValueError(f"the id column {id_column!r} is empty (null) at row "
                             f"{pc.index(pc.is_null(ids), True).as_py()}")
        if pa.types.is_dictionary(ids.type):
            ids = ids.cast(ids.type.value_type)
        try:
            ids = ids.cast(pa.string())
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            raise TypeError(f"the id column {id_column!r} holds {ids.type}, which has no text form") from None
        uniques = pc.unique(ids)  # in order of first appearance
        codes = pc.index_in(ids, value_set=uniques).to_numpy()
        self.codes = codes  # each row's contract number
        self.ids = uniques.combine_chunks() if isinstance(uniques, pa.ChunkedArray) else uniques
        self._order = np.argsort(codes, kind="stable")
        self._offsets = np.concatenate([[0], np.cumsum(np.bincount(codes, minlength=len(uniques)))])
        # texts as plain strings: take() has no kernels for string views (polars) or some dictionaries
        self._table = pa.table({c: _texts(table.column(c), c) if c in ("track", "op", "unit") else table.column(c)
                                for c in COLUMNS})

    def __len__(self) -> int:
        return len(self.ids)

    def pack(self, first: int, stop: int) -> Packed:
        lo, hi = self._offsets[first], self._offsets[stop]
        return TableRows(self._table.take(pa.array(self._order[lo:hi])), self._offsets[first:stop + 1] - lo)


def _is_table(obj: Any) -> bool:
    return (isinstance(obj, (pa.Table, pa.RecordBatch, pa.RecordBatchReader))
            or hasattr(obj, "__arrow_c_stream__") or hasattr(obj, "__arrow_c_array__")
            or type(obj).__module__.split(".")[0] in ("pandas", "polars"))


def book_of(contracts: Any, id_column: str):
    """The book for ``contracts``: an object with ``ids`` (a pyarrow string
    array), ``len()`` and ``pack(first, stop)``."""
    if isinstance(contracts, Mapping):
        return _Listed([str(k) for k in contracts], list(contracts.values()))
    if isinstance(contracts, Contract):
        raise TypeError("contracts is a book: pass a list or a dict of contracts ([contract] for one)")
    if _is_table(contracts):
        return _OneTable(_as_table(contracts), id_column)
    if isinstance(contracts, (str, bytes)) or not hasattr(contracts, "__iter__"):
        raise TypeError(f"contracts must be a mapping or a sequence of contracts, or one Arrow table with an id "
                        f"column, got {type(contracts).__name__}")
    items = list(contracts)
    return _Listed([str(i) for i in range(len(items))], items)
