"""Replaying a contract against history: dated cashflows per track."""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Mapping, Any, Dict, Optional

import numpy as np
import pyarrow as pa

import _tamrix

from .errors import Causes, engine_call
from .events import _as_table, normalize, track_names, unit_names
from .state import Stats

BACKTEST_SCHEMA = pa.schema([("date", pa.timestamp("ms", tz="UTC")), ("track", pa.string()), ("asset", pa.string()),
                             ("amount", pa.float64())])


class _History(Stats):
    """get_value(name, ms): the last observation at or before ms, from columns
    (missing values are no observation). Each column's observations are kept
    once, so that a look-up is a binary search."""

    def __init__(self, times: np.ndarray, columns: Dict[str, np.ndarray]):
        self.times, self.columns = times, columns
        self._observed: Dict[str, tuple] = {}
        super().__init__()

    def get_value(self, name: str, ms: int) -> float:
        observed = self._observed.get(name)
        if observed is None:
            values = self.columns.get(name)
            if values is None:
                raise KeyError(f"asset {name!r} is not in the history; it has {', '.join(map(repr, self.columns))}")
            valid = ~np.isnan(values)
            observed = self._observed[name] = (self.times[valid], values[valid])
        t, v = observed
        i = np.searchsorted(t, ms, side="right") - 1
        if i < 0:
            first = f"its first observation is at {np.datetime64(int(t[0]), 'ms')}" if len(t) else \
                "it has no observations"
            raise ValueError(f"asset {name!r} has no value at or before {np.datetime64(ms, 'ms')}; {first}")
        return float(v[i])


@dataclass(frozen=True)
class Historic:
    """Historic data for :func:`backtest`: a pandas or polars DataFrame, a pyarrow
    Table, or a CSV or Parquet path, with a "time" column (or ``time_column``)
    and one column per asset. Each asset is worth its last observation at or
    before the event; a CSV file is read by the engine itself."""

    data: Any
    time_column: str = "time"

    def _source(self):
        if isinstance(self.data, (str, os.PathLike)):
            path = os.fspath(self.data)
            if path.lower().endswith(".csv") and self.time_column == "time":
                return path
            if path.lower().endswith((".parquet", ".pq")):
                import pyarrow.parquet as pq
                table = pq.read_table(path)
            else:
                import pyarrow.csv as pcsv
                table = pcsv.read_csv(path)
        else:
            data = self.data
            if isinstance(data, Mapping):  # columns by name, as pandas would take them
                data = pa.table({name: pa.array(values) if not isinstance(values, (pa.Array, pa.ChunkedArray))
                                 else values for name, values in data.items()})
            index_type = getattr(getattr(data, "index", None), "dtype", None)
            if (type(data).__module__.startswith("pandas") and self.time_column not in getattr(data, "columns", ())
                    and index_type is not None and index_type.kind == "M"):
                data = data.rename_axis(self.time_column).reset_index()  # times in a DatetimeIndex
            table = _as_table(data)
        if self.time_column not in table.column_names:
            raise ValueError(f"the history has no {self.time_column!r} column; it has {table.column_names}")
        t = table.column(self.time_column)
        if not pa.types.is_timestamp(t.type) and not pa.types.is_date(t.type):
            raise TypeError(f"history column {self.time_column!r} must hold dates or timestamps, not {t.type}")
        if pa.types.is_timestamp(t.type) and t.type.tz is not None:
            t = t.cast(pa.timestamp(t.type.unit))
        if t.null_count:
            missing = int(np.flatnonzero(t.is_null().to_numpy(zero_copy_only=False))[0])
            raise ValueError(f"history column {self.time_column!r} has {t.null_count} missing times (NaT), the "
                             f"first at row {missing}: every observation needs its time")
        times = t.cast(pa.timestamp("ms")).cast(pa.int64()).to_numpy()
        if np.any(np.diff(times) <= 0):
            raise ValueError(f"history column {self.time_column!r} must increase strictly")
        columns = {name: table.column(name).cast(pa.float64()).to_numpy(zero_copy_only=False)
                   for name in table.column_names if name != self.time_column}
        for name, values in columns.items():
            infinite = np.flatnonzero(np.isinf(values))
            if len(infinite):  # as the CSV reader refuses them; a missing value (NaN) is no observation
                raise ValueError(f"history column {name!r} row {int(infinite[0])}: {values[infinite[0]]} is not a "
                                 "price")
        return _History(times, columns)


def backtest(contract: Any, history: Any, base: str, *, track: Optional[str] = None) -> pa.Table:
    """Replays ``contract`` against ``history`` (a :class:`Historic` or anything it
    accepts) without discounting; returns the dated cashflows of every track
    (columns date, track, asset, amount), sorted by date."""
    if not isinstance(history, Historic):
        history = Historic(history)
    # every track is reported, so any track may take key 0
    batch, expressions, _ = normalize(contract, track, any_track=True)
    causes = Causes(track_names(batch))
    exprs = causes.wrap_expressions(expressions)
    source = history._source()
    if isinstance(source, str):
        state: Any = Stats()
        engine_call(causes, _tamrix.backtest_csv, batch, state, source, base, exprs)
    else:
        state = source
        state.get_value = causes.wrap(state.get_value)
        engine_call(causes, _tamrix.backtest_py, batch, state, exprs, base)
    tracks = track_names(batch)
    units = unit_names(batch)
    times = batch.column("time").cast(pa.int64()).to_numpy()
    keys, rows, amounts = [], [], []
    for key, rb in state.stats.get("CASHFLOW", {}).items():
        r = rb.column("index").to_numpy().astype(np.int64)
        rows.append(r)
        amounts.append(rb.column("value").to_numpy())
        keys.append(np.full(len(r), key, dtype=np.int64))
    rows_a = np.concatenate(rows) if rows else np.empty(0, np.int64)
    amount = np.concatenate(amounts) if amounts else np.empty(0)
    key_a = np.concatenate(keys) if keys else np.empty(0, np.int64)
    order = np.lexsort((rows_a, times[rows_a])) if len(rows_a) else np.empty(0, np.int64)
    names = np.asarray(tracks, dtype=object)
    return pa.Table.from_arrays(
        [pa.array(times[rows_a][order], pa.timestamp("ms", tz="UTC")),
         pa.array(names[key_a[order]] if len(order) else [], pa.string()),
         pa.array(units[rows_a[order]] if len(order) else [], pa.string()),
         pa.array(amount[order], pa.float64())], schema=BACKTEST_SCHEMA)
