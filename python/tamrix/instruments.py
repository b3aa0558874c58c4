"""Common instruments written as contracts; price them with :func:`tamrix.price`.

Each function returns a :class:`tamrix.Contract` whose priced track is the
instrument. Amounts are paid in ``currency``, which should be the market's
base currency or an asset with forwards. Every date must be on or after the
pricing date: the engine refuses earlier events. A fixed-rate bond is the
exception: issued in the past, it prices its payments after its settlement
date (see :func:`fixed_rate_bond`).

Models:

- bonds and swaps: any model; Fixed gives the curve value;
- european, american and bermudan options: BlackScholesGrid;
- digital options (a condition weight) and asian options (a running sum kept
  by a snapper) need a path: Fixed or MonteCarlo;
- bermudan swaptions and callable bonds: HullWhiteGrid.
"""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple

import numpy as np

from .checks import decimal_rate
from .contract import Contract
from .dates import DateLike, iso, to_ms
from .daycount import as_days, year_fraction
from .schedules import business_calendar, schedule

KINDS = ("call", "put")


def _kind(kind: Optional[str], former_default: str = "call") -> float:
    """+1 for a call, -1 for a put. Options once had different default kinds;
    an option without ``kind`` takes its former default and warns."""
    if kind is None:
        warnings.warn(f"give the option's kind (kind={former_default!r} or the other): options will need it, "
                      f"as their defaults differed; {former_default!r} is taken for now",
                      DeprecationWarning, stacklevel=3)
        kind = former_default
    if kind not in KINDS:
        raise ValueError(f"kind must be 'call' or 'put', got {kind!r}")
    return 1.0 if kind == "call" else -1.0


def _not_before(start: Optional[DateLike], first_ms: int, what: str) -> None:
    """Refuses an option whose ``start`` comes after its first date."""
    if start is not None and to_ms(start) > first_ms:
        raise ValueError(f"the option's {what} {iso(first_ms)} is before its start {iso(to_ms(start))}")


def _positive(name: str, value: float) -> float:
    if not (np.isfinite(value) and value > 0.0):
        raise ValueError(f"{name} must be positive, got {value!r}")
    return float(value)


def _fixed_leg(start, maturity, frequency, day_count, calendar, convention):
    """Adjusted dates and the accrual fraction of each period (paid at its end)."""
    dates = schedule(start, maturity, frequency, calendar, convention)
    return dates, year_fraction(dates[:-1], dates[1:], day_count)


@dataclass(frozen=True)
class BondTerms:
    """What :func:`fixed_rate_bond` wrote a bond from (``Contract.terms``).

    ``dates`` are the adjusted schedule (ISO dates, the issue first): each
    period accrues from one date to the next and pays at its end;
    ``amounts`` are the payments on ``dates[1:]`` (the last with the
    notional); ``holidays`` are the calendar's holidays over the bond's life,
    for its settlement date."""

    coupon: float
    frequency: int
    notional: float
    day_count: str
    currency: str
    settlement_days: int
    dates: Tuple[str, ...]
    amounts: Tuple[float, ...]
    holidays: Tuple[str, ...]

    def settlement_ms(self, pricing_ms: int) -> int:
        """The settlement date of a trade on the pricing date (epoch ms): the
        ``settlement_days``-th business day after the pricing date, or with
        none, the pricing date moved to a business day (following)."""
        day = np.datetime64(int(pricing_ms), "ms").astype("datetime64[D]")
        cal = np.busdaycalendar(holidays=np.array(self.holidays, dtype="datetime64[D]"))
        roll = "preceding" if self.settlement_days else "following"  # counted from the day itself, business or not
        settle = np.busday_offset(day, self.settlement_days, roll=roll, busdaycal=cal)
        return int(settle.astype("datetime64[ms]").astype(np.int64))


@dataclass(frozen=True)
class SwapTerms:
    """What :func:`interest_rate_swap` wrote a swap from (``Contract.terms``):
    the fixed leg's adjusted dates (ISO, the start first) and accrual
    fractions, its rate, notional and side, and the floating leg's index
    (None for the notional exchange on the discount curve)."""

    fixed_rate: float
    notional: float
    payer: bool
    currency: str
    dates: Tuple[str, ...]
    accruals: Tuple[float, ...]
    index: Optional[str]
    spread: float


@dataclass(frozen=True)
class NoteTerms:
    """What :func:`floating_rate_note` wrote a note from (``Contract.terms``)."""

    index: str
    notional: float
    currency: str


