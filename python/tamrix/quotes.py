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
from functools import lru_cache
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


@lru_cache(maxsize=256)
def _period(text: str) -> Optional[Tuple[int, str]]:
    m = _PERIOD.fullmatch(text)
    return (int(m.group(1)), m.group(2).upper()) if m else None


def period(text: str, where: str) -> Tuple[int, str]:
    """A tenor such as "1W", "3M" or "10Y" as (count, unit), unit one of D, W, M, Y."""
    m = _period(text) if isinstance(text, str) else None
    if not m:
        raise ValueError(f"{where}: tenor {text!r} is not a period such as '1W', '3M' or '10Y' "
                         "(a FRA's tenor is 'AxB', months from spot to start and end)")
    count, unit = m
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


_DAY_COUNTS = frozenset(k.replace(" ", "") for k in CONVENTIONS)


def _conventions(kind: str, tenor: str, given: Tuple[Tuple[str, Any], ...], where: str) -> dict:
    """A row's conventions: the instrument's defaults, less the optional cells
    ``given`` as (column, value), checked."""
    conv = dict(DEFAULTS[kind])
    for c, value in given:
        if c in conv or c == "index_tenor":
            conv[c] = value
    for c in ("day_count", "float_day_count"):
        if c in conv:
            conv[c] = _text(conv[c], repr(c), where)
            if conv[c].upper().replace(" ", "") not in _DAY_COUNTS:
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
    return conv


def _check_rate(rate: Any, where: str) -> None:
    if _empty(rate) or isinstance(rate, bool) or not isinstance(rate, (int, float)) or not math.isfinite(rate):
        raise ValueError(f"{where}: rate {rate!r} is not a finite number")


def _row(cell: dict, where: str, rate: Any = 0.0) -> Tuple[str, str, dict]:
    """A row's instrument, tenor and conventions from its cells other than the
    rate, checked (and ``rate`` in its turn)."""
    if _empty(cell["instrument"]):
        raise ValueError(f"{where}: 'instrument' is empty; use one of {', '.join(INSTRUMENTS)}")
    kind = _text(cell["instrument"], "'instrument'", where).lower()
    if _empty(cell["tenor"]):
        raise ValueError(f"{where} ({kind}): 'tenor' is empty")
    tenor = _text(cell["tenor"], "'tenor'", f"{where} ({kind})")
    where = f"{where} ({kind} {tenor!r})"
    if kind not in INSTRUMENTS:
        raise ValueError(f"{where}: unknown instrument {cell['instrument']!r}; use one of {', '.join(INSTRUMENTS)}")
    _check_rate(rate, where)
    if kind == "fra":
        fra_months(tenor, where)
    else:
        period(tenor, where)
    return kind, tenor, _conventions(kind, tenor, tuple((c, cell[c]) for c in OPTIONAL
                                                        if c in cell and not _empty(cell[c])), where)


@lru_cache(maxsize=1024)
def _known_row(cells: Tuple[Tuple[str, type, Any], ...]) -> Optional[Tuple[str, str, dict]]:
    # tables repeat their rows' conventions from one day to the next; None for a row that fails its
    # checks, which are then made again to name it
    try:
        return _row({c: v for c, _, v in cells}, "")
    except ValueError:
        return None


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
        rate = cell.pop("rate")
        try:  # an empty cell, None or NaN, is None in the key
            known = _known_row(tuple((c, type(v), v) if not _empty(v) else (c, None, None) for c, v in cell.items()))
        except TypeError:  # a cell that cannot be a key; the checks below say what is wrong
            known = None
        kind, tenor, conv = known or _row(cell, f"quote row {i}", rate)
        _check_rate(rate, f"quote row {i} ({kind} {tenor!r})")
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


def _add_months(seeds: np.ndarray, months: np.ndarray) -> np.ndarray:
    """Each seed moved by its whole months, the day clipped to the month's length."""
    seed_month = seeds.astype("datetime64[M]")
    moved = seed_month + months.astype("timedelta64[M]")
    first = moved.astype("datetime64[D]")
    last = (moved + np.timedelta64(1, "M")).astype("datetime64[D]") - np.timedelta64(1, "D")
    return np.minimum(first + (seeds - seed_month.astype("datetime64[D]")), last)


def _advance_many(dates: np.ndarray, counts: np.ndarray, units: np.ndarray, calendar: np.busdaycalendar,
                  roll: Any = True) -> np.ndarray:
    """:func:`advance` on arrays: each date moved by its own count and unit,
    and rolled where ``roll`` (True, False or one flag a date)."""
    out = np.empty_like(dates)
    days = units == "D"
    weeks = units == "W"
    months = ~(days | weeks)
    if days.any():
        out[days] = np.busday_offset(dates[days], counts[days], roll="following", busdaycal=calendar)
    if weeks.any():
        out[weeks] = dates[weeks] + (7 * counts[weeks]).astype("timedelta64[D]")
    if months.any():
        scale = np.where(units[months] == "Y", 12, 1)
        out[months] = _add_months(dates[months], counts[months] * scale)
    moved = ~days & roll
    if moved.any():
        out[moved] = np.busday_offset(out[moved], 0, roll="modifiedfollowing", busdaycal=calendar)
    return out


