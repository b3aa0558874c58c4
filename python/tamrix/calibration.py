"""Hull-White calibrated to European swaptions: their prices in closed form
(Jamshidian's decomposition into zero-bond options, with a volatility
constant between dates) and the fit of the volatility, by pieces or as one
number.

In the model the short rate is r(t) = x(t) + phi(t), dx = -a x dt + sigma(t)
dW, x(0) = 0, and a zero bond is worth

    P(t, T) = P(0, T) / P(0, t) * exp(-B C(t) - B^2 V(t) / 2 - B x(t)),

B = (1 - e^{-a (T - t)}) / a, V(t) the variance of x(t) and C(t) the
convexity term of phi (the integral of sigma(u)^2 e^{-a (t - u)} B(u, t) over
[0, t]), as the Hull-White grid takes them. With y = x + C the bond is
P(0, T) / P(0, t) * exp(-B y - B^2 V(t) / 2), and y is normal with variance
V(t) under the t-forward measure: a swaption's price depends on the vol only
through V at its expiry.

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

from .black import black_price
from .dates import YEAR_MS, to_ms
from .market import Market
from .quotes import period

VOL_TYPES = ("normal", "lognormal")
_WEEKDAYS = np.busdaycalendar()
_SQRT_2PI = math.sqrt(2.0 * math.pi)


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


def variance(a: float, times: Sequence[float], vols: Sequence[float], t: float) -> float:
    """The variance of x(t): the integral of sigma(u)^2 e^{-2 a (t - u)} over [0, t]."""
    return float(_variances(a, times, vols, np.array([float(t)]))[0])


def _variances(a: float, times: Sequence[float], vols: Sequence[float], t: np.ndarray) -> np.ndarray:
    """V(t) at each of the times ``t``: the pieces' sigma^2 against the decayed
    length of each piece before t."""
    starts = np.concatenate([[0.0], np.asarray(times, dtype=np.float64)])
    ends = np.concatenate([starts[1:], [np.inf]])
    ahead = t[:, None]
    weights = _decay(2.0 * a, np.maximum(ahead - starts, 0.0)) - _decay(2.0 * a, np.maximum(ahead - ends, 0.0))
    return weights @ np.square(np.asarray(vols, dtype=np.float64)[:len(starts)])


class _Book:
    """Swaptions side by side for their closed-form prices: row j holds
    g = coupon x P(0, T_i) / P(0, T0) of swaption j's payments (zero past its
    last), so that its payer swaption is worth, with s = sqrt(V(T0)),

        P(0, T0) (N(-y*/s) - sum_i g_i N(-y*/s - B_i s)),

    y* solving sum_i g_i exp(-B_i y - B_i^2 V / 2) = 1: Jamshidian's zero-bond
    puts, struck where the coupon bond is worth 1, summed. The strikes' sum
    is 1, which leaves one normal probability for them all."""

    def __init__(self, swaptions: Sequence[Swaption]):
        width = max(len(s.pay) for s in swaptions)
        self.expiry = np.array([s.expiry for s in swaptions])
        self.df_expiry = np.array([s.df_expiry for s in swaptions])
        self.tau = np.zeros((len(swaptions), width))
        self.g = np.zeros((len(swaptions), width))
        # a projected index's floating leg is worth d0 at the expiry: the payoff scales by it
        self.d0 = np.array([s.d0 for s in swaptions])
        for j, s in enumerate(swaptions):
            self.tau[j, :len(s.pay)] = s.pay - s.expiry
            self.g[j, :len(s.pay)] = s.coupons() * s.df_pay / (s.df_expiry * s.d0)
        self.df_expiry = self.df_expiry * self.d0
        self.intrinsic = self.df_expiry * np.maximum(1.0 - self.g.sum(axis=1), 0.0)
        self.signed = bool(np.any(self.g < 0.0))
        self.a = math.nan

    def at(self, a: float) -> "_Book":
        if a != self.a:
            self.a, self.b = a, _decay(a, self.tau)
        return self

    def root(self, v: np.ndarray, y: Optional[np.ndarray] = None) -> np.ndarray:
        """y*, by Newton on the log of the coupon bond's value: convex and
        decreasing in y, so after the first step the iterates climb to the root."""
        b = self.b
        if self.signed:
            return np.array([self._bisect(j, v[j]) for j in range(len(v))])
        with np.errstate(divide="ignore"):
            scaled = np.log(self.g) - 0.5 * b * b * v[:, None]  # the logs, shifted below to keep exp in range
        y = np.zeros(len(v)) if y is None else y
        for _ in range(100):
            logs = scaled - b * y[:, None]
            top = logs.max(axis=1)
            terms = np.exp(logs - top[:, None])
            total = terms.sum(axis=1)
            step = (top + np.log(total)) * total / (terms * b).sum(axis=1)
            y = y + step
            if not np.any(np.abs(step) > 1e-11 * (1.0 + np.abs(y))):
                break
        if not np.all(np.isfinite(y)):
            raise ValueError("the swaptions' coupon bonds have no rate level at which they are worth their strike")
        return y

    def _bisect(self, j: int, v: float) -> float:
        """y* of swaption j when a negative strike makes coupons negative."""
        g, b = self.g[j], self.b[j]
        scaled = g * np.exp(-0.5 * b * b * v)

        def bond(y: float) -> float:
            return float(np.dot(scaled, np.exp(-b * y))) - 1.0
        lo, hi = -0.5, 0.5
        while bond(lo) < 0.0 and lo > -1e3:
            lo *= 2.0
        while bond(hi) > 0.0 and hi < 1e3:
            hi *= 2.0
        if not bond(lo) >= 0.0 >= bond(hi):
            raise ValueError("a swaption's coupon bond has no rate level at which it is worth its strike")
        return brentq(bond, lo, hi, xtol=1e-15, rtol=4 * np.finfo(float).eps, maxiter=200)

    def prices(self, v: np.ndarray, y: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """The prices at variances ``v`` (y* given), and their slopes in s = sqrt(v)."""
        s = np.sqrt(v)
        live = s > 0.0
        s_ = np.where(live, s, 1.0)
        z = y / s_
        u = z[:, None] + self.b * s_[:, None]
        price = self.df_expiry * (ndtr(-z) - (self.g * ndtr(-u)).sum(axis=1))
        slope = self.df_expiry * (self.g * self.b * np.exp(-0.5 * u * u)).sum(axis=1) / _SQRT_2PI
        return np.where(live, price, self.intrinsic), np.where(live, slope, 0.0)

    def price(self, v: np.ndarray) -> np.ndarray:
        return self.prices(v, self.root(v))[0]

    def implied_variance(self, targets: np.ndarray, s_max: np.ndarray) -> np.ndarray:
        """V(T0) at which each swaption is worth its target: Newton in s =
        sqrt(V), the price increasing in s, kept inside a bracket that it
        narrows (a step leaving it is a bisection instead)."""
        lo, hi = np.zeros(len(targets)), s_max.copy()
        s = np.clip(targets * _SQRT_2PI / (self.df_expiry * (self.g * self.b).sum(axis=1)), 0.0, s_max)
        s = np.where(s > 0.0, s, 0.5 * s_max)
        y = None
        for _ in range(200):
            y = self.root(s * s, y)
            price, slope = self.prices(s * s, y)
            gap = price - targets
            lo = np.where(gap < 0.0, s, lo)
            hi = np.where(gap > 0.0, s, hi)
            new = s - gap / np.where(slope > 0.0, slope, np.nan)
            new = np.where((new > lo) & (new < hi), new, 0.5 * (lo + hi))
            step, s = new - s, np.where(gap == 0.0, s, new)
            if not np.max(np.abs(step) / s) > 1e-14:
                break
        return s * s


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
    #: with a projected index: the floating leg's flows per unit notional on the payment dates (+1 at each
    #: coupon's end, -D at each later coupon's start) and the first coupon's D; None: 1 at the end, the
    #: notional exchange on the discount curve
    flows: Optional[np.ndarray] = None
    d0: float = 1.0

    @property
    def annuity(self) -> float:
        return float(np.dot(self.accrual, self.df_pay))

    @property
    def forward(self) -> float:
        """The forward swap rate."""
        if self.flows is None:
            return (self.df_expiry - self.df_pay[-1]) / self.annuity
        return (self.d0 * self.df_expiry - float(np.dot(self.flows, self.df_pay))) / self.annuity

    def coupons(self) -> np.ndarray:
        """What the payer pays on each payment date for the floating leg's d0 at the expiry."""
        out = self.strike * self.accrual
        if self.flows is None:
            out[-1] += 1.0
            return out
        return out + self.flows

    def market_price(self, vol: float, vol_type: str) -> float:
        """The payer swaption's price from its quoted vol: Bachelier ("normal",
        absolute rate) or Black ("lognormal")."""
        return float(market_prices([self], np.array([vol]), [vol_type])[0])

    def model_price(self, a: float, times: Sequence[float], vols: Sequence[float]) -> float:
        """The payer swaption under Hull-White: a put on the coupon bond paying
        strike x accrual at each date and 1 at the end, struck at 1 at the
        expiry, split into zero-bond puts (Jamshidian)."""
        return float(model_prices([self], a, times, vols)[0])


