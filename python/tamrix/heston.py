"""Heston's stochastic volatility: European prices in closed form
(:func:`heston_price`), a Monte Carlo process (:class:`Heston`) and its
calibration to option quotes (:meth:`Heston.calibrate`).

Under the pricing measure the asset S and its variance v follow

    dS / S = (r(t) - q(t)) dt + sqrt(v) dW1,   dv = kappa (theta - v) dt + xi sqrt(v) dW2,

corr(dW1, dW2) = rho, v(0) = v0, the drift r - q being whatever makes
E[S(t)] the market's forward F(t) of the asset.
"""
from __future__ import annotations

import math
import warnings
from typing import Any, Optional, Sequence

import numpy as np
import pyarrow as pa
from scipy.optimize import least_squares
from scipy.special import ndtri


from .heston_pricing import check_parameters, heston_price, price_flat
from .market import Market
from .process import restart_paths

__all__ = ["Heston", "heston_price"]

PSI_SWITCH = 1.5  # QE: the quadratic form for psi = s^2 / m^2 up to this, the exponential above
_NAMES = ("v0", "kappa", "theta", "xi", "rho")
# bounds of the calibration, in the order of _NAMES
_LOWER = np.array([1e-8, 1e-4, 1e-8, 1e-4, -0.999])
_UPPER = np.array([4.0, 50.0, 4.0, 10.0, 0.999])


class _ForwardCurve:
    """The asset's forward at year fractions, from the market; a plain
    object, so that processes pickle for worker processes."""

    def __init__(self, market: Market, asset: str):
        if not isinstance(market, Market):
            raise TypeError(f"market must be a tamrix.Market, got {type(market).__name__}")
        if asset == market.base:
            raise ValueError(f"{asset!r} is the market's base currency (a ZeroRates curve); a process of a spot "
                             "needs forwards (tamrix.Forwards)")
        market.forward(asset, 0.0)  # an asset with forwards
        self.market, self.asset = market, asset

    def __call__(self, t: np.ndarray) -> np.ndarray:
        return np.asarray(self.market.forward(self.asset, t))


