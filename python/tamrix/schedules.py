"""Payment schedules: regular dates between two dates, moved to business days.

Dates come back as a ``numpy.ndarray`` of ``datetime64[D]``, first the start
and last the end (both adjusted). Holidays come from the ``holidays`` package.
"""
from __future__ import annotations

import datetime as _dt
from typing import Any

import holidays as _holidays
import numpy as np

from .daycount import Dates, as_days, ymd

FREQUENCIES = (1, 2, 3, 4, 6, 12)
ROLLS = {"following": "following", "modified_following": "modifiedfollowing",
         "preceding": "preceding", "modified_preceding": "modifiedpreceding", "unadjusted": None}
STUBS = ("short_final", "short_initial")
ALIASES = {"TARGET": "XECB"}
DAY, MONTH = np.timedelta64(1, "D"), np.timedelta64(1, "M")


def _holiday_dates(source: Any, first_year: int, last_year: int) -> np.ndarray:
    years = range(first_year, last_year + 1)
    if isinstance(source, str):
        code = ALIASES.get(source.upper(), source.upper())
        if code in _holidays.list_supported_financial():
            source = _holidays.financial_holidays(code, years=years)
        elif code in _holidays.list_supported_countries():
            source = _holidays.country_holidays(code, years=years)
        else:
            raise ValueError(f"unknown calendar {source!r}: not a country or financial market code "
                             "of the holidays package (e.g. 'US', 'GB', 'NYSE', 'TARGET')")
    elif isinstance(source, _holidays.HolidayBase):
        for y in years:
            _dt.date(y, 1, 1) in source  # an expanding calendar fills in the year when asked
    else:
        raise ValueError(f"calendar must be None, a holidays code or a holidays object, got {type(source).__name__}")
    days = [d for d in source.keys() if first_year <= d.year <= last_year]
    return np.array(sorted(days), dtype="datetime64[D]")


def business_calendar(calendar: Any, first_year: int, last_year: int) -> np.busdaycalendar:
    """A NumPy business-day calendar: Monday to Friday, less the holidays of
    ``calendar`` (None, a holidays code or a holidays object) in those years."""
    if isinstance(calendar, np.busdaycalendar):
        return calendar
    if calendar is None:
        return np.busdaycalendar()
    return np.busdaycalendar(holidays=_holiday_dates(calendar, first_year, last_year))


def adjust(dates: Dates, convention: str, calendar: np.busdaycalendar) -> np.ndarray:
    """``dates`` moved to business days under ``convention``."""
    if convention not in ROLLS:
        raise ValueError(f"unknown business-day convention {convention!r}; use one of {', '.join(ROLLS)}")
    days = as_days(dates)
    roll = ROLLS[convention]
    return days if roll is None else np.busday_offset(days, 0, roll=roll, busdaycal=calendar)


def add_months(seed: np.datetime64, months: np.ndarray, end_of_month: bool) -> np.ndarray:
    """``seed`` moved by whole months, the day clipped to the month's length
    (or the month's last day, with ``end_of_month``)."""
    months = np.asarray(months).astype("timedelta64[M]")
    first = (seed.astype("datetime64[M]") + months).astype("datetime64[D]")
    last = (seed.astype("datetime64[M]") + months + MONTH).astype("datetime64[D]") - DAY
    if end_of_month:
        return last
    return np.minimum(first + (ymd(seed)[2] - 1) * DAY, last)


def schedule(start: Dates, end: Dates, frequency: int, calendar: Any = None, convention: str = "following",
             end_of_month: bool = False, stub: str = "short_final") -> np.ndarray:
    """Dates from ``start`` to ``end`` every 12/``frequency`` months.

    - ``frequency``: payments a year, one of 1, 2, 3, 4, 6, 12.
    - ``calendar``: None (weekends only), a code of the holidays package
      ("US", "GB", "NYSE", "TARGET", ...), a ``holidays`` object or a
      ``numpy.busdaycalendar``.
    - ``convention``: "following", "modified_following", "preceding",
      "modified_preceding" or "unadjusted".
    - ``end_of_month``: when the date the dates are counted from (the start,
      or the end for "short_initial") is the last day or last business day of
      its month, every regular date is the last day of its month before it is
      adjusted.
    - ``stub``: "short_final" counts forward from the start, leaving any short
      period at the end; "short_initial" counts back from the end.

    Regular dates that adjust onto a neighbour are dropped.
    """
    first, last = as_days(start), as_days(end)
    if first.ndim or last.ndim:
        raise ValueError("start and end must be single dates")
    if not last > first:
        raise ValueError(f"end {last} must be after start {first}")
    if frequency not in FREQUENCIES or isinstance(frequency, bool):
        raise ValueError(f"frequency must be payments a year, one of {FREQUENCIES}, got {frequency!r}")
    if convention not in ROLLS:
        raise ValueError(f"unknown business-day convention {convention!r}; use one of {', '.join(ROLLS)}")
    if stub not in STUBS:
        raise ValueError(f"unknown stub {stub!r}; use one of {', '.join(STUBS)}")
    cal = business_calendar(calendar, int(ymd(first)[0]) - 1, int(ymd(last)[0]) + 1)
    step = 12 // int(frequency)
    span = int((last.astype("datetime64[M]") - first.astype("datetime64[M]")).astype(np.int64)) // step + 2
    backward = stub == "short_initial"
    seed = last if backward else first
    month_end = (seed + DAY).astype("datetime64[M]") != seed.astype("datetime64[M]")
    eom = end_of_month and bool(month_end or seed == np.busday_offset(
        (seed.astype("datetime64[M]") + MONTH).astype("datetime64[D]") - DAY, 0, roll="preceding", busdaycal=cal))
    k = np.arange(1, span + 1) * (-step if backward else step)
    regular = add_months(seed, k, eom)
    regular = regular[(regular > first) & (regular < last)]
    regular = adjust(regular, convention, cal)
    dates = np.concatenate([adjust(first[None], convention, cal), np.sort(regular), adjust(last[None], convention, cal)])
    dates = dates[np.r_[True, dates[1:] != dates[:-1]]]
    if len(dates) < 2:
        raise ValueError(f"start {first} and end {last} fall on the same business day")
    return dates
