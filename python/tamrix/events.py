"""Any Arrow producer's event table, cast to the engine's layout with the
priced track at dictionary key 0. All work is done by pyarrow compute."""
from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .contract import EVENT_SCHEMA, Contract

COLUMNS = ("time", "track", "op", "quantity", "unit")


def _as_table(obj: Any) -> pa.Table:
    if isinstance(obj, pa.Table):
        return obj
    if isinstance(obj, pa.RecordBatch):
        return pa.Table.from_batches([obj])
    if isinstance(obj, pa.RecordBatchReader):
        return obj.read_all()
    if hasattr(obj, "__arrow_c_stream__"):
        return pa.table(obj)
    if hasattr(obj, "__arrow_c_array__"):
        return pa.Table.from_batches([pa.record_batch(obj)])
    if type(obj).__module__.startswith("pandas"):
        return pa.Table.from_pandas(obj, preserve_index=False)
    if hasattr(obj, "to_arrow"):  # polars before the PyCapsule protocol
        return _as_table(obj.to_arrow())
    raise TypeError(f"expected a tamrix.Contract or an Arrow table (pyarrow, polars, pandas, or any object "
                    f"with __arrow_c_stream__ / __arrow_c_array__), got {type(obj).__name__}")


def _texts(col: pa.ChunkedArray, name: str) -> pa.ChunkedArray:
    t = col.type
    if pa.types.is_dictionary(t):
        # take() on the decoded dictionary: a direct cast lacks kernels for string views and unsigned keys
        if not (pa.types.is_string(t.value_type) or pa.types.is_large_string(t.value_type)
                or getattr(pa.types, "is_string_view", lambda _: False)(t.value_type)):
            raise TypeError(f"column {name!r} must hold texts (string or dictionary of strings), not {t}")
        col = pa.chunked_array([pc.take(c.dictionary.cast(pa.string()), c.indices) for c in col.chunks],
                               pa.string())
        t = col.type
    if pa.types.is_string(t) or pa.types.is_large_string(t) or getattr(pa.types, "is_string_view", lambda _: False)(t):
        return col.cast(pa.string())
    raise TypeError(f"column {name!r} must hold texts (string or dictionary of strings), not {t}")


def _dictionary(col: pa.ChunkedArray, first: Optional[str] = None) -> pa.DictionaryArray:
    arr = col.combine_chunks() if isinstance(col, pa.ChunkedArray) else col
    uniques = pc.unique(arr.drop_null())
    if first is not None:
        rest = pc.filter(uniques, pc.not_equal(uniques, first))
        uniques = pa.concat_arrays([pa.array([first], pa.string()), rest])
    keys = pc.index_in(arr, value_set=uniques).cast(pa.int64())
    return pa.DictionaryArray.from_arrays(keys, uniques)


def _times(col: pa.ChunkedArray) -> pa.Array:
    t = col.type
    if pa.types.is_timestamp(t):
        if t.tz is not None:
            col = col.cast(pa.timestamp(t.unit))
        try:
            return col.cast(pa.timestamp("ms")).combine_chunks()
        except pa.ArrowInvalid:
            raise ValueError("column 'time' has times finer than a millisecond; round them first") from None
    if pa.types.is_date(t):
        return col.cast(pa.timestamp("ms")).combine_chunks()
    raise TypeError(f"column 'time' must hold timestamps or dates, not {t}")


def normalize(table: Any, track: Optional[str] = None, any_track: bool = False) -> Tuple[pa.RecordBatch, dict, str]:
    """(event batch, expressions, priced track) for a Contract or an Arrow table.
    Without ``track`` a table must have one track, unless ``any_track`` lets the
    first one take key 0."""
    if isinstance(table, Contract):
        priced = track if track is not None else table.priced_track
        return table.to_arrow(priced), dict(table.expressions), priced
    t = _as_table(table)
    missing = [c for c in COLUMNS if c not in t.column_names]
    if missing:
        raise ValueError(f"the event table has no column {', '.join(map(repr, missing))}; "
                         f"it needs {', '.join(map(repr, COLUMNS))} and has {', '.join(map(repr, t.column_names))}")
    tracks = _texts(t.column("track"), "track")
    names = pc.unique(tracks.combine_chunks().drop_null()).to_pylist()
    if track is None and any_track:
        track = names[0] if names else None
    elif track is None:
        if len(names) != 1:
            raise ValueError(f"the table has {len(names)} tracks ({', '.join(map(repr, names))}); "
                             "say which to price with track=...")
        track = names[0]
    elif track not in names:
        raise ValueError(f"track {track!r} is not in the table; its tracks are {', '.join(map(repr, names))}")
    for name in ("time", "quantity"):
        if t.column(name).null_count:
            row = pc.index(pc.is_null(t.column(name)), True).as_py()
            raise ValueError(f"column {name!r} is empty (null) at row {row}")
    q = t.column("quantity")
    if not (pa.types.is_floating(q.type) or pa.types.is_integer(q.type) or pa.types.is_decimal(q.type)):
        raise TypeError(f"column 'quantity' must hold numbers, not {q.type}")
    batch = pa.RecordBatch.from_arrays(
        [_times(t.column("time")), _dictionary(tracks, track),
         _dictionary(_texts(t.column("op"), "op")), q.cast(pa.float64()).combine_chunks(),
         _dictionary(_texts(t.column("unit"), "unit"))],
        schema=EVENT_SCHEMA)
    # the engine walks rows in time order; sort_indices is stable, so rows of one date keep their order
    batch = batch.take(pc.sort_indices(batch, sort_keys=[("time", "ascending")]))
    return batch, {}, track


def track_names(batch: pa.RecordBatch) -> list:
    return batch.column("track").dictionary.to_pylist()


def unit_names(batch: pa.RecordBatch) -> np.ndarray:
    """The unit text of every row (None for none)."""
    return np.asarray(batch.column("unit").cast(pa.string()).to_numpy(zero_copy_only=False), dtype=object)