def market_prices(swaptions: Sequence[Swaption], vols: np.ndarray, vol_types: Sequence[str]) -> np.ndarray:
    """Payer swaptions' prices from their quoted vols: Bachelier ("normal",
    absolute rate) or Black ("lognormal")."""
    annuity = np.array([s.annuity for s in swaptions])
    f = np.array([s.forward for s in swaptions])
    k = np.array([s.strike for s in swaptions])
    sd = np.asarray(vols, dtype=np.float64) * np.sqrt([s.expiry for s in swaptions])
    live = sd > 0.0
    sd_ = np.where(live, sd, 1.0)
    d = (f - k) / sd_
    normal = (f - k) * ndtr(d) + sd_ * np.exp(-0.5 * d * d) / _SQRT_2PI
    black = np.array(normal)
    lognormal = np.array([t == "lognormal" for t in vol_types])
    if lognormal.any():
        black = black_price(f, k, 1.0, sd_)  # the engine's Black on total deviation sd
    return annuity * np.where(live, np.where(lognormal, black, normal), np.maximum(f - k, 0.0))


def model_prices(swaptions: Sequence[Swaption], a: float, times: Sequence[float], vols: Sequence[float]
                 ) -> np.ndarray:
    """The payer swaptions' prices under Hull-White, the vol ``vols[i]`` up to
    ``times[i]`` and the last one after."""
    book = _Book(swaptions).at(a)
    return book.price(_variances(a, times, vols, book.expiry))


