"""A discount curve on dates: discount factors at pillar dates and the
interpolation between them.

Time is years of 365 days from the pricing date (ACT/365F). The curve starts
at the pricing date with a discount factor of 1; ln DF is interpolated between
the pillars, and after the last pillar the instantaneous forward rate there is
held flat.
"""
from __future__ import annotations

import math
from typing import Any, List, Optional, Sequence, Union

import numpy as np
import pyarrow as pa

from .daycount import as_days, year_fraction
from .dates import DateLike, to_date
from .tables import html_table

INTERPOLATIONS = ("log_linear_discount", "linear_zero", "monotone_convex")
PILLAR_SCHEMA = pa.schema([("instrument", pa.string()), ("tenor", pa.string()), ("date", pa.date32()),
                           ("rate", pa.float64()), ("discount", pa.float64())])

Dates = Union[DateLike, Sequence[DateLike], np.ndarray]


def check_interpolation(interpolation: str) -> str:
    if interpolation not in INTERPOLATIONS:
        raise ValueError(f"unknown interpolation {interpolation!r}; use one of {', '.join(INTERPOLATIONS)}")
    return interpolation


def _node_forwards(T: np.ndarray, fd: np.ndarray) -> np.ndarray:
    """Hagan and West's instantaneous forwards at the nodes from the discrete
    forwards ``fd`` of the intervals (along the last axis), kept between 0 and
    twice the smaller neighbouring discrete forward where the neighbours share
    a sign (which keeps forwards positive when the discrete forwards are)."""
    if fd.shape[-1] == 1:
        return np.concatenate([fd, fd], axis=-1)
    dt = np.diff(T)
    inner = (dt[:-1] * fd[..., 1:] + dt[1:] * fd[..., :-1]) / (dt[:-1] + dt[1:])
    first = fd[..., :1] - 0.5 * (inner[..., :1] - fd[..., :1])
    last = fd[..., -1:] - 0.5 * (inner[..., -1:] - fd[..., -1:])
    f = np.concatenate([first, inner, last], axis=-1)
    left, right = fd[..., :-1], fd[..., 1:]
    smaller = np.concatenate([fd[..., :1], np.where(np.abs(left) < np.abs(right), left, right), fd[..., -1:]], axis=-1)
    edge = np.ones(fd.shape[:-1] + (1,), dtype=bool)
    same_sign = np.concatenate([edge, np.sign(left) == np.sign(right), edge], axis=-1)
    bound = 2.0 * smaller
    return np.where(same_sign, np.clip(f, np.minimum(0.0, bound), np.maximum(0.0, bound)), f)


def _regime(g0: np.ndarray, g1: np.ndarray) -> np.ndarray:
    """Which of Hagan and West's shapes g takes on an interval, g(0) = g0 and
    g(1) = g1: 0 none (g = 0), 1 quadratic, 2 flat then up, 3 down then
    flat, 4 two pieces meeting inside (and where g0 or g1 is not a number)."""
    a = g1 * np.sign(g0)  # g1 as if g0 were positive: every test below is then one-sided
    b = np.abs(g0)
    low, high = -2.0 * b, -0.5 * b
    regime = np.select([a < low, a <= high, a < 0, a == 0], [2, 1, 3, 1], 4).astype(np.int8)
    return np.where(g0 == 0, np.where(g1 == 0, 0, 1), np.where(np.isnan(g0) & (g1 == 0), 1, regime))


def _excess_shape(regime: int, g0: np.ndarray, g1: np.ndarray, x: np.ndarray) -> np.ndarray:
    """:func:`_excess_integral` where every point takes the shape ``regime``."""
    if regime == 0:
        return 0.0 * x
    if regime == 1:
        return g0 * (x - 2 * x ** 2 + x ** 3) + g1 * (x ** 3 - x ** 2)
    if regime == 2:
        e2 = (g1 + 2 * g0) / (g1 - g0)
        return g0 * x + (g1 - g0) * np.maximum(x - e2, 0) ** 3 / (3 * (1 - e2) ** 2)
    if regime == 3:
        e3 = 3 * g1 / (g1 - g0)
        return g1 * x + (g0 - g1) * e3 / 3 * (1 - (np.maximum(e3 - x, 0) / e3) ** 3)
    e4 = g1 / (g0 + g1)
    A = -g0 * g1 / (g0 + g1)
    return (A * x + (g0 - A) * e4 / 3 * (1 - (np.maximum(e4 - x, 0) / e4) ** 3)
            + (g1 - A) * np.maximum(x - e4, 0) ** 3 / (3 * (1 - e4) ** 2))


