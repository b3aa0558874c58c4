"""A book priced by one engine call per scenario, for models that can
(``Model.prices_books``): every contract's tracks renamed apart and written
into one event table, the value of every track read back ("TRACK_PVS").

Each contract's rows keep their order, so each track sees the same events in
the same order as when its contract is priced alone, and gets the same value.
A book that cannot go this way (phrases, a contract that fails, a model
without the statistic) gives None, and price_many prices it contract by
contract, where each failure is reported on its own row.
"""
from __future__ import annotations

import time
import weakref
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _tamrix

from .book import book_of
from .contract import Contract
from .events import EVENT_SCHEMA, _times
from .prepared import as_of, prepare

# Joins a contract's number to its track names: no market names an asset with it.
SEP = "\x1f"


class BookTable:
    """The engine's reading of the whole book, and the key of each contract's
    priced track in it."""

    def __init__(self, batch: pa.RecordBatch, keys: np.ndarray) -> None:
        from .indices import parse_unit
        self.table = _tamrix.TimeTable(batch, {})
        self.keys = keys
        self.units = tuple(u for u in batch.column("unit").dictionary.to_pylist() if parse_unit(u) is not None)

    def __len__(self) -> int:
        return len(self.keys)

    def prices(self, moves: Sequence[Tuple]) -> Optional[Tuple[np.ndarray, np.ndarray]]:
        """(prices, seconds), contract-major by scenario; None when a scenario fails."""
        n, n_moves = len(self.keys), len(moves)
        prices = np.empty((n, n_moves))
        seconds = np.empty((n, n_moves))
        for s, (market, model) in enumerate(moves):
            state = model.state(None)
            t0 = time.perf_counter()
            try:
                model.engine(self.table, state, model.book_dataset(market, self.units), {})
            except Exception:
                return None
            values = state.stats.get("TRACK_PVS")
            if values is None or len(values) <= int(self.keys.max(initial=0)):
                return None
            prices[:, s] = np.asarray(values)[self.keys]
            seconds[:, s] = (time.perf_counter() - t0) / n
        return prices.ravel(), seconds.ravel()


def _encoded(texts: pa.Array) -> Tuple[np.ndarray, list]:
    """(key per row, the texts by key) of a string array; null rows get -1."""
    d = texts.dictionary_encode()
    return d.indices.to_numpy(zero_copy_only=False).astype(np.int64) if not d.null_count else \
        d.indices.fill_null(-1).to_numpy().astype(np.int64), d.dictionary.to_pylist()


def _dictionary_array(keys: np.ndarray, names: Union[list, pa.Array]) -> pa.DictionaryArray:
    mask = keys < 0
    return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64(), mask=mask if mask.any() else None),
                                          names if isinstance(names, pa.Array) else pa.array(names, pa.string()))