@dataclass(frozen=True)
class AsianTerms:
    """What :func:`asian_option` wrote an option from (``Contract.terms``):
    the average of ``asset`` at ``fixings`` (epoch ms, sorted) against
    ``strike``, paid in ``currency`` at the last fixing."""

    asset: str
    strike: float
    fixings: Tuple[int, ...]
    kind: str
    currency: str


def _isos(dates: np.ndarray) -> Tuple[str, ...]:
    return tuple(str(d) for d in np.asarray(dates, dtype="datetime64[D]"))


def instrument_terms(contract: Any, kind: type, maker: str, market: Any) -> Any:
    """The terms of ``contract`` when it was made by ``maker`` (its terms are a
    ``kind``) and pays in the market's base currency; otherwise a clear error."""
    from .market import Market
    terms = getattr(contract, "terms", None)
    if not isinstance(terms, kind):
        raise TypeError(f"needs a contract made by tamrix.instruments.{maker} (its terms are {kind.__name__}), got "
                        f"{type(contract).__name__}" + ("" if terms is None else f" with {type(terms).__name__}"))
    if not isinstance(market, Market):
        raise TypeError(f"market must be a tamrix.Market, got {type(market).__name__}")
    if terms.currency != market.base:
        raise ValueError(f"the contract pays {terms.currency!r} but the market's base currency is {market.base!r}")
    return terms


def fixed_rate_bond(issue: DateLike, maturity: DateLike, coupon: float, frequency: int, notional: float = 100.0,
                    day_count: str = "30/360", calendar: Any = None, convention: str = "following",
                    currency: str = "USD", *, settlement_days: int = 0) -> Contract:
    """A bullet bond on track "bond": ``notional``·``coupon``·(year fraction of
    the period) at the end of each period of ``schedule(issue, maturity,
    frequency, calendar, convention)``, accrued between adjusted dates, and
    ``notional`` on the last date.

    A bond issued before the pricing date prices as of its settlement date:
    the ``settlement_days``-th business day of ``calendar`` after the pricing
    date (with 0, the pricing date moved to a business day, following). Its payments on or before that
    date are left out; the others are discounted to the pricing date. The
    bond's terms are kept as ``Contract.terms`` (a :class:`BondTerms`) for
    :func:`tamrix.bond_analytics`."""
    if not (isinstance(settlement_days, (int, np.integer)) and not isinstance(settlement_days, bool)
            and settlement_days >= 0):
        raise ValueError(f"settlement_days must be a whole number of business days, 0 or more, got "
                         f"{settlement_days!r}")
    coupon = decimal_rate("coupon", coupon)
    if not math.isfinite(notional):
        raise ValueError(f"a bond needs a finite notional, got {notional!r}")
    dates, accrual = _fixed_leg(issue, maturity, frequency, day_count, calendar, convention)
    amounts = notional * coupon * accrual
    amounts[-1] += notional
    bond = Contract()
    for date, amount in zip(dates[1:], amounts):
        bond.pay("bond", date, amount, currency)
    years = dates.astype("datetime64[Y]").astype(np.int64) + 1970
    holidays = business_calendar(calendar, int(years[0]) - 1, int(years[-1]) + 1).holidays
    bond.terms = BondTerms(float(coupon), int(frequency), float(notional), day_count, currency, int(settlement_days),
                           _isos(dates), tuple(float(a) for a in amounts), _isos(holidays))
    return bond


def interest_rate_swap(start: DateLike, maturity: DateLike, fixed_rate: float, frequency: int = 1,
                       notional: float = 100.0, payer: bool = True, day_count: str = "30/360", calendar: Any = None,
                       convention: str = "modified_following", currency: str = "USD", *,
                       index: Optional[str] = None, float_frequency: int = 2, float_day_count: str = "ACT/360",
                       spread: float = 0.0) -> Contract:
    """Fixed against floating, on track "swap". A payer (``payer=True``) pays
    fixed: -notional·rate·accrual at each fixed date; a receiver has every
    sign flipped.

    Without ``index`` the floating leg is written as its notional exchange on
    the discount curve: receiving floating is worth ``notional`` at the start
    less ``notional`` at the end, and at the par rate the swap is worth
    nothing. With ``index`` (a name in the market's ``indices``) the floating
    leg pays, every 12/``float_frequency`` months, the index's forward over the
    period plus ``spread``, times its ``float_day_count`` accrual: forwards
    from the index's projection curve, discounted on the currency's curve
    (see :mod:`tamrix.indices`; on a Hull-White grid the spread between the
    two curves' forwards is held fixed)."""
    fixed_rate = decimal_rate("fixed_rate", fixed_rate)
    dates, accrual = _fixed_leg(start, maturity, frequency, day_count, calendar, convention)
    sign = 1.0 if payer else -1.0
    swap = Contract()
    if index is None:
        amounts = -notional * fixed_rate * accrual
        amounts[-1] -= notional
        swap.pay("swap", dates[0], sign * notional, currency)
        for date, amount in zip(dates[1:], amounts):
            swap.pay("swap", date, sign * amount, currency)
    else:
        for date, a in zip(dates[1:], accrual):
            swap.pay("swap", date, -sign * notional * fixed_rate * a, currency)
        _floating_leg(swap, "swap", start, maturity, index, float_frequency, float_day_count, spread,
                      sign * notional, calendar, convention, currency)
    swap.terms = SwapTerms(float(fixed_rate), float(notional), bool(payer), currency, _isos(dates),
                           tuple(float(a) for a in np.atleast_1d(accrual)), index, float(spread))
    return swap


