"""Dates as the engine sees them: UTC epoch milliseconds, and back to ISO text."""
from __future__ import annotations

import datetime as _dt
import re
from typing import Union

import numpy as np

YEAR_MS = 31_536_000_000
"""A year of the engine: 365 days of milliseconds."""

DateLike = Union[_dt.date, _dt.datetime, str, np.datetime64, int]
"""A date, a datetime (naive means UTC), an ISO string, a NumPy or pandas
timestamp, or integer epoch milliseconds (from 1e11, that is from 1973-03-03)."""

MIN_EPOCH_MS = 100_000_000_000
"""The smallest integer read as epoch milliseconds. A smaller integer in a date's
place (2024, 20240115, 5) is more likely a year, a yyyymmdd number or a count of
years than a time in 1970, so it is refused."""


def ambiguous_integer(value: int) -> ValueError:
    """The error for an integer that could be years or epoch milliseconds."""
    text = str(value)
    example = "2024-01-15"
    if len(text) == 4 and text.isdigit():
        example = f"{text}-01-01"
    elif len(text) == 8 and text.isdigit():
        example = f"{text[:4]}-{text[4:6]}-{text[6:]}"
    try:
        ms = to_ms(example)
    except ValueError:
        example, ms = "2024-01-15", 1705276800000
    return ValueError(
        f"the integer {value} is ambiguous as a date: write the date as text, e.g. '{example}', or as a "
        f"datetime.date; integers are epoch milliseconds only from {MIN_EPOCH_MS} (1973-03-03) on, e.g. "
        f"{ms} for {example}. In a curve, a time in years is a float (5.0).")

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def to_ms(value: DateLike) -> int:
    """UTC epoch milliseconds of a date-like value.

    A ``date`` is its midnight UTC; a naive ``datetime`` or ISO string is read as
    UTC; an aware one is converted to UTC. Integers are taken as epoch
    milliseconds already, from 1e11 (1973-03-03) on; a smaller integer (2024,
    20240115) is refused as ambiguous.
    """
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"expected a date, got {value!r}")
    if isinstance(value, (int, np.integer)):
        if abs(int(value)) < MIN_EPOCH_MS:
            raise ambiguous_integer(int(value))
        return int(value)
    if isinstance(value, str):
        text = value.strip()
        if re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
            return to_ms(_dt.date.fromisoformat(text))
        try:
            parsed = _dt.datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))
        except ValueError:
            raise ValueError(f"{value!r} is not an ISO date or date-time (e.g. 2024-01-31 or "
                             "2024-01-31T12:00:00Z)") from None
        return to_ms(parsed)
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ValueError("a date is NaT (not a time)")
        return int(value.astype("datetime64[ms]").astype(np.int64))
    if hasattr(value, "to_datetime64"):  # pandas.Timestamp
        if getattr(value, "tzinfo", None) is not None:
            value = value.tz_convert("UTC").tz_localize(None)
        return to_ms(value.to_datetime64())
    if isinstance(value, _dt.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=_dt.timezone.utc)
        delta = value - _EPOCH
        return (delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000
    if isinstance(value, _dt.date):
        return (value - _EPOCH.date()).days * 86_400_000
    raise TypeError(f"expected a date, datetime, ISO string or timestamp, got {type(value).__name__}")


def to_date(value: DateLike) -> _dt.date:
    """The UTC calendar date of a date-like value."""
    return ms_to_datetime(to_ms(value)).date()


def ms_to_datetime(ms: int) -> _dt.datetime:
    """The aware UTC datetime of epoch milliseconds."""
    return _EPOCH + _dt.timedelta(milliseconds=int(ms))


def iso(ms: int) -> str:
    """Epoch milliseconds as ISO text: "2024-01-31" at midnight, else "2024-01-31T12:00:00Z"."""
    d = ms_to_datetime(ms)
    if d.hour == d.minute == d.second == d.microsecond == 0:
        return d.date().isoformat()
    text = d.strftime("%Y-%m-%dT%H:%M:%S")
    if d.microsecond:
        text += f".{d.microsecond // 1000:03d}"
    return text + "Z"


def year_fraction(value: DateLike, pricing_ms: int) -> float:
    """Years of 365 days from the pricing time, the engine's time axis."""
    return (to_ms(value) - pricing_ms) / YEAR_MS
