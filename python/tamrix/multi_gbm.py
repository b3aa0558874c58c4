"""Correlated lognormal assets for Monte Carlo: several assets, each drifting
along the market's forward, driven by correlated Brownian motions."""
from __future__ import annotations

import math
import warnings
from typing import Any, Dict, Optional, Sequence

import numpy as np

from .market import Market
from .process import restart_paths
from .sobol import BrownianBridge, check_antithetic, check_numbers

__all__ = ["MultiGBM"]

# tolerances of the correlation matrix's checks (rounding in a matrix typed as decimals)
_SYMMETRY_TOL = 1e-12
_EIGEN_TOL = 1e-10


def _correlation_factor(correlation: Any, n: int) -> np.ndarray:
    """A matrix A with A A^T = correlation, after checking that it is a
    correlation matrix: Cholesky's factor, or, for a singular matrix, the
    eigenvectors scaled by the square roots of the eigenvalues."""
    try:
        c = np.array(correlation, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"correlation must be a {n} x {n} matrix of numbers, got {correlation!r}") from None
    if c.shape != (n, n):
        raise ValueError(f"correlation must be a {n} x {n} matrix (one row and column per asset), got shape "
                         f"{c.shape}")
    if not np.all(np.isfinite(c)):
        raise ValueError("correlation must hold finite numbers")
    gap = np.abs(c - c.T)
    if gap.max() > _SYMMETRY_TOL:
        i, j = np.unravel_index(int(np.argmax(gap)), gap.shape)
        raise ValueError(f"correlation must be symmetric: entry [{i}, {j}] is {c[i, j]:g} but [{j}, {i}] is "
                         f"{c[j, i]:g}")
    off = np.abs(np.diag(c) - 1.0)
    if off.max() > _SYMMETRY_TOL:
        i = int(np.argmax(off))
        raise ValueError(f"the diagonal of correlation must be 1: entry [{i}, {i}] is {c[i, i]:g}")
    c = 0.5 * (c + c.T)
    smallest = float(np.linalg.eigvalsh(c)[0])
    if smallest < -_EIGEN_TOL:
        raise ValueError(f"correlation is not positive semi-definite: its smallest eigenvalue is {smallest:.6g} "
                         "(a correlation matrix has none below 0)")
    try:
        return np.linalg.cholesky(c)
    except np.linalg.LinAlgError:  # singular (some assets move together): an eigen factor
        values, vectors = np.linalg.eigh(c)
        return vectors * np.sqrt(np.clip(values, 0.0, None))


