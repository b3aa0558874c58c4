"""Engine errors as the package raises them: the engine's chain of causes,
epoch milliseconds shown with their ISO date, and the Python exception that
started it as ``__cause__``."""
from __future__ import annotations

import functools
import re
from typing import Callable, List, Optional, Sequence

from .dates import iso


class PricingError(RuntimeError):
    """A contract could not be valued; the message is the engine's chain of causes."""


# Epoch milliseconds from 1973 to 2286: 12 or 13 digits not inside a longer number.
_MS = re.compile(r"(?<![\d.])(\d{12,13})(?!\d|\.\d)")


def with_dates(text: str) -> str:
    """Each epoch-millisecond number in the text followed by its ISO date."""
    return _MS.sub(lambda m: f"{m.group(1)} ({iso(int(m.group(1)))})", text)


# The engine names tracks by dictionary key: "Track(1)" or "Track 1".
_TRACK = re.compile(r"\bTrack(?:\((\d+)\)| (\d+)\b)")


def with_tracks(text: str, names: Sequence[str]) -> str:
    """Each track key in the text followed by the track's name."""
    def name(m: "re.Match") -> str:
        key = int(m.group(1) or m.group(2))
        return f"{m.group(0)} ({names[key]!r})" if key < len(names) else m.group(0)
    return _TRACK.sub(name, text)


class Causes:
    """Remembers the first exception raised by user code that the engine calls
    (phrases, process methods), to chain it to the engine's error; ``tracks``
    names the track keys in the engine's messages."""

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
        raise PricingError(with_tracks(with_dates(str(error)), self.tracks)) from cause


def engine_call(causes: Causes, fn: Callable, *args):
    """fn(*args), its RuntimeError raised again as a PricingError."""
    try:
        return fn(*args)
    except RuntimeError as e:
        causes.raise_from(e)


__all__: List[str] = ["PricingError", "with_dates"]
