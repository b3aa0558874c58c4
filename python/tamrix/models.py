"""Pricing models: each turns a market and a contract into the engine's dataset
section and calls the matching engine function."""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Any, Optional, Sequence

import numpy as np

import _tamrix

from .market import Market

FLAGS_ALL = 1 | 2 | 8  # PV_VEC, CHOICES, CASHFLOW


@dataclass(frozen=True)
class Fixed:
    """One deterministic scenario: every asset at its forward, cash discounted on the base curve."""

    _function = staticmethod(_tamrix.fixed_price)

    def settings(self, market: Market, maturity: float) -> dict:
        return {}

    def dataset(self, market: Market, maturity: float, flags: int) -> dict:
        return {**market.dataset(), "FIXED": {"FLAGS": flags}}


@dataclass(frozen=True)
class MonteCarlo:
    """Monte Carlo over the paths of ``process``, an object with ``advance(t)``
    (moves every path to year fraction t and returns the step's discount
    factor, per path or one number) and ``get_value(name)`` (an asset's value
    per path, or None to read it from the market). A process with
    ``start(paths, seed)`` (such as :class:`tamrix.GBM`) is restarted before
    each pricing, so a given ``seed`` repeats the same paths.

    ``exercise`` says how a choice before the contract's last date is taken:
    "regression" decides it on a least-squares estimate from the state at its
    date (``regressors``: names of assets, snaps or phrases; by default every
    asset the process supplies; polynomials up to ``basis_degree``);
    "pathwise" takes it on each path's own future, an upper bound. By default
    a contract with such choices uses "regression", any other "pathwise"
    (the same numbers, as nothing is decided early). ``Valuation.settings``
    says which was used.

    ``read_only_inputs`` (on by default) hands phrases the snaps and the
    process's arrays in place, as read-only NumPy arrays, instead of fresh
    copies: the same numbers, one pass over the paths less per input. A phrase
    that writes into its inputs raises "assignment destination is read-only";
    set it to False, or compute into new arrays (``x + y``, not ``x += y``)."""

    process: Any
    paths: int
    seed: Optional[int] = None
    exercise: Optional[str] = None
    regressors: Optional[Sequence[str]] = None
    basis_degree: int = 2
    read_only_inputs: bool = True

    _function = staticmethod(_tamrix.mc_price)

    def __post_init__(self):
        if not (isinstance(self.paths, (int, np.integer)) and self.paths > 0):
            raise ValueError(f"paths must be a positive integer, got {self.paths!r}")
        for method in ("advance", "get_value"):
            if not callable(getattr(self.process, method, None)):
                raise TypeError(f"the process needs an {method}() method; see tamrix.GBM")
        if self.exercise not in (None, "regression", "pathwise"):
            raise ValueError(f"exercise must be 'regression' or 'pathwise', got {self.exercise!r}")
        if not (isinstance(self.basis_degree, (int, np.integer)) and 0 <= self.basis_degree <= 8):
            raise ValueError(f"basis_degree must be a whole number from 0 to 8, got {self.basis_degree!r}")

    def start(self) -> None:
        if callable(getattr(self.process, "start", None)):
            self.process.start(int(self.paths), self.seed)

    def exercise_rule(self, early_choice: bool) -> str:
        if self.exercise is not None:
            return self.exercise
        return "regression" if early_choice else "pathwise"

    def settings(self, market: Market, maturity: float, early_choice: bool = False) -> dict:
        out = {"paths": int(self.paths), "seed": self.seed, "exercise": self.exercise_rule(early_choice),
               "read_only_inputs": bool(self.read_only_inputs)}
        if out["exercise"] == "regression":
            out["regressors"] = list(self.regressors) if self.regressors else "assets of the process"
            out["basis_degree"] = int(self.basis_degree)
        return out

    def dataset(self, market: Market, maturity: float, flags: int, early_choice: bool = False) -> dict:
        seed = 0 if self.seed is None else int(self.seed)
        mc = {"PATHS": int(self.paths), "SEED": seed, "FLAGS": flags,
              "EXERCISE": self.exercise_rule(early_choice), "BASIS_DEGREE": int(self.basis_degree)}
        if self.regressors:
            mc["REGRESSORS"] = list(self.regressors)
        if self.read_only_inputs:
            mc["READ_ONLY_INPUTS"] = True
        return {**market.dataset(), "MC": mc}


def _warn_percent(vol: float, limit: float, example: str) -> None:
    if vol >= limit:
        warnings.warn(f"vol {vol:g} is {100 * vol:g}% a year; vols are decimals ({example})", UserWarning,
                      stacklevel=4)


