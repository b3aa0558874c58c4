"""Control variates for Monte Carlo prices.

``MonteCarlo(..., control=(contract, price))`` prices a second contract whose
price is known on the same paths (the process restarts with the same seed,
and the two runs are checked to have read the same paths) and corrects the
estimate by the control's error:

    estimate = mean(Y) - beta (mean(C) - price),   beta = cov(Y, C) / var(C),

Y and C the two contracts' present values per draw (a path, a mirrored
pair's average with an antithetic process, or a run's mean with
``scrambles``: the rules of :mod:`tamrix.mc_errors`). beta is estimated from the same draws. The standard
error is that of the residuals Y - beta C, std(ddof=2) / sqrt(draws): one
degree of freedom more for the estimated beta.

``control="auto"`` takes the control the contract's terms call for: an
arithmetic Asian option (:func:`tamrix.instruments.asian_option`) is
controlled by the geometric Asian on the same fixings, a basket option
(:func:`tamrix.structured.basket_option`, positive weights) by the geometric
basket; both are lognormal under Black-Scholes paths and priced in closed
form. Black-Scholes paths are a :class:`tamrix.GBM`, a
:class:`tamrix.LocalVol` on a flat surface, or a :class:`tamrix.MultiGBM`.
"""
from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from statistics import NormalDist
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import mc_errors
from .dates import YEAR_MS

__all__ = ["ControlResult", "geometric_twin", "check_control"]

AUTO_SUPPORTED = ("the arithmetic Asian option (tamrix.instruments.asian_option) and the basket option with "
                  "positive weights (tamrix.structured.basket_option)")


@dataclass(frozen=True)
class ControlResult:
    """What the control did to a Monte Carlo price (``Valuation.control``).

    ``beta``: the coefficient applied; ``control_price``: the control's known
    price; ``control_mean``: its Monte Carlo mean on the same paths;
    ``uncontrolled_price`` and ``uncontrolled_standard_error``: the plain
    estimate (the mean of ``Valuation.pv``) and its error; ``standard_error``:
    the controlled estimate's; ``correlation``: between the contract's and the
    control's draws; ``contract``: the control; ``pv``: its value per path."""

    beta: float
    control_price: float
    control_mean: float
    uncontrolled_price: float
    uncontrolled_standard_error: float
    standard_error: float
    correlation: float
    contract: Any = field(repr=False)
    pv: np.ndarray = field(repr=False)


def check_control(control: Any) -> None:
    """Refuses a ``control`` that is neither None, "auto" nor (contract, finite price)."""
    if control is None or (isinstance(control, str) and control == "auto"):
        return
    if isinstance(control, str) or not isinstance(control, (tuple, list)) or len(control) != 2:
        raise ValueError(f"control must be 'auto' or a pair (contract, its known price), got {control!r}")
    contract, known = control
    if isinstance(known, bool) or not isinstance(known, (int, float, np.integer, np.floating)) \
            or not math.isfinite(known):
        raise ValueError(f"the control's price must be a finite number, got {known!r}")
    if not hasattr(contract, "to_arrow") and not hasattr(contract, "schema"):
        raise ValueError(f"the control must be a contract (tamrix.Contract or an Arrow event table), got "
                         f"{type(contract).__name__}")


# ---- the estimate ----

def combine(y: np.ndarray, c: np.ndarray, known: float, antithetic: bool, scrambles: Optional[int] = None
            ) -> Tuple[float, float, float, float]:
    """(estimate, standard error, beta, correlation) of the controlled mean of
    ``y`` with the control ``c`` of mean ``known``, over the draws of
    :mod:`tamrix.mc_errors`' rules (paths, mirrored pairs or scrambled runs)."""
    yd, cd = mc_errors.draws(y, antithetic, scrambles), mc_errors.draws(c, antithetic, scrambles)
    m = len(yd)
    dy, dc = yd - yd.mean(), cd - cd.mean()
    var_c, var_y = float(dc @ dc), float(dy @ dy)
    beta = float(dy @ dc) / var_c if var_c > 0.0 else 0.0
    corr = float(dy @ dc) / math.sqrt(var_c * var_y) if var_c > 0.0 and var_y > 0.0 else 0.0
    estimate = float(yd.mean() - beta * (cd.mean() - known))
    if m < 3:
        return estimate, math.nan, beta, corr
    residual = dy - beta * dc
    se = math.sqrt(max(float(residual @ residual), 0.0) / (m - 2) / m)
    return estimate, se, beta, corr


# ---- the same paths twice ----