def _rows(swaptions: Any) -> List[dict]:
    """The quote table's rows as dicts (a list of dicts is taken as it is)."""
    from .events import _as_table
    if isinstance(swaptions, (list, tuple)):
        if not swaptions:
            raise ValueError("the swaption table is empty")
        if not all(isinstance(row, dict) for row in swaptions):
            raise TypeError("a list of swaptions holds dicts with 'expiry', 'tenor' and 'vol'")
        columns = set().union(*swaptions)
        rows = list(swaptions)
    else:
        table = swaptions if isinstance(swaptions, pa.Table) else _as_table(swaptions)
        columns, rows = set(table.column_names), None
    missing = [c for c in ("expiry", "tenor", "vol") if c not in columns]
    if missing:
        raise ValueError(f"the swaption table needs the columns 'expiry', 'tenor' and 'vol'; "
                         f"missing {', '.join(map(repr, missing))}")
    rows = table.to_pylist() if rows is None else rows
    if not rows:
        raise ValueError("the swaption table is empty")
    return rows


def _expiry_offset(tenor: Any, where: str) -> Tuple[str, int]:
    """An expiry as ("D", days) or ("M", months) from the pricing date, or ("ms", epoch ms) for a date."""
    try:
        count, unit = period(tenor, where) if isinstance(tenor, str) else (0, "")
    except ValueError:
        count = 0
    if count:
        if unit in "DW":
            return "D", count * (7 if unit == "W" else 1)
        return "M", count * (12 if unit == "Y" else 1)
    return "ms", to_ms(tenor)