def _warn_width(width: float, sd: float, what: str) -> None:
    if sd <= 0.0:
        return
    covered = width / sd
    if covered < 3.0 or covered > 15.0:
        warnings.warn(f"the grid's half-width {width:g} covers {covered:.1f} standard deviations of {what} "
                      "(3 to 15 is sensible): the price may be inaccurate", stacklevel=4)


def _steps(maturity: float, timestep: Optional[float]) -> float:
    if timestep is not None:
        if not timestep > 0.0:
            raise ValueError(f"timestep must be positive, got {timestep}")
        return float(timestep)
    # 1,000 steps to maturity, at least daily.
    return min(maturity / 1000.0, 1.0 / 365.0) if maturity > 0.0 else 1.0 / 365.0


class _Grid:
    """What both grid models share: the layout chosen from the contract's last
    date, the width warning, and the grid's node coordinates."""

    width: Optional[float]
    nodes: Optional[int]
    timestep: Optional[float]
    _default_nodes = 200
    _min_width = 1e-3
    _spread = "the grid variable at maturity"

    def _sd(self, maturity: float) -> float:
        raise NotImplementedError

    def settings(self, market: Market, maturity: float) -> dict:
        """The grid's nodes, width and timestep; warns once about a given width."""
        s = self._layout(maturity)
        if self.width is not None:
            _warn_width(s["width"], self._sd(maturity), self._spread)
        s["density"] = self.density
        if self.density is not None:
            s["concentrate_at"] = "today's level" if self.concentrate_at is None else self.concentrate_at
        s["damping_steps"] = int(self.damping_steps)
        if hasattr(self, "convexity"):
            s["convexity"] = self.convexity
        return s

    def _layout(self, maturity: float) -> dict:
        width = self.width if self.width is not None else max(5.0 * self._sd(maturity), self._min_width)
        if self.width is not None and not (math.isfinite(width) and width > 0.0):
            raise ValueError(f"width must be positive, got {width}")
        nodes = self._default_nodes if self.nodes is None else int(self.nodes)
        if nodes < 1:
            raise ValueError(f"nodes must be at least 1, got {nodes}")
        return {"nodes": nodes, "width": float(width), "timestep": _steps(maturity, self.timestep)}

    def _fd_section(self, maturity: float, flags: int, center: float = 0.0) -> dict:
        s = self._layout(maturity)
        fd = {"N_X": s["nodes"], "MAX_X": s["width"], "TIMESTEP": s["timestep"], "FLAGS": flags}
        if self.density is not None:
            fd.update(MESH_CENTER=float(center), MESH_DENSITY=float(self.density))
        if self.damping_steps:
            fd["DAMPING_STEPS"] = int(self.damping_steps)
        return fd

    def _check_numerics(self) -> None:
        if self.density is not None and not (math.isfinite(self.density) and self.density > 0.0):
            raise ValueError(f"density must be positive (or None for evenly spaced nodes), got {self.density}")
        if self.concentrate_at is not None and not math.isfinite(self.concentrate_at):
            raise ValueError(f"concentrate_at must be finite, got {self.concentrate_at}")
        if not (isinstance(self.damping_steps, (int, np.integer)) and self.damping_steps >= 0):
            raise ValueError(f"damping_steps must be a whole number, not negative, got {self.damping_steps!r}")


@dataclass(frozen=True)
class BlackScholesGrid(_Grid):
    """Crank-Nicolson grid in the log of ``asset``'s spot under Black-Scholes with
    volatility ``vol``; drift and discounting come from the market's curves.

    Defaults, chosen from the contract's last date T: ``width`` (half-width in
    log-spot) 5·vol·√T, ``nodes`` 500 on each side of the spot, ``timestep``
    T/1000 or a day, whichever is shorter. A width covering fewer than 3 or
    more than 15 standard deviations warns.

    The nodes are closest together around ``concentrate_at`` (a spot level;
    today's spot by default) and spread out like sinh away from it, with
    ``density`` the width of the fine part as a fraction of the grid
    (``density=None`` spaces them evenly). ``damping_steps`` takes the first
    steps as implicit half steps (Rannacher), which smooths the Greeks of
    payoffs with a kink close to maturity; it costs some accuracy in the price."""

    asset: str
    vol: float
    nodes: Optional[int] = None
    timestep: Optional[float] = None
    width: Optional[float] = None
    concentrate_at: Optional[float] = None
    density: Optional[float] = 0.1
    damping_steps: int = 0

    _function = staticmethod(_tamrix.fd_blackscholes_price)
    _default_nodes = 500
    _min_width = 0.05
    _spread = "log-spot at maturity"

    def __post_init__(self):
        if not (math.isfinite(self.vol) and self.vol >= 0.0):
            raise ValueError(f"vol must be finite and not negative, got {self.vol}")
        _warn_percent(self.vol, 5.0, "0.2 for 20%")
        self._check_numerics()
        if self.concentrate_at is not None and not self.concentrate_at > 0.0:
            raise ValueError(f"concentrate_at is a spot level and must be positive, got {self.concentrate_at}")

    def _sd(self, maturity: float) -> float:
        return self.vol * math.sqrt(max(maturity, 0.0))

    def dataset(self, market: Market, maturity: float, flags: int) -> dict:
        center = 0.0 if self.concentrate_at is None else math.log(self.concentrate_at / market.spot(self.asset))
        return {**market.dataset(), "FD": self._fd_section(maturity, flags, center),
                "BS": {"VOL": float(self.vol), "ASSET": self.asset}}

    def node_values(self, grid: np.ndarray, market: Market, years: float = 0.0) -> np.ndarray:
        """The spot at each node, from the engine's grid of log-spots. The grid
        is in log-spot, so a node's spot is the same at every time (``years``
        is taken for symmetry with :class:`HullWhiteGrid`)."""
        return np.exp(grid)


