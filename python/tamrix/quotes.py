"""Rate quotes: the table read row by row, each row's conventions, and the
dates and weights that give its model rate from discount factors.

Every instrument's rate is a ratio of two legs,

    rate = Σ w·(P(s)/P(e) − 1)·D(q)  /  Σ a·D(p),

with P the curve being built (projection), D the discount curve, s and e the
start and end of each projected period and q, p the payment dates. A deposit
or FRA pays nothing discounted: its D is 1 and its rate is the forward.
"""
from __future__ import annotations

import math
import re
from dataclasses import dataclass, replace
from typing import Any, List, Optional, Tuple

import numpy as np
import pyarrow as pa

from .daycount import CONVENTIONS, year_fraction
from .schedules import FREQUENCIES, add_months, adjust, schedule

INSTRUMENTS = ("deposit", "fra", "ois", "swap")
REQUIRED = ("instrument", "tenor", "rate")
OPTIONAL = ("day_count", "fixed_frequency", "float_frequency", "float_day_count", "spot_lag", "index_tenor")
ROLL = "modified_following"

# Conventions of each instrument, used where a row leaves its column empty; an
# OIS's overnight leg pays on its fixed leg's dates unless given a frequency.
DEFAULTS = {
    "deposit": {"day_count": "ACT/360", "spot_lag": 2},
    "fra": {"day_count": "ACT/360", "spot_lag": 2},
    "ois": {"day_count": "ACT/360", "fixed_frequency": 1, "float_frequency": None, "spot_lag": 2},
    "swap": {"day_count": "30/360", "fixed_frequency": 1, "float_frequency": 2, "float_day_count": "ACT/360",
             "spot_lag": 2},
}

_PERIOD = re.compile(r"\s*(\d+)\s*([DWMY])\s*", re.IGNORECASE)
_FRA = re.compile(r"\s*(\d+)\s*[xX]\s*(\d+)\s*")


@dataclass(frozen=True)
class Quote:
    """One row of the quote table with its conventions filled in."""

    row: int
    instrument: str
    tenor: str
    rate: float
    day_count: str
    spot_lag: int
    fixed_frequency: Optional[int] = None
    float_frequency: Optional[int] = None
    float_day_count: Optional[str] = None
    index_tenor: Optional[str] = None

    @property
    def name(self) -> str:
        """How errors name the row: its index, instrument and tenor."""
        return f"quote row {self.row} ({self.instrument} {self.tenor!r})"

    def moved(self, bp: float) -> "Quote":
        return replace(self, rate=self.rate + bp * 1e-4)


NOT_PAID = np.datetime64("NaT", "D")
"""The payment date of an amount that is not discounted (a deposit's or FRA's forward)."""


@dataclass
class Legs:
    """Dates and weights of one instrument's two legs (see the module text), as
    ``datetime64[D]`` and float arrays; a payment date of NaT is undiscounted."""

    starts: np.ndarray
    ends: np.ndarray
    weights: np.ndarray
    float_pay: np.ndarray
    accruals: np.ndarray
    fixed_pay: np.ndarray

    def pillar(self, single_curve: bool) -> np.datetime64:
        """The last date the instrument reads from the curve being built."""
        last = max(self.starts.max(), self.ends.max())
        if single_curve:
            paid = np.concatenate([self.float_pay, self.fixed_pay])
            paid = paid[~np.isnat(paid)]
            if len(paid):
                last = max(last, paid.max())
        return last


def _table(quotes: Any) -> pa.Table:
    if isinstance(quotes, (list, tuple)):
        if not all(isinstance(q, dict) for q in quotes):
            raise TypeError("quotes as a list must hold one dict per quote, with 'instrument', 'tenor' and 'rate'")
        names = list(dict.fromkeys(k for q in quotes for k in q))  # every row's keys, not only the first's
        try:
            return pa.table({k: pa.array([q.get(k) for q in quotes]) for k in names})
        except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
            raise ValueError(f"the quotes' columns mix types: {e}") from None
    from .events import _as_table
    try:
        return _as_table(quotes)
    except TypeError:
        raise TypeError(f"quotes must be an Arrow table (pyarrow, pandas, polars, or any object with "
                        f"__arrow_c_stream__) or a list of dicts, got {type(quotes).__name__}") from None


