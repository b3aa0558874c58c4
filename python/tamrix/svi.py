"""Raw SVI smiles in total variance and their fit to one expiry's quotes.

A slice is w(k) = a + b (ρ (k − m) + √((k − m)² + σ²)), with k = ln(K/F) and
w = vol² T. It is free of butterfly arbitrage where Gatheral and Jacquier's

    g(k) = (1 − k w'/(2w))² − w'²/4 (1/w + 1/4) + w''/2

is non-negative (the risk-neutral density is then non-negative). The fit
minimises the squared errors in implied vol by bounded least squares (b ≥ 0,
|ρ| < 1, σ > 0) where each other condition is a penalty on its shortfall
below a small margin: a + bσ√(1 − ρ²) > 0, the wings' slope b(1 + |ρ|) ≤ 2
(Lee's bound) and g ≥ 1e-4 on a grid of k that reaches far beyond the
quotes; a lower slice (the previous expiry's) adds w ≥ lower where it is
asked for (see :func:`calendar_range`). It starts from the best of the
quasi-explicit reduction (for fixed m and σ the slice is linear in a, bσ(1 + ρ)
and bσ(1 − ρ), solved by least squares with the wings' slopes bounded), a
plain smile through the lowest quote and the lower slice scaled to the
quotes. Wherever g or w − lower turns out negative between the points
sampled, those points join them and the fit runs again, so the slice returned
meets every condition on grids twenty times finer.
"""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Optional, Tuple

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
EXTEND = 2.0  # spans of the range quoted at both expiries that the calendar condition reaches beyond it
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


def _det(m):
    if len(m) == 1:
        return m[0][0]
    if len(m) == 2:
        return m[0][0] * m[1][1] - m[0][1] * m[1][0]
    return (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
            + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))


_COMBOS = [(fu, fv) for fu in (None, 0, 1) for fv in (None, 0, 1)]


def _box_lsq(A: np.ndarray, rhs: np.ndarray, top: float):
    """Least squares of A (a, u, v) = rhs with u and v in [0, top]: the free
    solution, else the best of the solutions with u or v or both held at a
    bound (the first unknown is always free). From the normal equations, by
    Cramer's rule on Python floats (the systems are at most 3 x 3)."""
    G = (A.T @ A).tolist()
    h = (A.T @ rhs).tolist()
    base = float(rhs @ rhs)
    best = None
    for fix_u, fix_v in _COMBOS:
        x = [0.0, 0.0 if fix_u is None else fix_u * top, 0.0 if fix_v is None else fix_v * top]
        free = [0] + [i for i, f in ((1, fix_u), (2, fix_v)) if f is None]
        fixed = [i for i in (1, 2) if i not in free]
        M = [[G[i][j] for j in free] for i in free]
        r = [h[i] - sum(G[i][j] * x[j] for j in fixed) for i in free]
        d = _det(M)
        if d == 0.0:
            continue
        for c, i in enumerate(free):
            Mc = [row[:c] + [r[n]] + row[c + 1:] for n, row in enumerate(M)]
            x[i] = _det(Mc) / d
        if not (-1e-14 <= x[1] <= top + 1e-14 and -1e-14 <= x[2] <= top + 1e-14):
            continue
        Gx = [sum(G[i][j] * x[j] for j in range(3)) for i in range(3)]
        cost = max(base - 2.0 * sum(x[i] * h[i] for i in range(3)) + sum(x[i] * Gx[i] for i in range(3)), 0.0)
        if fix_u is None and fix_v is None:
            return cost, np.array(x)  # the free solution lies inside the box
        if best is None or cost < best[0]:
            best = (cost, np.array(x))
    return best if best is not None else (math.inf, np.zeros(3))


