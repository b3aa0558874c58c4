"""Processes for Monte Carlo: objects that move paths forward in time."""
from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np

from .checks import decimal_rate
from .sobol import BrownianBridge, check_antithetic, check_numbers


def restart_paths(process: Any, paths: int, seed: Optional[int]) -> None:
    """What every process's ``start`` does first: ``paths`` paths (an even
    number with antithetic pairs), a fresh generator from ``seed``, time 0,
    and its Brownian bridge restarted when it draws Sobol points."""
    if process.antithetic and paths % 2:
        raise ValueError(f"antithetic sampling needs an even number of paths, got {paths}")
    process.paths = int(paths)
    process.rng = np.random.default_rng(seed)
    process.t = 0.0
    bridge = getattr(process, "_bridge", None)
    if bridge is not None:
        bridge.start(process.paths, seed)


class GBM:
    """Geometric Brownian motion of one asset under a flat rate, all paths at once.

    S(t) = S(0) exp((rate - dividend - vol²/2) t + vol W(t)). Each ``advance``
    draws one standard normal per path from a ``numpy.random.Generator`` (with
    ``antithetic``, the second half of the paths mirrors the first) and returns
    the step's discount factor. ``get_value`` gives the spot per path for the
    asset and ``None`` for anything else, so the engine reads other assets from
    the market. Copy it as a template for your own process: the engine needs
    only ``advance(t)`` and ``get_value(name)``; ``start(paths, seed)`` lets
    :class:`tamrix.MonteCarlo` restart it for each pricing.

    ``numbers="sobol"`` draws scrambled Sobol points instead, one coordinate
    per time of the pricing, through a Brownian bridge (see
    :mod:`tamrix.sobol`): the process then needs the times first,
    ``plan(times)``, which :class:`tamrix.MonteCarlo` calls, and moves only
    to planned times. It takes no ``antithetic``.
    """

    def __init__(self, asset: str, spot: float, rate: float, vol: float, dividend: float = 0.0,
                 antithetic: bool = False, numbers: str = "pseudo"):
        for name, value in (("spot", spot), ("rate", rate), ("vol", vol), ("dividend", dividend)):
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
                raise TypeError(f"{name} must be a number, got {value!r}")
            if not math.isfinite(value):
                raise ValueError(f"{name} must be finite, got {value}")
        if not spot > 0.0:
            raise ValueError(f"spot must be positive, got {spot}")
        if not vol >= 0.0:
            raise ValueError(f"vol must not be negative, got {vol}")
        decimal_rate("vol", vol, 5.0, "0.2 for 20%")
        self.asset, self.spot0, self.rate, self.vol = asset, float(spot), float(rate), float(vol)
        self.dividend, self.antithetic = float(dividend), bool(antithetic)
        self.numbers = check_numbers(numbers)
        check_antithetic(self.numbers, self.antithetic)
        self._bridge = BrownianBridge(1) if self.numbers == "sobol" else None
        self.start(2 if self.antithetic else 1, None)

    @staticmethod
    def from_market(market: Any, asset: str, vol: float, *, antithetic: bool = False,
                    steps_per_year: float = 252) -> Any:
        """Black-Scholes paths of ``asset`` that cannot disagree with the
        market: its spot, its forwards and the base currency's discount
        curve, whatever their shape (a :class:`tamrix.LocalVol` on a flat
        surface; on a flat-rate market it draws the same paths as
        ``GBM(asset, spot, rate, vol)`` with the same seed)."""
        from .local_vol import LocalVol
        from .vol_surface import VolSurface
        return LocalVol(asset, VolSurface.flat(vol), market, steps_per_year=steps_per_year, antithetic=antithetic)

    def start(self, paths: int, seed: Optional[int]) -> None:
        """Back to time 0 with ``paths`` paths and a fresh generator."""
        restart_paths(self, paths, seed)
        self.spot = np.full(self.paths, self.spot0)

    def plan(self, times) -> None:
        """The times (year fractions, increasing) the next pricing moves to;
        only Sobol numbers need them."""
        if self._bridge is not None:
            self._bridge.plan(times)

    def normals(self) -> np.ndarray:
        if not self.antithetic:
            return self.rng.standard_normal(self.paths)
        half = self.rng.standard_normal(self.paths // 2)
        return np.concatenate([half, -half])

    def advance(self, t: float) -> float:
        dt = t - self.t
        if dt < 0.0:
            raise ValueError(f"time goes back from {self.t} to {t}")
        drift = self.rate - self.dividend - 0.5 * self.vol ** 2
        if self._bridge is not None:  # the whole path from W(t): S(0) exp(drift t + vol W(t))
            if dt > 0.0:
                np.exp(drift * t + self.vol * self._bridge.at(t)[0], out=self.spot)
                self.spot *= self.spot0
        else:
            self.spot *= np.exp(drift * dt + self.vol * math.sqrt(dt) * self.normals())
        self.t = t
        return math.exp(-self.rate * dt)

    def bumped(self, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0, asset: Optional[str] = None) -> "GBM":
        """A new process after a scenario move: ``spot`` relative (when ``asset`` is
        None or this process's asset), ``vol`` and ``rate`` absolute."""
        moves = asset is None or asset == self.asset
        return GBM(self.asset, self.spot0 * (1.0 + spot) if moves else self.spot0, self.rate + rate,
                   self.vol + vol, self.dividend, self.antithetic, self.numbers)

    def get_value(self, name: str) -> Optional[np.ndarray]:
        return self.spot if name == self.asset else None

    def __repr__(self) -> str:
        return (f"GBM({self.asset!r}, spot={self.spot0}, rate={self.rate}, vol={self.vol}, "
                f"dividend={self.dividend}, antithetic={self.antithetic}, numbers={self.numbers!r})")
