"""Hull-White calibrated to European swaptions: their prices in closed form
(Jamshidian's decomposition into zero-bond options, with a volatility
constant between dates) and the fit of the volatility, by pieces or as one
number.

In the model the short rate is r(t) = x(t) + phi(t), dx = -a x dt + sigma(t)
dW, x(0) = 0, and a zero bond is worth

    P(t, T) = P(0, T) / P(0, t) * exp(-B C(t) - B^2 V(t) / 2 - B x(t)),

B = (1 - e^{-a (T - t)}) / a, V(t) the variance of x(t) and C(t) the
convexity term of phi (the integral of sigma(u)^2 e^{-a (t - u)} B(u, t) over
[0, t]), as the Hull-White grid takes them.

A swaption expires on its expiry date rolled modified following (weekends
only); its underlying swap runs from that date for its tenor with the
conventions of :func:`tamrix.instruments.bermudan_swaption`: annual fixed
payments on 30/360, dates rolled modified following, the floating leg as its
notional exchange on the base curve.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
from scipy.optimize import brentq, least_squares
from scipy.special import ndtr

from .dates import YEAR_MS, to_ms
from .instruments import _fixed_leg
from .market import Market
from .quotes import period
from .schedules import add_months, adjust

VOL_TYPES = ("normal", "lognormal")
_WEEKDAYS = np.busdaycalendar()


def _decay(a: float, s):
    """(1 - e^{-a s}) / a, by its series where a s is small (a number or an array)."""
    if isinstance(s, float):
        x = a * s
        return s * (1.0 - x / 2.0 + x * x / 6.0) if abs(x) < 1e-6 else -math.expm1(-x) / a
    s = np.asarray(s, dtype=np.float64)
    x = a * s
    small = np.abs(x) < 1e-6
    safe = np.where(small, 1.0, x)
    return np.where(small, s * (1.0 - x / 2.0 + x * x / 6.0), -np.expm1(-safe) / np.where(small, 1.0, a))


def _pieces(times: Sequence[float], t: float):
    """(vol index, u0, u1) of the vol's pieces over [0, t]."""
    u0 = 0.0
    for i, end in enumerate(list(times) + [math.inf]):
        u1 = min(end, t)
        if u1 > u0:
            yield i, u0, u1
        if end >= t:
            return
        u0 = max(u0, end)


def variance(a: float, times: Sequence[float], vols: Sequence[float], t: float) -> float:
    """The variance of x(t): the integral of sigma(u)^2 e^{-2 a (t - u)} over [0, t]."""
    return sum(vols[i] ** 2 * (_decay(2.0 * a, t - u0) - _decay(2.0 * a, t - u1)) for i, u0, u1 in _pieces(times, t))


def convexity(a: float, times: Sequence[float], vols: Sequence[float], t: float) -> float:
    """C(t), the convexity term of the shift phi(t)."""
    return sum(vols[i] ** 2 * (_decay(a, t - u0) ** 2 - _decay(a, t - u1) ** 2) / 2.0
               for i, u0, u1 in _pieces(times, t))