def _floating_leg(contract: Contract, track: str, start: DateLike, maturity: DateLike, index: str, frequency: int,
                  day_count: str, spread: float, notional: float, calendar: Any, convention: str,
                  currency: str) -> None:
    """Floating coupons on ``notional``: one unit of each period's index asset
    at its start, less 1 and plus the spread's accrual at its end."""
    from .indices import index_unit
    if not (isinstance(index, str) and index):
        raise ValueError(f"index must be the name of one of the market's indices, got {index!r}")
    spread = decimal_rate("spread", spread)
    dates, accrual = _fixed_leg(start, maturity, frequency, day_count, calendar, convention)
    ms = [to_ms(d) for d in dates]
    for s, e, a in zip(ms[:-1], ms[1:], accrual):
        contract.pay(track, s, notional, index_unit(index, s, e, a))
        contract.pay(track, e, notional * (spread * a - 1.0), currency)


def floating_rate_note(issue: DateLike, maturity: DateLike, index: str, frequency: int = 2, spread: float = 0.0,
                       notional: float = 100.0, day_count: str = "ACT/360", calendar: Any = None,
                       convention: str = "modified_following", currency: str = "USD") -> Contract:
    """A note on track "frn" paying, every 12/``frequency`` months, the
    forward of ``index`` over the period plus ``spread`` times its
    ``day_count`` accrual on ``notional``, and ``notional`` at maturity:
    forwards from the market's projection curve of ``index``, discounted on
    the currency's curve (see :func:`interest_rate_swap`)."""
    note = Contract()
    _floating_leg(note, "frn", issue, maturity, index, frequency, day_count, spread, notional, calendar, convention,
                  currency)
    last = schedule(issue, maturity, frequency, calendar, convention)[-1]
    note.pay("frn", last, notional, currency)
    note.terms = NoteTerms(index, float(notional), currency)
    return note


def _exercise(contract: Contract, dates: Sequence[DateLike], asset: str, strike: float, sign: float,
              currency: str) -> Contract:
    """Track "option" takes the better of holding and exercising at each date;
    track "exercise" is emptied and refilled with the payoff at each date but
    the last (rows of a date apply last row first)."""
    ms = sorted({to_ms(d) for d in dates})
    for i, t in enumerate(ms):
        contract.holder_choice("option", t, "exercise")
        contract.pay("exercise", t, sign, asset)
        contract.pay("exercise", t, -sign * strike, currency)
        if i < len(ms) - 1:
            contract.reset("exercise", t)
    return contract


def european_option(asset: str, strike: float, expiry: DateLike, kind: Optional[str] = None,
                    currency: str = "USD", *, start: Optional[DateLike] = None) -> Contract:
    """The holder's choice at ``expiry`` of ``asset`` against ``strike`` units of
    ``currency`` (``kind`` "call") or the reverse ("put").

    Every option takes ``kind`` and ``start`` the same way: ``kind`` is "call"
    or "put"; ``start``, when given, is the first date the option lives (the
    first exercise date of an american option, which needs it) and no date of
    the option may come before it."""
    _positive("strike", strike)
    sign = _kind(kind, "call")
    _not_before(start, to_ms(expiry), "expiry")
    return _exercise(Contract(), [expiry], asset, strike, sign, currency)


def american_option(asset: str, strike: float, expiry: DateLike, kind: Optional[str] = None, currency: str = "USD",
                    exercise_steps: int = 1000, *, start: Optional[DateLike] = None) -> Contract:
    """Exercisable at ``exercise_steps`` + 1 equally spaced times from ``start``
    (usually the pricing date) to ``expiry``; one exercise track refilled at
    each time. ``kind`` and ``start`` as for :func:`european_option`."""
    _positive("strike", strike)
    sign = _kind(kind, "put")
    if start is None:
        raise ValueError("an american option is exercisable from start= (usually the pricing date) to expiry; "
                         "give start")
    if not (isinstance(exercise_steps, (int, np.integer)) and exercise_steps >= 1):
        raise ValueError(f"exercise_steps must be a positive integer, got {exercise_steps!r}")
    first, last = to_ms(start), to_ms(expiry)
    if not last > first:
        raise ValueError("expiry must be after start")
    times = first + np.round(np.linspace(0.0, last - first, exercise_steps + 1)).astype(np.int64)
    return _exercise(Contract(), [int(t) for t in times], asset, strike, sign, currency)