def _empty(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def _text(value: Any, what: str, where: str) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{where}: {what} must be text, got {value!r}")
    return value.strip()


def _count(value: Any, what: str, where: str, allowed: Optional[Tuple[int, ...]] = None) -> int:
    ok = isinstance(value, (int, np.integer, float, np.floating)) and not isinstance(value, bool)
    if ok and float(value) == int(value) and int(value) >= 0 and (allowed is None or int(value) in allowed):
        return int(value)
    need = f"one of {allowed}" if allowed else "a whole number of business days, 0 or more"
    raise ValueError(f"{where}: {what} must be {need}, got {value!r}")


def period(text: str, where: str) -> Tuple[int, str]:
    """A tenor such as "1W", "3M" or "10Y" as (count, unit), unit one of D, W, M, Y."""
    m = _PERIOD.fullmatch(text)
    if not m:
        raise ValueError(f"{where}: tenor {text!r} is not a period such as '1W', '3M' or '10Y' "
                         "(a FRA's tenor is 'AxB', months from spot to start and end)")
    count, unit = int(m.group(1)), m.group(2).upper()
    if count == 0:
        raise ValueError(f"{where}: tenor {text!r} is zero; it must be at least one day")
    return count, unit


def fra_months(text: str, where: str) -> Tuple[int, int]:
    """A FRA's "AxB" as months from spot to its start and to its end."""
    m = _FRA.fullmatch(text)
    if not m:
        raise ValueError(f"{where}: a FRA's tenor is 'AxB' (months from spot to start and to end, e.g. '3x6'), "
                         f"got {text!r}")
    start, end = int(m.group(1)), int(m.group(2))
    if not end > start:
        raise ValueError(f"{where}: the FRA ends {end} months after spot, not after its start at {start} months; "
                         "write start before end, e.g. '3x6'")
    return start, end


def read_quotes(quotes: Any) -> List[Quote]:
    """The quote table (any Arrow producer or a list of dicts) as checked quotes,
    in row order, conventions filled in from :data:`DEFAULTS`."""
    table = _table(quotes)
    missing = [c for c in REQUIRED if c not in table.column_names]
    if missing:
        raise ValueError(f"the quote table has no column {', '.join(map(repr, missing))}; it needs "
                         f"{', '.join(map(repr, REQUIRED))} and has {', '.join(map(repr, table.column_names))}")
    if table.num_rows == 0:
        raise ValueError("the quote table has no rows")
    columns = {c: table.column(c).to_pylist() for c in REQUIRED + OPTIONAL if c in table.column_names}
    out = []
    for i in range(table.num_rows):
        cell = {c: values[i] for c, values in columns.items()}
        where = f"quote row {i}"
        if _empty(cell["instrument"]):
            raise ValueError(f"{where}: 'instrument' is empty; use one of {', '.join(INSTRUMENTS)}")
        kind = _text(cell["instrument"], "'instrument'", where).lower()
        if _empty(cell["tenor"]):
            raise ValueError(f"{where} ({kind}): 'tenor' is empty")
        tenor = _text(cell["tenor"], "'tenor'", f"{where} ({kind})")
        where = f"quote row {i} ({kind} {tenor!r})"
        if kind not in INSTRUMENTS:
            raise ValueError(f"{where}: unknown instrument {cell['instrument']!r}; use one of {', '.join(INSTRUMENTS)}")
        rate = cell["rate"]
        if _empty(rate) or isinstance(rate, bool) or not isinstance(rate, (int, float)) or not math.isfinite(rate):
            raise ValueError(f"{where}: rate {rate!r} is not a finite number")
        if kind == "fra":
            fra_months(tenor, where)
        else:
            period(tenor, where)
        conv = dict(DEFAULTS[kind])
        for c in OPTIONAL:
            if c in cell and not _empty(cell[c]) and (c in conv or c == "index_tenor"):
                conv[c] = cell[c]
        for c in ("day_count", "float_day_count"):
            if c in conv:
                conv[c] = _text(conv[c], repr(c), where)
                if conv[c].upper().replace(" ", "") not in {k.replace(" ", "") for k in CONVENTIONS}:
                    raise ValueError(f"{where}: unknown {c} {conv[c]!r}; use one of {', '.join(CONVENTIONS)}")
        for c in ("fixed_frequency", "float_frequency"):
            if conv.get(c) is not None:
                conv[c] = _count(conv[c], repr(c) + " (payments a year)", where, FREQUENCIES)
        conv["spot_lag"] = _count(conv["spot_lag"], "'spot_lag'", where)
        if "index_tenor" in conv:
            conv["index_tenor"] = _text(conv["index_tenor"], "'index_tenor'", where)
            count, unit = period(conv["index_tenor"], where)
            if kind == "fra":
                start, end = fra_months(tenor, where)
                if unit not in "MY" or count * (12 if unit == "Y" else 1) != end - start:
                    raise ValueError(f"{where}: index_tenor {conv['index_tenor']!r} is not the FRA's "
                                     f"{end - start} months from start to end")
        out.append(Quote(i, kind, tenor, float(rate), **conv))
    return out


def advance(date: np.datetime64, count: int, unit: str, calendar: np.busdaycalendar, roll: bool = True
            ) -> np.datetime64:
    """``date`` moved by a period: D counts business days; W, M and Y count
    calendar time (a month's day clipped to its length), then roll modified
    following unless ``roll`` is False."""
    if unit == "D":
        return np.busday_offset(date, count, roll="following", busdaycal=calendar)
    if unit == "W":
        moved = date + np.timedelta64(7 * count, "D")
    else:
        moved = add_months(date, np.array([count * (12 if unit == "Y" else 1)]), False)[0]
    return adjust(moved, ROLL, calendar) if roll else moved


def spot(pricing: np.datetime64, lag: int, calendar: np.busdaycalendar) -> np.datetime64:
    """The pricing date rolled to a business day, then ``lag`` business days on."""
    return np.busday_offset(pricing, lag, roll="following", busdaycal=calendar)


def _periods(start: np.datetime64, end: np.datetime64, frequency: int, calendar: np.busdaycalendar) -> np.ndarray:
    # counted back from the unadjusted end, so any short period comes first
    return schedule(start, end, frequency, calendar, ROLL, False, "short_initial")


def legs(q: Quote, pricing: np.datetime64, calendar: np.busdaycalendar) -> Legs:
    """The dates and weights of quote ``q``'s model rate (see the module text)."""
    s0 = spot(pricing, q.spot_lag, calendar)
    if q.instrument in ("deposit", "fra"):
        if q.instrument == "deposit":
            start, end = s0, advance(s0, *period(q.tenor, q.name), calendar)
        else:
            m1, m2 = fra_months(q.tenor, q.name)
            start = advance(s0, m1, "M", calendar)
            end = (advance(start, *period(q.index_tenor, q.name), calendar) if q.index_tenor
                   else advance(s0, m2, "M", calendar))
        starts, ends = np.array([start], "datetime64[D]"), np.array([end], "datetime64[D]")
        none = np.array([NOT_PAID])
        return Legs(starts, ends, np.ones(1), none, np.atleast_1d(year_fraction(starts, ends, q.day_count)), none)
    end = advance(s0, *period(q.tenor, q.name), calendar, roll=False)
    fixed = _periods(s0, end, q.fixed_frequency, calendar)
    accruals = year_fraction(fixed[:-1], fixed[1:], q.day_count)
    if q.instrument == "ois":
        # compounded overnight: each period's float leg is P(start)/P(end) - 1 paid at its end
        flt = fixed if q.float_frequency is None else _periods(s0, end, q.float_frequency, calendar)
        starts, ends, weights = flt[:-1], flt[1:], np.ones(len(flt) - 1)
    else:
        flt = _periods(s0, end, q.float_frequency, calendar)
        starts, ends = flt[:-1], flt[1:]
        if q.index_tenor:
            count, unit = period(q.index_tenor, q.name)
            ends = np.array([advance(s, count, unit, calendar) for s in starts], dtype="datetime64[D]")
        accrual = year_fraction(flt[:-1], flt[1:], q.float_day_count)
        weights = accrual / year_fraction(starts, ends, q.float_day_count)
    return Legs(starts, ends, weights, flt[1:], accruals, fixed[1:])