class _Recorder:
    """The process, with the times it moved to and a checksum of each asset
    it gave at each time, so that two runs can be seen to share their paths."""

    def __init__(self, process: Any) -> None:
        self.process = process
        self.antithetic = getattr(process, "antithetic", False)
        self.times: List[float] = []
        self.sums: Dict[Tuple[int, str], Tuple[float, float, float]] = {}

    def start(self, paths: int, seed: Optional[int]) -> None:
        self.times, self.sums = [], {}
        self.process.start(paths, seed)

    def advance(self, t: float) -> Any:
        self.times.append(float(t))
        return self.process.advance(t)

    def get_value(self, name: str) -> Any:
        out = self.process.get_value(name)
        key = (len(self.times), name)
        if isinstance(out, np.ndarray) and out.ndim == 1 and len(out) and key not in self.sums:
            self.sums[key] = (float(np.add.reduce(out)), float(out[0]), float(out[-1]))
        return out

    def __getattr__(self, name: str) -> Any:  # anything else (plan, numbers, ...) is the process's
        return getattr(self.process, name)

    def take(self) -> Tuple[List[float], Dict[Tuple[int, str], Tuple[float, float, float]]]:
        return self.times, self.sums


def _same_paths(first: Tuple[list, dict], second: Tuple[list, dict]) -> None:
    times, sums = first
    times2, sums2 = second
    if times != times2:
        raise ValueError("the control's event dates differ from the contract's, so the process would draw other "
                         f"paths for it (it moves the paths to {len(times2)} times, the contract to {len(times)}, "
                         "not the same): a control needs the contract's dates")
    for key in sums.keys() & sums2.keys():
        if not np.array_equal(sums[key], sums2[key], equal_nan=True):
            raise ValueError(f"the process gave other values of {key[1]!r} to the control than to the contract on "
                             "the same seed: its start(paths, seed) does not repeat its paths")


# ---- lognormal paths and geometric twins ----

class _Lognormal:
    """Black-Scholes paths read from a process: each asset's forward, its vol,
    the correlations and the discount factor the paths apply."""

    def __init__(self, process: Any) -> None:
        from .local_vol import LocalVol
        from .multi_gbm import MultiGBM
        from .process import GBM
        self.process = process
        if isinstance(process, GBM):
            self.assets = (process.asset,)
            self.vols = np.array([process.vol])
            self.corr = np.ones((1, 1))
            g = process.rate - process.dividend
            self.forward = lambda i, t: process.spot0 * math.exp(g * t)
            self.discount = lambda t: math.exp(-process.rate * t)
        elif isinstance(process, LocalVol) and process.vol is not None:
            self.assets = (process.asset,)
            self.vols = np.array([process.vol])
            self.corr = np.ones((1, 1))
            self.forward = lambda i, t: float(process.market.forward(process.asset, t))
            self.discount = lambda t: float(process.market.discount(t))
        elif isinstance(process, MultiGBM):
            self.assets = tuple(process.assets)
            self.vols = np.asarray(process.vols, dtype=np.float64)
            self.corr = np.asarray(process.correlation, dtype=np.float64)
            self.forward = lambda i, t: float(process.market.forward(process.assets[i], t))
            self.discount = lambda t: float(process.market.discount(t))
        else:
            what = type(process).__name__
            if isinstance(process, LocalVol):
                what += " on a surface that is not flat"
            raise ValueError(f"control='auto' prices its control in closed form under Black-Scholes paths "
                             f"(tamrix.GBM, a LocalVol on a flat surface, or MultiGBM), not under {what}")

    def index(self, asset: str) -> int:
        if asset not in self.assets:
            raise ValueError(f"control='auto': the process drives {', '.join(map(repr, self.assets))}, not "
                             f"{asset!r}")
        return self.assets.index(asset)

    def log_moments(self, terms: Sequence[Tuple[int, float, float]]) -> Tuple[float, float]:
        """Mean and variance of sum a ln S_i(t) over ``terms`` (i, t, a)."""
        mean = sum(a * (math.log(self.forward(i, t)) - 0.5 * self.vols[i] ** 2 * t) for i, t, a in terms)
        var = 0.0
        for i, t, a in terms:
            for j, u, b in terms:
                var += a * b * self.vols[i] * self.vols[j] * self.corr[i, j] * min(t, u)
        return float(mean), float(max(var, 0.0))


def _lognormal_option(scale: float, mean: float, var: float, strike: float, kind: str) -> float:
    """E[max(±(scale e^X - strike), 0)], X normal with ``mean`` and ``var``."""
    forward = scale * math.exp(mean + 0.5 * var)
    sign = 1.0 if kind == "call" else -1.0
    if strike <= 0.0 or var <= 0.0:
        if var <= 0.0:
            return max(sign * (forward - strike), 0.0)
        return forward - strike if sign > 0 else 0.0
    sd = math.sqrt(var)
    d1 = (math.log(forward / strike) + 0.5 * var) / sd
    n = NormalDist().cdf
    return sign * (forward * n(sign * d1) - strike * n(sign * (d1 - sd)))


class _GeometricAsianPayoff:
    def __init__(self, n: int, sign: float, strike: float):
        self.n, self.sign, self.strike = n, sign, strike

    def __call__(self, xs: List[np.ndarray]) -> list:
        return [np.maximum(self.sign * (np.exp(xs[0] / self.n) - self.strike), 0.0)]