def _engine_batch(columns: dict, codes: np.ndarray, priced: Union[None, str, List[str]]) -> Optional[BookTable]:
    """The book's rows (time, track, op, quantity, unit as plain arrays; codes:
    each row's contract number) as one engine table. A contract prices
    ``priced`` (one name for all, or a name per contract), or without it the
    track of its first row, which must be its only one. Tracks are told apart by (contract, track) pairs as integers;
    texts are made only for the pairs."""
    n = int(codes.max(initial=-1)) + 1
    track_idx, track_names = _encoded(columns["track"])
    width = max(len(track_names), 1)
    pair = codes * width + track_idx
    first_rows = np.full(n, -1)
    first_rows[codes[::-1]] = np.arange(len(codes))[::-1]  # each contract's first row
    if priced is None:
        if not np.array_equal(track_idx, track_idx[first_rows][codes]):
            return None  # a contract with more than one track needs track=
        priced_pairs = pair[first_rows]
    else:
        index = {name: k for k, name in enumerate(track_names)}
        wanted = [priced] * n if isinstance(priced, str) else priced
        priced_idx = np.fromiter((index.get(name, -1) for name in wanted), np.int64, n)
        if (priced_idx < 0).any():
            return None
        priced_pairs = np.arange(n) * width + priced_idx
    encoded = pa.array(pair).dictionary_encode()
    track_keys = encoded.indices.to_numpy().astype(np.int64)
    pairs = encoded.dictionary.to_numpy()
    names = pc.binary_join_element_wise(pa.array(pairs // width).cast(pa.string()),
                                        pa.array(track_names, pa.string()).take(pa.array(pairs % width)), SEP)
    keys = pc.index_in(pa.array(priced_pairs), value_set=encoded.dictionary)
    if keys.null_count:
        return None  # a contract without the priced track

    # a unit that names a track of its own contract refers to that track
    unit_idx, unit_names = _encoded(columns["unit"])
    unit_keys, names_out = unit_idx.copy(), list(unit_names)
    as_track = np.array([track_names.index(u) if u in track_names else -1 for u in unit_names] + [-1])[unit_idx]
    named = np.flatnonzero(as_track >= 0)
    if named.size:
        refer = pc.index_in(pa.array(codes[named] * width + as_track[named]), value_set=encoded.dictionary)
        hit = ~refer.is_null().to_numpy(zero_copy_only=False)
        referred = refer.fill_null(0).to_numpy().astype(np.int64)[hit]
        used, local = np.unique(referred, return_inverse=True)
        unit_keys[named[hit]] = len(names_out) + local
        names_out = pa.concat_arrays([pa.array(names_out, pa.string()), names.take(pa.array(used))])

    op_idx, op_names = _encoded(columns["op"])
    batch = pa.RecordBatch.from_arrays(
        [columns["time"], _dictionary_array(track_keys, names), _dictionary_array(op_idx, op_names),
         columns["quantity"], _dictionary_array(unit_keys, names_out)], schema=EVENT_SCHEMA)
    # stable: the rows of one contract at one time keep their order
    batch = batch.take(pc.sort_indices(batch.column("time")))
    return BookTable(batch, keys.to_numpy().astype(np.int64))


def _from_contracts(items: list, track: Optional[str]) -> Optional[BookTable]:
    """Contracts, read from their rows as written: no Arrow work per contract."""
    times, tracks, ops, qty, units, lengths, priced = [], [], [], [], [], [], []
    for c in items:
        if c.expressions:
            return None
        name = c.priced_track if track is None else track
        if name not in c._track_order:
            return None
        if ">" in c._ops or "<" in c._ops:
            prepare(c, track)  # the warnings price() gives about choices
        times += c._times
        tracks += c._tracks
        ops += c._ops
        qty += c._qty
        units += c._units
        lengths.append(len(c._times))
        priced.append(name)
    columns = {"time": pa.array(np.asarray(times, dtype=np.int64), pa.timestamp("ms")),
               "track": pa.array(tracks, pa.string()), "op": pa.array(ops, pa.string()),
               "quantity": pa.array(np.asarray(qty, dtype=np.float64)), "unit": pa.array(units, pa.string())}
    return _engine_batch(columns, np.repeat(np.arange(len(items)), lengths), priced)


def _from_tables(items: list, track: Optional[str]) -> Optional[BookTable]:
    """Contracts or event tables, each prepared as price() prepares it."""
    batches, priced = [], []
    for item in items:
        prepared = prepare(item, track)
        if prepared.expressions:
            return None
        batches.append(prepared.batch)
        priced.append(prepared.track)
    rows = pa.Table.from_batches(batches, schema=EVENT_SCHEMA).combine_chunks()
    columns = {name: rows.column(name).combine_chunks() for name in ("time", "quantity")}
    for name in ("track", "op", "unit"):
        columns[name] = rows.column(name).combine_chunks().dictionary_decode()
    codes = np.repeat(np.arange(len(batches)), [b.num_rows for b in batches])
    return _engine_batch(columns, codes, priced)


def _from_one_table(book, track: Optional[str]) -> Optional[BookTable]:
    """One table with an id column (book.py's _OneTable), column by column."""
    table, codes = book._table, book.codes
    for name in ("time", "quantity", "track"):
        if table.column(name).null_count:
            return None
    q = table.column("quantity")
    if not (pa.types.is_floating(q.type) or pa.types.is_integer(q.type) or pa.types.is_decimal(q.type)):
        return None
    columns = {"time": _times(table.column("time")), "quantity": q.cast(pa.float64()).combine_chunks()}
    for name in ("track", "op", "unit"):
        columns[name] = table.column(name).combine_chunks()
    # the warnings price() gives: only contracts with a choice can have one
    choice = pc.fill_null(pc.is_in(columns["op"], value_set=pa.array([">", "<"])), False).to_numpy(
        zero_copy_only=False)
    for c in np.unique(codes[choice]):
        prepare(book._table.take(pa.array(book._order[book._offsets[c]:book._offsets[c + 1]])), track)
    return _engine_batch(columns, codes, track)


# Books given as one pyarrow Table, by id(): the table is immutable, so its
# reading holds while the table lives (a weak reference tells).
_KEPT: Dict[int, tuple] = {}
KEEP = 4


def read_book(contracts: Any, id_column: str, track: Optional[str], whole: bool,
              market: Any) -> Tuple[Any, Optional[BookTable]]:
    """(book_of(contracts), the book as one engine table or None); with
    ``whole`` False only the book. A pyarrow Table's reading is kept for its
    next pricing, as a Contract keeps its own."""
    if not isinstance(contracts, pa.Table):
        book = book_of(contracts, id_column)
        return book, book_table(book, track, market) if whole else None
    key = (id(contracts), id_column, track)
    entry = _KEPT.get(key)
    if entry is not None and entry[0]() is contracts and (entry[2] is not None or not whole):
        return entry[1], entry[2]
    book = book_of(contracts, id_column)
    table = book_table(book, track, market) if whole else None
    if len(_KEPT) >= KEEP:
        _KEPT.pop(next(iter(_KEPT)))
    _KEPT[key] = (weakref.ref(contracts), book, table)
    return book, table


def book_table(book, track: Optional[str], market: Any) -> Optional[BookTable]:
    """The book as one engine table, or None when it must be priced contract by contract."""
    try:
        if hasattr(book, "codes"):
            return _from_one_table(book, track)
        if all(type(c) is Contract for c in book._contracts):
            return _from_contracts([as_of(c, market) for c in book._contracts], track)
        return _from_tables([as_of(c, market) for c in book._contracts], track)
    except Exception:
        return None
