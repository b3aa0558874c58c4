"""The Crank-Nicolson grid models: Black-Scholes in the log of the spot and
Hull-White in the short rate. Both choose their layout from the contract's last
date and implement :class:`tamrix.model.Model`."""
from __future__ import annotations

import dataclasses
import math
import warnings
from dataclasses import dataclass
from typing import Any, Dict, Optional

import numpy as np

import _tamrix

from .checks import user_stacklevel
from .market import Market
from .model import Model, Stat

def _warn_percent(vol: float, limit: float, example: str) -> None:
    if vol >= limit:
        warnings.warn(f"vol {vol:g} is {100 * vol:g}% a year; vols are decimals ({example})", UserWarning,
                      stacklevel=user_stacklevel())


def _warn_width(width: float, sd: float, what: str) -> None:
    if sd <= 0.0:
        return
    covered = width / sd
    if covered < 3.0 or covered > 15.0:
        warnings.warn(f"the grid's half-width {width:g} covers {covered:.1f} standard deviations of {what} "
                      "(3 to 15 is sensible): the price may be inaccurate", stacklevel=user_stacklevel())


def _steps(maturity: float, timestep: Optional[float], at_least: int = 365, per_year: float = 365.0) -> float:
    """The given timestep, or ``at_least`` steps to maturity and at least
    ``per_year`` steps a year."""
    if timestep is not None:
        if not timestep > 0.0:
            raise ValueError(f"timestep must be positive, got {timestep}")
        return float(timestep)
    return min(maturity / at_least, 1.0 / per_year) if maturity > 0.0 else 1.0 / per_year


class _Grid(Model):
    """What both grid models share: the layout chosen from the contract's last
    date, the width warning, the grid's node coordinates, and the sensitivities
    read from one solve."""

    price_stats = Stat.PV_VEC
    on_grid = True

    width: Optional[float]
    nodes: Optional[int]
    timestep: Optional[float]
    _default_nodes = 200
    _steps_at_least = 365
    _steps_per_year = 365.0
    _min_width = 1e-3
    _spread = "the grid variable at maturity"

    def _sd(self, maturity: float) -> float:
        raise NotImplementedError

    def settings(self, market: Market, prepared: Any) -> Dict[str, Any]:
        """The grid's nodes, width and timestep; warns once about a given width."""
        maturity = prepared.maturity(market)
        s = self._layout(market, prepared)
        if self.width is not None:
            _warn_width(s["width"], self._sd(maturity), self._spread)
        s["density"] = self.density
        if self.density is not None:
            s["concentrate_at"] = "today's level" if self.concentrate_at is None else self.concentrate_at
        s["damping_steps"] = int(self.damping_steps)
        if hasattr(self, "convexity"):
            s["convexity"] = self.convexity
        return s

    def _layout(self, market: Market, prepared: Any) -> dict:
        maturity = prepared.maturity(market)
        width = self.width if self.width is not None else max(5.0 * self._sd(maturity), self._min_width)
        if self.width is not None and not (math.isfinite(width) and width > 0.0):
            raise ValueError(f"width must be positive, got {width}")
        nodes = self._default_nodes if self.nodes is None else int(self.nodes)
        if nodes < 1:
            raise ValueError(f"nodes must be at least 1, got {nodes}")
        # as many steps as the contract has times, if more: equally spaced dates
        # (an American's exercise times) then fall on the steps, which keep one size
        at_least = max(self._steps_at_least, prepared.times_after(market.pricing_ms))
        return {"nodes": nodes, "width": float(width),
                "timestep": _steps(maturity, self.timestep, at_least, self._steps_per_year)}

    def _fd_section(self, market: Market, prepared: Any, flags: Stat, center: float = 0.0) -> dict:
        s = self._layout(market, prepared)
        # GRID_STATS: the node coordinates and the values one and two steps on, for the Greeks
        fd = {"N_X": s["nodes"], "MAX_X": s["width"], "TIMESTEP": s["timestep"], "FLAGS": int(flags),
              "GRID_STATS": True}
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


    # ---- scenarios and sensitivities ----

    def today_level(self, market: Market) -> float:
        """The spot (Black-Scholes) or short rate (Hull-White) today."""
        raise NotImplementedError

    def bumped(self, *, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0,
               asset: Optional[str] = None) -> "_Grid":
        if vol and self.vol + vol < 0.0:
            raise ValueError(f"a vol bump of {vol:g} makes the vol {self.vol + vol:g}, below zero")
        return dataclasses.replace(self, vol=self.vol + vol) if vol else self

    @property
    def vol_level(self) -> Optional[float]:
        return float(self.vol)

    def default_bumps(self, early_choice: bool) -> Dict[str, float]:
        # the grid's noise is ~1e-12 once its layout is held: small bumps keep the h² error small
        return {"rate": 1e-4, "vol": max(0.01 * self.vol, 1e-4)}

    def for_bumps(self, market: Market, prepared: Any) -> "_Grid":
        """The grid with its width, nodes and step fixed at today's defaults,
        so that a bumped vol does not move the nodes (and bring their noise)."""
        layout = self._layout(market, prepared)
        return dataclasses.replace(self, width=layout["width"], nodes=layout["nodes"], timestep=layout["timestep"])

    def node_greeks(self, valuation: Any) -> Optional[Dict[str, Optional[float]]]:
        from .sensitivities import grid_greeks
        return grid_greeks(valuation)


