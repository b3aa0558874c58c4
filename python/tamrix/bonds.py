"""Bond analytics: prices per 100 of notional, accrued interest, yield to
maturity, modified duration and convexity of a fixed-rate bond.

Everything is as of the bond's settlement date (see
:func:`tamrix.instruments.fixed_rate_bond`): the payments after it count, and
the curve's discount factors are divided by the settlement date's. The yield
discounts step by step from payment to payment: the step to the first
payment is its period's year fraction less the part already accrued, the
others each period's year fraction (all on the yield's day count).
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Optional, Tuple

import numpy as np
from scipy.optimize import brentq

from .dates import YEAR_MS, iso
from .daycount import as_days, year_fraction
from .instruments import BondTerms, instrument_terms
from .market import Market
from .schedules import FREQUENCIES
from .tables import html_table

COMPOUNDINGS = ("compounded", "continuous")
YIELD_RANGE = (-0.5, 5.0)  # the yields searched: -50 % to 500 % a year


@dataclass(frozen=True)
class BondAnalytics:
    """The result of :func:`bond_analytics`. Prices and accrued are per 100 of
    notional, at the settlement date; ``yield_to_maturity`` is a decimal rate
    with ``compounding``, ``frequency`` (periods a year, for "compounded")
    and ``day_count``; ``modified_duration`` is −(dP/dy)/P and ``convexity``
    (d²P/dy²)/P, P the dirty price as a function of that yield."""

    settlement_date: str
    dirty_price: float
    clean_price: float
    accrued: float
    yield_to_maturity: float
    compounding: str
    frequency: int
    day_count: str
    modified_duration: float
    convexity: float
    _amounts: Tuple[float, ...] = field(repr=False, compare=False, default=())
    _times: Tuple[float, ...] = field(repr=False, compare=False, default=())

    def price_from_yield(self, y: float, *, dirty: bool = False) -> float:
        """The clean price per 100 (the dirty price with ``dirty``) at the
        yield ``y``, with this result's compounding, frequency and day count."""
        if not math.isfinite(y):
            raise ValueError(f"the yield must be a finite number, got {y!r}")
        value = _npv(y, np.asarray(self._amounts), np.asarray(self._times), self.compounding, self.frequency)
        return float(value if dirty else value - self.accrued)

    def _repr_html_(self) -> str:
        rows = [("settlement date", self.settlement_date), ("dirty price", f"{self.dirty_price:.10g}"),
                ("clean price", f"{self.clean_price:.10g}"), ("accrued", f"{self.accrued:.10g}"),
                ("yield to maturity", f"{self.yield_to_maturity:.10g} ({self._yield_basis()})"),
                ("modified duration", f"{self.modified_duration:.10g}"), ("convexity", f"{self.convexity:.10g}")]
        return html_table("BondAnalytics", rows)

    def _yield_basis(self) -> str:
        if self.compounding == "continuous":
            return f"continuous, {self.day_count}"
        return f"compounded {self.frequency} times a year, {self.day_count}"


def _discounts(y: float, times: np.ndarray, compounding: str, frequency: int) -> np.ndarray:
    if compounding == "continuous":
        return np.exp(-y * times)
    return (1.0 + y / frequency) ** (-frequency * times)


def _npv(y: float, amounts: np.ndarray, times: np.ndarray, compounding: str, frequency: int) -> float:
    return float(np.dot(amounts, _discounts(y, times, compounding, frequency)))


def bond_analytics(bond: Any, market: Market, *, yield_compounding: str = "compounded",
                   frequency: Optional[int] = None, day_count: Optional[str] = None) -> BondAnalytics:
    """Dirty and clean price, accrued interest, yield to maturity, modified
    duration and convexity of ``bond`` (a contract from
    :func:`tamrix.instruments.fixed_rate_bond`) on the base curve of
    ``market``, as of the bond's settlement date.

    The yield is ``yield_compounding`` ("compounded", ``frequency`` times a
    year, by default the bond's coupon frequency; or "continuous") on
    ``day_count`` (by default the bond's), found to about 1e-15; duration and
    convexity are taken in that yield.
    """
    terms = instrument_terms(bond, BondTerms, "fixed_rate_bond", market)
    if terms.notional == 0.0:
        raise ValueError("a bond of notional 0 has no price per 100")
    if yield_compounding not in COMPOUNDINGS:
        raise ValueError(f"yield_compounding must be one of {', '.join(COMPOUNDINGS)}, got {yield_compounding!r}")
    frequency = terms.frequency if frequency is None else frequency
    if frequency not in FREQUENCIES or isinstance(frequency, bool):
        raise ValueError(f"frequency must be periods a year, one of {FREQUENCIES}, got {frequency!r}")
    day_count = terms.day_count if day_count is None else day_count
    year_fraction("2000-01-01", "2000-01-02", day_count)  # refuses an unknown day count

    settle_ms = terms.settlement_ms(market.pricing_ms)
    settle = np.datetime64(settle_ms, "ms").astype("datetime64[D]")
    dates = as_days(list(terms.dates))
    starts, ends = dates[:-1], dates[1:]
    live = np.flatnonzero(ends > settle)
    if not len(live):
        raise ValueError(f"the bond's last payment, on {ends[-1]}, is not after its settlement date {settle}")
    per_100 = 100.0 / terms.notional
    amounts = np.asarray(terms.amounts)[live] * per_100
    first = int(live[0])
    accrued = (terms.notional * terms.coupon * year_fraction(starts[first], settle, terms.day_count) * per_100
               if settle > starts[first] else 0.0)

    pay_ms = ends[live].astype("datetime64[ms]").astype(np.int64)
    discount = market.discount((pay_ms - market.pricing_ms) / YEAR_MS)
    dirty = float(np.dot(amounts, discount)) / market.discount((settle_ms - market.pricing_ms) / YEAR_MS)

    steps = np.atleast_1d(year_fraction(starts[live], ends[live], day_count))
    steps[0] -= year_fraction(starts[first], settle, day_count)
    times = np.cumsum(steps)

    lo, hi = YIELD_RANGE
    target = lambda y: _npv(y, amounts, times, yield_compounding, frequency) - dirty  # noqa: E731
    if not target(lo) > 0.0 > target(hi):
        raise ValueError(f"no yield between {lo:.0%} and {hi:.0%} gives the dirty price {dirty:.10g}")
    y = float(brentq(target, lo, hi, xtol=1e-16, rtol=1e-15, maxiter=200))

    b = _discounts(y, times, yield_compounding, frequency)
    p = float(np.dot(amounts, b))
    if yield_compounding == "continuous":
        slope, curvature = -np.dot(amounts, b * times), np.dot(amounts, b * times * times)
    else:
        g = 1.0 + y / frequency
        slope = -np.dot(amounts, times * b) / g
        curvature = np.dot(amounts, b * times * (frequency * times + 1.0)) / (frequency * g * g)
    return BondAnalytics(iso(settle_ms), dirty, dirty - accrued, float(accrued), y, yield_compounding, int(frequency),
                         day_count, float(-slope / p), float(curvature / p), tuple(amounts.tolist()),
                         tuple(times.tolist()))
