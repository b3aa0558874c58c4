"""Black prices and exact Black implied volatilities, vectorised.

Both functions broadcast their array arguments as NumPy does and return a
float64 array of the broadcast shape, or a Python float when every argument
is a scalar. ``expiry`` is a year fraction (ACT/365F years), ``vol`` a
decimal annual volatility, ``discount`` the discount factor to the payment
date and ``kind`` "call" or "put" (or an array of them).
"""
from __future__ import annotations

import warnings
from typing import Any

import numpy as np
from scipy.special import ndtr

__all__ = ["black_price", "implied_vol"]

KINDS = ("call", "put")


def _is_call(kind: Any) -> np.ndarray:
    """True for "call", False for "put", elementwise; ValueError otherwise."""
    if isinstance(kind, str):
        if kind not in KINDS:
            raise ValueError(f"kind must be 'call' or 'put', got {kind!r}")
        return np.asarray(kind == "call")
    arr = np.asarray(kind, dtype=object)
    calls = arr == "call"
    bad = ~(calls | (arr == "put"))
    if np.any(bad):
        raise ValueError(f"kind must be 'call' or 'put', got {arr[bad].flat[0]!r}")
    return np.asarray(calls, dtype=bool)


def _flat(name: str, value: Any) -> np.ndarray:
    arr = np.asarray(value)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be real numbers, got an array of dtype {arr.dtype}")
    return arr.astype(np.float64, copy=False)


def _broadcast(named: dict, kind: Any):
    arrays = [_flat(name, v) for name, v in named.items()]
    arrays.append(_is_call(kind))
    out = np.broadcast_arrays(*arrays)
    shape = out[0].shape
    flat = [np.ascontiguousarray(a.reshape(-1)) for a in out]
    return shape, flat


def _shaped(values: np.ndarray, shape: tuple):
    if shape == ():
        return float(values[0])
    return values.reshape(shape)


def _black_flat(forward, strike, expiry, vol, discount, is_call):
    with np.errstate(all="ignore"):
        s = vol * np.sqrt(expiry)
        valid = (forward > 0) & (strike > 0) & (expiry >= 0) & (vol >= 0) & np.isfinite(discount)
        d1 = np.log(forward / strike) / s + 0.5 * s
        d2 = d1 - s
        call = forward * ndtr(d1) - strike * ndtr(d2)
        put = strike * ndtr(-d2) - forward * ndtr(-d1)
        undiscounted = np.where(is_call, call, put)
        intrinsic = np.where(is_call, np.maximum(forward - strike, 0.0), np.maximum(strike - forward, 0.0))
        undiscounted = np.where(s > 0, undiscounted, intrinsic)
        undiscounted = np.where(np.isinf(s), np.where(is_call, forward, strike), undiscounted)
        return np.where(valid, discount * undiscounted, np.nan)


def _implied_flat(price, forward, strike, expiry, discount, is_call):
    # Provisional: bisection on the total standard deviation, then Newton.
    with np.errstate(all="ignore"):
        p = price / discount
        intrinsic = np.where(is_call, np.maximum(forward - strike, 0.0), np.maximum(strike - forward, 0.0))
        upper = np.where(is_call, forward, strike)
        valid = (
            np.isfinite(price) & np.isfinite(forward) & np.isfinite(strike) & np.isfinite(expiry)
            & np.isfinite(discount) & (forward > 0) & (strike > 0) & (expiry >= 0) & (discount > 0)
        )
        lo = np.zeros_like(p)
        hi = np.full_like(p, 40.0)
        one = np.ones_like(p)
        for _ in range(120):
            mid = 0.5 * (lo + hi)
            above = _black_flat(forward, strike, one, mid, one, is_call) > p
            hi = np.where(above, mid, hi)
            lo = np.where(above, lo, mid)
        s = 0.5 * (lo + hi)
        vol = s / np.sqrt(expiry)
        vol = np.where(p == intrinsic, 0.0, vol)
        vol = np.where(p == upper, np.inf, vol)
        ok = valid & (p >= intrinsic) & (p <= upper) & ((expiry > 0) | (p == intrinsic))
        return np.where(ok, vol, np.nan)


def black_price(forward, strike, expiry, vol, *, discount=1.0, kind="call"):
    """The Black price ``discount * E[(F_T - K)^+]`` of a call (or of
    ``(K - F_T)^+`` for a put), F lognormal with total variance
    ``vol**2 * expiry``.

    Zero vol or zero expiry give the discounted intrinsic value, an infinite
    vol the discounted upper bound (forward for a call, strike for a put).
    Non-positive forward or strike, negative expiry or vol, and NaN inputs
    give NaN. A ``kind`` other than "call"/"put" raises ValueError, a
    non-numeric argument TypeError.
    """
    shape, (f, k, t, v, d, c) = _broadcast(
        {"forward": forward, "strike": strike, "expiry": expiry, "vol": vol, "discount": discount}, kind
    )
    return _shaped(_black_flat(f, k, t, v, d, c), shape)


def implied_vol(price, forward, strike, expiry, *, discount=1.0, kind="call"):
    """The Black volatility whose :func:`black_price` is ``price``.

    A price equal to the discounted intrinsic value gives 0, one equal to
    the discounted upper bound (forward for a call, strike for a put) gives
    inf. NaN comes back for prices outside those no-arbitrage bounds, for a
    price above intrinsic at zero expiry, and for invalid inputs:
    non-positive forward, strike or discount, negative expiry, non-finite
    values. One RuntimeWarning per call reports how many NaN there are. A
    ``kind`` other than "call"/"put" raises ValueError, a non-numeric
    argument TypeError.
    """
    shape, (p, f, k, t, d, c) = _broadcast(
        {"price": price, "forward": forward, "strike": strike, "expiry": expiry, "discount": discount}, kind
    )
    vols = _implied_flat(p, f, k, t, d, c)
    bad = int(np.count_nonzero(np.isnan(vols)))
    if bad:
        warnings.warn(
            f"{bad} of {vols.size} prices lie outside the no-arbitrage bounds or have invalid inputs "
            "(non-positive forward, strike or discount, negative expiry, non-finite values); their vols are NaN",
            RuntimeWarning,
            stacklevel=2,
        )
    return _shaped(vols, shape)
