"""European options under Heston in closed form, up to one Fourier integral.

Under the forward measure the log-forward X = ln(F_T / F) has the
characteristic function phi(z) = E[exp(i z X)], written in the form of
Albrecher et al. ("the little Heston trap"), which keeps the principal
branch of every root and logarithm:

    b = kappa - rho xi i z,  s = z^2 + i z,  d = sqrt(b^2 + xi^2 s),  A = b + d
    g = (b - d) / (b + d) = -xi^2 s / A^2
    ln phi = -kappa theta T s / A - (2 kappa theta / xi^2) ln(1 + g (1 - e^{-dT}) / (1 - g))
             - v0 s (1 - e^{-dT}) / (A (1 - g e^{-dT}))

(b - d = -xi^2 s / A, so that nothing is divided by xi^2 and xi = 0 gives
the deterministic variance). The call is Lewis's single integral against a
Black call of the same mean variance w (a control variate):

    C / D = Black(F, K, w) - sqrt(F K) / pi  int_0^inf Re[e^{-i u k} (phi(u - i/2) - e^{-w (u^2 + 1/4) / 2})]
                                                / (u^2 + 1/4) du,   k = ln(K / F).

At z = u - i/2, s = u^2 + 1/4 is real. Each quote's integral runs to where
its integrand has fallen below 1e-17 (found on a coarse geometric scan) by
Gauss-Legendre with enough nodes for the decay and the oscillation e^{-iuk}
(one rule up to 192 nodes, 96-point panels beyond, up to 6144 nodes);
quotes that need the same number of nodes are integrated together. Against
QuantLib's analytic engine integrated to 1e-14 the prices agree to about
1e-11 of a forward of 100, Feller condition or not.
"""
from __future__ import annotations

import math
from typing import Optional, Tuple

import numpy as np

from .black import black_price

_SCAN = np.geomspace(0.05, 2e4, 64)  # where the integrand's size is looked at
_TINY = 1e-17
BASE_NODES = 40.0  # for the integrand's fall from 1 to _TINY over the range
SPREAD_NODES = 10.0  # for the first drop beside the range (see _nodes_needed)
_NODES = (48, 96, 192, 384, 768, 1536, 3072, 6144)
_RULES: dict = {}