@dataclass(frozen=True)
class Swaption:
    """A European payer swaption on a notional of 1: expiry and payment times
    in years from the pricing date, accruals, strike, and the base curve's
    discount factors at the expiry and the payments."""

    expiry_date: np.datetime64
    tenor: str
    expiry: float
    pay: np.ndarray
    accrual: np.ndarray
    strike: float
    df_expiry: float
    df_pay: np.ndarray

    @property
    def annuity(self) -> float:
        return float(np.dot(self.accrual, self.df_pay))

    @property
    def forward(self) -> float:
        """The forward swap rate."""
        return (self.df_expiry - self.df_pay[-1]) / self.annuity

    def market_price(self, vol: float, vol_type: str) -> float:
        """The payer swaption's price from its quoted vol: Bachelier ("normal",
        absolute rate) or Black ("lognormal")."""
        f, k, t = self.forward, self.strike, self.expiry
        sd = vol * math.sqrt(t)
        if sd <= 0.0:
            return self.annuity * max(f - k, 0.0)
        if vol_type == "normal":
            d = (f - k) / sd
            return self.annuity * ((f - k) * ndtr(d) + sd * math.exp(-0.5 * d * d) / math.sqrt(2.0 * math.pi))
        d1 = math.log(f / k) / sd + sd / 2.0
        return self.annuity * (f * ndtr(d1) - k * ndtr(d1 - sd))

    def model_price(self, a: float, times: Sequence[float], vols: Sequence[float]) -> float:
        """The payer swaption under Hull-White: a put on the coupon bond paying
        strike x accrual at each date and 1 at the end, struck at 1 at the
        expiry, split into zero-bond puts at the rate level x* where the bond
        is worth 1 (Jamshidian)."""
        coupons = self.strike * self.accrual
        coupons[-1] += 1.0
        b = _decay(a, self.pay - self.expiry)
        v = variance(a, times, vols, self.expiry)
        c = convexity(a, times, vols, self.expiry)
        ratio = self.df_pay / self.df_expiry
        level = ratio * np.exp(-b * c - 0.5 * b * b * v)

        def bond(x: float) -> float:
            return float(np.dot(coupons, level * np.exp(-b * x))) - 1.0

        lo, hi = -0.5, 0.5
        while bond(lo) < 0.0:
            lo *= 2.0
        while bond(hi) > 0.0:
            hi *= 2.0
        x_star = brentq(bond, lo, hi, xtol=1e-15, rtol=4 * np.finfo(float).eps, maxiter=200)
        strikes = level * np.exp(-b * x_star)
        sd = b * math.sqrt(v)
        if not np.all(sd > 0.0):
            return float(np.dot(coupons, np.maximum(strikes * self.df_expiry - self.df_pay, 0.0)))
        h = np.log(self.df_pay / (strikes * self.df_expiry)) / sd + sd / 2.0
        puts = strikes * self.df_expiry * ndtr(-h + sd) - self.df_pay * ndtr(-h)
        return float(np.dot(coupons, puts))


def _when(market: Market, tenor: Any, where: str) -> np.datetime64:
    """A date, or a period ("1Y", "18M") from the pricing date, unadjusted."""
    try:
        count, unit = period(tenor, where) if isinstance(tenor, str) else (0, "")
    except ValueError:
        count = 0
    if count:
        start = np.datetime64(market.pricing_ms, "ms").astype("datetime64[D]")
        if unit in "DW":
            return start + np.timedelta64(count * (7 if unit == "W" else 1), "D")
        return add_months(start, np.array([count * (12 if unit == "Y" else 1)]), False)[0]
    return np.datetime64(to_ms(tenor), "ms").astype("datetime64[D]")


def read_swaptions(market: Market, swaptions: Any) -> Tuple[List[Swaption], np.ndarray, List[str]]:
    """The swaptions of a quote table, in expiry order: (swaptions, their
    quoted vols, their vol types)."""
    from .events import _as_table
    if isinstance(swaptions, (list, tuple)) and not swaptions:
        raise ValueError("the swaption table is empty")
    table = swaptions if isinstance(swaptions, pa.Table) else (
        pa.Table.from_pylist(list(swaptions)) if isinstance(swaptions, (list, tuple)) else _as_table(swaptions))
    missing = [c for c in ("expiry", "tenor", "vol") if c not in table.column_names]
    if missing:
        raise ValueError(f"the swaption table needs the columns 'expiry', 'tenor' and 'vol'; "
                         f"missing {', '.join(map(repr, missing))}")
    rows = table.to_pylist()
    if not rows:
        raise ValueError("the swaption table is empty")
    out, vols, types = [], [], []
    for i, row in enumerate(rows):
        where = f"swaption row {i} ({row['expiry']} into {row['tenor']})"
        vol_type = row.get("vol_type") or "normal"
        if vol_type not in VOL_TYPES:
            raise ValueError(f"{where}: vol_type must be 'normal' or 'lognormal', got {vol_type!r}")
        vol = row["vol"]
        if not (isinstance(vol, (int, float)) and math.isfinite(vol) and vol > 0.0):
            raise ValueError(f"{where}: vol must be a positive number, got {vol!r}")
        start = adjust(np.array([_when(market, row["expiry"], where)]), "modified_following", _WEEKDAYS)[0]
        count, unit = period(str(row["tenor"]), where)
        if unit not in "MY":
            raise ValueError(f"{where}: a swap's tenor is in months or years, got {row['tenor']!r}")
        end = add_months(start, np.array([count * (12 if unit == "Y" else 1)]), False)[0]
        dates, accrual = _fixed_leg(start, end, 1, "30/360", None, "modified_following")
        ms = dates.astype("datetime64[ms]").astype(np.int64)
        years = (ms - market.pricing_ms) / YEAR_MS
        if not years[0] > 0.0:
            raise ValueError(f"{where}: the expiry {dates[0]} is not after the pricing date")
        df = np.asarray(market.discount(years), dtype=np.float64)
        swaption = Swaption(dates[0], str(row["tenor"]), float(years[0]), years[1:], np.asarray(accrual, float),
                            0.0, float(df[0]), df[1:])
        strike = row.get("strike")
        strike = swaption.forward if strike is None else float(strike)
        if vol_type == "lognormal" and not (strike > 0.0 and swaption.forward > 0.0):
            raise ValueError(f"{where}: a lognormal vol needs a positive strike and forward rate")
        out.append(Swaption(swaption.expiry_date, swaption.tenor, swaption.expiry, swaption.pay, swaption.accrual,
                            strike, swaption.df_expiry, swaption.df_pay))
        vols.append(float(vol))
        types.append(vol_type)
    order = sorted(range(len(out)), key=lambda k: out[k].expiry)
    return [out[k] for k in order], np.array([vols[k] for k in order]), [types[k] for k in order]


