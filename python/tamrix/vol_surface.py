"""An asset's implied volatility surface: total variance w = vol² T over
time and log-moneyness k = ln(K / F(T)), F the market's forward.

- Fitted to quotes (:meth:`VolSurface.fit`): one raw SVI slice per expiry
  (see :mod:`tamrix.svi`), free of butterfly arbitrage, each slice kept on or
  above the one before where both are quoted and some way beyond (see
  :func:`tamrix.svi.calendar_range`). Further out the wings are guesses and
  may cross: there the surface takes the larger total variance of every
  slice up to the expiry, so its total variance never decreases with time
  (and its local vol is undefined, see :meth:`VolSurface.local_vol`).
- On a grid (:meth:`VolSurface.from_grid`): w linear in k between the
  strikes of each expiry (held flat beyond the first and last strike).
- Flat (:meth:`VolSurface.flat`): one vol everywhere.

Between expiries w is linear in time at constant k. Before the first expiry
w grows linearly from 0, and after the last it keeps growing linearly: at
constant k the implied vol is that of the first (last) expiry, so the
surface is flat in implied vol along k outside the quoted expiries.

Local vol is Dupire's in total-variance form,

    σ²(T, K) = ∂w/∂T / (1 − y/w ∂w/∂y + ¼(−¼ − 1/w + y²/w²)(∂w/∂y)² + ½ ∂²w/∂y²),

y = ln(K/F(T)), with the slices' own derivatives in y and the time
interpolation's in T.
"""
from __future__ import annotations

import math
import warnings
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
from scipy.interpolate import CubicSpline

from .black import black_price
from .dates import YEAR_MS, iso, to_ms
from .svi import calendar_range, fit_slice
from .tables import html_table
from .vol_quotes import VolQuotes, _expiry_ms, read_vol_quotes

LOCAL_VOL_MIN = 1e-4
LOCAL_VOL_MAX = 5.0
SHORTEST = 1e-6
"""Years: vols and local vols at earlier times (the pricing date itself) are read here."""
MODELS = ("svi",)
ARBITRAGE_SCHEMA = pa.schema([("source", pa.string()), ("kind", pa.string()),
                              ("expiry", pa.timestamp("ms", tz="UTC")), ("strike", pa.float64()),
                              ("value", pa.float64())])
REPORT_SCHEMA = pa.schema([("expiry", pa.timestamp("ms", tz="UTC")), ("time", pa.float64()),
                           ("quotes", pa.int64()), ("rmse", pa.float64()), ("max_error", pa.float64())])
PRICE_TOLERANCE = 1e-12  # of the forward: call prices closer than this to convex are not reported
VARIANCE_TOLERANCE = 1e-12
BOUND_GAP = 1e-6  # a slice this close in total variance to the one before was held up by it
GUARD_K = np.linspace(-12.0, 12.0, 4801)  # where fitted slices are checked for crossing


class _LinearSlice:
    """Total variance linear in k between nodes, flat beyond them."""

    def __init__(self, k: np.ndarray, w: np.ndarray):
        self.k, self.wk = k, w
        self.slope = np.diff(w) / np.diff(k)

    def w(self, k):
        return np.interp(k, self.k, self.wk)

    def derivatives(self, k):
        k = np.asarray(k)
        i = np.clip(np.searchsorted(self.k, k, side="right") - 1, 0, len(self.slope) - 1)
        inside = (k >= self.k[0]) & (k < self.k[-1])
        slope = np.where(inside, self.slope[i], 0.0) if len(self.slope) else np.zeros_like(k)
        return self.w(k), slope, np.zeros_like(slope)


def _call(forward, strike, w):
    """Undiscounted Black call on total variance w (through one year at vol √w)."""
    return black_price(forward, strike, 1.0, np.sqrt(w))


def _ms_array(expiry_ms) -> pa.Array:
    return pa.array(np.asarray(expiry_ms, dtype=np.int64), pa.int64()).cast(pa.timestamp("ms", tz="UTC"))