@dataclass(frozen=True)
class BlackScholesGrid(_Grid):
    """Crank-Nicolson grid in the log of ``asset``'s spot under Black-Scholes with
    volatility ``vol``; drift and discounting come from the market's curves.

    Defaults, chosen from the contract's last date T: ``width`` (half-width in
    log-spot) 5·vol·√T, ``nodes`` 150 on each side of the spot, ``timestep``
    T/n or a day, whichever is shorter, n being 365 or the number of the
    contract's distinct event times after the pricing date if more (exercise dates and other
    event times are hit exactly whatever the step). A width covering fewer than 3 or more
    than 15 standard deviations warns.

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

    engine = staticmethod(_tamrix.fd_blackscholes_price)
    level_name = "spot"
    _default_nodes = 150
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

    def dataset(self, market: Market, prepared: Any, stats: Stat) -> dict:
        center = 0.0 if self.concentrate_at is None else math.log(self.concentrate_at / market.spot(self.asset))
        return {**market.dataset(), "FD": self._fd_section(market, prepared, stats, center),
                "BS": {"VOL": float(self.vol), "ASSET": self.asset}}

    def node_values(self, grid: np.ndarray, market: Market, years: float = 0.0) -> np.ndarray:
        """The spot at each node, from the engine's grid of log-spots. The grid
        is in log-spot, so a node's spot is the same at every time (``years``
        is taken for symmetry with :class:`HullWhiteGrid`)."""
        return np.exp(grid)

    def grid_variable(self, nodes: np.ndarray, market: Market) -> np.ndarray:
        return np.log(nodes)

    def today_level(self, market: Market) -> float:
        return market.spot(self.asset)

    def delta_asset(self) -> Optional[str]:
        return self.asset


@dataclass(frozen=True)
class HullWhiteGrid(_Grid):
    """Crank-Nicolson grid in the short rate under Hull-White with mean reversion
    ``mean_reversion`` and volatility ``vol``, fitted to the base curve.

    Defaults, chosen from the contract's last date T: ``width`` 5 standard
    deviations of the rate at T, ``nodes`` 200 on each side, ``timestep``
    T/n or 1/25 of a year, whichever is shorter, n being 100 or the number of
    the contract's distinct event times after the pricing date if more (the rate's values
    are smooth, so they need fewer steps than an option's spot).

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

    engine = staticmethod(_tamrix.fd_hullwhite_price)
    level_name = "short rate"
    _steps_at_least = 100
    _steps_per_year = 25.0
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

    def _hw_section(self) -> dict:
        return {"MEANREV": float(self.mean_reversion), "VOL": float(self.vol), "CONVEXITY": self.convexity}

    def dataset(self, market: Market, prepared: Any, stats: Stat) -> dict:
        center = 0.0 if self.concentrate_at is None else self.concentrate_at - self.today_level(market)
        return {**market.dataset(), "FD": self._fd_section(market, prepared, stats, center),
                "HW": self._hw_section()}

    def _shift(self, market: Market, years: float) -> float:
        # The engine's φ on a step from t, with its convexity term taken at t
        # (the rule "start"): the shift at t itself, where the midpoint rule
        # takes the step's middle for the step's discounting. The step is
        # ``timestep``, or a day when the contract chooses it: the level at t,
        # not an average over a longer step.
        fd = {"N_X": 1, "MAX_X": 1.0, "TIMESTEP": _steps(math.inf, self.timestep)}
        dataset = {**market.dataset(), "FD": fd, "HW": {**self._hw_section(), "CONVEXITY": "start"}}
        return float(_tamrix.hull_white_shift(dataset, np.array([max(float(years), 0.0)]))[0])

    def node_values(self, grid: np.ndarray, market: Market, years: float = 0.0) -> np.ndarray:
        """The short rate at each node at ``years`` from the pricing date (0
        before it), from the engine's grid of the rate's factor x: x + φ(t),
        φ(t) being the base curve's forward rate over the lattice step from t
        plus σ²/(2a²)·(1 − e^(−a·t))² (σ²t²/2 when a = 0), as the engine
        computes it. At t = 0 that is today's short rate plus x."""
        return np.asarray(grid, dtype=np.float64) + self._shift(market, years)

    def grid_variable(self, nodes: np.ndarray, market: Market) -> np.ndarray:
        return nodes - self.today_level(market)

    def today_level(self, market: Market) -> float:
        return float(self.node_values(np.zeros(1), market)[0])