def _excess_integral(g0: np.ndarray, g1: np.ndarray, x: np.ndarray, regime: np.ndarray) -> np.ndarray:
    """∫₀ˣ g, where g is Hagan and West's forward less the discrete forward on
    an interval scaled to [0, 1], g(0) = g0 and g(1) = g1, ∫₀¹ g = 0, in the
    shape ``regime`` (see :func:`_regime`). Each shape taken is worked out on
    its own points when they are few, else on all and picked."""
    g0, g1, x = np.broadcast_arrays(g0, g1, x)
    out = np.empty(regime.shape)
    with np.errstate(all="ignore"):
        for r in range(5):
            on = regime == r
            count = np.count_nonzero(on)
            if count == on.size:
                return _excess_shape(r, g0, g1, x)
            if 2 * count < on.size:
                if count:
                    out[on] = _excess_shape(r, g0[on], g1[on], x[on])
            else:
                np.copyto(out, _excess_shape(r, g0, g1, x), where=on)
    return out


def _interp(t: np.ndarray, T: np.ndarray, Y: np.ndarray) -> np.ndarray:
    """``numpy.interp(t, T, y)`` for every row y of ``Y`` at once (the same
    arithmetic, so the same values), one row of the result per row of ``Y``."""
    if Y.ndim == 1:
        return np.interp(t, T, Y)
    j = np.clip(np.searchsorted(T, t, side="right") - 1, 0, len(T) - 2)
    slope = (Y[:, j + 1] - Y[:, j]) / (T[j + 1] - T[j])
    out = slope * (t - T[j]) + Y[:, j]
    return np.where(t >= T[-1], Y[:, -1:], np.where(t < T[0], Y[:, :1], out))


def log_discounts(interpolation: str, T: np.ndarray, Y: np.ndarray, t: np.ndarray) -> np.ndarray:
    """ln DF at times ``t`` (years, from 0) from nodes ``T`` and their ln DF
    ``Y``, with T[0] = 0 and Y[0] = 0.

    - "log_linear_discount": ln DF linear in t (forwards flat between pillars);
    - "linear_zero": the zero rate −ln DF/t linear in t, the first pillar's
      rate held back to 0;
    - "monotone_convex": Hagan and West's forwards on the discrete forwards
      between pillars.

    ``Y`` may hold several curves, one a row (one row of the result each).
    """
    last = t > T[-1]
    if interpolation == "log_linear_discount":
        out = _interp(t, T, Y)
        if Y.ndim > 1:
            end_forward = -(Y[:, -1:] - Y[:, -2:-1]) / (T[-1] - T[-2])
        else:
            end_forward = -(Y[-1] - Y[-2]) / (T[-1] - T[-2])
    elif interpolation == "linear_zero":
        r = np.empty_like(Y)
        r[..., 1:] = -Y[..., 1:] / T[1:]
        r[..., 0] = r[..., 1]
        out = -t * _interp(t, T, r)
        if Y.ndim > 1:
            end_forward = r[:, -1:] + (T[-1] * (r[:, -1:] - r[:, -2:-1]) / (T[-1] - T[-2]) if len(T) > 2 else 0.0)
        else:
            end_forward = r[-1] + (T[-1] * (r[-1] - r[-2]) / (T[-1] - T[-2]) if len(T) > 2 else 0.0)
    else:
        dt = np.diff(T)
        fd = -np.diff(Y, axis=-1) / dt
        f = _node_forwards(T, fd)
        i = np.minimum(np.maximum(np.searchsorted(T, t, side="right") - 1, 0), len(dt) - 1)
        x = (t - T[i]) / dt[i]
        g0, g1 = f[..., :-1] - fd, f[..., 1:] - fd  # each interval's ends
        with np.errstate(invalid="ignore"):
            regime = _regime(g0, g1)
        out = Y[..., i] - dt[i] * (fd[..., i] * x + _excess_integral(g0[..., i], g1[..., i], x, regime[..., i]))
        end_forward = f[..., -1, None] if Y.ndim > 1 else f[-1]
    end = Y[..., -1, None] if Y.ndim > 1 else Y[-1]
    return np.where(last, end - end_forward * (t - T[-1]), out)


