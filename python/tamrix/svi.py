"""Raw SVI smiles in total variance and their fit to one expiry's quotes.

A slice is w(k) = a + b (ρ (k − m) + √((k − m)² + σ²)), with k = ln(K/F) and
w = vol² T. It is free of butterfly arbitrage where Gatheral and Jacquier's

    g(k) = (1 − k w'/(2w))² − w'²/4 (1/w + 1/4) + w''/2

is non-negative (the risk-neutral density is then non-negative). The fit
minimises the squared errors in implied vol, first by the quasi-explicit
reduction (for fixed m and σ the slice is linear in a, bρσ and bσ, solved by
least squares), then by bounded least squares (b ≥ 0, |ρ| < 1, σ > 0) where
each other condition is a penalty on its shortfall below a small margin:
a + bσ√(1 − ρ²) > 0, the wings' slope b(1 + |ρ|) ≤ 2 (Lee's bound) and
g ≥ 1e-4 on a grid of k, which reaches far beyond the quotes; a lower slice
(the previous expiry's) adds w ≥ lower on the grid. Wherever g or w − lower
turns out negative between the grid's points, those points join the grid and
the fit runs again, so the slice returned meets every condition on a grid
twenty times finer (and its quotes' errors are those of the best such slice).
"""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Optional

import numpy as np
from scipy import optimize

RHO_MAX = 0.999
SIGMA_MIN = 1e-4
WING_SLOPE = 2.0  # the largest slope of w in k at the wings (Lee's moment bound)
GRID_POINTS = 121
GRID_MARGIN = 4.0  # the k-grid reaches this many spans of the quotes, and 1 more, beyond them on each side
PENALTY = 1e3  # vol points per unit of a constraint's shortfall
BUTTERFLY_MARGIN = 1e-4  # of g
CALENDAR_MARGIN = 1e-7  # of total variance
WING_MARGIN = 1e-6  # of the slope
VARIANCE_MARGIN = 1e-3  # the smallest total variance, relative to the smallest quoted


@dataclass(frozen=True)
class SviSlice:
    """Raw SVI parameters of one expiry's total variance w(k)."""

    a: float
    b: float
    rho: float
    m: float
    sigma: float

    @property
    def params(self) -> np.ndarray:
        return np.array([self.a, self.b, self.rho, self.m, self.sigma])

    def w(self, k):
        """Total variance at log-moneyness k."""
        x = np.asarray(k) - self.m
        return self.a + self.b * (self.rho * x + np.sqrt(x * x + self.sigma ** 2))

    def derivatives(self, k):
        """w, ∂w/∂k and ∂²w/∂k² at k."""
        x = np.asarray(k) - self.m
        s = np.sqrt(x * x + self.sigma ** 2)
        return (self.a + self.b * (self.rho * x + s), self.b * (self.rho + x / s),
                self.b * self.sigma ** 2 / (s * s * s))

    def g(self, k):
        """Gatheral and Jacquier's density factor; negative means butterfly arbitrage."""
        return density_factor(np.asarray(k, dtype=np.float64), *self.derivatives(k))

    def min_variance(self) -> float:
        """The smallest total variance, a + bσ√(1 − ρ²)."""
        return self.a + self.b * self.sigma * math.sqrt(max(1.0 - self.rho ** 2, 0.0))


