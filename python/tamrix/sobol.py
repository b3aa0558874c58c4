"""Quasi-random Brownian paths: scrambled Sobol points through a Brownian bridge.

A process built with ``numbers="sobol"`` cannot draw a step's normals when it
is advanced, as a pseudo-random one does: a point of a Sobol sequence is all
of a path's numbers at once, and its first coordinates are the evenly spread
ones. So the process learns every time it will be advanced to first
(``plan(times)``, which :class:`tamrix.MonteCarlo` calls before each
pricing), and at its first move builds the whole Brownian path of every
factor (asset) at those times. The bridge fixes the last time first, then the
middle of each interval already fixed, breadth first: the first coordinates
decide the terminal values and the largest moves, where the points are most
even (Glasserman, Monte Carlo Methods in Financial Engineering, 5.2). Point
coordinate k x factors + a is factor a's normal of bridge step k.
"""
from __future__ import annotations

import math
import warnings
from collections import deque
from typing import Any, List, Optional, Tuple

import numpy as np

NUMBERS = ("pseudo", "sobol")
#: coordinates scipy's Sobol generator has direction numbers for
MAX_DIMENSION = 21201
#: times closer than this (years, about 0.03 s) are the same time of the plan
TIME_TOL = 1e-9


def check_numbers(numbers: Any) -> str:
    """``numbers`` when it is "pseudo" or "sobol"; a ValueError otherwise."""
    if not (isinstance(numbers, str) and numbers in NUMBERS):
        raise ValueError(f"numbers must be 'pseudo' (NumPy's generator) or 'sobol' (scrambled Sobol points through "
                         f"a Brownian bridge), got {numbers!r}")
    return numbers


def check_antithetic(numbers: str, antithetic: bool) -> None:
    if numbers == "sobol" and antithetic:
        raise ValueError("antithetic=True mirrors pseudo-random draws; Sobol points are already balanced (the "
                         "mirror of a scrambled point is no point of the sequence): use numbers='sobol' without "
                         "antithetic, or scrambles= on the MonteCarlo for its standard error")


def _times(times: Any) -> np.ndarray:
    try:
        t = np.array(times, dtype=np.float64).ravel()
    except (TypeError, ValueError):
        raise ValueError(f"plan times are year fractions, got {times!r}") from None
    if not np.all(np.isfinite(t)) or (len(t) and t[0] <= 0.0) or np.any(np.diff(t) <= 0.0):
        raise ValueError(f"plan times must be finite, after 0 and increasing, got {t.tolist()}")
    return t


def bridge_steps(count: int) -> List[Tuple[int, int, int]]:
    """The bridge's order over times 0..count-1: (time fixed, known time
    before it or -1 for time 0, known time after it or -1 for none), the
    last time first, then midpoints breadth first."""
    if count == 0:
        return []
    steps = [(count - 1, -1, -1)]
    intervals = deque([(-1, count - 1)])
    while intervals:
        left, right = intervals.popleft()
        if right - left < 2:
            continue
        middle = (left + right + 1) // 2
        steps.append((middle, left, right))
        intervals.append((left, middle))
        intervals.append((middle, right))
    return steps


class BrownianBridge:
    """Independent standard Brownian motions of ``factors`` components at
    planned times, one path per scrambled Sobol point.

    ``plan(times)`` sets the times (year fractions after 0, increasing),
    ``start(paths, seed)`` the number of points and the scramble's seed; the
    paths are built on the first ``at(t)``, which gives W(t), an array
    (factors, paths). It holds (times x factors x paths) numbers."""

    def __init__(self, factors: int) -> None:
        self.factors = int(factors)
        self.times: Optional[np.ndarray] = None
        self.paths = 0
        self.seed: Any = None
        self._w: Optional[np.ndarray] = None

    def plan(self, times: Any) -> None:
        t = _times(times)
        dimension = len(t) * self.factors
        if dimension > MAX_DIMENSION:
            raise ValueError(f"Sobol points of {len(t)} times x {self.factors} assets = {dimension} coordinates; "
                             f"the generator has {MAX_DIMENSION} at most (use numbers='pseudo')")
        self.times = t
        self._w = None

    def start(self, paths: int, seed: Any) -> None:
        self.paths, self.seed, self._w = int(paths), seed, None

    def normals(self) -> np.ndarray:
        """Standard normals (coordinates, paths) from scrambled Sobol points."""
        from scipy.special import ndtri
        from scipy.stats import qmc
        dimension, rng = len(self.times) * self.factors, np.random.default_rng(self.seed)
        try:
            sampler = qmc.Sobol(dimension, scramble=True, rng=rng)
        except TypeError:  # SciPy before 1.15 calls it seed
            sampler = qmc.Sobol(dimension, scramble=True, seed=rng)
        with warnings.catch_warnings():
            # balance at powers of 2: MonteCarlo.settings says so once, not at every scramble
            warnings.filterwarnings("ignore", message="The balance properties of Sobol")
            u = sampler.random(self.paths)
        # a scrambled coordinate can be 0 in principle: keep every normal finite
        np.clip(u, 2.0 ** -54, 1.0 - 2.0 ** -53, out=u)
        return np.ascontiguousarray(ndtri(u).T)

    def build(self) -> np.ndarray:
        """W at every planned time: (times, factors, paths)."""
        t = self.times
        z = self.normals().reshape(len(t), self.factors, self.paths)
        w = np.empty_like(z)
        for k, (j, left, right) in enumerate(bridge_steps(len(t))):
            t_left = 0.0 if left < 0 else t[left]
            if right < 0:  # the last time: W(T) = sqrt(T - t_left) Z, t_left = 0
                np.multiply(z[k], math.sqrt(t[j] - t_left), out=w[j])
                continue
            span = t[right] - t_left
            a, b = (t[right] - t[j]) / span, (t[j] - t_left) / span
            s = math.sqrt((t[j] - t_left) * (t[right] - t[j]) / span)
            np.multiply(z[k], s, out=w[j])
            w[j] += b * w[right]
            if left >= 0:
                w[j] += a * w[left]
        return w

    def index(self, t: float) -> int:
        """The planned time t's position; a ValueError for an unplanned time."""
        if self.times is None:
            raise ValueError("Sobol numbers need every time of the pricing before the first move: call plan(times) "
                             "first (tamrix.MonteCarlo does)")
        i = int(np.searchsorted(self.times, t - TIME_TOL))
        if i == len(self.times) or abs(self.times[i] - t) > TIME_TOL:
            raise ValueError(f"time {t} is not among the planned times {self.times.tolist()}: a Sobol path is "
                             "drawn for the planned times only")
        return i

    def at(self, t: float) -> np.ndarray:
        """W(t) on every path, (factors, paths)."""
        i = self.index(t)
        if self._w is None:
            self._w = self.build()
        return self._w[i]
