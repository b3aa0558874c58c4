"""Day-count conventions: the year fraction between two dates.

``year_fraction`` takes dates or NumPy ``datetime64`` arrays (anything
:func:`tamrix.dates.to_date` reads, or arrays of it) and broadcasts them.
"""
from __future__ import annotations

from typing import Union

import numpy as np

from .dates import DateLike, to_date

CONVENTIONS = ("ACT/360", "ACT/365F", "30/360", "30E/360", "ACT/ACT ISDA")

Dates = Union[DateLike, np.ndarray]


def as_days(value: Dates) -> np.ndarray:
    """Dates as a ``datetime64[D]`` array (a 0-d array for one date)."""
    if isinstance(value, np.ndarray) and np.issubdtype(value.dtype, np.datetime64):
        return value.astype("datetime64[D]")
    if isinstance(value, (list, tuple, np.ndarray)):
        return np.array([np.datetime64(to_date(v), "D") for v in value], dtype="datetime64[D]")
    return np.datetime64(to_date(value), "D")


def ymd(days: np.ndarray):
    """Year, month (1-12) and day of month (1-31) of ``datetime64[D]`` dates."""
    months = days.astype("datetime64[M]")
    year = months.astype("datetime64[Y]").astype(np.int64) + 1970
    month = months.astype(np.int64) % 12 + 1
    day = (days - months.astype("datetime64[D]")).astype(np.int64) + 1
    return year, month, day


def _thirty(d1: np.ndarray, d2: np.ndarray, european: bool) -> np.ndarray:
    y1, m1, a = ymd(d1)
    y2, m2, b = ymd(d2)
    a = np.where(a == 31, 30, a)
    b = np.where((b == 31) & ((a >= 30) | european), 30, b)
    return (360 * (y2 - y1) + 30 * (m2 - m1) + (b - a)) / 360.0


def _days_in_year(year: np.ndarray) -> np.ndarray:
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    return np.where(leap, 366.0, 365.0)


def _act_act_isda(d1: np.ndarray, d2: np.ndarray) -> np.ndarray:
    sign = np.where(d2 < d1, -1.0, 1.0)
    lo, hi = np.minimum(d1, d2), np.maximum(d1, d2)
    y1, y2 = ymd(lo)[0], ymd(hi)[0]
    jan1_after = (y1 + 1 - 1970).astype("datetime64[Y]").astype("datetime64[D]")
    jan1_last = (y2 - 1970).astype("datetime64[Y]").astype("datetime64[D]")
    same = y1 == y2
    first = np.where(same, (hi - lo).astype(np.int64), (jan1_after - lo).astype(np.int64)) / _days_in_year(y1)
    last = np.where(same, 0, (hi - jan1_last).astype(np.int64)) / _days_in_year(y2)
    return sign * (first + np.where(same, 0, y2 - y1 - 1) + last)


def year_fraction(start: Dates, end: Dates, convention: str) -> Union[float, np.ndarray]:
    """Year fraction from ``start`` to ``end`` under ``convention``:

    - "ACT/360", "ACT/365F": actual days over 360 or 365;
    - "30/360" (bond basis): a 31st start becomes the 30th, and a 31st end
      becomes the 30th when the start is the 30th or 31st;
    - "30E/360" (Eurobond basis): every 31st becomes the 30th;
    - "ACT/ACT ISDA": the days in each calendar year over that year's length.

    A float for two dates, else an array of the broadcast shape. An end
    before the start gives a negative fraction.
    """
    d1, d2 = np.broadcast_arrays(as_days(start), as_days(end))
    key = convention.upper().replace(" ", "") if isinstance(convention, str) else None
    if key == "ACT/360":
        out = (d2 - d1).astype(np.int64) / 360.0
    elif key == "ACT/365F":
        out = (d2 - d1).astype(np.int64) / 365.0
    elif key == "30/360":
        out = _thirty(d1, d2, european=False)
    elif key == "30E/360":
        out = _thirty(d1, d2, european=True)
    elif key == "ACT/ACTISDA":
        out = _act_act_isda(d1, d2)
    else:
        raise ValueError(f"unknown day count {convention!r}; use one of {', '.join(CONVENTIONS)}")
    out = np.asarray(out, dtype=np.float64)
    return float(out) if out.ndim == 0 else out
