"""A Monte Carlo process under local volatility: the spot's vol a function
of time and spot, read from a vol surface's Dupire local vol."""
from __future__ import annotations

import math
import warnings
from typing import Any, Optional

import numpy as np

from .heston import _Stepper
from .market import Market

__all__ = ["LocalVol"]


class LocalVol(_Stepper):
    """Monte Carlo paths of one asset whose vol is ``surface.local_vol(t, S)``.

    On each sub-step [t, t + h] every path moves as

        ln S(t + h) = ln S(t) + ln(F(t + h) / F(t)) - sigma^2 h / 2 + sigma sqrt(h) Z,

    sigma = local_vol(t, S(t)) per path and F the market's forward of the
    asset: E[S(t + h) | S(t)] = S(t) F(t + h) / F(t) exactly, so the paths
    keep the forward's mean whatever the rates and carry. ``advance(t)``
    moves in ceil((t - now) x ``steps_per_year``) equal sub-steps and returns
    the base currency's discount factor over the move; ``get_value(asset)``
    is the spot per path. With ``antithetic``, the second half of the paths
    takes the negated draws of the first.

    On a flat surface (:meth:`VolSurface.flat`) the step is exact for any
    length, so each ``advance`` is one step drawing one normal per path as
    :class:`tamrix.GBM` does: with the same seed the paths are GBM's (on a
    flat-rate market, up to rounding)."""

    def __init__(self, asset: str, surface: Any, market: Market, steps_per_year: float = 252,
                 antithetic: bool = True):
        if not callable(getattr(surface, "local_vol", None)):
            raise TypeError(f"surface needs a local_vol(time, spot) method (a tamrix VolSurface), got "
                            f"{type(surface).__name__}")
        own = getattr(surface, "asset", None)
        if own is not None and own != asset:
            raise ValueError(f"the surface is of {own!r}, not {asset!r}")
        self.surface = surface
        self._setup_market(asset, market, steps_per_year, antithetic)
        flat = getattr(surface, "flat_vol", None)
        self._flat_vol = None if flat is None else float(flat)
        self.start(2 if self.antithetic else 1, None)

    @property
    def vol(self) -> Optional[float]:
        """The vol of a flat surface (None otherwise): what a vol scenario shifts."""
        return self._flat_vol

    def _restart(self) -> None:
        self.spot = np.full(self.paths, self.spot0)

    def advance(self, t: float) -> float:
        if self._flat_vol is not None:
            grid = np.array([self.t, float(t)])
            if not grid[1] >= grid[0]:
                raise ValueError(f"time goes back from {self.t} to {t}")
        else:
            grid = self._grid(t)
        fwd = self._forward(grid)
        spot = self.spot
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            for j in range(len(grid) - 1):
                h = grid[j + 1] - grid[j]
                if h <= 0.0 and self._flat_vol is None:
                    continue
                if self._flat_vol is not None:
                    sigma = self._flat_vol
                else:
                    sigma = np.asarray(self.surface.local_vol(grid[j], spot), dtype=np.float64)
                z = self.normals(self.paths)
                spot = spot * (fwd[j + 1] / fwd[j]) * np.exp(-0.5 * sigma * sigma * h + sigma * math.sqrt(h) * z)
        if said:  # the surface's warnings of every sub-step as one
            warnings.warn(f"{len(said)} of {len(grid) - 1} sub-steps from {self.t:g} to {float(t):g} years: "
                          f"{said[-1].message}", said[-1].category, stacklevel=2)
        self.spot = spot
        t0, self.t = self.t, float(t)
        return self._discount(t0, self.t)

    def bumped(self, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0,
               asset: Optional[str] = None) -> "LocalVol":
        """A new process after a scenario move: ``spot`` relative (its forward
        curve scales with it) and ``rate`` a parallel shift of the base curve,
        as :meth:`Market.bumped` moves them; ``vol`` absolute, every vol of
        the surface shifted (``surface.shifted(vol)``)."""
        moves = asset is None or asset == self.asset
        market = self.market.bumped(spot=spot if moves else 0.0, rate=rate, asset=self.asset if moves else None) \
            if (spot and moves) or rate else self.market
        surface = self.surface.shifted(vol) if vol else self.surface
        return LocalVol(self.asset, surface, market, self.steps_per_year, self.antithetic)

    def with_surface(self, surface: Any) -> "LocalVol":
        """The same process on another surface (vega by quote)."""
        return LocalVol(self.asset, surface, self.market, self.steps_per_year, self.antithetic)

    def __repr__(self) -> str:
        return (f"LocalVol({self.asset!r}, {self.surface!r}, steps_per_year={self.steps_per_year:g}, "
                f"antithetic={self.antithetic})")