def bermudan_option(asset: str, strike: float, exercise_dates: Sequence[DateLike], kind: Optional[str] = None,
                    currency: str = "USD", *, start: Optional[DateLike] = None) -> Contract:
    """Exercisable on each of ``exercise_dates``; ``kind`` and ``start`` as for
    :func:`european_option`."""
    _positive("strike", strike)
    sign = _kind(kind, "put")
    if len(exercise_dates) == 0:
        raise ValueError("a bermudan option needs at least one exercise date")
    _not_before(start, min(to_ms(d) for d in exercise_dates), "first exercise date")
    return _exercise(Contract(), list(exercise_dates), asset, strike, sign, currency)


def digital_option(asset: str, strike: float, expiry: DateLike, kind: Optional[str] = None, payout: float = 1.0,
                   currency: str = "USD", *, start: Optional[DateLike] = None) -> Contract:
    """``payout`` units of ``currency`` at ``expiry`` if ``asset`` is then above
    (call) or below (put) ``strike``. Uses a phrase as a condition weight,
    which grids do not take: Fixed or MonteCarlo. ``kind`` and ``start`` as for
    :func:`european_option`."""
    sign = _kind(kind, "call")
    _not_before(start, to_ms(expiry), "expiry")
    contract = Contract()
    contract.phrase("digital_in_the_money",
                    lambda xs: [(sign * (np.asarray(xs[0], dtype=np.float64) - strike) > 0.0).astype(np.float64)],
                    [asset])
    return contract.pay("digital", expiry, payout, currency, weight="digital_in_the_money")


def asian_option(asset: str, strike: float, fixings: Sequence[DateLike], kind: Optional[str] = None,
                 currency: str = "USD", *, start: Optional[DateLike] = None) -> Contract:
    """The average of ``asset`` at ``fixings`` against ``strike``, paid at the
    last fixing: a snapper keeps the running sum, a phrase pays. A grid has
    no path to keep a sum on: Fixed or MonteCarlo. ``kind`` and ``start`` as
    for :func:`european_option`."""
    sign = _kind(kind, "call")
    dates = sorted({to_ms(d) for d in fixings})
    if not dates:
        raise ValueError("an asian option needs at least one fixing")
    _not_before(start, dates[0], "first fixing")
    n = float(len(dates))
    contract = Contract()
    contract.snapper("asian_first", lambda xs: [np.asarray(xs[0], dtype=np.float64)], [asset], ["asian_sum"])
    contract.snapper("asian_fix", lambda xs: [xs[1] + xs[0]], [asset, "asian_sum"], ["asian_sum"])
    contract.phrase("asian_payoff", lambda xs: [np.maximum(sign * (xs[0] / n - strike), 0.0)], ["asian_sum"])
    contract.snap("asian", dates[0], "asian_first")
    for t in dates[1:]:
        contract.snap("asian", t, "asian_fix")
    contract.pay("asian", dates[-1], 1.0, currency, weight="asian_payoff")
    contract.terms = AsianTerms(asset, float(strike), tuple(dates), "call" if sign > 0 else "put", currency)
    return contract


def _exercise_subset(dates: np.ndarray, chosen: Optional[Sequence[DateLike]], allowed: np.ndarray, what: str):
    """Indices into ``dates`` of the exercise dates (all of ``allowed`` by default)."""
    if chosen is None:
        return [i for i in range(len(dates)) if dates[i] in allowed]
    wanted = as_days(list(chosen))
    bad = wanted[~np.isin(wanted, allowed)]
    if len(bad):
        raise ValueError(f"{what} {', '.join(map(str, bad))} not among the schedule's dates "
                         f"{', '.join(map(str, allowed))}")
    return sorted({int(np.flatnonzero(dates == d)[0]) for d in wanted})