class MultiGBM:
    """Monte Carlo paths of several correlated lognormal assets, all paths at once.

    Each asset moves as S_i(t) = F_i(t) exp(-vol_i² t / 2 + vol_i W_i(t)),
    F_i being the market's forward of ``assets[i]`` (``market.forward``) and
    W the Brownian motions with ``correlation``: E[S_i(t)] = F_i(t) exactly,
    whatever the market's rates and carry. The steps are exact at any length,
    so ``advance(t)`` moves in one step by default; with ``steps_per_year`` it
    moves in ceil((t - now) x steps_per_year) equal sub-steps (more draws,
    the same distribution). It returns the base curve's discount factor over
    the move (``market.discount``). ``get_value(asset)`` is the asset's spot
    per path, and None for any other name, which the engine reads from the
    market: the process's own array, which the next ``advance`` overwrites
    (copy what you keep).

    Correlated normals are the factor A (A A^T = correlation: Cholesky's, or
    an eigen factor for a singular matrix such as two assets correlated 1)
    times independent ones. With ``antithetic`` (the default under pseudo-random
    numbers) the second half of the paths takes the negated draws of the first.

    ``numbers="sobol"`` draws scrambled Sobol points instead, one coordinate
    per time of the pricing and asset, through a Brownian bridge (see
    :mod:`tamrix.sobol`): the process then needs the times first,
    ``plan(times)``, which :class:`tamrix.MonteCarlo` calls, moves only to
    planned times and takes no sub-steps (the steps are exact). ``antithetic``
    is on by default under "pseudo", off under "sobol", which refuses it.

    ``vols`` are one per asset (decimals, finite, >= 0); ``correlation`` is
    a symmetric positive semi-definite matrix with 1 on its diagonal, one row
    per asset in the order of ``assets``."""

    def __init__(self, market: Market, assets: Sequence[str], vols: Sequence[float], correlation: Any, *,
                 antithetic: Optional[bool] = None, steps_per_year: Optional[float] = None,
                 numbers: str = "pseudo"):
        if not isinstance(market, Market):
            raise TypeError(f"market must be a tamrix.Market, got {type(market).__name__}")
        if isinstance(assets, str):
            raise TypeError(f"assets is a sequence of asset names; pass [{assets!r}] for one")
        names = list(assets)
        if not names:
            raise ValueError("a MultiGBM needs at least one asset")
        for name in names:
            if not (isinstance(name, str) and name):
                raise ValueError(f"assets are named by non-empty strings, got {name!r}")
            if name == market.base:
                raise ValueError(f"{name!r} is the market's base currency (a ZeroRates curve); a process of a spot "
                                 "needs forwards (tamrix.Forwards)")
            market.forward(name, 0.0)  # an asset of the market with forwards, or a ValueError naming it
        twice = sorted({n for n in names if names.count(n) > 1})
        if twice:
            raise ValueError(f"assets must be distinct: {', '.join(map(repr, twice))} appear more than once")
        n = len(names)
        try:
            v = np.array(vols, dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"vols must be {n} numbers, one per asset, got {vols!r}") from None
        if v.shape != (n,):
            raise ValueError(f"vols must be {n} numbers, one per asset, got shape {v.shape}")
        bad = np.flatnonzero(~(np.isfinite(v) & (v >= 0.0)))
        if len(bad):
            raise ValueError(f"vols must be finite and not negative: the vol of {names[bad[0]]!r} is {v[bad[0]]:g}")
        big = np.flatnonzero(v >= 5.0)
        if len(big):
            warnings.warn(f"the vol of {names[big[0]]!r} is {v[big[0]]:g}, {100 * v[big[0]]:g}% a year; vols are "
                          "decimals (0.2 for 20%)", UserWarning, stacklevel=2)
        if steps_per_year is not None and not (
                isinstance(steps_per_year, (int, float, np.integer, np.floating))
                and not isinstance(steps_per_year, bool) and math.isfinite(steps_per_year) and steps_per_year > 0):
            raise ValueError(f"steps_per_year must be a positive number or None, got {steps_per_year!r}")
        numbers = check_numbers(numbers)
        antithetic = numbers == "pseudo" if antithetic is None else bool(antithetic)
        check_antithetic(numbers, antithetic)
        self.numbers = numbers
        self._bridge = BrownianBridge(n) if numbers == "sobol" else None
        self.market = market
        self.assets = tuple(names)
        self.vols = v
        self.vols.setflags(write=False)
        self._factor = _correlation_factor(correlation, n)
        c = np.array(correlation, dtype=np.float64)
        self.correlation = 0.5 * (c + c.T)
        self.correlation.setflags(write=False)
        self._loading = self._factor * v[:, None]  # row i: asset i's vol spread over the independent draws
        self._index: Dict[str, int] = {name: i for i, name in enumerate(names)}
        self.antithetic = bool(antithetic)
        self.steps_per_year = None if steps_per_year is None else float(steps_per_year)
        self.spots = np.array([market.forward(name, 0.0) for name in names], dtype=np.float64)
        self.spots.setflags(write=False)
        self.start(2 if self.antithetic else 1, None)

    @property
    def vol(self) -> float:
        """The smallest of the vols: a vol scenario without an asset shifts
        them all, and the Greeks' vega needs room below it."""
        return float(self.vols.min())

    def start(self, paths: int, seed: Optional[int]) -> None:
        """Back to time 0 with ``paths`` paths and a fresh generator."""
        if not (isinstance(paths, (int, np.integer)) and paths > 0):
            raise ValueError(f"paths must be a positive integer, got {paths!r}")
        restart_paths(self, paths, seed)
        drawn = self.paths // 2 if self.antithetic else self.paths
        self._w = np.zeros((len(self.assets), drawn))  # sum of vol_i dW_i so far, on the drawn paths
        self._z, self._step = np.empty_like(self._w), np.empty_like(self._w)  # scratch of every move
        self.spot = np.repeat(self.spots[:, None], self.paths, axis=1)

    def plan(self, times) -> None:
        """The times (year fractions, increasing) the next pricing moves to;
        only Sobol numbers need them."""
        if self._bridge is not None:
            self._bridge.plan(times)

    def advance(self, t: float) -> float:
        t = float(t)
        dt = t - self.t
        if not dt >= 0.0:
            raise ValueError(f"time goes back from {self.t} to {t}")
        if dt == 0.0:
            return 1.0
        if self._bridge is not None:  # the independent motions' W(t), spread over the assets
            np.matmul(self._loading, self._bridge.at(t), out=self._w)
        else:
            self._steps(dt)
        forward = np.array([self.market.forward(name, t) for name in self.assets])
        level = (forward * np.exp(-0.5 * self.vols ** 2 * t))[:, None]
        grow = np.exp(self._w, out=self._step)
        # in place: memory written for the first time at every move would cost its page faults
        spot = self.spot
        if self.antithetic:
            h = self._w.shape[1]
            np.multiply(level, grow, out=spot[:, :h])
            np.divide(level, grow, out=spot[:, h:])  # exp(-w) of the mirrored paths
        else:
            np.multiply(level, grow, out=spot)
        t0, self.t = self.t, t
        d = self.market.discount(np.array([t0, t]))
        return float(d[1] / d[0])

    def _steps(self, dt: float) -> None:
        """Adds the pseudo-random moves over dt to the drawn paths' vol_i W_i."""
        steps = 1 if self.steps_per_year is None else max(1, math.ceil(dt * self.steps_per_year - 1e-9))
        loading = self._loading * math.sqrt(dt / steps)
        z, step = self._z, self._step
        for _ in range(steps):
            self.rng.standard_normal(out=z)
            np.matmul(loading, z, out=step)
            self._w += step

    def get_value(self, name: str) -> Optional[np.ndarray]:
        i = self._index.get(name)
        return None if i is None else self.spot[i]

    def bumped(self, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0,
               asset: Optional[str] = None) -> "MultiGBM":
        """A new process after a scenario move, as :meth:`Market.bumped` moves
        the market: ``spot`` relative (the asset's whole forward curve scales
        with it) and ``vol`` absolute (held at 0 or above), for ``asset`` when
        it is one of the process's assets, for all of them when ``asset`` is
        None, for none otherwise; ``rate`` a parallel shift of the base curve."""
        mine = asset is None or asset in self._index
        market = self.market
        if (spot and mine) or rate:
            market = market.bumped(spot=spot if mine else 0.0, rate=rate, asset=asset if mine else None)
        vols = np.array(self.vols)
        if vol:
            moved = slice(None) if asset is None else [self._index[asset]] if asset in self._index else []
            vols[moved] = np.maximum(vols[moved] + vol, 0.0)
        return MultiGBM(market, self.assets, vols, self.correlation, antithetic=self.antithetic,
                        steps_per_year=self.steps_per_year, numbers=self.numbers)

    def __repr__(self) -> str:
        vols = ", ".join(f"{v:g}" for v in self.vols)
        return (f"MultiGBM({list(self.assets)!r}, vols=[{vols}], antithetic={self.antithetic}, "
                f"steps_per_year={self.steps_per_year}, numbers={self.numbers!r})")