def _quasi_explicit(k: np.ndarray, w: np.ndarray, weight: np.ndarray) -> np.ndarray:
    """Raw parameters from the quasi-explicit reduction: for each (m, σ),
    with y = (k − m)/σ, w = a + u (√(y² + 1) + y)/2 + v (√(y² + 1) − y)/2 is
    fitted by weighted least squares with the wings' slopes u/σ and v/σ in
    [0, 2]; then (m, σ) by Nelder–Mead from the best point of a coarse grid.
    (u = bσ(1 + ρ), v = bσ(1 − ρ).)"""

    def inner(m: float, sigma: float):
        y = (k - m) / sigma
        root = np.sqrt(y * y + 1.0)
        A = np.column_stack([np.ones_like(y), 0.5 * (root + y), 0.5 * (root - y)]) * weight[:, None]
        return _box_lsq(A, w * weight, WING_SLOPE * sigma)

    def objective(z):
        return inner(z[0], math.exp(z[1]))[0]

    lo, hi = float(np.min(k)), float(np.max(k))
    span = max(hi - lo, 0.1)
    starts = [(m, math.log(s)) for m in np.linspace(lo - 0.25 * span, hi + 0.25 * span, 7)
              for s in np.geomspace(0.02 * span, 2.0 * span, 6)]
    best = min(starts, key=objective)
    z = optimize.minimize(objective, best, method="Nelder-Mead",
                          options={"xatol": 1e-8, "fatol": 1e-18, "maxiter": 400}).x
    m, sigma = z[0], math.exp(z[1])
    a, u, v = inner(m, sigma)[1]
    b = (u + v) / (2.0 * sigma)
    rho = (u - v) / (u + v) if u + v > 0 else 0.0
    return np.array([a, b, float(np.clip(rho, -RHO_MAX, RHO_MAX)), m, max(sigma, SIGMA_MIN)])


def _start(p: np.ndarray, grid: np.ndarray, lower: Optional[SviSlice], lower_k: Optional[np.ndarray],
           wmin: float) -> np.ndarray:
    """A start for the fit: the wings' slopes within Lee's bound, the level
    raised so that w stays positive (and above ``lower`` at ``lower_k``)."""
    a, b, rho, m, sigma = p
    p = np.array([a, min(b, WING_SLOPE / (1.0 + abs(rho))), rho, m, sigma])
    lift = max(0.0, 0.5 * wmin - float(np.min(_raw(p, grid)[0])))
    if lower is not None:
        lift = max(lift, float(np.max(lower.w(lower_k) - _raw(p, lower_k)[0])))
    p[0] += lift
    return p


def calendar_range(earlier: np.ndarray, later: np.ndarray, points: int = 41) -> Optional[np.ndarray]:
    """Where a slice fitted at log-moneyness ``later`` is held on or above
    the slice fitted at ``earlier``: where both are quoted, and twice that
    range's span beyond it on each side (further out the wings are guesses);
    None when the quoted ranges do not meet."""
    lo = max(float(np.min(earlier)), float(np.min(later)))
    hi = min(float(np.max(earlier)), float(np.max(later)))
    if hi < lo:
        return None
    pad = EXTEND * (hi - lo)
    return np.linspace(lo - pad, hi + pad, points)


def fit_slice(k, w, time: float, lower: Optional[SviSlice] = None, start: Optional[SviSlice] = None,
              lower_k: Optional[np.ndarray] = None) -> SviSlice:
    """The arbitrage-free SVI slice closest in implied vol to total variances
    ``w`` at log-moneyness ``k`` of an expiry ``time`` years away; with
    ``lower``, on or above that slice at the points ``lower_k`` (by default
    the k-grid). ``start`` replaces the quasi-explicit first guess (a refit
    after a small move of the quotes)."""
    k = np.asarray(k, dtype=np.float64)
    w = np.asarray(w, dtype=np.float64)
    if k.ndim != 1 or k.shape != w.shape or len(k) == 0:
        raise ValueError("an SVI slice needs one total variance per log-moneyness")
    if not (time > 0 and np.all(w > 0)):
        raise ValueError("an SVI slice needs a positive time and positive total variances")
    vol = np.sqrt(w / time)
    grid = _grid(k)
    if lower is not None:
        lower_k = grid if lower_k is None else np.asarray(lower_k, dtype=np.float64)
        fine_k = np.linspace(lower_k[0], lower_k[-1], 20 * len(lower_k)) if len(lower_k) > 1 else lower_k
    if len(k) == 1:
        flat = SviSlice(float(w[0]), 0.0, 0.0, float(k[0]), 0.1)
        if lower is None or np.all(flat.w(fine_k) >= lower.w(fine_k)):
            return flat
    if start is not None:
        starts = [start.params]
    else:
        # the quasi-explicit fit, a plain smile through the lowest quote, and the slice before raised to these quotes
        low = int(np.argmin(w))
        starts = [_quasi_explicit(k, w, 1.0 / np.sqrt(w)),
                  np.array([w[low] - 0.1 * 0.1, 0.1, 0.0, k[low], 0.1])]
        if lower is not None:
            scale = float(np.median(w / np.maximum(lower.w(k), 1e-300)))
            starts.append(lower.params * np.array([scale, scale, 1.0, 1.0, 1.0]))
    fine = np.linspace(grid[0], grid[-1], 20 * len(grid))
    weight = PENALTY
    solved = [_solve(k, vol, time, grid, lower, lower_k, _start(p, grid, lower, lower_k, float(np.min(w))), weight)
              for p in starts]
    p = min(solved, key=lambda r: r[1])[0]
    for attempt in range(6):
        if attempt:
            p = _solve(k, vol, time, grid, lower, lower_k, p, weight)[0]
        fit = SviSlice(*map(float, p))
        # g or w - lower can turn negative between the points sampled: add those points, and solve again
        ok = True
        below = fit.g(fine) < 0
        if np.any(below):
            grid, ok = np.union1d(grid, fine[below]), False
        if lower is not None:
            under = fit.w(fine_k) < lower.w(fine_k)
            if np.any(under):
                lower_k, ok = np.union1d(lower_k, fine_k[under]), False
        if ok and _admissible(fit):
            if lower is not None:
                # above the lower slice between those points too: lift by any shortfall (a rounding's size)
                dense = np.linspace(lower_k[0], lower_k[-1], 100 * len(lower_k))
                short = float(np.max(lower.w(dense) - fit.w(dense)))
                if short > 0:
                    fit = SviSlice(fit.a + 2.0 * short, fit.b, fit.rho, fit.m, fit.sigma)
            return fit
        weight *= 10.0
    raise ValueError(f"no arbitrage-free SVI slice found for the expiry at {time:g} years")