def _months_after(seeds: np.ndarray, months: np.ndarray) -> np.ndarray:
    """Each seed moved by its whole months, the day clipped to the month's length."""
    month = seeds.astype("datetime64[M]")
    first = (month + months.astype("timedelta64[M]")).astype("datetime64[D]")
    last = (month + (months + 1).astype("timedelta64[M]")).astype("datetime64[D]") - np.timedelta64(1, "D")
    return np.minimum(first + (seeds - month.astype("datetime64[D]")), last)


def read_swaptions(market: Market, swaptions: Any, index: Optional[str] = None
                   ) -> Tuple[List[Swaption], np.ndarray, List[str]]:
    """The swaptions of a quote table, in expiry order: (swaptions, their
    quoted vols, their vol types). The schedules of all the swaps are built
    together: a swap from S for m months pays on S moved by 12, 24, ... months
    (below m) and by m, each rolled modified following; S is itself a business
    day and the yearly dates each stay in their own month, so none coincide."""
    rows = _rows(swaptions)
    pricing_day = np.datetime64(market.pricing_ms, "ms").astype("datetime64[D]")
    wheres, vols, types, offsets, lengths = [], [], [], [], []
    for i, row in enumerate(rows):
        where = f"swaption row {i} ({row.get('expiry')} into {row.get('tenor')})"
        vol_type = row.get("vol_type") or "normal"
        if vol_type not in VOL_TYPES:
            raise ValueError(f"{where}: vol_type must be 'normal' or 'lognormal', got {vol_type!r}")
        vol = row.get("vol")
        if not (isinstance(vol, (int, float)) and math.isfinite(vol) and vol > 0.0):
            raise ValueError(f"{where}: vol must be a positive number, got {vol!r}")
        offsets.append(_expiry_offset(row.get("expiry"), where))
        count, unit = period(str(row.get("tenor")), where)
        if unit not in "MY":
            raise ValueError(f"{where}: a swap's tenor is in months or years, got {row.get('tenor')!r}")
        lengths.append(count * (12 if unit == "Y" else 1))
        wheres.append(where)
        vols.append(float(vol))
        types.append(vol_type)
    kinds = np.array([k for k, _ in offsets])
    amounts = np.array([n for _, n in offsets], dtype=np.int64)
    by_month = kinds == "M"
    expiry = np.where(kinds == "D", pricing_day + amounts.astype("timedelta64[D]"),
                      (np.where(kinds == "ms", amounts, 0).astype("datetime64[ms]")).astype("datetime64[D]"))
    if by_month.any():
        expiry[by_month] = _months_after(np.full(by_month.sum(), pricing_day), amounts[by_month])
    start = np.busday_offset(expiry, 0, roll="modifiedfollowing", busdaycal=_WEEKDAYS)
    # every swap's dates, one after the other
    months = [np.append(np.arange(0, m, 12), m) for m in lengths]
    sizes = np.array([len(m) for m in months])
    dates = np.busday_offset(_months_after(np.repeat(start, sizes), np.concatenate(months)), 0,
                             roll="modifiedfollowing", busdaycal=_WEEKDAYS)
    years = (dates.astype("datetime64[ms]").astype(np.int64) - market.pricing_ms) / YEAR_MS
    first = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    late = np.flatnonzero(~(years[first] > 0.0))
    if late.size:
        raise ValueError(f"{wheres[late[0]]}: the expiry {dates[first[late[0]]]} is not after the pricing date")
    df = np.asarray(market.discount(years), dtype=np.float64)
    # 30/360 (bond basis) accruals between consecutive dates of a swap
    month = dates.astype("datetime64[M]")
    day = (dates - month.astype("datetime64[D]")).astype(np.int64) + 1
    month = month.astype(np.int64)
    d1, d2 = np.minimum(day[:-1], 30), day[1:]
    d2 = np.where((d2 == 31) & (d1 == 30), 30, d2)
    accrual = (30 * (month[1:] - month[:-1]) + (d2 - d1)) / 360.0
    if index is not None and index not in market.indices:
        raise ValueError(f"index {index!r} is not one of the market's indices "
                         f"({', '.join(map(repr, market.indices)) or 'none'})")
    out = []
    for i, (j, n) in enumerate(zip(first, sizes)):
        pay = slice(j + 1, j + n)
        item = Swaption(dates[j], str(rows[i]["tenor"]), float(years[j]), years[pay], accrual[j:j + n - 1],
                        0.0, float(df[j]), df[pay])
        if index is not None:
            item = _projected(market, index, item, dates[j:j + n])
        strike = rows[i].get("strike")
        forward = item.forward
        strike = forward if strike is None else float(strike)
        if types[i] == "lognormal" and not (strike > 0.0 and forward > 0.0):
            raise ValueError(f"{wheres[i]}: a lognormal vol needs a positive strike and forward rate")
        out.append(Swaption(item.expiry_date, item.tenor, item.expiry, item.pay, item.accrual, strike,
                            item.df_expiry, item.df_pay, item.flows, item.d0))
    order = sorted(range(len(out)), key=lambda k: out[k].expiry)
    return [out[k] for k in order], np.array([vols[k] for k in order]), [types[k] for k in order]