def _rule(n: int) -> Tuple[np.ndarray, np.ndarray]:
    """n nodes and weights on [0, 1]: one Gauss-Legendre rule up to 192 nodes,
    96-point rules on n / 96 equal panels above (large single rules lose
    accuracy in their weights)."""
    rule = _RULES.get(n)
    if rule is None:
        panels = max(1, n // 96)
        x, w = np.polynomial.legendre.leggauss(n // panels)
        left = np.arange(panels)[:, None] / panels
        rule = _RULES[n] = ((left + 0.5 * (x + 1.0) / panels).ravel(), np.tile(0.5 * w / panels, panels))
    return rule


def _log1p_over(z: np.ndarray) -> np.ndarray:
    """ln(1 + z) / z for complex z, accurate near 0 (NumPy's complex log1p is not)."""
    small = np.abs(z) < 1e-3
    safe = np.where(small, 1.0, z)
    series = 1.0 - z * (1.0 / 2.0 - z * (1.0 / 3.0 - z * (1.0 / 4.0 - z * (1.0 / 5.0 - z * (1.0 / 6.0 - z / 7.0)))))
    return np.where(small, series, np.log(1.0 + safe) / safe)


def _log1p_over_slope(z: np.ndarray, r: np.ndarray) -> np.ndarray:
    """d/dz of ln(1 + z) / z, given r = ln(1 + z) / z."""
    small = np.abs(z) < 1e-3
    safe = np.where(small, 1.0, z)
    series = -1.0 / 2.0 + z * (2.0 / 3.0 - z * (3.0 / 4.0 - z * (4.0 / 5.0 - z * (5.0 / 6.0 - z * 6.0 / 7.0))))
    return np.where(small, series, (1.0 / (1.0 + safe) - r) / safe)


def log_cf(u, t, v0, kappa, theta, xi, rho, slopes: bool = False):
    """ln phi(u - i/2) for real u (broadcast against the parameters), and with
    ``slopes`` its derivatives in (v0, kappa, theta, xi, rho) stacked on a
    new first axis."""
    z = u - 0.5j
    s = u * u + 0.25
    b = kappa - rho * xi * 1j * z
    d = np.sqrt(b * b + xi * xi * s)
    a = b + d
    q = s / a
    g = -xi * xi * q / a
    e = np.exp(-d * t)
    em = -np.expm1(-d * t)
    h = 1.0 - g * e
    c = 1.0 / (1.0 - g)
    y = g * em * c
    r = _log1p_over(y)
    p = q / a * em * c * r
    kt = kappa * theta
    out = -kt * t * q + 2.0 * kt * p - v0 * q * em / h
    if not slopes:
        return out
    # ln phi depends on kappa and rho through b: its slopes along b and along
    # xi (b held) by the chain rule, then those of the five parameters
    rp = _log1p_over_slope(y, r)
    qa = q / a
    along = []
    for db, dxi in ((1.0, 0.0), (0.0, 1.0)):
        dd = (b * db + xi * s * dxi) / d
        da = db + dd
        dq = -q * da / a
        dem = t * e * dd
        dg = -(2.0 * xi * dxi * q + xi * xi * dq) / a + xi * xi * q * da / (a * a)
        dh = g * dem - dg * e
        dc = c * c * dg
        dr = rp * ((dg * em + g * dem) * c + g * em * dc)
        dqa = (dq - qa * da) / a
        dp = ((dqa * em + qa * dem) * c + qa * em * dc) * r + qa * em * c * dr
        along.append(-kt * t * dq + 2.0 * kt * dp - v0 * (dq * em + q * dem) / h + v0 * q * em * dh / (h * h))
    by_b, by_xi = along
    mean_part = 2.0 * p - t * q  # ln phi's kappa theta terms over kappa theta
    ixz = 1j * z
    return out, np.stack([-q * em / h, by_b + theta * mean_part, kappa * mean_part,
                          by_xi - rho * ixz * by_b, -xi * ixz * by_b])


def mean_variance(t, v0, kappa, theta):
    """The expected integrated variance to t: theta t + (v0 - theta)(1 - e^{-kappa t}) / kappa."""
    kt = kappa * t
    small = np.abs(kt) < 1e-8
    share = np.where(small, t * (1.0 - 0.5 * kt), -np.expm1(-np.where(small, 0.0, kt)) / np.where(small, 1.0, kappa))
    return theta * t + (v0 - theta) * share


def _black_undiscounted(f, k, w, is_call):
    """Black's price on total variance w (the engine's, through one year at vol √w)."""
    return black_price(f, k, 1.0, np.sqrt(np.maximum(w, 0.0)), kind=np.where(is_call, "call", "put"))


def _nodes_needed(k: np.ndarray, top: np.ndarray, w: np.ndarray) -> np.ndarray:
    """Gauss-Legendre nodes for [0, top]: enough for the integrand's fall over
    the range, for its oscillation (|k| top radians) and for its first drop,
    of width about 1 / sqrt(w), beside the range."""
    need = BASE_NODES + 1.25 * np.abs(k) * top + SPREAD_NODES * np.sqrt(top * np.sqrt(w))
    idx = np.searchsorted(np.asarray(_NODES, dtype=np.float64), need)
    return np.minimum(idx, len(_NODES) - 1)


def _ranges(t, v0, kappa, theta, xi, rho, w):
    """Each quote's upper limit of integration: the first point of the scan
    past the last where the integrand's Heston or Black part exceeds _TINY."""
    u = _SCAN
    mag = np.exp(np.real(log_cf(u, t[:, None], v0[:, None], kappa[:, None], theta[:, None], xi[:, None],
                                rho[:, None]))) / (u * u + 0.25)
    bs = np.exp(-0.5 * w[:, None] * (u * u + 0.25)) / (u * u + 0.25)
    big = (np.maximum(mag, bs) > _TINY)
    last = np.where(big.any(axis=1), big.shape[1] - 1 - np.argmax(big[:, ::-1], axis=1), 0)
    top = u[np.minimum(last + 1, len(u) - 1)]
    return top


def _flat_params(forward, strike, expiry, v0, kappa, theta, xi, rho, discount, kind):
    if isinstance(kind, str):
        if kind not in ("call", "put"):
            raise ValueError(f"kind must be 'call' or 'put', got {kind!r}")
        is_call = np.asarray(kind == "call")
    else:
        arr = np.asarray(kind, dtype=object)
        bad = ~((arr == "call") | (arr == "put"))
        if np.any(bad):
            raise ValueError(f"kind must be 'call' or 'put', got {arr[bad].flat[0]!r}")
        is_call = np.asarray(arr == "call", dtype=bool)
    arrays = []
    for name, value in (("forward", forward), ("strike", strike), ("expiry", expiry), ("v0", v0), ("kappa", kappa),
                        ("theta", theta), ("xi", xi), ("rho", rho), ("discount", discount)):
        a = np.asarray(value)
        if a.dtype.kind not in "biuf":
            raise TypeError(f"{name} must be real numbers, got an array of dtype {a.dtype}")
        arrays.append(a.astype(np.float64, copy=False))
    out = np.broadcast_arrays(*arrays, is_call)
    shape = out[0].shape
    return shape, [np.ascontiguousarray(a).reshape(-1) for a in out]


def check_parameters(v0, kappa, theta, xi, rho) -> None:
    """ValueError unless v0 >= 0, kappa > 0, theta >= 0, xi >= 0, |rho| <= 1, all finite."""
    for name, value in (("v0", v0), ("kappa", kappa), ("theta", theta), ("xi", xi), ("rho", rho)):
        a = np.asarray(value, dtype=np.float64)
        if not np.all(np.isfinite(a)):
            raise ValueError(f"{name} must be finite, got {value}")
    if np.any(np.asarray(v0) < 0.0):
        raise ValueError(f"v0 (the initial variance) must not be negative, got {v0}")
    if np.any(np.asarray(kappa) <= 0.0):
        raise ValueError(f"kappa (the mean reversion) must be positive, got {kappa}")
    if np.any(np.asarray(theta) < 0.0):
        raise ValueError(f"theta (the long-run variance) must not be negative, got {theta}")
    if np.any(np.asarray(xi) < 0.0):
        raise ValueError(f"xi (the vol of variance) must not be negative, got {xi}")
    if np.any(np.abs(np.asarray(rho)) > 1.0):
        raise ValueError(f"rho (the correlation) must lie in [-1, 1], got {rho}")


def price_flat(f, k, t, v0, kappa, theta, xi, rho, df, is_call, slopes: bool = False
               ) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Prices of one-dimensional arrays of quotes (all of one length), and with
    ``slopes`` their derivatives in (v0, kappa, theta, xi, rho), shape (5, n)."""
    n = f.shape[0]
    out = np.empty(n)
    grads = np.zeros((5, n)) if slopes else None
    live = t > 0.0
    w = mean_variance(t, v0, kappa, theta)
    out[:] = df * _black_undiscounted(f, k, np.where(live, w, 0.0), is_call)
    idx = np.flatnonzero(live)
    if idx.size == 0:
        return out, grads
    ti, v0i, ki, thi, xii, rhoi, wi = (a[idx] for a in (t, v0, kappa, theta, xi, rho, w))
    lk = np.log(k[idx] / f[idx])
    top = _ranges(ti, v0i, ki, thi, xii, rhoi, wi)
    which = _nodes_needed(lk, top, wi)
    scale = df[idx] * np.sqrt(f[idx] * k[idx]) / math.pi
    for j in np.unique(which):
        sel = np.flatnonzero(which == j)
        x, wts = _rule(_NODES[j])
        u = top[sel][:, None] * x
        weights = top[sel][:, None] * wts
        col = (lambda a: a[sel][:, None])
        res = log_cf(u, col(ti), col(v0i), col(ki), col(thi), col(xii), col(rhoi), slopes=slopes)
        lcf, dl = res if slopes else (res, None)
        s = u * u + 0.25
        phase = np.exp(-1j * u * col(lk))
        phi = np.exp(lcf)
        body = (phase * (phi - np.exp(-0.5 * col(wi) * s))).real / s
        out[idx[sel]] -= scale[sel] * np.sum(weights * body, axis=1)
        if slopes:
            dbody = (phase * phi * dl).real / s
            grads[:, idx[sel]] = -scale[sel] * np.sum(weights * dbody, axis=2)
    return out, grads


def heston_price(forward, strike, expiry, v0, kappa, theta, xi, rho, *, discount=1.0, kind="call"):
    """European option prices under Heston: ``discount`` x E[(F_T - K)^+] for a
    call, E[(K - F_T)^+] for a put, where the forward F_T starts at
    ``forward`` and its variance v follows dv = kappa (theta - v) dt + xi
    sqrt(v) dW, v(0) = v0, corr(dW, dF/F) = rho.

    Every argument broadcasts as NumPy does; the result has the broadcast
    shape (a float when all are scalars). ``expiry`` is in years (ACT/365F
    from the pricing date); expiry 0 gives the discounted intrinsic value.
    Any parameters with v0 >= 0, kappa > 0, theta >= 0, xi >= 0 and
    |rho| <= 1 are accepted, whether or not 2 kappa theta >= xi^2 (the Feller
    condition) holds. Bad input raises ValueError."""
    shape, (f, k, t, v0, kp, th, xi_, r, df, is_call) = _flat_params(forward, strike, expiry, v0, kappa, theta, xi,
                                                                      rho, discount, kind)
    for name, a in (("forward", f), ("strike", k), ("expiry", t), ("discount", df)):
        if not np.all(np.isfinite(a)):
            raise ValueError(f"{name} must be finite")
    if np.any(f <= 0.0) or np.any(k <= 0.0):
        raise ValueError("forward and strike must be positive")
    if np.any(t < 0.0):
        raise ValueError("expiry must not be negative")
    check_parameters(v0, kp, th, xi_, r)
    out, _ = price_flat(f, k, t, v0, kp, th, xi_, r, df, is_call)
    return float(out[0]) if shape == () else out.reshape(shape)
