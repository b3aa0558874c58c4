"""A contract as a timetable of dated events on named tracks."""
from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Sequence

import numpy as np
import pyarrow as pa

from .dates import DateLike, iso, to_ms

Phrase = Callable[[List[np.ndarray]], list]
"""A function of a list of float64 arrays (its inputs, one value per path or
node) returning a list of floats or arrays; the last is the phrase's value."""

EVENT_SCHEMA = pa.schema([
    ("time", pa.timestamp("ms")),
    ("track", pa.dictionary(pa.int64(), pa.string())),
    ("op", pa.dictionary(pa.int64(), pa.string())),
    ("quantity", pa.float64()),
    ("unit", pa.dictionary(pa.int64(), pa.string())),
])


class Contract:
    """Records a contract's events, then hands them to the engine.

    Every event happens on a track at a date. A track's value is what its
    events add up to, discounted to the pricing date; the price is the value
    of the priced track (the first track added, unless ``priced_track`` is set).

    Events at the same date are kept in the order written. Models that walk
    backward (the grids, and the backward pass of every model) apply the
    events of one date last row first, so write a choice before the rows
    that fill the track it chooses.
    """

    def __init__(self, priced_track: Optional[str] = None):
        self._times: List[int] = []
        self._tracks: List[str] = []
        self._ops: List[Optional[str]] = []
        self._qty: List[float] = []
        self._units: List[Optional[str]] = []
        self._track_order: Dict[str, None] = {}
        self.expressions: Dict[str, dict] = {}
        self._priced = priced_track
        self._arrow: Dict[str, pa.RecordBatch] = {}  # event batch per priced track, until the contract changes
        self._ready: Dict[str, tuple] = {}  # (expressions, Prepared) per priced track
        self._settled: Dict[Any, Any] = {}  # the contract as of each pricing date (prepared.as_of)
        # The terms an instrument function wrote the contract from (a frozen
        # dataclass, e.g. a bond's schedule and coupon), for the analytics that
        # need them; any later change to the contract drops them.
        self.terms: Optional[Any] = None

    def _changed(self) -> None:
        self._arrow.clear()
        self._ready.clear()
        self._settled.clear()
        self.terms = None

    def __getstate__(self) -> dict:
        state = dict(self.__dict__)
        state["_arrow"], state["_ready"], state["_settled"] = {}, {}, {}  # the engine's reading does not travel
        return state

    # ---- events ----

    def _row(self, track: str, date: DateLike, op: Optional[str], quantity: float, unit: Optional[str]) -> "Contract":
        if not isinstance(track, str) or not track:
            raise ValueError(f"a track is named by a non-empty string, got {track!r}")
        amount = float(quantity)
        self._times.append(to_ms(date))
        self._tracks.append(track)
        self._ops.append(op)
        self._qty.append(amount)
        self._units.append(unit)
        self._track_order.setdefault(track, None)
        self._changed()
        return self

    def pay(self, track: str, date: DateLike, quantity: float, asset: str, *, weight: Optional[str] = None) -> "Contract":
        """``quantity`` units of ``asset`` paid on ``track`` at ``date``.

        With ``weight``, the track becomes track·(1 − w) + payment·w, w being
        the value of that name (a phrase, snap or asset): a 0/1 indicator
        replaces the track's later value by the payment where it is 1."""
        return self._row(track, date, weight or "+", quantity, asset)

    def add_track(self, track: str, date: DateLike, other: str, quantity: float = 1.0) -> "Contract":
        """Adds ``quantity`` times the value of track ``other`` (as it stands at
        ``date``) to ``track``."""
        return self._row(track, date, "+", quantity, other)

    def reset(self, track: str, date: DateLike) -> "Contract":
        """Empties ``track`` at ``date``: what it held after ``date`` no longer
        counts before it. An exercise track refilled at each exercise date
        needs it, or the payoffs of all later dates pile up."""
        return self._row(track, date, "+", -1.0, track)

    def holder_choice(self, track: str, date: DateLike, other: str) -> "Contract":
        """At ``date``, ``track`` becomes the larger of its value and ``other``'s
        (the holder exercises when it pays)."""
        return self._row(track, date, ">", 1.0, other)

    def issuer_choice(self, track: str, date: DateLike, other: str) -> "Contract":
        """At ``date``, ``track`` becomes the smaller of its value and ``other``'s
        (the issuer calls when it saves)."""
        return self._row(track, date, "<", 1.0, other)

    def phrase(self, name: str, fn: Phrase, inputs: Sequence[str] = ()) -> "Contract":
        """Registers the function ``fn`` under ``name``; its inputs are names of
        assets, snaps or other phrases."""
        self._expression(name, {"type": "phrase", "fn": fn, "inp": list(inputs)})
        return self

    def snapper(self, name: str, fn: Phrase, inputs: Sequence[str], outputs: Sequence[str]) -> "Contract":
        """Registers a snapper: evaluated at its events, its outputs are
        remembered under the names ``outputs`` (path by path) for later events."""
        self._expression(name, {"type": "snapper", "fn": fn, "inp": list(inputs), "out": list(outputs)})
        return self

    def pay_phrase(self, track: str, date: DateLike, name: str, quantity: float = 1.0) -> "Contract":
        """Pays ``quantity`` times the value of the phrase ``name`` at ``date``."""
        return self._row(track, date, "+", quantity, name)

    def snap(self, track: str, date: DateLike, name: str) -> "Contract":
        """Evaluates the snapper ``name`` at ``date`` (the row pays nothing)."""
        return self._row(track, date, "+", 1.0, name)

    def _expression(self, name: str, entry: dict) -> None:
        if not callable(entry["fn"]):
            raise TypeError(f"expression {name!r}: fn must be callable")
        self.expressions[name] = entry
        self._changed()

    # ---- views ----

    @property
    def tracks(self) -> List[str]:
        """Track names in the order they were first used."""
        return list(self._track_order)

    @property
    def priced_track(self) -> str:
        if self._priced is not None:
            return self._priced
        if not self._track_order:
            raise ValueError("the contract has no events")
        return next(iter(self._track_order))

    @priced_track.setter
    def priced_track(self, track: str) -> None:
        self._priced = track
        self._changed()

    def __len__(self) -> int:
        return len(self._times)

    def to_arrow(self, track: Optional[str] = None) -> pa.RecordBatch:
        """The event table in the engine's layout, rows sorted by date (rows of
        one date in the order written), the priced track at dictionary key 0.
        The batch is kept until the contract changes."""
        priced = track if track is not None else self.priced_track
        batch = self._arrow.get(priced)
        if batch is None:
            batch = self._arrow[priced] = self._build_arrow(priced)
        return batch

    def _prepared(self, track: Optional[str], check: bool):
        """The contract read for the engine once per priced track (see :func:`tamrix.prepared.prepare`)."""
        priced = track if track is not None else self.priced_track
        entry = self._ready.get(priced)
        if entry is not None and entry[0] == self.expressions:
            return entry[1]
        from .checks import check_contract
        from .prepared import Prepared
        prepared = Prepared(self.to_arrow(priced), dict(self.expressions), priced)
        if check:
            check_contract(prepared.batch)
        self._ready[priced] = ({k: dict(v) for k, v in self.expressions.items()}, prepared)
        return prepared

    def _build_arrow(self, priced: str) -> pa.RecordBatch:
        if priced not in self._track_order:
            raise ValueError(f"track {priced!r} has no events; tracks: {', '.join(map(repr, self.tracks))}")
        order = np.argsort(np.asarray(self._times, dtype=np.int64), kind="stable")
        return pa.RecordBatch.from_arrays(
            [pa.array(np.asarray(self._times, dtype=np.int64)[order], pa.timestamp("ms")),
             _encode(self._tracks, order, [priced] + [t for t in self._track_order if t != priced]),
             _encode(self._ops, order), pa.array(np.asarray(self._qty, dtype=np.float64)[order]),
             _encode(self._units, order)],
            schema=EVENT_SCHEMA)

    def _repr_html_(self) -> str:
        from .tables import html_table
        if not self._times:
            return html_table("Contract", [("events", "none")])
        batch = self.to_arrow()
        events = pa.table({"time": batch.column("time"), "track": batch.column("track").cast(pa.string()),
                           "op": batch.column("op").cast(pa.string()), "quantity": batch.column("quantity"),
                           "unit": batch.column("unit").cast(pa.string())})
        return html_table("Contract", [("events", len(self)), ("tracks", ", ".join(self.tracks)),
                                       ("priced track", self.priced_track),
                                       ("expressions", ", ".join(self.expressions) or "none")], events)

    def __repr__(self) -> str:
        if not self._times:
            return "Contract(no events)"
        return (f"Contract({len(self)} events on {len(self._track_order)} tracks, "
                f"{iso(min(self._times))} to {iso(max(self._times))}, priced track {self.priced_track!r})")


def _encode(values: List[Optional[str]], order: np.ndarray, first: Sequence[str] = ()) -> pa.DictionaryArray:
    """The texts in ``order`` as a dictionary array: the names of ``first``
    first, then the others as they come; None is null. Plain Python, as a
    contract has few rows and compute kernels cost more to call than to run."""
    index: Dict[str, int] = {name: k for k, name in enumerate(first)}
    keys = [None if v is None else index.setdefault(v, len(index)) for v in (values[i] for i in order.tolist())]
    return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64()), pa.array(list(index), pa.string()))