class _Stepper:
    """What the processes share: the paths' clock, the asset's forwards, the
    discount factor of each move and sub-steps of at most 1 / steps_per_year."""

    def _setup_market(self, asset: str, market: Market, steps_per_year: float, antithetic: bool) -> None:
        if not (isinstance(steps_per_year, (int, float, np.integer, np.floating)) and math.isfinite(steps_per_year)
                and steps_per_year > 0):
            raise ValueError(f"steps_per_year must be a positive number, got {steps_per_year!r}")
        self.asset, self.market = str(asset), market
        self._forward = _ForwardCurve(market, self.asset)
        self.spot0 = float(self._forward(np.zeros(1))[0])
        self.steps_per_year, self.antithetic = float(steps_per_year), bool(antithetic)

    def start(self, paths: int, seed: Optional[int]) -> None:
        """Back to time 0 with ``paths`` paths and a fresh generator."""
        restart_paths(self, paths, seed)
        self._restart()

    def _grid(self, t: float) -> np.ndarray:
        """The sub-step times from the current time to t, both ends included."""
        dt = t - self.t
        if not dt >= 0.0:
            raise ValueError(f"time goes back from {self.t} to {t}")
        n = max(1, math.ceil(dt * self.steps_per_year - 1e-9))
        grid = self.t + dt * np.arange(n + 1) / n
        grid[-1] = t
        return grid

    def _discount(self, t0: float, t1: float) -> float:
        d = self.market.discount(np.array([t0, t1]))
        return float(d[1] / d[0])

    def normals(self, n: int) -> np.ndarray:
        if not self.antithetic:
            return self.rng.standard_normal(n)
        half = self.rng.standard_normal(n // 2)
        return np.concatenate([half, -half])

    def uniforms(self, n: int) -> np.ndarray:
        if not self.antithetic:
            return self.rng.random(n)
        half = self.rng.random(n // 2)
        return np.concatenate([half, 1.0 - half])

    def get_value(self, name: str) -> Optional[np.ndarray]:
        return self.spot if name == self.asset else None


class Heston(_Stepper):
    """Monte Carlo paths of one asset under Heston's model, all paths at once.

    The variance moves by Andersen's quadratic-exponential scheme (the
    quadratic form while psi = s^2 / m^2 <= 1.5), the log-spot by his
    central discretisation of the integrated variance with the martingale
    correction, so that on every sub-step E[S(t + h) / S(t)] is exactly the
    ratio of the market's forwards F(t + h) / F(t) (whatever rates and
    carry the market holds). Where the correction does not exist (a large
    step with rho > 0) the step goes uncorrected. ``advance(t)`` moves in
    ceil((t - now) x ``steps_per_year``) equal sub-steps and returns the
    base currency's discount factor over the move. ``get_value(asset)``
    is the spot per path. With ``antithetic``, the second half of the paths
    takes the mirrored draws (1 - U, -Z) of the first.

    The parameters need v0 >= 0, kappa > 0, theta >= 0, xi >= 0 and
    |rho| <= 1; the Feller condition 2 kappa theta >= xi^2 need not hold
    (the scheme keeps v >= 0 either way). xi = 0 gives a deterministic
    variance. ``fit``, after :meth:`calibrate`, is the table of quotes and
    the model's vols."""

    def __init__(self, asset: str, market: Market, v0: float, kappa: float, theta: float, xi: float, rho: float, *,
                 steps_per_year: float = 52, antithetic: bool = True):
        for name, value in zip(_NAMES, (v0, kappa, theta, xi, rho)):
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
                raise TypeError(f"{name} must be a number, got {value!r}")
        check_parameters(v0, kappa, theta, xi, rho)
        self.v0, self.kappa, self.theta, self.xi, self.rho = map(float, (v0, kappa, theta, xi, rho))
        self._setup_market(asset, market, steps_per_year, antithetic)
        self.fit: Optional[pa.Table] = None
        self.start(2 if self.antithetic else 1, None)

    @property
    def parameters(self) -> dict:
        """{"v0", "kappa", "theta", "xi", "rho"}."""
        return dict(zip(_NAMES, (self.v0, self.kappa, self.theta, self.xi, self.rho)))

    @property
    def vol(self) -> float:
        """sqrt(v0): the instantaneous vol at the start, which a vol scenario moves."""
        return math.sqrt(self.v0)

    def _restart(self) -> None:
        self.y = np.zeros(self.paths)  # ln(S / F(t))
        self.v = np.full(self.paths, self.v0)
        self.spot = np.full(self.paths, self.spot0)

    def price(self, strike: Any, expiry: Any, kind: Any = "call") -> Any:
        """European prices in closed form on the market's forward and discount
        factor at ``expiry`` (years); arrays broadcast."""
        t = np.asarray(expiry, dtype=np.float64)
        f = self._forward(np.ravel(t)).reshape(t.shape)
        d = self.market.discount(t)
        return heston_price(f, strike, t, self.v0, self.kappa, self.theta, self.xi, self.rho, discount=d, kind=kind)

    def _step(self, h: float) -> None:
        """One sub-step of length h of every path."""
        kappa, theta, xi, rho = self.kappa, self.theta, self.xi, self.rho
        v, n = self.v, self.paths
        e = math.exp(-kappa * h)
        m = theta + (v - theta) * e
        z = self.normals(n)
        if xi == 0.0:  # the variance is deterministic
            w = 0.5 * h * (v + m)
            self.y = self.y - 0.5 * w + np.sqrt(w) * z
            self.v = m
            return
        u = self.uniforms(n)
        s2 = v * (xi * xi * e * (1.0 - e) / kappa) + theta * xi * xi * (1.0 - e) ** 2 / (2.0 * kappa)
        # the log-spot over the step, the integrated variance by the trapezium (gamma1 = gamma2 = 1/2)
        k1 = 0.5 * h * (kappa * rho / xi - 0.5) - rho / xi
        k2 = 0.5 * h * (kappa * rho / xi - 0.5) + rho / xi
        k3 = k4 = 0.5 * h * (1.0 - rho * rho)
        big_a = k2 + 0.5 * k4
        v_next = np.zeros(n)
        log_m = np.zeros(n)  # ln E[exp(A v') | v], which makes the step a martingale
        ok = np.ones(n, dtype=bool)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            psi = s2 / (m * m)
            quad = psi <= PSI_SWITCH  # False where m = 0 (psi is NaN)
            q = np.flatnonzero(quad)
            # quadratic: v' = a (b + Z)^2
            inv = 2.0 / psi[q]
            b2 = inv - 1.0 + np.sqrt(inv * (inv - 1.0))
            aq = m[q] / (1.0 + b2)
            v_next[q] = aq * (np.sqrt(b2) + ndtri(np.clip(u[q], 1e-300, 1.0 - 1e-16))) ** 2
            one_less = 1.0 - 2.0 * big_a * aq
            log_m[q] = big_a * b2 * aq / one_less - 0.5 * np.log(one_less)
            ok[q] = one_less > 0.0
            # exponential: v' = 0 with probability p, else exponential with rate beta; v' = 0 where m = 0
            x = np.flatnonzero(~quad & (m > 0.0))
            if x.size:
                px = (psi[x] - 1.0) / (psi[x] + 1.0)
                beta = (1.0 - px) / m[x]
                ux = u[x]
                v_next[x] = np.where(ux > px, np.log((1.0 - px) / np.maximum(1.0 - ux, 1e-300)) / beta, 0.0)
                log_m[x] = np.log(px + beta * (1.0 - px) / (beta - big_a))
                ok[x] = beta > big_a
            ok &= np.isfinite(log_m)
            k0 = np.where(ok, -log_m - (k1 + 0.5 * k3) * v, -rho * kappa * theta * h / xi)
        self.y = self.y + k0 + k1 * v + k2 * v_next + np.sqrt(np.maximum(k3 * v + k4 * v_next, 0.0)) * z
        self.v = v_next

    def advance(self, t: float) -> float:
        grid = self._grid(t)
        for h in np.diff(grid):
            if h > 0.0:
                self._step(float(h))
        fwd = self._forward(grid[-1:])[0]
        self.spot = fwd * np.exp(self.y)
        t0, self.t = self.t, float(t)
        return self._discount(t0, self.t)

    def bumped(self, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0, asset: Optional[str] = None) -> "Heston":
        """A new process after a scenario move: ``spot`` relative (its forward
        curve scales with it), ``rate`` a parallel shift of the base curve, as
        :meth:`Market.bumped` moves them; ``vol`` absolute, added to sqrt(v0)
        and sqrt(theta) (each held at 0 or above)."""
        moves = asset is None or asset == self.asset
        market = self.market.bumped(spot=spot if moves else 0.0, rate=rate, asset=self.asset if moves else None) \
            if (spot and moves) or rate else self.market
        v0 = max(math.sqrt(self.v0) + vol, 0.0) ** 2 if vol else self.v0
        theta = max(math.sqrt(self.theta) + vol, 0.0) ** 2 if vol else self.theta
        return Heston(self.asset, market, v0, self.kappa, theta, self.xi, self.rho,
                      steps_per_year=self.steps_per_year, antithetic=self.antithetic)

    def __repr__(self) -> str:
        return (f"Heston({self.asset!r}, v0={self.v0:g}, kappa={self.kappa:g}, theta={self.theta:g}, xi={self.xi:g}, "
                f"rho={self.rho:g}, steps_per_year={self.steps_per_year:g}, antithetic={self.antithetic})")

    @classmethod
    def calibrate(cls, market: Market, asset: str, quotes: Any, *, initial: Optional[Any] = None,
                  **process: Any) -> "Heston":
        """The Heston process whose European prices fit option quotes on ``asset``.

        ``quotes`` is a table (any Arrow producer, or a list of dicts) of
        "expiry", "strike" and "vol" (or "price" and "kind"), as
        :func:`tamrix.vol_quotes.read_vol_quotes` reads it; each quote's
        forward and discount factor are the market's. The fit is least
        squares over the out-of-the-money option of each quote (the call from
        the forward up, the put below), on the errors of the model's implied
        vols. Their slopes in the five parameters are the prices' slopes (the
        integrals of the characteristic function's own slopes, worked out with
        the prices) over the Black vega at the model's vol.

        ``initial`` is the starting point, a mapping or sequence of (v0,
        kappa, theta, xi, rho); by default v0 and theta are the squares of the
        vols nearest the money at the first and last expiry, kappa 1, xi 0.5
        and rho -0.5. The bounds are v0, theta in [1e-8, 4], kappa in
        [1e-4, 50], xi in [1e-4, 10], rho in [-0.999, 0.999]. Other keywords
        (``steps_per_year``, ``antithetic``) go to the process.

        The result's ``fit`` is a table of "expiry", "strike", "market_vol",
        "model_vol" and "error" (model less market), one row per quote in the
        quotes' order, the model's vols implied from its prices."""
        from .vol_quotes import read_vol_quotes
        q = read_vol_quotes(market, asset, quotes)
        if len(q) < 5:
            raise ValueError(f"a Heston fit takes five numbers, so at least 5 quotes; got {len(q)}")
        from .black import black_price, implied_vol
        f, k, t, d = q.forward, q.strike, q.time, q.discount
        call = k >= f
        kinds = np.where(call, "call", "put")
        target = black_price(f, k, t, q.vol, discount=d, kind=kinds)
        vega = _vega(f, k, t, q.vol, d)
        start = _initial(initial, q)
        n = len(q)
        last = {}

        def errors(x: np.ndarray) -> tuple:
            """Vol errors and their slopes; where the model's price has no vol
            (outside the bounds by a rounding), the price error over the quote's vega."""
            key = x.tobytes()
            if key not in last:
                last.clear()
                price, slopes = price_flat(f, k, t, *(np.full(n, v) for v in x), d, call, slopes=True)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    vol = implied_vol(price, f, k, t, discount=d, kind=kinds)
                scale = _vega(f, k, t, vol, d)
                ok = np.isfinite(vol) & (scale > 1e-8 * d * f)
                err = np.where(ok, vol - q.vol, (price - target) / vega)
                last[key] = (err, (slopes / np.where(ok, scale, vega)).T, price)
            return last[key]

        fitted = least_squares(lambda x: errors(x)[0], start, jac=lambda x: errors(x)[1], bounds=(_LOWER, _UPPER),
                               method="trf", x_scale="jac", xtol=1e-12, ftol=1e-12, gtol=1e-12, max_nfev=500)
        x = fitted.x
        out = cls(asset, market, *map(float, x), **process)
        model_prices = errors(x)[2]
        out.fit = _fit_table(q, model_prices, call)
        return out


def _vega(f: np.ndarray, k: np.ndarray, t: np.ndarray, vol: np.ndarray, d: np.ndarray) -> np.ndarray:
    """Black vega (per unit of vol), floored at 1e-10 of the discounted forward."""
    with np.errstate(invalid="ignore", divide="ignore"):
        sd = vol * np.sqrt(t)
        d1 = np.log(f / k) / sd + 0.5 * sd
        vega = d * f * np.exp(-0.5 * d1 * d1) / math.sqrt(2.0 * math.pi) * np.sqrt(t)
    return np.maximum(np.nan_to_num(vega, nan=0.0), 1e-10 * d * f)


def _initial(initial: Any, q: Any) -> np.ndarray:
    if initial is None:
        near = np.abs(np.log(q.strike / q.forward))
        first, last = q.time.min(), q.time.max()
        pick = (lambda at: q.vol[np.flatnonzero(q.time == at)[np.argmin(near[q.time == at])]])
        x = np.array([pick(first) ** 2, 1.0, pick(last) ** 2, 0.5, -0.5])
    else:
        if isinstance(initial, dict):
            unknown = set(initial) - set(_NAMES)
            if unknown or len(initial) != 5:
                raise ValueError(f"initial needs exactly the keys {list(_NAMES)}, got {sorted(initial)}")
            values: Sequence[float] = [initial[name] for name in _NAMES]
        else:
            values = list(initial)
            if len(values) != 5:
                raise ValueError(f"initial needs 5 numbers (v0, kappa, theta, xi, rho), got {len(values)}")
        x = np.asarray(values, dtype=np.float64)
        check_parameters(*x)
    return np.clip(x, _LOWER, _UPPER)


def _fit_table(q: Any, model_prices: np.ndarray, call: np.ndarray) -> pa.Table:
    from .black import implied_vol
    model_vol = np.empty(len(q))
    for kind, mine in (("call", call), ("put", ~call)):
        if np.any(mine):
            model_vol[mine] = implied_vol(model_prices[mine], q.forward[mine], q.strike[mine], q.time[mine],
                                          discount=q.discount[mine], kind=kind)
    return pa.table({"expiry": pa.array(q.expiry_ms.astype("datetime64[ms]")),
                     "strike": pa.array(q.strike, pa.float64()),
                     "market_vol": pa.array(q.vol, pa.float64()),
                     "model_vol": pa.array(model_vol, pa.float64()),
                     "error": pa.array(model_vol - q.vol, pa.float64())})