def short_rate(interpolation: str, T: np.ndarray, Y: np.ndarray) -> float:
    """The instantaneous forward at time 0, the zero rate's limit there."""
    if interpolation == "monotone_convex":
        fd = -np.diff(Y) / np.diff(T)
        return float(_node_forwards(T, fd)[0])
    return float(-Y[1] / T[1])


def _days(dates: Dates) -> np.ndarray:
    if isinstance(dates, (pa.Array, pa.ChunkedArray)):
        dates = dates.to_numpy(zero_copy_only=False)
    elif hasattr(dates, "to_numpy") and not isinstance(dates, np.ndarray):  # pandas, polars
        dates = dates.to_numpy()
    if isinstance(dates, np.ndarray) and dates.dtype == object:
        dates = list(dates)
    return as_days(dates)


class Curve:
    """Discount factors from a pricing date, interpolated between pillar dates.

    Made by :func:`tamrix.bootstrap` from market quotes, or directly from
    discount factors at dates: ``Curve(pricing_date, dates, discounts,
    interpolation)``. Times are ACT/365F years from the pricing date. Every
    method takes one date (and gives a float) or an array of dates (and gives
    an array of the same shape); dates before the pricing date are refused.
    After the last pillar the instantaneous forward rate there is held flat.
    """

    def __init__(self, pricing_date: DateLike, dates: Dates, discounts: Sequence[float],
                 interpolation: str = "log_linear_discount"):
        check_interpolation(interpolation)
        pricing = np.datetime64(to_date(pricing_date), "D")
        days = np.atleast_1d(_days(dates))
        df = np.asarray(discounts, dtype=np.float64).ravel()
        if len(days) == 0 or len(days) != len(df):
            raise ValueError(f"a curve needs one discount factor per date, got {len(days)} dates and {len(df)} "
                             "discount factors")
        if not (days[0] > pricing and np.all(days[1:] > days[:-1]) and np.all(np.isfinite(df) & (df > 0))):
            for i, (d, v) in enumerate(zip(days, df)):  # name the first bad date
                if not d > (days[i - 1] if i else pricing):
                    raise ValueError(f"curve date {i} ({d}) is not after the "
                                     f"{'previous date' if i else 'pricing date'}; dates must increase from the "
                                     "pricing date")
                if not (math.isfinite(v) and v > 0):
                    raise ValueError(f"curve date {i} ({d}): discount factor {v} is not a positive number")
        self._pricing = pricing
        self._interpolation = interpolation
        self._T = np.concatenate(([0.0], (days - pricing).astype(np.int64) / 365.0))
        self._Y = np.concatenate(([0.0], np.log(df)))
        self._pillars = pa.table({"instrument": pa.nulls(len(days), pa.string()),
                                  "tenor": pa.nulls(len(days), pa.string()), "date": pa.array(days, pa.date32()),
                                  "rate": pa.nulls(len(days), pa.float64()), "discount": pa.array(df)},
                                 schema=PILLAR_SCHEMA)
        self._quotes: Optional[List[Any]] = None
        self._discount: Optional["Curve"] = None
        self._calendar: Any = None
        self._rate_jacobian: Any = None  # a bootstrap's quotes in pillar order and d(rate)/d(ln DF) there
        self._quote_map: Any = None  # its quotes in given order and d(ln DF)/d(quote), for quote risk
        self._quote_columns: Any = None  # quote risk's descriptive columns, by curve name

    def __getstate__(self) -> dict:
        state = dict(self.__dict__)
        cal = state["_calendar"]  # a numpy.busdaycalendar does not pickle; its weekmask and holidays do
        state["_calendar"] = None if cal is None else (cal.weekmask, cal.holidays)
        return state

    def __setstate__(self, state: dict) -> None:
        cal = state["_calendar"]
        self.__dict__.update(state)
        self._calendar = None if cal is None else np.busdaycalendar(weekmask=cal[0], holidays=cal[1])

    @property
    def pricing_date(self) -> str:
        """The pricing date, as ISO text."""
        return str(self._pricing)

    @property
    def interpolation(self) -> str:
        """How ln DF is read between pillars: "log_linear_discount", "linear_zero" or "monotone_convex"."""
        return self._interpolation

    @property
    def pillars(self) -> pa.Table:
        """One row per pillar in date order: "instrument", "tenor", "date", "rate"
        (the quote, empty for a curve made from discount factors) and "discount"."""
        return self._pillars

    def _years(self, dates: Dates) -> np.ndarray:
        days = _days(dates)
        early = days < self._pricing
        if np.any(early):
            raise ValueError(f"date {np.atleast_1d(days)[np.atleast_1d(early)][0]} is before the curve's pricing "
                             f"date {self.pricing_date}")
        return (days - self._pricing).astype(np.int64) / 365.0

    def _engine_table(self, horizon: float) -> np.ndarray:
        """(year fraction, zero rate) nodes between which the engine's rule (r·t
        linear, the last rate held flat) gives this curve: the pillars for
        "log_linear_discount", daily nodes to the last pillar for the others;
        then a node at ``horizon`` years, as ln DF is linear after the last pillar."""
        last = self._T[-1]
        if self._interpolation == "log_linear_discount":
            t = self._T[1:]
        else:
            t = np.r_[np.arange(1, int(math.floor(last * 365.0)) + 1) / 365.0, last]
            t = np.unique(t)
        if horizon > last:
            t = np.r_[t, horizon]
        return np.column_stack([t, -self._log_discount(t) / t])

    def _log_discount(self, t: np.ndarray) -> np.ndarray:
        return log_discounts(self._interpolation, self._T, self._Y, t)

    @staticmethod
    def _out(values: np.ndarray) -> Union[float, np.ndarray]:
        return float(values) if np.ndim(values) == 0 else values

    def discount(self, dates: Dates) -> Union[float, np.ndarray]:
        """Discount factors to ``dates``."""
        return self._out(np.exp(self._log_discount(self._years(dates))))

    def zero_rate(self, dates: Dates) -> Union[float, np.ndarray]:
        """Continuously compounded ACT/365F zero rates to ``dates``, −ln DF / t
        (at the pricing date itself, its limit: the instantaneous forward)."""
        t = self._years(dates)
        with np.errstate(divide="ignore", invalid="ignore"):
            r = np.where(t > 0, -self._log_discount(t) / t, short_rate(self._interpolation, self._T, self._Y))
        return self._out(r)

    def forward_rate(self, start: Dates, end: Dates, day_count: str = "ACT/360") -> Union[float, np.ndarray]:
        """Simple forward rates from ``start`` to ``end`` (broadcast together):
        (DF(start)/DF(end) − 1) / τ, τ the year fraction under ``day_count``."""
        s, e = np.broadcast_arrays(_days(start), _days(end))
        if np.any(e <= s):
            bad = np.argmax(np.ravel(e <= s))
            raise ValueError(f"forward from {s.ravel()[bad]} to {e.ravel()[bad]}: the end must be after the start")
        tau = year_fraction(s, e, day_count)
        ratio = np.exp(self._log_discount(self._years(s)) - self._log_discount(self._years(e)))
        return self._out((ratio - 1.0) / tau)

    def shifted(self, bp: float) -> "Curve":
        """The curve bootstrapped again with every quote's rate moved by ``bp``
        basis points (a shift of the par rates quoted, not of the zero rates),
        on the same conventions, interpolation and discount curve."""
        if self._quotes is None:
            raise ValueError("this curve was made from discount factors, not quotes; only a bootstrapped curve "
                             "can be shifted")
        if not math.isfinite(bp):
            raise ValueError(f"the shift must be a finite number of basis points, got {bp}")
        from .bootstrap import solve
        return solve(self._pricing, [q.moved(bp) for q in self._quotes], self._interpolation, self._discount,
                     self._calendar)

    def _summary(self) -> List[tuple]:
        dates = self._pillars.column("date").to_pylist()
        rows = [("pricing date", self.pricing_date), ("interpolation", self._interpolation),
                ("pillars", f"{len(dates)}, to {dates[-1].isoformat()}")]
        if self._discount is not None:
            rows.append(("discounting", f"on a separate curve ({self._discount._interpolation})"))
        return rows

    def __repr__(self) -> str:
        dates = self._pillars.column("date")
        extra = ", discounted on another curve" if self._discount is not None else ""
        return (f"Curve({self.pricing_date!r}, {self._interpolation!r}, {len(dates)} pillars to "
                f"{dates[-1].as_py().isoformat()}{extra})")

    def _repr_html_(self) -> str:
        return html_table("Curve", self._summary(), self._pillars)