def density_factor(k, w, dw, d2w):
    """g(k) from w and its first two derivatives in k (−inf where w ≤ 0)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        g = (1.0 - k * dw / (2.0 * w)) ** 2 - dw * dw / 4.0 * (1.0 / w + 0.25) + d2w / 2.0
    return np.where(w > 0, g, -np.inf)


def _raw(p: np.ndarray, k: np.ndarray):
    a, b, rho, m, sigma = p
    x = k - m
    s = np.sqrt(x * x + sigma * sigma)
    return a + b * (rho * x + s), x, s


def _grid(k: np.ndarray) -> np.ndarray:
    """Where the constraints are sampled: densely over the quotes and half
    their span beyond, coarsely out to the far wings."""
    lo, hi = float(np.min(k)), float(np.max(k))
    span = max(hi - lo, 0.2)
    near = np.linspace(lo - 0.5 * span, hi + 0.5 * span, GRID_POINTS)
    far = np.linspace(lo - GRID_MARGIN * span - 1.0, hi + GRID_MARGIN * span + 1.0, GRID_POINTS // 3)
    return np.union1d(near, far)


def _quasi_explicit(k: np.ndarray, w: np.ndarray, weight: np.ndarray) -> np.ndarray:
    """Raw parameters from the quasi-explicit reduction: for each (m, σ) the
    weighted least squares of w = a + d y + c √(y² + 1), y = (k − m)/σ, then
    (m, σ) by Nelder–Mead from the best point of a coarse grid."""

    def inner(m: float, sigma: float):
        y = (k - m) / sigma
        A = np.column_stack([np.ones_like(y), y, np.sqrt(y * y + 1.0)]) * weight[:, None]
        coef, *_ = np.linalg.lstsq(A, w * weight, rcond=None)
        r = A @ coef - w * weight
        return float(r @ r), coef

    def objective(z):
        return inner(z[0], math.exp(z[1]))[0]

    lo, hi = float(np.min(k)), float(np.max(k))
    span = max(hi - lo, 0.1)
    starts = [(m, math.log(s)) for m in np.linspace(lo - 0.25 * span, hi + 0.25 * span, 7)
              for s in np.geomspace(0.02 * span, 2.0 * span, 6)]
    best = min(starts, key=objective)
    z = optimize.minimize(objective, best, method="Nelder-Mead",
                          options={"xatol": 1e-12, "fatol": 1e-24, "maxiter": 4000}).x
    m, sigma = z[0], math.exp(z[1])
    _, (a, d, c) = inner(m, sigma)
    b = max(c / sigma, 0.0)
    rho = d / c if c > 0 else 0.0
    return np.array([a, b, float(np.clip(rho, -RHO_MAX, RHO_MAX)), m, max(sigma, SIGMA_MIN)])


def _feasible_start(p: np.ndarray, grid: np.ndarray, lower: Optional[SviSlice], wmin: float) -> np.ndarray:
    """A start for the fit: the wings' slopes within Lee's bound (and at least
    as steep as ``lower``'s), the level raised so that w stays positive (and
    above ``lower``)."""
    a, b, rho, m, sigma = p
    b = min(b, WING_SLOPE / (1.0 + abs(rho)))
    if lower is not None:
        b = max(b, lower.b * (1.0 + lower.rho) / (1.0 + rho), lower.b * (1.0 - lower.rho) / (1.0 - rho))
        if b * (1.0 + abs(rho)) > WING_SLOPE:
            b, rho = lower.b, lower.rho
    p = np.array([a, b, rho, m, sigma])
    w, _, _ = _raw(p, grid)
    lift = max(0.0, 0.5 * wmin - float(np.min(w)))
    if lower is not None:
        lift = max(lift, float(np.max(lower.w(grid) - w)))
    p[0] += lift
    return p


def fit_slice(k, w, time: float, lower: Optional[SviSlice] = None, start: Optional[SviSlice] = None) -> SviSlice:
    """The arbitrage-free SVI slice closest in implied vol to total variances
    ``w`` at log-moneyness ``k`` of an expiry ``time`` years away, above the
    slice ``lower`` on the k-grid when given. ``start`` replaces the
    quasi-explicit first guess (a refit after a small move of the quotes)."""
    k = np.asarray(k, dtype=np.float64)
    w = np.asarray(w, dtype=np.float64)
    if k.ndim != 1 or k.shape != w.shape or len(k) == 0:
        raise ValueError("an SVI slice needs one total variance per log-moneyness")
    if not (time > 0 and np.all(w > 0)):
        raise ValueError("an SVI slice needs a positive time and positive total variances")
    vol = np.sqrt(w / time)
    if len(k) == 1:
        flat = SviSlice(float(w[0]), 0.0, 0.0, float(k[0]), 0.1)
        if lower is None or np.all(flat.w(_grid(k)) >= lower.w(_grid(k))):
            return flat
    grid = _grid(k)
    p = start.params if start is not None else _quasi_explicit(k, w, 1.0 / np.sqrt(w))
    p = _feasible_start(p, grid, lower, float(np.min(w)))
    fine = np.linspace(grid[0], grid[-1], 20 * len(grid))
    weight = PENALTY
    for _ in range(6):
        p = _solve(k, vol, time, grid, lower, p, weight)
        fit = SviSlice(*map(float, p))
        # g can dip below zero between the grid's points: add the points where it does, and solve again
        below = fit.g(fine) < 0
        if lower is not None:
            below |= fit.w(fine) < lower.w(fine)
        if not np.any(below) and _admissible(fit):
            return fit
        grid = np.union1d(grid, fine[below])
        weight *= 10.0
    raise ValueError(f"no arbitrage-free SVI slice found for the expiry at {time:g} years")


def _admissible(s: SviSlice) -> bool:
    return (s.b >= 0 and abs(s.rho) < 1 and s.sigma > 0 and s.min_variance() > 0
            and s.b * (1 + abs(s.rho)) <= WING_SLOPE)


def _solve(k: np.ndarray, vol: np.ndarray, time: float, grid: np.ndarray, lower: Optional[SviSlice],
           p0: np.ndarray, weight: float) -> np.ndarray:
    """Least squares of the vol errors (in vol points) with every constraint
    as a penalty on its shortfall below a small margin, so that the optimum
    meets the constraint itself; the parameters' ranges are bounds."""
    floor = None if lower is None else lower.w(grid) + CALENDAR_MARGIN
    minimum = VARIANCE_MARGIN * float(np.min(vol * vol * time))

    def residuals(p):
        a, b, rho, m, sigma = p
        wk, _, _ = _raw(p, k)
        fit = 100.0 * (np.sqrt(np.maximum(wk, 1e-300) / time) - vol)
        wg, x, s = _raw(p, grid)
        with np.errstate(all="ignore"):
            g = density_factor(grid, wg, b * (rho + x / s), b * sigma ** 2 / s ** 3)
        g = np.where(np.isfinite(g), g, -1.0)
        short = [np.minimum(g - BUTTERFLY_MARGIN, 0.0),
                 [min(a + b * sigma * math.sqrt(max(1.0 - rho * rho, 0.0)) - minimum, 0.0),
                  min(WING_SLOPE - WING_MARGIN - b * (1.0 + abs(rho)), 0.0)]]
        if lower is not None:
            short.append(np.minimum(wg - floor, 0.0) / minimum)
        return np.concatenate([fit, weight * np.concatenate(short)])

    span = float(grid[-1] - grid[0])
    lo = np.array([-np.inf, 0.0, -RHO_MAX, grid[0], SIGMA_MIN])
    hi = np.array([np.inf, np.inf, RHO_MAX, grid[-1], span])
    x0 = np.clip(p0, lo, hi)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        res = optimize.least_squares(residuals, x0, bounds=(lo, hi), method="trf", x_scale="jac",
                                     ftol=1e-15, xtol=1e-15, gtol=1e-15, max_nfev=2000)
    return res.x