def _admissible(s: SviSlice) -> bool:
    return (s.b >= 0 and abs(s.rho) < 1 and s.sigma > 0 and s.min_variance() > 0
            and s.b * (1 + abs(s.rho)) <= WING_SLOPE)


def _solve(k: np.ndarray, vol: np.ndarray, time: float, grid: np.ndarray, lower: Optional[SviSlice],
           lower_k: Optional[np.ndarray], p0: np.ndarray, weight: float) -> Tuple[np.ndarray, float]:
    """Least squares of the vol errors (in vol points) with every constraint
    as a penalty on its shortfall below a small margin, so that the optimum
    meets the constraint itself; the parameters' ranges are bounds. The
    parameters found and their cost."""
    floor = None if lower is None else lower.w(lower_k) + CALENDAR_MARGIN
    minimum = VARIANCE_MARGIN * float(np.min(vol * vol * time))

    def rows(P):
        """The residuals of every parameter row of P at once, one row each."""
        a, b, rho, m, sigma = (P[:, i:i + 1] for i in range(5))
        xk = k - m
        wk = a + b * (rho * xk + np.sqrt(xk * xk + sigma * sigma))
        fit = 100.0 * (np.sqrt(np.maximum(wk, 1e-300) / time) - vol)
        x = grid - m
        root = np.sqrt(x * x + sigma * sigma)
        wg = a + b * (rho * x + root)
        with np.errstate(all="ignore"):
            g = density_factor(grid, wg, b * (rho + x / root), b * sigma ** 2 / root ** 3)
        g = np.where(np.isfinite(g), g, -1.0)
        short = [np.minimum(g - BUTTERFLY_MARGIN, 0.0),
                 np.minimum(a + b * sigma * np.sqrt(np.maximum(1.0 - rho * rho, 0.0)) - minimum, 0.0),
                 np.minimum(WING_SLOPE - WING_MARGIN - b * (1.0 + np.abs(rho)), 0.0)]
        if floor is not None:
            xl = lower_k - m
            wl = a + b * (rho * xl + np.sqrt(xl * xl + sigma * sigma))
            short.append(np.minimum(wl - floor, 0.0) / minimum)
        return np.concatenate([fit] + [weight * c for c in short], axis=1)

    def residuals(p):
        return rows(p[None, :])[0]

    def jacobian(p):
        # forward differences, stepping away from the nearest bound, every step in one evaluation
        step = 1e-8 * np.maximum(1.0, np.abs(p))
        step = np.where(p + step > hi, -step, step)
        P = np.vstack([p, p + np.diag(step)])
        R = rows(P)
        return ((R[1:] - R[0]) / step[:, None]).T

    span = float(grid[-1] - grid[0])
    lo = np.array([-np.inf, 0.0, -RHO_MAX, grid[0], SIGMA_MIN])
    hi = np.array([np.inf, np.inf, RHO_MAX, grid[-1], span])
    x0 = np.clip(p0, lo, hi)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        res = optimize.least_squares(residuals, x0, jac=jacobian, bounds=(lo, hi), method="trf", x_scale="jac",
                                     ftol=1e-15, xtol=1e-15, gtol=1e-15, max_nfev=200)
    return res.x, float(res.cost)
