"""A curve bootstrapped from market quotes: one pillar per quote, at the last
date the quote reads from the curve, and a Newton solve on all pillars at
once until every quote's model rate equals its quote.

The unknowns are ln DF at the pillars. The Jacobian is exact: each rate's
derivative in ln DF at its dates (analytic), times the derivative of ln DF at
those dates in the pillars' ln DF, which is a constant matrix for the two
interpolations linear in ln DF ("log_linear_discount", "linear_zero") and
taken by finite differences for "monotone_convex".
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from functools import lru_cache
from typing import Any, Callable, List, Optional, Tuple

import numpy as np
import pyarrow as pa

from .curve import PILLAR_SCHEMA, Curve, check_interpolation, log_discounts
from .dates import DateLike, to_date
from .quotes import Quote, all_legs, fra_months, period, read_quotes
from .schedules import business_calendar

TOLERANCE = 1e-14
"""Newton stops once every model rate is this close to its quote."""
ACCEPTED = 1e-12
"""A solve that ends further than this from a quote fails."""
MAX_STEPS = 50
FD_STEP = 1e-7


def bootstrap(pricing_date: DateLike, quotes: Any, *, interpolation: str = "log_linear_discount",
              discount: Optional[Curve] = None, calendar: Any = None) -> Curve:
    """The curve on which every quote's model rate equals its quote.

    ``quotes`` is an Arrow table (pyarrow, pandas, polars, ...) or a list of
    dicts, one row per quote, with "instrument" ("deposit", "fra", "ois" or
    "swap"), "tenor" ("1W", "3M", "10Y"; a FRA's is "3x6", months from spot to
    start and end) and "rate" (decimal, 0.035 for 3.5%). Optional columns set
    a row's conventions where they are not empty: "day_count",
    "fixed_frequency", "float_frequency" (payments a year), "float_day_count",
    "spot_lag" (business days) and "index_tenor"; the defaults are in the
    guide's table of conventions. Columns that do not apply to an instrument
    are ignored.

    - ``interpolation``: "log_linear_discount", "linear_zero" (continuously
      compounded ACT/365F zero rates linear in time) or "monotone_convex"
      (Hagan and West's forwards: continuous, and positive when the
      forwards between pillars are).
    - ``discount``: None when the curve discounts its own instruments (a single
      curve, or an OIS curve); else the curve that discounts them, and the new
      curve only projects the floating rates (FRA and deposit rates are its
      forwards, a swap's floating leg its forwards discounted on ``discount``).
    - ``calendar``: the business days of every date: None (weekends only), a
      code of the holidays package ("TARGET", "US", ...), a ``holidays``
      object or a ``numpy.busdaycalendar``.

    Every date rolls modified following. Quotes that cannot be solved
    (two with the same pillar date, a FRA that ends before it starts, an
    unknown instrument or tenor, a missing column or rate) raise
    ``ValueError`` naming the row.
    """
    check_interpolation(interpolation)
    pricing = np.datetime64(to_date(pricing_date), "D")
    if discount is not None:
        if not isinstance(discount, Curve):
            raise TypeError(f"discount must be a tamrix.Curve or None, got {type(discount).__name__}")
        if discount.pricing_date != str(pricing):
            raise ValueError(f"the discount curve is priced on {discount.pricing_date}, not on {pricing}")
    return solve(pricing, read_quotes(quotes), interpolation, discount, calendar)


def _years(q: Quote) -> float:
    """A generous bound on how many years the quote's dates reach."""
    if q.instrument == "fra":
        return fra_months(q.tenor, q.name)[1] / 12.0
    count, unit = period(q.tenor, q.name)
    return count / {"D": 250.0, "W": 52.0, "M": 12.0, "Y": 1.0}[unit]


@lru_cache(maxsize=32)
def _coded_calendar(code: str, first_year: int, last_year: int) -> np.busdaycalendar:
    # the holidays package takes milliseconds per read; a code's business days do not change
    return business_calendar(code, first_year, last_year)


def _calendar(calendar: Any, pricing: np.datetime64, quotes: List[Quote]) -> np.busdaycalendar:
    year = int(str(pricing)[:4])
    last = year + int(max(_years(q) for q in quotes)) + 3
    if isinstance(calendar, str):
        return _coded_calendar(calendar, year - 1, last)
    return business_calendar(calendar, year - 1, last)


@dataclass
class System:
    """The equations of a bootstrap: the quotes in pillar order, their pillar
    dates, the pillars' times ``T`` (from 0, the pricing date), the business
    days, and

    - ``model(L)``: the quotes' model rates at ln DF ``L`` on the dates they
      read, and the rates' derivatives in ``L``;
    - ``curve_at(Y)``: ``L`` from the pillars' ln DF ``Y``;
    - ``slopes(Y, L, central=False)``: dL/dY, exact for the interpolations
      linear in ln DF, else by forward (or central) differences.
    """

    quotes: List[Quote]
    pillar: np.ndarray
    T: np.ndarray
    calendar: np.busdaycalendar
    model: Callable[[np.ndarray], Tuple[np.ndarray, np.ndarray]]
    curve_at: Callable[[np.ndarray], np.ndarray]
    slopes: Callable[..., np.ndarray]


def _rows(Y: np.ndarray) -> np.ndarray:
    """Rows of pillar ln DF with the pricing date's 0 in front."""
    out = np.zeros((Y.shape[0], Y.shape[1] + 1))
    out[:, 1:] = Y
    return out


def equations(pricing: np.datetime64, quotes: List[Quote], interpolation: str, discount: Optional[Curve],
              calendar: Any) -> System:
    """The bootstrap's equations for checked quotes; refuses two quotes on one pillar date."""
    cal = _calendar(calendar, pricing, quotes)
    single = discount is None
    legs = all_legs(quotes, pricing, cal)
    n = len(quotes)
    pillar = legs.pillars(n, single)
    order = np.argsort(pillar, kind="stable")
    for a, b in zip(order[:-1], order[1:]):
        if pillar[a] == pillar[b]:
            raise ValueError(f"{quotes[b].name} and {quotes[a].name} both end on {pillar[a]}; a curve takes one "
                             "quote per pillar date, so drop one of them")
    quotes = [quotes[i] for i in order]
    pillar = pillar[order]
    rank = np.empty(n, np.int64)
    rank[order] = np.arange(n)

    starts, ends, float_pay, fixed_pay = legs.starts, legs.ends, legs.float_pay, legs.fixed_pay
    fw, xa = legs.weights, legs.accruals
    fi, xi = rank[legs.float_owner], rank[legs.fixed_owner]
    every = np.concatenate([starts, ends, float_pay, fixed_pay])
    U = np.unique(every[~np.isnat(every)])
    m = len(U)

    def at(dates):  # slots in U; an undiscounted payment reads the extra slot m, which holds ln 1
        return np.where(np.isnat(dates), m, np.searchsorted(U, dates))

    fs, fe, fq, xp = at(starts), at(ends), at(float_pay), at(fixed_pay)

    t_u = (U - pricing).astype(np.int64) / 365.0
    T = np.concatenate(([0.0], (pillar - pricing).astype(np.int64) / 365.0))
    LD = None if single else np.concatenate((np.log(discount.discount(U)), [0.0]))

    cols = [fi * (m + 1) + fs, fi * (m + 1) + fe]
    if single:
        cols += [fi * (m + 1) + fq, xi * (m + 1) + xp]
    cols = np.concatenate(cols)  # where each term of G lands, row-major in (quote, slot)
    if not single:  # the discounting is fixed
        with np.errstate(over="ignore", invalid="ignore"):
            Dq_fixed = np.exp(LD[fq])
            A_fixed = np.bincount(xi, xa * np.exp(LD[xp]), n)

    def model(L: np.ndarray):
        """Model rates at ln DF ``L`` on U, and their derivatives in L."""
        Lx = np.empty(m + 1)
        Lx[:m] = L
        Lx[m] = 0.0
        with np.errstate(over="ignore", invalid="ignore"):
            E = np.exp(Lx[fs] - Lx[fe])
            if single:
                Dq = np.exp(Lx[fq])
                fixed = xa * np.exp(Lx[xp])
                A = np.bincount(xi, fixed, n)
            else:
                Dq, A = Dq_fixed, A_fixed
            flt = fw * (E - 1.0) * Dq
            rate = np.bincount(fi, flt, n) / A
            c = fw * E * Dq / A[fi]
            vals = [c, -c]
            if single:
                vals += [flt / A[fi], -rate[xi] * fixed / A[xi]]
            G = np.bincount(cols, np.concatenate(vals), n * (m + 1)).reshape(n, m + 1)[:, :m]
        return rate, G

    if interpolation == "monotone_convex":
        def curve_at(Y):
            return log_discounts(interpolation, T, np.concatenate(([0.0], Y)), t_u)

        def slopes(Y, L, central=False):  # one row of Y per pillar moved, evaluated at once
            up = log_discounts(interpolation, T, _rows(Y + FD_STEP * np.eye(n)), t_u)
            if not central:
                return ((up - L) / FD_STEP).T
            down = log_discounts(interpolation, T, _rows(Y - FD_STEP * np.eye(n)), t_u)
            return ((up - down) / (2.0 * FD_STEP)).T
    else:
        W = np.ascontiguousarray(log_discounts(interpolation, T, _rows(np.eye(n)), t_u).T)  # L = W @ Y

        def curve_at(Y):
            return W @ Y

        def slopes(Y, L, central=False):
            return W

    return System(quotes, pillar, T, cal, model, curve_at, slopes)


def solve(pricing: np.datetime64, quotes: List[Quote], interpolation: str, discount: Optional[Curve],
          calendar: Any) -> Curve:
    """The bootstrapped curve of checked quotes (see :func:`bootstrap`)."""
    system = equations(pricing, quotes, interpolation, discount, calendar)
    quotes, pillar, T, cal = system.quotes, system.pillar, system.T, system.calendar
    model, curve_at, slopes = system.model, system.curve_at, system.slopes
    quoted = np.array([q.rate for q in quotes])
    Y = -quoted * T[1:]
    L = curve_at(Y)
    rate, G = model(L)
    error = rate - quoted
    worst = np.max(np.abs(error))
    S = None
    for _ in range(MAX_STEPS):
        if worst <= TOLERANCE:
            break
        if S is None:
            S = slopes(Y, L)
        try:
            step = np.linalg.solve(G @ S, -error)
        except np.linalg.LinAlgError:
            break
        if not np.all(np.isfinite(step)):
            break
        scale = 1.0
        for _ in range(40):  # halve the step until the largest error shrinks
            Y_new = Y + scale * step
            L_new = curve_at(Y_new)
            rate_new, G_new = model(L_new)
            error_new = rate_new - quoted
            worst_new = np.max(np.abs(error_new))
            if math.isfinite(worst_new) and worst_new < worst:
                break
            scale *= 0.5
        else:
            break
        if worst_new > 1e-3 * worst or scale < 1.0:
            S = None  # take the interpolation's slopes again unless the old ones still converge fast
        Y, L, rate, G, error, worst = Y_new, L_new, rate_new, G_new, error_new, worst_new
    if not worst <= ACCEPTED:
        k = int(np.nanargmax(np.where(np.isfinite(error), np.abs(error), np.inf)))
        raise ValueError(f"the quotes cannot all be met: {quotes[k].name} stays {error[k]:.3g} from its rate "
                         f"{quotes[k].rate:g}; check that the quotes agree with each other (a rate so low that "
                         "a discount factor must fall to zero, or quotes that contradict each other)")

    curve = Curve(pricing, pillar, np.exp(Y), interpolation)
    curve._pillars = pa.table({"instrument": [q.instrument for q in quotes], "tenor": [q.tenor for q in quotes],
                               "date": pa.array(pillar, pa.date32()), "rate": quoted, "discount": np.exp(Y)},
                              schema=PILLAR_SCHEMA)
    curve._quotes = sorted(quotes, key=lambda q: q.row)
    curve._discount = discount
    curve._calendar = cal
    if interpolation != "monotone_convex":  # else its finite differences wait for rate_jacobian
        curve._rate_jacobian = (quotes, _jacobian(system, curve._Y[1:], Y, L, G))
    return curve


def _jacobian(system: System, Y: np.ndarray, Y_solved: Optional[np.ndarray] = None,
              L: Optional[np.ndarray] = None, G: Optional[np.ndarray] = None) -> np.ndarray:
    """d(model rate)/dY at the pillars' ln DF ``Y``; ``L`` and ``G`` are reused
    when they were taken at ``Y_solved`` and that is ``Y``."""
    if Y_solved is None or not np.array_equal(Y, Y_solved):
        L = system.curve_at(Y)
        G = system.model(L)[1]
    return G @ system.slopes(Y, L, central=True)


def rate_jacobian(curve: Curve) -> Tuple[List[Quote], np.ndarray]:
    """A bootstrapped curve's quotes in pillar order and d(model rate)/dY at its
    solution, Y the pillars' ln DF: row i is quote i's rate, column k pillar k.
    Its inverse is how the pillars' ln DF move with the quotes. It is kept on
    the curve: by the bootstrap (as a by-product for the interpolations linear
    in ln DF) or on the first call, and taken again only when absent."""
    if curve._quotes is None:
        raise ValueError("this curve was made from discount factors, not quotes; it has no quotes to move")
    kept = getattr(curve, "_rate_jacobian", None)  # absent on curves pickled before it was kept
    if kept is None:
        system = equations(curve._pricing, curve._quotes, curve._interpolation, curve._discount, curve._calendar)
        kept = curve._rate_jacobian = (system.quotes, _jacobian(system, curve._Y[1:]))
    return list(kept[0]), kept[1].copy()