def _projected(market: Market, index: str, swaption: Swaption, fixed_dates: np.ndarray) -> Swaption:
    """``swaption`` with its floating leg as ``index``'s semiannual ACT/360
    coupons (those of interest_rate_swap's index= defaults) on the union of
    the fixed and floating payment dates."""
    from .indices import basis_factors
    from .instruments import _fixed_leg
    floating, _ = _fixed_leg(fixed_dates[0], fixed_dates[-1], 2, "ACT/360", None, "modified_following")
    ms = floating.astype("datetime64[ms]").astype(np.int64)
    factors = basis_factors(market, index, ms[:-1], ms[1:])
    fixed_ms = fixed_dates.astype("datetime64[ms]").astype(np.int64)
    when = np.union1d(fixed_ms[1:], ms[1:])
    accrual = np.zeros(len(when))
    accrual[np.searchsorted(when, fixed_ms[1:])] = swaption.accrual
    flows = np.zeros(len(when))
    np.add.at(flows, np.searchsorted(when, ms[1:]), 1.0)
    np.add.at(flows, np.searchsorted(when, ms[1:-1]), -factors[1:])
    years = (when - market.pricing_ms) / YEAR_MS
    return Swaption(swaption.expiry_date, swaption.tenor, swaption.expiry, years, accrual, swaption.strike,
                    swaption.df_expiry, np.asarray(market.discount(years), dtype=np.float64), flows,
                    float(factors[0]))


def fit_table(swaptions: Sequence[Swaption], market_prices: np.ndarray, model_prices: np.ndarray) -> pa.Table:
    return pa.table({"expiry": pa.array(np.array([s.expiry_date for s in swaptions], dtype="datetime64[D]")),
                     "tenor": pa.array([s.tenor for s in swaptions], pa.string()),
                     "market_price": pa.array(market_prices, pa.float64()),
                     "model_price": pa.array(model_prices, pa.float64()),
                     "error": pa.array(model_prices - market_prices, pa.float64())})