def bermudan_swaption(start: DateLike, maturity: DateLike, fixed_rate: float, frequency: int = 1,
                      notional: float = 100.0, payer: bool = True, exercise_dates: Optional[Sequence[DateLike]] = None,
                      day_count: str = "30/360", calendar: Any = None, convention: str = "modified_following",
                      currency: str = "USD", *, index: Optional[str] = None, float_frequency: int = 2,
                      float_day_count: str = "ACT/360", spread: float = 0.0) -> Contract:
    """The right, at each exercise date, to enter the rest of the swap
    ``interest_rate_swap(start, maturity, ...)``: the periods starting on or
    after that date. ``exercise_dates`` are period start dates of the swap's
    schedule (by default all of them but the last date).

    Track "legs" gathers the fixed payments and the final notional, never
    emptied, so at a period start it is worth the rest of the fixed leg; the
    exercise track adds the notional received then. With ``index`` the
    floating leg is the index's coupons (as in :func:`interest_rate_swap`),
    gathered on track "float" and added to the exercise in place of the
    notional; every exercise date must then start a floating period, and on
    a Hull-White grid the spread between the index's and the discount curve's
    forwards is held fixed. Price it with HullWhiteGrid."""
    fixed_rate = decimal_rate("fixed_rate", fixed_rate)
    dates, accrual = _fixed_leg(start, maturity, frequency, day_count, calendar, convention)
    sign = 1.0 if payer else -1.0
    legs = -notional * fixed_rate * accrual
    if index is None:
        legs[-1] -= notional
    exercise = _exercise_subset(dates, exercise_dates, dates[:-1], "exercise dates")
    if not exercise:
        raise ValueError("a bermudan swaption needs at least one exercise date")
    starts = {}
    if index is not None:
        floating = Contract()
        _floating_leg(floating, "float", start, maturity, index, float_frequency, float_day_count, spread, notional,
                      calendar, convention, currency)
        rows = floating.to_arrow().to_pylist()
        starts = {r["time"]: r for r in rows if r["unit"] != currency}
        ends = [r for r in rows if r["unit"] == currency]
        for i in exercise:
            if to_ms(dates[i]) not in {to_ms(t) for t in starts}:
                raise ValueError(f"exercise date {dates[i]} does not start a floating period of {index!r}; "
                                 "give float_frequency= with periods that fit the fixed leg's")
    swaption = Contract(priced_track="swaption")
    exercise_ms = {to_ms(dates[i]) for i in exercise}
    if index is not None:
        # the floating coupons ending on or before each exercise date come before its reads
        for r in ends:
            swaption.pay("float", r["time"], r["quantity"], r["unit"])
        for t, r in starts.items():
            if to_ms(t) not in exercise_ms:
                swaption.pay("float", t, r["quantity"], r["unit"])
    for i in exercise:
        t = dates[i]
        swaption.holder_choice("swaption", t, "exercise")
        if i > 0:
            swaption.pay("legs", t, legs[i - 1], currency)
        swaption.add_track("exercise", t, "legs", sign)
        if index is None:
            swaption.pay("exercise", t, sign * notional, currency)
        else:
            swaption.add_track("exercise", t, "float", sign)
            r = next(r for k, r in starts.items() if to_ms(k) == to_ms(t))
            swaption.pay("float", t, r["quantity"], r["unit"])
        if i != exercise[-1]:
            swaption.reset("exercise", t)
    for i in range(1, len(dates)):
        if i not in exercise:
            swaption.pay("legs", dates[i], legs[i - 1], currency)
    return swaption


def callable_bond(issue: DateLike, maturity: DateLike, coupon: float, frequency: int,
                  call_dates: Sequence[DateLike], notional: float = 100.0, day_count: str = "30/360",
                  calendar: Any = None, convention: str = "following", currency: str = "USD") -> Contract:
    """``fixed_rate_bond`` that the issuer may redeem at ``notional`` on each of
    ``call_dates`` (coupon dates before maturity), after that date's coupon.
    Price it with HullWhiteGrid."""
    coupon = decimal_rate("coupon", coupon)
    dates, accrual = _fixed_leg(issue, maturity, frequency, day_count, calendar, convention)
    amounts = notional * coupon * accrual
    amounts[-1] += notional
    calls = set(_exercise_subset(dates, call_dates, dates[1:-1], "call dates"))
    last_call = max(calls) if calls else -1
    bond = Contract()
    for i in range(1, len(dates)):
        t = dates[i]
        bond.pay("bond", t, amounts[i - 1], currency)
        if i in calls:
            bond.issuer_choice("bond", t, "call")
            bond.pay("call", t, notional, currency)
            if i != last_call:
                bond.reset("call", t)
    return bond


from .barriers import BarrierTerms, barrier_option  # noqa: E402,F401  (barrier options, in their own module)


# structured products on several assets, in their own module
from .structured import autocallable, basket_option, best_of_option, worst_of_option  # noqa: E402,F401
