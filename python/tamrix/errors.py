"""Engine errors as the package raises them: the engine's chain of causes,
the event's track name and date where the engine names an event, the
engine's fields as attributes, and the Python exception that started it as
``__cause__``."""
from __future__ import annotations

import functools
from typing import Callable, List, Optional, Sequence, Tuple

from .dates import iso

# Attributes of the engine's errors (_tamrix.EngineError) kept as they are.
_SAME = ("row", "time_ms", "key", "column", "asset", "expression", "unit", "current_ms", "path", "line")
_FIELDS = frozenset(_SAME + ("track", "track_key", "date", "causes"))


class PricingError(RuntimeError):
    """A contract could not be valued.

    The message is the engine's chain of causes; when the engine names an
    event or a track, a last line adds its row, the track's name and the
    event's date, e.g. ``at row 3, track 'option', 2024-06-01``.

    The attributes hold what the engine reported, None where it reported
    nothing: ``row`` (event row), ``track`` (the track's name),
    ``track_key`` (its dictionary key), ``time_ms`` (event time, epoch
    milliseconds) and ``date`` (the same as ISO text), ``key`` (the dataset
    or dictionary key at fault), ``column`` (the event-table column at
    fault), ``asset``, ``expression``, ``unit`` (the event's unit),
    ``current_ms`` (the model's time an event came before), ``path`` and
    ``line`` (a backtest's CSV file), and ``causes``, the chain's steps,
    outermost first.
    """

    row: Optional[int] = None
    track: Optional[str] = None
    track_key: Optional[int] = None
    time_ms: Optional[int] = None
    date: Optional[str] = None
    key: Optional[str] = None
    column: Optional[str] = None
    asset: Optional[str] = None
    expression: Optional[str] = None
    unit: Optional[str] = None
    current_ms: Optional[int] = None
    path: Optional[str] = None
    line: Optional[int] = None
    causes: Tuple[str, ...] = ()

    def __init__(self, message: str, **fields) -> None:
        super().__init__(message)
        for name, value in fields.items():
            if name not in _FIELDS:
                raise TypeError(f"PricingError has no field {name!r}")
            setattr(self, name, value)


def _where(row: Optional[int], track: Optional[str], date: Optional[str], current_ms: Optional[int]) -> str:
    """The line naming the event, or "" when there is no name or date to add."""
    if track is None and date is None:
        return ""
    parts = ([] if row is None else [f"row {row}"]) + ([] if track is None else [f"track {track!r}"])
    parts += [] if date is None else [date]
    if current_ms is not None:
        parts.append(f"before the pricing date {iso(current_ms)}")
    return "\n" + ("at " if row is not None else "") + ", ".join(parts)


def pricing_error(error: BaseException, tracks: Sequence[str] = ()) -> PricingError:
    """The PricingError for an engine error: its fields, the track named from
    ``tracks`` (names by track key) and the event's date."""
    fields = {name: getattr(error, name, None) for name in _SAME}
    key = getattr(error, "track", None)
    name = tracks[key] if isinstance(key, int) and 0 <= key < len(tracks) else None
    date = None if fields["time_ms"] is None else iso(fields["time_ms"])
    causes = tuple(getattr(error, "causes", None) or (str(error),))
    message = str(error) + _where(fields["row"], name, date, fields["current_ms"])
    return PricingError(message, track=name, track_key=key, date=date, causes=causes, **fields)


class Causes:
    """Remembers the first exception raised by user code that the engine calls
    (phrases, process methods), to chain it to the engine's error; ``tracks``
    names the track keys of the engine's errors."""

    def __init__(self, tracks: Sequence[str] = ()) -> None:
        self.first: Optional[BaseException] = None
        self._traceback = None
        self.tracks = list(tracks)

    def wrap(self, fn: Callable) -> Callable:
        @functools.wraps(fn)
        def call(*args, **kwargs):
            try:
                return fn(*args, **kwargs)
            except Exception as e:
                if self.first is None:
                    # The engine detaches the traceback of an error it consumes; keep it here.
                    self.first, self._traceback = e, e.__traceback__
                raise
        return call

    def wrap_expressions(self, expressions: dict) -> dict:
        return {name: {**entry, "fn": self.wrap(entry["fn"])} for name, entry in expressions.items()}

    def raise_from(self, error: RuntimeError) -> None:
        cause = self.first.with_traceback(self._traceback) if self.first is not None else error
        raise pricing_error(error, self.tracks) from cause


def engine_call(causes: Causes, fn: Callable, *args):
    """fn(*args), its RuntimeError raised again as a PricingError."""
    try:
        return fn(*args)
    except RuntimeError as e:
        causes.raise_from(e)


__all__: List[str] = ["PricingError"]