def fit_piecewise(swaptions: Sequence[Swaption], prices: np.ndarray, a: float) -> Tuple[List[float], List[float]]:
    """Vols constant between expiries, each found so that its swaption reprices
    exactly given the vols before it: (times, vols), the last vol holding on.

    A swaption's price depends on the vols only through V at its expiry, so
    each swaption's V is solved for on its own; the vols then follow one by one
    from V(T_k) = sum over the pieces i <= k of vol_i^2 x (the piece's decayed
    length before T_k)."""
    expiries = np.array([s.expiry for s in swaptions])
    if np.any(np.diff(expiries) < 1e-9):
        raise ValueError("a piecewise vol needs one swaption per expiry; for several tenors at one expiry, "
                         "use vol='constant'")
    book = _Book(swaptions).at(a)
    cap = 10.0 * np.sqrt(_decay(2.0 * a, expiries))  # a vol of 10 from today

    def cheap(k: int) -> ValueError:
        s = swaptions[k]
        return ValueError(f"the swaption expiring {s.expiry_date} into {s.tenor} is cheaper than the model "
                          f"allows with the vols before it; no vol reprices it")
    for k in np.flatnonzero(~(book.intrinsic < prices))[:1]:
        raise cheap(int(k))
    v = book.implied_variance(prices, cap)  # at the cap when even that is too cheap
    starts = np.concatenate([[0.0], expiries[:-1]])
    ahead = expiries[:, None]
    weights = _decay(2.0 * a, np.maximum(ahead - starts, 0.0)) - _decay(2.0 * a, np.maximum(ahead - expiries, 0.0))
    squares: List[float] = []
    for k in range(len(swaptions)):
        q = (v[k] - float(np.dot(weights[k, :k], squares))) / weights[k, k]
        if q < 0.0:
            raise cheap(k)
        if q >= 100.0:
            raise ValueError(f"no vol up to 10 reprices the swaption expiring {swaptions[k].expiry_date}")
        squares.append(q)
    return [float(t) for t in expiries[:-1]], [math.sqrt(q) for q in squares]


def fit_constant(swaptions: Sequence[Swaption], prices: np.ndarray, a: Optional[float]) -> Tuple[float, float]:
    """One vol (and the mean reversion when ``a`` is None) by least squares on
    the relative price errors: (a, vol).

    With ``a`` given, the vol solves sum_j r_j dr_j/dvol = 0 (r_j the relative
    errors), the slopes in closed form (V_j = vol^2 x the decayed length to
    swaption j's expiry, and the price's slope in sqrt(V)): a Gauss-Newton step,
    then secant steps on that sum."""
    book = _Book(swaptions)
    if a is None:
        def errors(p: np.ndarray) -> np.ndarray:
            book.at(p[0])
            return book.price(p[1] ** 2 * _decay(2.0 * p[0], book.expiry)) / prices - 1.0
        fit = least_squares(errors, [0.05, 0.01], bounds=([-0.5, 1e-9], [np.inf, np.inf]), xtol=1e-15, ftol=1e-15,
                            gtol=1e-15)
        return float(fit.x[0]), float(fit.x[1])
    book.at(a)
    length = np.sqrt(_decay(2.0 * a, book.expiry))
    guess = prices * _SQRT_2PI / (book.df_expiry * (book.g * book.b).sum(axis=1)) / length
    vol, y = float(np.mean(guess)), None
    last = None
    for _ in range(200):
        y = book.root(vol * vol * length ** 2, y)
        price, slope = book.prices(vol * vol * length ** 2, y)
        r, jac = price / prices - 1.0, slope * length / prices
        grad = float(np.dot(r, jac))
        step = -grad / float(np.dot(jac, jac))
        if last is not None and grad != last[1]:
            secant = -grad * (vol - last[0]) / (grad - last[1])
            if 0.0 < vol + secant and abs(secant) < 4.0 * abs(step) + 1e-3 * vol:
                step = secant
        if not vol + step > 0.0:
            step = -0.5 * vol
        last = (vol, grad)
        vol += step
        if not abs(step) > 1e-14 * vol:
            break
    return a, vol