def fit_table(swaptions: Sequence[Swaption], market_prices: np.ndarray, model_prices: np.ndarray) -> pa.Table:
    return pa.table({"expiry": pa.array(np.array([s.expiry_date for s in swaptions], dtype="datetime64[D]")),
                     "tenor": pa.array([s.tenor for s in swaptions], pa.string()),
                     "market_price": pa.array(market_prices, pa.float64()),
                     "model_price": pa.array(model_prices, pa.float64()),
                     "error": pa.array(model_prices - market_prices, pa.float64())})


def fit_piecewise(swaptions: Sequence[Swaption], prices: np.ndarray, a: float) -> Tuple[List[float], List[float]]:
    """Vols constant between expiries, each found so that its swaption reprices
    exactly given the vols before it: (times, vols), the last vol holding on."""
    expiries = [s.expiry for s in swaptions]
    if any(b - a_ < 1e-9 for a_, b in zip(expiries, expiries[1:])):
        raise ValueError("a piecewise vol needs one swaption per expiry; for several tenors at one expiry, "
                         "use vol='constant'")
    times, vols = expiries[:-1], []
    for i, (s, target) in enumerate(zip(swaptions, prices)):
        def gap(v: float) -> float:
            return s.model_price(a, times, vols + [v] + [v] * (len(swaptions) - i - 1)) - target
        lo, hi = 1e-9, 0.05
        if gap(lo) > 0.0:
            raise ValueError(f"the swaption expiring {s.expiry_date} into {s.tenor} is cheaper than the model "
                             f"allows with the vols before it; no vol reprices it")
        while gap(hi) < 0.0:
            hi *= 2.0
            if hi > 10.0:
                raise ValueError(f"no vol up to 10 reprices the swaption expiring {s.expiry_date}")
        vols.append(brentq(gap, lo, hi, xtol=1e-16, rtol=4 * np.finfo(float).eps, maxiter=200))
    return times, vols


def fit_constant(swaptions: Sequence[Swaption], prices: np.ndarray, a: Optional[float]) -> Tuple[float, float]:
    """One vol (and the mean reversion when ``a`` is None) by least squares on
    the relative price errors: (a, vol)."""
    def errors(p: np.ndarray) -> np.ndarray:
        a_, vol = (a, p[0]) if a is not None else (p[0], p[1])
        return np.array([s.model_price(a_, [], [vol]) for s in swaptions]) / prices - 1.0
    start = [0.01] if a is not None else [0.05, 0.01]
    lower = [1e-9] if a is not None else [-0.5, 1e-9]
    fit = least_squares(errors, start, bounds=(lower, [np.inf] * len(start)), xtol=1e-15, ftol=1e-15, gtol=1e-15)
    return (a, float(fit.x[0])) if a is not None else (float(fit.x[0]), float(fit.x[1]))