class _GeometricBasketPayoff:
    def __init__(self, scale: float, shares: np.ndarray, sign: float, strike: float):
        self.scale, self.shares, self.sign, self.strike = scale, shares, sign, strike

    def __call__(self, xs: List[np.ndarray]) -> list:
        log = sum(a * np.log(np.asarray(x)) for a, x in zip(self.shares, xs))
        return [np.maximum(self.sign * (self.scale * np.exp(log) - self.strike), 0.0)]


def _first_log(xs: List[np.ndarray]) -> list:
    return [np.log(np.asarray(xs[0], dtype=np.float64))]


def _add_log(xs: List[np.ndarray]) -> list:
    return [xs[1] + np.log(xs[0])]


def geometric_twin(contract: Any, market: Any, process: Any) -> Tuple[Any, float]:
    """The geometric twin of an arithmetic Asian or basket option and its
    closed-form price under the process's Black-Scholes paths."""
    from .contract import Contract
    from .instruments import AsianTerms
    from .structured import BasketTerms
    terms = getattr(contract, "terms", None)
    if not isinstance(terms, (AsianTerms, BasketTerms)):
        what = "a contract without terms" if terms is None else f"a contract with {type(terms).__name__}"
        raise ValueError(f"control='auto' knows the control of {AUTO_SUPPORTED}; got {what}: give "
                         "control=(contract, its known price)")
    if terms.currency != market.base:
        raise ValueError(f"control='auto' needs the option paid in the market's base currency {market.base!r}, "
                         f"not {terms.currency!r}")
    paths = _Lognormal(process)
    sign = 1.0 if terms.kind == "call" else -1.0
    twin = Contract()
    if isinstance(terms, AsianTerms):
        i = paths.index(terms.asset)
        times = [(ms - market.pricing_ms) / YEAR_MS for ms in terms.fixings]
        n = len(times)
        mean, var = paths.log_moments([(i, t, 1.0 / n) for t in times])
        twin.snapper("geo_first", _first_log, [terms.asset], ["geo_log_sum"])
        twin.snapper("geo_fix", _add_log, [terms.asset, "geo_log_sum"], ["geo_log_sum"])
        twin.phrase("geo_payoff", _GeometricAsianPayoff(n, sign, terms.strike), ["geo_log_sum"])
        twin.snap("geo_asian", terms.fixings[0], "geo_first")
        for ms in terms.fixings[1:]:
            twin.snap("geo_asian", ms, "geo_fix")
        twin.pay("geo_asian", terms.fixings[-1], 1.0, terms.currency, weight="geo_payoff")
        scale, pay_t = 1.0, times[-1]
    else:
        w = np.array(terms.weights)
        if not np.all(w > 0.0):
            raise ValueError("control='auto' controls a basket by its geometric basket, which needs every weight "
                             f"positive; the weights are {list(terms.weights)}")
        scale = float(w.sum())
        shares = w / scale
        pay_t = (terms.expiry - market.pricing_ms) / YEAR_MS
        mean, var = paths.log_moments([(paths.index(a), pay_t, float(s)) for a, s in zip(terms.assets, shares)])
        twin.phrase("geo_payoff", _GeometricBasketPayoff(scale, shares, sign, terms.strike), list(terms.assets))
        twin.pay("geo_basket", terms.expiry, 1.0, terms.currency, weight="geo_payoff")
    known = paths.discount(pay_t) * _lognormal_option(scale, mean, var, terms.strike, terms.kind)
    return twin, known


# ---- the pricing ----

def controlled_value(contract: Any, prepared: Any, market: Any, model: Any) -> Any:
    """A :class:`tamrix.valuation.Valuation` of ``prepared`` under ``model``
    with its control applied: ``price`` and ``standard_error`` controlled,
    ``pv`` the contract's own values per path, ``control`` a :class:`ControlResult`."""
    from .prepared import as_of, prepare
    from .valuation import Valuation, run
    settings = model.settings(market, prepared)
    if model.control == "auto":
        control, known = geometric_twin(contract, market, model.process)
    else:
        control, known = model.control
    control_prepared = prepare(as_of(control, market))
    seed = model.draw_seed()
    recorder = _Recorder(model.process)
    recording = dataclasses.replace(model, process=recorder, control=None)
    result, stats = run(prepared, market, recording, model.price_stats, seed)
    first = recorder.take()
    _, control_stats = run(control_prepared, market, recording, model.price_stats, seed)
    _same_paths(first, recorder.take())
    y = np.asarray(stats["PV_VEC"], dtype=np.float64)
    c = np.asarray(control_stats["PV_VEC"], dtype=np.float64)
    pairs, runs = mc_errors.antithetic(model), mc_errors.scrambles(model)
    estimate, se, beta, corr = combine(y, c, float(known), pairs, runs)
    out = Valuation(estimate, prepared, market, model, settings, stats, seed)
    out.control = ControlResult(beta, float(known), float(c.mean()), float(result),
                                mc_errors.standard_error(y, pairs, runs), se, corr, control, c)
    return out