def _schedules(first: np.ndarray, last: np.ndarray, step: np.ndarray, calendar: np.busdaycalendar
               ) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """Many of :func:`_periods`' schedules at once (``first`` a business day):
    the dates of all, one after the other, and the schedule each belongs to;
    None when one of them has no period (the one-by-one path names it)."""
    n = len(first)
    if n == 0:
        return first, np.zeros(0, np.int64)
    if not np.all(last > first):
        return None
    months = (last.astype("datetime64[M]") - first.astype("datetime64[M]")).astype(np.int64)
    span = months // step + 2
    group = np.repeat(np.arange(n), span)
    k = np.arange(len(group)) - np.repeat(np.cumsum(span) - span, span) + 1
    regular = _add_months(last[group], -k * step[group])
    keep = (regular > first[group]) & (regular < last[group])
    regular, group = regular[keep], group[keep]
    ends = np.busday_offset(np.concatenate([first, last]), 0, roll="modifiedfollowing", busdaycal=calendar)
    dates = np.concatenate([ends[:n], np.busday_offset(regular, 0, roll="modifiedfollowing", busdaycal=calendar),
                            ends[n:]])
    owner = np.concatenate([np.arange(n), group, np.arange(n)])
    place = np.concatenate([np.zeros(n, np.int8), np.ones(len(group), np.int8), np.full(n, 2, np.int8)])
    order = np.lexsort((dates, place, owner))  # each schedule's start, its sorted regular dates, its end
    dates, owner = dates[order], owner[order]
    new = np.ones(len(dates), dtype=bool)
    new[1:] = (dates[1:] != dates[:-1]) | (owner[1:] != owner[:-1])
    dates, owner = dates[new], owner[new]
    if np.any(np.bincount(owner, minlength=n) < 2):
        return None
    return dates, owner


def _fractions(start: np.ndarray, end: np.ndarray, conventions: List[str]) -> np.ndarray:
    """Year fractions of periods, each under its own convention."""
    out = np.empty(len(start))
    names = np.array(conventions, dtype=object)
    for c in dict.fromkeys(conventions):
        pick = names == c
        out[pick] = year_fraction(start[pick], end[pick], c)
    return out


@dataclass
class AllLegs:
    """The legs of many quotes, one after the other in quote order: the float
    periods' arrays with ``float_owner`` (the quote of each) and the fixed
    payments' with ``fixed_owner``."""

    starts: np.ndarray
    ends: np.ndarray
    weights: np.ndarray
    float_pay: np.ndarray
    float_owner: np.ndarray
    accruals: np.ndarray
    fixed_pay: np.ndarray
    fixed_owner: np.ndarray

    def pillars(self, count: int, single_curve: bool) -> np.ndarray:
        """The last date each quote reads from the curve being built (see :meth:`Legs.pillar`)."""
        last = np.full(count, np.iinfo(np.int64).min)  # NaT, below every date
        np.maximum.at(last, self.float_owner, np.maximum(self.starts, self.ends).view(np.int64))
        if single_curve:
            np.maximum.at(last, self.float_owner, self.float_pay.view(np.int64))
            np.maximum.at(last, self.fixed_owner, self.fixed_pay.view(np.int64))
        return last.view("datetime64[D]")