class VolSurface:
    """Implied and local volatility of one asset; see the module text.

    Made by :meth:`fit`, :meth:`from_grid` or :meth:`flat`. Times are ACT/365F
    years from the market's pricing date; every method broadcasts its arrays.
    """

    def __init__(self, *, _kind: Optional[str] = None, _vol: float = math.nan, _market: Any = None,
                 _asset: Optional[str] = None, _quotes: Optional[VolQuotes] = None, _expiry_ms: Sequence[int] = (),
                 _slices: Sequence = (), _bound: Sequence[bool] = (), _moves: Optional[dict] = None):
        if _kind not in ("flat", "svi", "grid"):
            raise TypeError("make a VolSurface with VolSurface.fit, VolSurface.from_grid or VolSurface.flat")
        self._kind = _kind
        self._vol = _vol
        self._market = _market
        self._asset = _asset
        self._vq = _quotes
        self._expiry_ms = np.asarray(_expiry_ms, dtype=np.int64)
        self._slices = list(_slices)
        self._bound = list(_bound)  # whether a slice's fit met the one before
        # vols added to SVI slices by quote_response: {slice: (knots in k, the vol moves there)}
        self._moves = dict(_moves or {})
        if _market is not None:
            self._T = (self._expiry_ms - _market.pricing_ms) / YEAR_MS
        else:
            self._T = np.zeros(0)
        self._guard = False
        if _kind == "svi":
            self._params = np.array([s.params for s in self._slices])
            self._guard = _crossing(self._slices)

    # ---- construction -------------------------------------------------------------------------------------

    @classmethod
    def flat(cls, vol: float) -> "VolSurface":
        """One implied vol for every expiry and strike; its local vol is the same vol."""
        if isinstance(vol, bool) or not isinstance(vol, (int, float, np.integer, np.floating)):
            raise TypeError(f"a flat vol is a number, got {type(vol).__name__}")
        if not (math.isfinite(vol) and vol > 0):
            raise ValueError(f"a flat vol must be positive and finite, got {vol}")
        return cls(_kind="flat", _vol=float(vol))

    @classmethod
    def fit(cls, market: Any, asset: str, quotes: Any, *, model: str = "svi") -> "VolSurface":
        """One arbitrage-free SVI slice per expiry of ``quotes`` (any Arrow
        producer or list of dicts; see :func:`tamrix.vol_quotes.read_vol_quotes`),
        each on or above the slice before it (see the module text)."""
        if model not in MODELS:
            raise ValueError(f"unknown vol surface model {model!r}; use one of {', '.join(MODELS)}")
        return cls._from_quotes(market, read_vol_quotes(market, asset, quotes))

    @classmethod
    def _from_quotes(cls, market: Any, vq: VolQuotes, old: Optional["VolSurface"] = None) -> "VolSurface":
        """Slices fitted to ``vq`` in expiry order, each on or above the one
        before where both are quoted (see :func:`tamrix.svi.calendar_range`).
        With ``old`` (the same expiries, other vols), a slice whose quotes did
        not move is kept when the slice before is kept too, or when it was not
        held up by that slice and still lies above the new one; the others
        start from its parameters."""
        groups = vq.groups()
        slices: List[Any] = []
        bound: List[bool] = []
        previous_k = None
        for i, (expiry, idx) in enumerate(groups):
            t = float(vq.time[idx[0]])
            k = np.log(vq.strike[idx] / vq.forward[idx])
            w = vq.vol[idx] ** 2 * t
            lower_k = None if previous_k is None else calendar_range(previous_k, k)
            lower = slices[-1] if slices and lower_k is not None else None
            previous_k = k
            if old is not None and np.array_equal(vq.vol[idx], old._vq.vol[idx]):
                if lower is None or lower is old._slices[i - 1] or (
                        not old._bound[i] and np.all(old._slices[i].w(lower_k) >= lower.w(lower_k))):
                    slices.append(old._slices[i])
                    bound.append(old._bound[i])
                    continue
            try:
                s = fit_slice(k, w, t, lower=lower, lower_k=lower_k, start=None if old is None else old._slices[i])
            except ValueError as e:
                raise ValueError(f"quotes of {vq.asset!r} expiring {iso(expiry)}: {e}") from None
            slices.append(s)
            bound.append(lower is not None and bool(np.min(s.w(lower_k) - lower.w(lower_k)) < BOUND_GAP))
        return cls(_kind="svi", _market=market, _asset=vq.asset, _quotes=vq,
                   _expiry_ms=[e for e, _ in groups], _slices=slices, _bound=bound)

    @classmethod
    def from_grid(cls, market: Any, asset: str, expiries: Sequence[Any], strikes: Sequence[float],
                  vols: Any) -> "VolSurface":
        """Implied vols ``vols[i][j]`` at ``expiries[i]`` (increasing dates or
        year fractions) and ``strikes[j]`` (increasing): bilinear in total
        variance over time and log-moneyness. Each expiry's total variance is
        linear in k = ln(K/F(T)) between its strikes and flat beyond them; at
        constant k it is linear in time between expiries."""
        strikes = np.asarray(strikes, dtype=np.float64)
        vols = np.asarray(vols, dtype=np.float64)
        expiry_ms = np.array([_expiry_ms(e, market.pricing_ms, f"expiry {i}") for i, e in enumerate(expiries)],
                             dtype=np.int64)
        if strikes.ndim != 1 or len(strikes) == 0 or not np.all(np.isfinite(strikes) & (strikes > 0)):
            raise ValueError("strikes must be a list of positive numbers")
        if np.any(np.diff(strikes) <= 0):
            raise ValueError("strikes must increase")
        if len(expiry_ms) == 0 or np.any(np.diff(expiry_ms) <= 0):
            raise ValueError("expiries must increase")
        if np.any(expiry_ms <= market.pricing_ms):
            i = int(np.argmax(expiry_ms <= market.pricing_ms))
            raise ValueError(f"expiry {i} ({iso(int(expiry_ms[i]))}) is not after the pricing date "
                             f"{market.pricing_date}")
        if vols.shape != (len(expiry_ms), len(strikes)):
            raise ValueError(f"vols must be one row per expiry and one column per strike: "
                             f"{len(expiry_ms)} x {len(strikes)}, got {vols.shape}")
        bad = ~(np.isfinite(vols) & (vols > 0))
        if np.any(bad):
            i, j = np.argwhere(bad)[0]
            raise ValueError(f"vol at expiry {i}, strike {j} ({strikes[j]:g}) is {vols[i, j]} - not a positive "
                             "number")
        rows = [{"expiry": int(e), "strike": float(k), "vol": float(v)}
                for e, row in zip(expiry_ms, vols) for k, v in zip(strikes, row)]
        table = pa.table({"expiry": _ms_array([r["expiry"] for r in rows]),
                          "strike": [r["strike"] for r in rows], "vol": [r["vol"] for r in rows]})
        vq = read_vol_quotes(market, asset, table)
        return cls._from_grid_quotes(market, vq)

    @classmethod
    def _from_grid_quotes(cls, market: Any, vq: VolQuotes) -> "VolSurface":
        groups = vq.groups()
        slices = [_LinearSlice(np.log(vq.strike[idx] / vq.forward[idx]), vq.vol[idx] ** 2 * vq.time[idx])
                  for _, idx in groups]
        return cls(_kind="grid", _market=market, _asset=vq.asset, _quotes=vq,
                   _expiry_ms=[e for e, _ in groups], _slices=slices, _bound=[False] * len(slices))

    # ---- what it was made from ----------------------------------------------------------------------------

    @property
    def quotes(self) -> Optional[pa.Table]:
        """The table the surface was fitted to (a grid's as rows of "expiry",
        "strike" and "vol"; a moved surface's with its moved vols in "vol"
        and without prices, in the same rows); None for a flat surface."""
        return None if self._vq is None else self._vq.table

    @property
    def quote_points(self) -> Optional[pa.Table]:
        """The quotes as read, in the rows of :attr:`quotes`: "expiry" (a
        date), "time" (years), "strike", "forward" and "vol" (prices turned
        into vols); None for a flat surface."""
        if self._vq is None:
            return None
        days = (self._vq.expiry_ms // 86_400_000).astype(np.int32)
        return pa.table({"expiry": pa.array(days, pa.date32()), "time": self._vq.time, "strike": self._vq.strike,
                         "forward": self._vq.forward, "vol": self._vq.vol})

    @property
    def asset(self) -> Optional[str]:
        return self._asset

    @property
    def expiries(self) -> List[str]:
        """The expiries of the slices, as ISO text."""
        return [iso(int(e)) for e in self._expiry_ms]

    @property
    def expiry_times(self) -> np.ndarray:
        """The expiries of the slices in years (none for a flat surface); the
        local vol jumps there."""
        return self._T.copy()

    @property
    def flat_vol(self) -> Optional[float]:
        """The vol of a flat surface, None for any other."""
        return self._vol if self._kind == "flat" else None

    @property
    def min_vol(self) -> float:
        """The lowest vol quoted (a flat surface's vol): how far down a parallel shift may go."""
        return self._vol if self._vq is None else float(np.min(self._vq.vol))

    def atm_vol(self, time: float) -> float:
        """The implied vol at the forward, ``time`` years on."""
        if self._kind == "flat":
            return self._vol
        t = max(float(time), SHORTEST)
        return float(self.vol(t, float(self._forward(np.asarray(t)))))

    def max_vol(self, time: float, width: float) -> float:
        """The highest implied vol ``time`` years on over log-moneyness
        within ``width`` of the forward (on 201 points)."""
        if self._kind == "flat":
            return self._vol
        t = max(float(time), SHORTEST)
        k = np.linspace(-abs(width), abs(width), 201)
        return float(np.max(self.vol(t, float(self._forward(np.asarray(t))) * np.exp(k))))

    def _rebuilt(self, vol: np.ndarray) -> "VolSurface":
        vq = self._vq.with_vols(vol)
        if self._kind == "grid":
            return self._from_grid_quotes(self._market, vq)
        return self._from_quotes(self._market, vq, old=self)

    def quote_response(self, row: int, dvol: float) -> "VolSurface":
        """The surface with the vol of quote ``row`` moved by ``dvol`` without
        fitting again: its expiry's slice takes, on top of its SVI vols, a
        vol move that is ``dvol`` at the quote, 0 at the slice's other quotes
        and a clamped cubic spline in log-moneyness between them (held beyond
        the end quotes); the other slices are held. Unlike
        :meth:`bumped_quote`, whose fit may land on another of a slice's many
        near-equal fits, it is linear and local in ``dvol``, and the moves of
        all of a slice's quotes add up to a parallel move of that slice: the
        surface :func:`tamrix.vega_buckets` differentiates. A grid surface,
        linear in its vols already, is made again."""
        if self._kind != "svi":
            return self.bumped_quote(row, dvol)
        self._check_row(row, dvol)
        vol = self._vq.vol.copy()
        vol[row] += dvol
        groups = self._vq.groups()
        i = next(n for n, (_, idx) in enumerate(groups) if row in idx)
        idx = groups[i][1]
        knots = np.log(self._vq.strike[idx] / self._vq.forward[idx])
        moved = self._moves.get(i, (knots, np.zeros(len(idx))))[1] + np.where(idx == row, float(dvol), 0.0)
        return VolSurface(_kind="svi", _market=self._market, _asset=self._asset, _quotes=self._vq.with_vols(vol),
                          _expiry_ms=self._expiry_ms, _slices=self._slices, _bound=self._bound,
                          _moves={**self._moves, i: (knots, moved)})

    def _check_row(self, row: int, dvol: float) -> None:
        if self._vq is None:
            raise ValueError("a flat surface has no quotes; use shifted(dvol)")
        n = len(self._vq)
        if isinstance(row, bool) or not isinstance(row, (int, np.integer)) or not 0 <= row < n:
            raise ValueError(f"row must be a quote's row number, 0 to {n - 1}; got {row!r}")
        if not math.isfinite(dvol):
            raise ValueError(f"dvol must be finite, got {dvol}")

    def bumped_quote(self, row: int, dvol: float) -> "VolSurface":
        """The surface made again with the vol of quote ``row`` (its row in
        :attr:`quotes`) moved by ``dvol`` (0.01 is one vol point). Slices of
        earlier expiries are kept as they are, and later ones too unless they
        met the slice before them."""
        self._check_row(row, dvol)
        vol = self._vq.vol.copy()
        vol[row] += dvol
        if not vol[row] > 0:
            raise ValueError(f"quote row {row}: vol {self._vq.vol[row]:g} moved by {dvol:g} is not positive")
        return self._rebuilt(vol)

    def shifted(self, dvol: float) -> "VolSurface":
        """Every vol quoted (or the flat vol) moved by ``dvol``, the surface made again."""
        if not math.isfinite(dvol):
            raise ValueError(f"dvol must be finite, got {dvol}")
        if self._kind == "flat":
            if not self._vol + dvol > 0:
                raise ValueError(f"the flat vol {self._vol:g} moved by {dvol:g} is not positive")
            return VolSurface.flat(self._vol + dvol)
        vol = self._vq.vol + dvol
        if not np.all(vol > 0):
            raise ValueError(f"quote row {int(np.argmin(vol))}: vol {self._vq.vol[np.argmin(vol)]:g} moved by "
                             f"{dvol:g} is not positive")
        return self._rebuilt(vol)

    # ---- values -------------------------------------------------------------------------------------------

    def _years(self, expiry: Any) -> np.ndarray:
        """Year fractions of dates or of numbers already in years."""
        if isinstance(expiry, (float, np.floating)) or (isinstance(expiry, (int, np.integer))
                                                       and not isinstance(expiry, bool) and abs(expiry) < 1000):
            return np.asarray(float(expiry))
        if isinstance(expiry, (pa.Array, pa.ChunkedArray)):
            expiry = expiry.to_numpy(zero_copy_only=False)
        elif hasattr(expiry, "to_numpy") and not isinstance(expiry, np.ndarray):  # pandas, polars
            expiry = expiry.to_numpy()
        arr = expiry if isinstance(expiry, np.ndarray) else None
        if arr is not None and np.issubdtype(arr.dtype, np.floating):
            return arr.astype(np.float64)
        if self._market is None:
            if arr is not None and np.issubdtype(arr.dtype, np.integer) and np.all(np.abs(arr) < 1000):
                return arr.astype(np.float64)
            raise ValueError("a flat surface has no pricing date: give expiries as year fractions")
        pricing = self._market.pricing_ms
        if arr is not None and np.issubdtype(arr.dtype, np.datetime64):
            return (arr.astype("datetime64[ms]").astype(np.int64) - pricing) / YEAR_MS
        if arr is not None and np.issubdtype(arr.dtype, np.integer) and np.all(np.abs(arr) < 1000):
            return arr.astype(np.float64)
        if isinstance(expiry, (list, tuple, np.ndarray)):
            items = np.asarray(expiry, dtype=object)
            out = np.empty(items.shape)
            for i, e in np.ndenumerate(items):
                out[i] = self._years(e)
            return out
        return np.asarray((to_ms(expiry) - pricing) / YEAR_MS)

    def _forward(self, t: np.ndarray) -> np.ndarray:
        return np.asarray(self._market.forward(self._asset, t))

    def _parts(self, t: np.ndarray, y: np.ndarray, derivatives: bool):
        """w and, with ``derivatives``, ∂w/∂T, ∂w/∂y and ∂²w/∂y² at times ``t``
        and log-moneyness ``y`` (broadcast together)."""
        T = self._T
        n = len(T)
        j = np.searchsorted(T, t, side="right")  # slices at or before t
        before, after = t <= T[0], j >= n
        lo = np.clip(j - 1, 0, n - 1)
        hi = np.clip(j, 0, n - 1)
        span = T[hi] - T[lo]
        with np.errstate(divide="ignore", invalid="ignore"):
            lam = np.where(span > 0, (t - T[lo]) / span, 0.0)
            d_lam = np.where(span > 0, 1.0 / span, 0.0)
        # w = scale w_lo + beta (w_hi - w_lo): linear between slices, in proportion to time outside them
        edge = np.where(before, T[0], T[-1])
        outside = before | after
        scale = np.where(outside, t / edge, 1.0)
        d_scale = np.where(outside, 1.0 / edge, 0.0)
        beta = np.where(outside, 0.0, lam)
        d_beta = np.where(outside, 0.0, d_lam)
        shape = np.broadcast_shapes(np.shape(t), np.shape(y))
        inner = beta != 0
        if self._kind == "svi":
            # the slices' parameters taken at the times' shape, broadcast against y in the arithmetic
            parts = self._svi_guarded if self._guard else self._svi_parts
            w_lo = parts(lo, y, derivatives)
            w_hi = parts(hi, y, derivatives) if np.any(inner) else [0.0] * len(w_lo)
        else:
            y_b = np.broadcast_to(y, shape)
            w_lo = self._slice_parts(np.broadcast_to(lo, shape), y_b, derivatives)
            inner = np.broadcast_to(inner, shape)
            w_hi = [np.zeros(shape) for _ in w_lo]
            if np.any(inner):
                for out, part in zip(w_hi, self._slice_parts(np.broadcast_to(hi, shape)[inner], y_b[inner],
                                                             derivatives)):
                    out[inner] = part
        rise = [h - lo_ for h, lo_ in zip(w_hi, w_lo)]
        w = scale * w_lo[0] + beta * rise[0]
        # never past the later slice by a rounding, so that w does not fall at the slice's expiry
        w = np.where(inner & (rise[0] >= 0), np.minimum(w, w_hi[0]), w)
        if not derivatives:
            return (w,)
        return (w, d_scale * w_lo[0] + d_beta * rise[0], scale * w_lo[1] + beta * rise[1],
                scale * w_lo[2] + beta * rise[2])

    def _svi_parts(self, index: np.ndarray, y: np.ndarray, derivatives: bool):
        a, b, rho, m, sigma = (self._params[index, c] for c in range(5))
        x = y - m
        s = np.sqrt(x * x + sigma * sigma)
        w = a + b * (rho * x + s)
        parts = (w, b * (rho + x / s), b * sigma * sigma / (s * s * s)) if derivatives or self._moves else (w,)
        if self._moves:
            parts = self._moved_parts(index, y, parts)
        return parts if derivatives else parts[:1]

    def _moved_parts(self, index: Any, y: np.ndarray, parts: tuple) -> tuple:
        """w, ∂w/∂y and ∂²w/∂y² with each moved slice's vol move added: for
        w = v² T and a move d(y), (v + d)² T and its derivatives."""
        shape = np.broadcast_shapes(np.shape(index), np.shape(y))
        out = [np.array(np.broadcast_to(p, shape), dtype=np.float64) for p in parts]
        yb = np.broadcast_to(y, shape)
        for j, (knots, moves) in self._moves.items():
            mine = np.broadcast_to(np.asarray(index) == j, shape)
            if not np.any(mine):
                continue
            T = float(self._T[j])
            spline = CubicSpline(knots, moves, bc_type="clamped") if len(knots) > 1 else None
            yj = yb[mine]
            inside = (yj > knots[0]) & (yj < knots[-1])
            held = np.clip(yj, knots[0], knots[-1])
            d = spline(held) if spline is not None else np.full(yj.shape, moves[0])
            d1 = np.where(inside, spline(held, 1), 0.0) if spline is not None else np.zeros(yj.shape)
            d2 = np.where(inside, spline(held, 2), 0.0) if spline is not None else np.zeros(yj.shape)
            w, w1, w2 = out[0][mine], out[1][mine], out[2][mine]
            v = np.sqrt(w / T)
            v1 = w1 / (2.0 * v * T)
            v2 = (w2 - 2.0 * T * v1 * v1) / (2.0 * v * T)
            u = v + d
            out[0][mine] = u * u * T
            out[1][mine] = 2.0 * T * u * (v1 + d1)
            out[2][mine] = 2.0 * T * ((v1 + d1) ** 2 + u * (v2 + d2))
        return tuple(out)

    def _svi_guarded(self, index: np.ndarray, y: np.ndarray, derivatives: bool):
        """The largest w of the slices up to ``index`` at y, with the
        derivatives of the slice that gives it."""
        best = self._svi_parts(0, y, derivatives)
        for j in range(1, len(self._slices)):
            other = self._svi_parts(j, y, derivatives)
            take = (index >= j) & (other[0] >= best[0])
            best = tuple(np.where(take, o, b) for o, b in zip(other, best))
        return best

    def _slice_parts(self, index: np.ndarray, y: np.ndarray, derivatives: bool):
        """w (and its derivatives in y) of slice ``index[i]`` at ``y[i]``."""
        outs = [np.empty(np.shape(y)) for _ in range(3 if derivatives else 1)]
        for i, sl in enumerate(self._slices):
            mine = index == i
            if np.any(mine):
                parts = sl.derivatives(y[mine]) if derivatives else (sl.w(y[mine]),)
                for out, part in zip(outs, parts):
                    out[mine] = part
        return tuple(outs)

    def total_variance(self, time: Any, strike: Any) -> np.ndarray:
        """vol² T at times ``time`` (years, ≥ 0) and strikes, broadcast together."""
        t = np.asarray(time, dtype=np.float64)
        k = np.asarray(strike, dtype=np.float64)
        _check_times(t)
        _check_strikes(k)
        if self._kind == "flat":
            return np.broadcast_to(self._vol * self._vol * t, np.broadcast_shapes(t.shape, k.shape)).copy()
        y = np.log(k / self._forward(t))
        return _out(self._parts(t, y, False)[0])

    def vol(self, expiry: Any, strike: Any) -> np.ndarray:
        """Implied Black vols at ``expiry`` (dates, or year fractions as floats)
        and ``strike``, broadcast together; a float for scalars."""
        k = np.asarray(strike, dtype=np.float64)
        _check_strikes(k)
        if self._kind == "flat":
            try:
                shape = np.shape(self._years(expiry))
            except ValueError:
                shape = np.shape(np.asarray(expiry, dtype=object))
            return _out(np.full(np.broadcast_shapes(shape, k.shape), self._vol))
        t = self._years(expiry)
        _check_times(t)
        t = np.maximum(t, SHORTEST)
        y = np.log(k / self._forward(t))
        return _out(np.sqrt(self._parts(t, y, False)[0] / t))

    def local_vol(self, time: Any, spot: Any) -> np.ndarray:
        """Dupire local vol at times ``time`` (years; the pricing date is read
        at :data:`SHORTEST`) and spot levels, broadcast together.

        Where the formula is undefined (its denominator or ∂w/∂T not positive)
        the implied vol there is taken; every value is kept within
        [LOCAL_VOL_MIN, LOCAL_VOL_MAX], with one warning per call counting the
        points replaced or clipped."""
        t = np.asarray(time, dtype=np.float64)
        s = np.asarray(spot, dtype=np.float64)
        _check_times(t)
        _check_strikes(s, "spot")
        if self._kind == "flat":
            return _out(np.full(np.broadcast_shapes(t.shape, s.shape), self._vol))
        t = np.maximum(t, SHORTEST)
        y = np.log(s / self._forward(t))
        w, w_t, w_y, w_yy = self._parts(t, y, True)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = y / w
            den = 1.0 - ratio * w_y + 0.25 * (-0.25 - 1.0 / w + ratio * ratio) * w_y * w_y + 0.5 * w_yy
            lv = np.sqrt(w_t / den)
            defined = (den > 0) & (w_t > 0) & np.isfinite(lv)
            lv = np.where(defined, lv, np.sqrt(w / t))
        clipped = ~defined | (lv < LOCAL_VOL_MIN) | (lv > LOCAL_VOL_MAX)
        count = int(np.count_nonzero(clipped))
        if count:
            warnings.warn(f"local vol of {self._asset!r} undefined or outside [{LOCAL_VOL_MIN:g}, "
                          f"{LOCAL_VOL_MAX:g}] at {count} of {clipped.size} points: the implied vol taken where "
                          "undefined, the bounds elsewhere", UserWarning, stacklevel=2)
            lv = np.clip(np.where(np.isfinite(lv), lv, LOCAL_VOL_MIN), LOCAL_VOL_MIN, LOCAL_VOL_MAX)
        return _out(lv)

    # ---- checks -------------------------------------------------------------------------------------------

    def fit_report(self) -> pa.Table:
        """One row per expiry: "expiry", "time" (years), "quotes" (count),
        "rmse" and "max_error" of the surface's vol against the quoted vol, in
        vol points (0.01 of vol)."""
        if self._vq is None:
            return REPORT_SCHEMA.empty_table()
        vq = self._vq
        err = 100.0 * (self.vol(vq.time, vq.strike) - vq.vol)
        rows = [(e, float(vq.time[idx[0]]), len(idx), float(np.sqrt(np.mean(err[idx] ** 2))),
                 float(np.max(np.abs(err[idx])))) for e, idx in vq.groups()]
        cols = list(zip(*rows))
        return pa.Table.from_arrays([_ms_array(cols[0]), pa.array(cols[1]), pa.array(cols[2], pa.int64()),
                                     pa.array(cols[3]), pa.array(cols[4])], schema=REPORT_SCHEMA)

    def arbitrage(self) -> pa.Table:
        """Violations of no-arbitrage, one row each: "source" ("quotes": the raw
        quotes; "surface": the fitted slices), "kind", "expiry", "strike" and
        "value" (the size of the violation); no rows when there are none.

        - "butterfly": call prices not convex in strike (the quotes'
          neighbouring strikes; the surface's on a fine grid per expiry): the
          call price above the chord of its neighbours, per unit of forward;
        - "spread": a call price rising with the strike, per unit of forward;
        - "calendar": total variance lower than the previous expiry's at the
          same log-moneyness (the quotes' compared with the previous
          expiry's quotes interpolated linearly in k, inside their range; the
          slices' where the fit holds them in order, see
          :func:`tamrix.svi.calendar_range`: beyond, the surface takes the
          larger total variance).
        """
        rows: List[Tuple[str, str, int, float, float]] = []
        if self._vq is None:
            return ARBITRAGE_SCHEMA.empty_table()
        vq = self._vq
        groups = vq.groups()
        prev = None
        for e, idx in groups:
            F, K, w = vq.forward[idx[0]], vq.strike[idx], vq.total_variance[idx]
            rows += [("quotes",) + r for r in _strike_violations(e, F, K, _call(F, K, w))]
            k = np.log(K / F)
            if prev is not None:
                pk, pw = prev
                inside = (k >= pk[0]) & (k <= pk[-1])
                drop = np.interp(k, pk, pw) - w
                for j in np.flatnonzero(inside & (drop > VARIANCE_TOLERANCE)):
                    rows.append(("quotes", "calendar", e, float(K[j]), float(drop[j])))
            prev = (k, w)
        previous_k = None
        for i, (e, idx) in enumerate(groups):
            F = vq.forward[idx[0]]
            quoted = np.log(vq.strike[idx] / F)
            k = np.linspace(*_span(quoted), 401)
            w = self._slices[i].w(k)
            rows += [("surface",) + r for r in _strike_violations(e, F, F * np.exp(k), _call(F, F * np.exp(k), w),
                                                                  worst_only=True)]
            both = None if previous_k is None else calendar_range(previous_k, quoted, 401)
            if both is not None:
                drop = self._slices[i - 1].w(both) - self._slices[i].w(both)
                j = int(np.argmax(drop))
                if drop[j] > VARIANCE_TOLERANCE:
                    rows.append(("surface", "calendar", e, float(F * math.exp(both[j])), float(drop[j])))
            previous_k = quoted
        if not rows:
            return ARBITRAGE_SCHEMA.empty_table()
        cols = list(zip(*rows))
        return pa.Table.from_arrays([pa.array(cols[0]), pa.array(cols[1]), _ms_array(cols[2]),
                                     pa.array(cols[3], pa.float64()), pa.array(cols[4], pa.float64())],
                                    schema=ARBITRAGE_SCHEMA)

    # ---- display ------------------------------------------------------------------------------------------

    def _summary(self) -> List[tuple]:
        if self._kind == "flat":
            return [("flat vol", f"{self._vol:g}")]
        return [("asset", self._asset), ("pricing date", self._market.pricing_date),
                ("model", "SVI slices" if self._kind == "svi" else "bilinear grid"),
                ("expiries", f"{len(self._T)}, to {iso(int(self._expiry_ms[-1]))}"), ("quotes", len(self._vq))]

    def __repr__(self) -> str:
        if self._kind == "flat":
            return f"VolSurface.flat({self._vol:g})"
        model = "svi" if self._kind == "svi" else "grid"
        return (f"VolSurface({self._asset!r}, {model}, {len(self._T)} expiries to "
                f"{iso(int(self._expiry_ms[-1]))}, {len(self._vq)} quotes)")

    def _repr_html_(self) -> str:
        return html_table("VolSurface", self._summary(), None if self._kind == "flat" else self.fit_report())


def _crossing(slices: Sequence[Any]) -> bool:
    """Whether some slice lies below an earlier one anywhere (on a wide grid
    of k, or in the limit of its wings)."""
    top = slices[0].w(GUARD_K)
    right, left = slices[0].b * (1 + slices[0].rho), slices[0].b * (1 - slices[0].rho)
    for s in slices[1:]:
        w = s.w(GUARD_K)
        if np.any(w < top) or s.b * (1 + s.rho) < right or s.b * (1 - s.rho) < left:
            return True
        top = w
        right, left = s.b * (1 + s.rho), s.b * (1 - s.rho)
    return False


def _span(k: np.ndarray) -> Tuple[float, float]:
    lo, hi = float(np.min(k)), float(np.max(k))
    pad = 0.5 * max(hi - lo, 0.2)
    return lo - pad, hi + pad


def _strike_violations(expiry: int, F: float, K: np.ndarray, C: np.ndarray, worst_only: bool = False):
    """("butterfly" or "spread", expiry, strike, size) of call prices ``C`` at
    increasing strikes ``K``: above the chord of their neighbours, or rising."""
    out = []
    tol = PRICE_TOLERANCE * F
    rise = (C[1:] - C[:-1]) / F
    bad = np.flatnonzero(rise > PRICE_TOLERANCE)
    if worst_only and len(bad):
        bad = bad[[int(np.argmax(rise[bad]))]]
    out += [("spread", expiry, float(K[j + 1]), float(rise[j])) for j in bad]
    if len(K) >= 3:
        lam = (K[2:] - K[1:-1]) / (K[2:] - K[:-2])
        excess = C[1:-1] - (lam * C[:-2] + (1.0 - lam) * C[2:])
        bad = np.flatnonzero(excess > tol)
        if worst_only and len(bad):
            bad = bad[[int(np.argmax(excess[bad]))]]
        out += [("butterfly", expiry, float(K[j + 1]), float(excess[j] / F)) for j in bad]
    return out


def _check_times(t: np.ndarray) -> None:
    if not np.all(np.isfinite(t) & (t >= 0)):
        bad = np.asarray(t)[~(np.isfinite(t) & (t >= 0))].flat[0]
        raise ValueError(f"times must be finite years from the pricing date, not before it; got {bad}")


def _check_strikes(k: np.ndarray, what: str = "strike") -> None:
    if not np.all(np.isfinite(k) & (k > 0)):
        bad = np.asarray(k)[~(np.isfinite(k) & (k > 0))].flat[0]
        raise ValueError(f"every {what} must be a positive number, got {bad}")


def _out(values: np.ndarray):
    return float(values) if np.ndim(values) == 0 else values