def _short_rate(market: Market) -> float:
    """Today's short rate: the base curve's rate over its first 1e-4 years."""
    return -math.log(market.discount(1e-4)) / 1e-4


@dataclass(frozen=True)
class HullWhiteGrid(_Grid):
    """Crank-Nicolson grid in the short rate under Hull-White with mean reversion
    ``mean_reversion`` and volatility ``vol``, fitted to the base curve.

    Defaults, chosen from the contract's last date T: ``width`` 5 standard
    deviations of the rate at T, ``nodes`` 200 on each side, ``timestep``
    T/1000 or a day, whichever is shorter.

    The nodes are closest together around ``concentrate_at`` (a short rate;
    today's by default), as on :class:`BlackScholesGrid`. ``convexity``
    "midpoint" (the default) makes each step second order in time; "start"
    is the engine's plain first-order rule."""

    mean_reversion: float
    vol: float
    nodes: Optional[int] = None
    timestep: Optional[float] = None
    width: Optional[float] = None
    concentrate_at: Optional[float] = None
    density: Optional[float] = 0.1
    damping_steps: int = 0
    convexity: str = "midpoint"

    _function = staticmethod(_tamrix.fd_hullwhite_price)
    _spread = "the short rate at maturity"

    def __post_init__(self):
        if not (math.isfinite(self.vol) and self.vol >= 0.0):
            raise ValueError(f"vol must be finite and not negative, got {self.vol}")
        if not math.isfinite(self.mean_reversion):
            raise ValueError(f"mean_reversion must be finite, got {self.mean_reversion}")
        _warn_percent(self.vol, 1.0, "0.01 for a short rate moving 1% a year")
        self._check_numerics()
        if self.convexity not in ("midpoint", "start"):
            raise ValueError(f"convexity must be 'midpoint' or 'start', got {self.convexity!r}")

    def rate_sd(self, maturity: float) -> float:
        """Standard deviation of the short rate at ``maturity`` years."""
        a, t = self.mean_reversion, max(maturity, 0.0)
        var = t if abs(a * t) < 1e-8 else -math.expm1(-2.0 * a * t) / (2.0 * a)
        return self.vol * math.sqrt(var)

    _sd = rate_sd

    def dataset(self, market: Market, maturity: float, flags: int) -> dict:
        center = 0.0 if self.concentrate_at is None else self.concentrate_at - _short_rate(market)
        return {**market.dataset(), "FD": self._fd_section(maturity, flags, center),
                "HW": {"MEANREV": float(self.mean_reversion), "VOL": float(self.vol), "CONVEXITY": self.convexity}}

    def node_values(self, grid: np.ndarray, market: Market, years: float = 0.0) -> np.ndarray:
        """The short rate at each node at ``years`` from the pricing date, from
        the engine's grid of the rate's factor x: x + φ(t), φ(t) being the base
        curve's forward rate over [t, t + 1e-4] plus σ²/(2a²)·(1 − e^(−a·t))²
        (σ²t²/2 when a = 0). At t = 0 that is today's short rate plus x."""
        x = np.asarray(grid, dtype=np.float64)
        h = 1e-4
        t = max(float(years), 0.0)
        forward = -math.log(market.discount(t + h) / market.discount(t)) / h
        a = self.mean_reversion
        shift = 0.5 * (self.vol * t) ** 2 if abs(a * t) < 1e-8 else \
            self.vol ** 2 / (2.0 * a * a) * (-math.expm1(-a * t)) ** 2
        return forward + shift + x