def all_legs(quotes: List[Quote], pricing: np.datetime64, calendar: np.busdaycalendar) -> AllLegs:
    """:func:`legs` of every quote, the dates of all worked out together; a
    quote that has none (an end not after its start) raises ``ValueError``
    naming it."""
    s0 = np.busday_offset(pricing, np.array([q.spot_lag for q in quotes]), roll="following", busdaycal=calendar)
    simple = np.array([i for i, q in enumerate(quotes) if q.instrument in ("deposit", "fra")], dtype=np.int64)
    swapped = np.array([i for i, q in enumerate(quotes) if q.instrument in ("ois", "swap")], dtype=np.int64)
    ns, k = len(simple), len(swapped)

    # every date reached from spot, in one pass: each deposit's and FRA's start and end (rolled), then each
    # OIS's and swap's end (not rolled: its schedule rolls it)
    steps = []
    for i in simple:
        q = quotes[i]
        if q.instrument == "deposit":
            steps += [(0, "D"), period(q.tenor, q.name)]  # 0 business days from spot: spot itself
        else:
            m1, m2 = fra_months(q.tenor, q.name)
            steps += [(m1, "M"), (m2, "M")]
    steps += [period(quotes[i].tenor, quotes[i].name) for i in swapped]
    moved = _advance_many(s0[np.concatenate((np.repeat(simple, 2), swapped))],
                          np.array([c for c, _ in steps], dtype=np.int64), np.array([u for _, u in steps]),
                          calendar, roll=np.arange(len(steps)) < 2 * ns)
    start, end, last = moved[0:2 * ns:2], moved[1:2 * ns:2], moved[2 * ns:]
    own = [j for j, i in enumerate(simple) if quotes[i].instrument == "fra" and quotes[i].index_tenor]
    if own:  # a FRA on an index of its own tenor ends where the index does
        idx = [period(quotes[simple[j]].index_tenor, quotes[simple[j]].name) for j in own]
        end[own] = _advance_many(start[own], np.array([c for c, _ in idx], dtype=np.int64),
                                 np.array([u for _, u in idx]), calendar)
    if not np.all(end > start):
        return _one_by_one(quotes, pricing, calendar)

    # OIS and swaps: a fixed and a floating schedule each, all made together
    fixed_freq = np.array([quotes[i].fixed_frequency for i in swapped], dtype=np.int64)
    float_freq = np.array([quotes[i].float_frequency or quotes[i].fixed_frequency for i in swapped], dtype=np.int64)
    first = s0[swapped]
    made = _schedules(np.concatenate((first, first)), np.concatenate((last, last)),
                      12 // np.concatenate((fixed_freq, float_freq)), calendar)
    if made is None:
        return _one_by_one(quotes, pricing, calendar)
    dates, owner = made
    pair = np.flatnonzero(owner[1:] == owner[:-1])  # consecutive dates of one schedule
    p_start, p_end, p_owner = dates[pair], dates[pair + 1], owner[pair]
    is_fixed = p_owner < k
    x_start, x_end, x_owner = p_start[is_fixed], p_end[is_fixed], p_owner[is_fixed]
    f_start, f_pay, f_owner = p_start[~is_fixed], p_end[~is_fixed], p_owner[~is_fixed] - k
    f_end = f_pay.copy()
    swap = np.array([quotes[i].instrument == "swap" for i in swapped], dtype=bool)[f_owner]
    indexed = np.array([quotes[i].instrument == "swap" and bool(quotes[i].index_tenor) for i in swapped],
                       dtype=bool)[f_owner]
    if indexed.any():  # each floating period fixes the index over the index's own dates
        idx = [period(quotes[i].index_tenor, quotes[i].name) if quotes[i].index_tenor else (0, "D")
               for i in swapped]
        f_end[indexed] = _advance_many(f_start[indexed],
                                       np.array([idx[j][0] for j in f_owner[indexed]], dtype=np.int64),
                                       np.array([idx[j][1] for j in f_owner[indexed]]), calendar)

    # every year fraction at once: deposits' and FRAs', fixed legs', swaps' floating periods' and their index's
    conv = ([quotes[i].day_count for i in simple] + [quotes[swapped[j]].day_count for j in x_owner]
            + 2 * [quotes[swapped[j]].float_day_count for j in f_owner[swap]])
    cat = np.concatenate
    fractions = _fractions(cat((start, x_start, f_start[swap], f_start[swap])),
                           cat((end, x_end, f_pay[swap], f_end[swap])), conv)
    cut = np.cumsum([ns, len(x_start), np.count_nonzero(swap)])
    simple_yf, x_acc, accrual, fixing = np.split(fractions, cut)
    f_weight = np.ones(len(f_start))
    f_weight[swap] = accrual / fixing

    # every quote's periods together, in quote order and each quote's own order
    none = np.full(ns, NOT_PAID)
    f_own = cat((simple, swapped[f_owner]))
    x_own = cat((simple, swapped[x_owner]))
    fo, xo = np.argsort(f_own, kind="stable"), np.argsort(x_own, kind="stable")
    return AllLegs(cat([start, f_start])[fo], cat([end, f_end])[fo], cat([np.ones(ns), f_weight])[fo],
                   cat([none, f_pay])[fo], f_own[fo], cat([simple_yf, x_acc])[xo], cat([none, x_end])[xo], x_own[xo])


def _one_by_one(quotes: List[Quote], pricing: np.datetime64, calendar: np.busdaycalendar) -> AllLegs:
    """:func:`all_legs` quote by quote, which names the first quote that fails."""
    built = []
    for q in quotes:
        try:
            built.append(legs(q, pricing, calendar))
        except ValueError as e:
            text = str(e)
            raise ValueError(text if text.startswith(q.name) else f"{q.name}: {text}") from None
    fields = [np.concatenate([getattr(b, f) for b in built])
              for f in ("starts", "ends", "weights", "float_pay", "accruals", "fixed_pay")]
    f_own = np.repeat(np.arange(len(built)), [len(b.starts) for b in built])
    x_own = np.repeat(np.arange(len(built)), [len(b.fixed_pay) for b in built])
    return AllLegs(*fields[:4], f_own, fields[4], fields[5], x_own)
