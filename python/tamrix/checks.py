"""Warnings for contracts that price without error but very likely not as meant."""
from __future__ import annotations

import math
import os
import sys
import warnings

from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc


def _choices(batch: pa.RecordBatch) -> pa.Array:
    """True on the rows whose op is a ">" or "<" choice."""
    op = batch.column("op").cast(pa.string())
    return pc.fill_null(pc.is_in(op, value_set=pa.array([">", "<"])), False)


_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def user_stacklevel() -> int:
    """The stacklevel of a warning issued here that points at the first caller outside the package."""
    level, frame = 1, sys._getframe(1)
    while frame is not None and _ours(frame.f_code):
        level += 1
        frame = frame.f_back
    return level


def _ours(code) -> bool:
    # a dataclass's generated __init__ has no file: it belongs to the class that calls its __post_init__
    if code.co_filename == "<string>" and code.co_name == "__init__":
        return True
    return os.path.dirname(os.path.abspath(code.co_filename)) == _PACKAGE


def check_contract(batch: pa.RecordBatch) -> None:
    """Warns about an exercise track chosen at several dates but never emptied
    between them: its payoffs from every later date pile up (an American or
    Bermudan option written without its reset rows)."""
    op = batch.column("op")
    if batch.num_rows == 0 or (pa.types.is_dictionary(op.type)
                               and not {">", "<"} & set(op.dictionary.to_pylist())):
        return  # no choice: nothing to check (the common case, without compute kernels)
    track = batch.column("track")
    unit = batch.column("unit").cast(pa.string())
    track_text = track.cast(pa.string())
    choice = _choices(batch)
    chosen = pc.filter(unit, choice)
    chosen_times = pc.filter(batch.column("time"), choice)
    for name in pc.unique(chosen.drop_null()).to_pylist():
        dates = pc.unique(pc.filter(chosen_times, pc.equal(chosen, name)))
        if len(dates) < 2:
            continue
        on_track = pc.fill_null(pc.equal(track_text, name), False)
        resets = pc.fill_null(pc.and_(on_track, pc.equal(unit, name)), False)
        reset_qty = pc.filter(batch.column("quantity"), resets).to_numpy()
        if not np.any(reset_qty == -1.0):
            warnings.warn(
                f"track {name!r} is chosen at {len(dates)} dates but never reset: the payoffs of every later "
                f"date add up in it. At every choice date but the last, add a reset row after the rows that fill it "
                f"(Contract.reset({name!r}, date), i.e. ({name!r}, '+', -1, {name!r})).", UserWarning, stacklevel=user_stacklevel())



def decimal_rate(name: str, value: Any, limit: float = 1.0, example: str = "0.04 for 4%") -> float:
    """``value`` as a float, refused when it is not a finite number, with a
    warning when it reaches ``limit`` (a rate or vol written in percent)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, got {value!r}")
    if not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value}")
    if abs(value) >= limit:
        warnings.warn(f"{name} {value:g} is {100 * value:g}% a year; {name}s are decimals ({example})", UserWarning,
                      stacklevel=user_stacklevel())
    return float(value)


def renamed(old: Any, new: Any, warning: str, conflict: str) -> Any:
    """The value of an argument given under its new name or, with a
    DeprecationWarning, its old one; both at once is a TypeError."""
    if old is None:
        return new
    warnings.warn(warning, DeprecationWarning, stacklevel=user_stacklevel())
    if new is not None:
        raise TypeError(conflict)
    return old
