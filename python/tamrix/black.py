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

import _tamrix

__all__ = ["black_price", "implied_vol"]

KINDS = ("call", "put")


def _is_call(kind: Any) -> np.ndarray:
    """True for "call", False for "put", elementwise; ValueError otherwise."""
    if isinstance(kind, str):
        if kind not in KINDS:
            raise ValueError(f"kind must be 'call' or 'put', got {kind!r}")
        return np.asarray(kind == "call")
    arr = np.asarray(kind)
    if arr.dtype.kind != "U":  # NumPy compares str arrays in C, others element by element
        arr = arr.astype(object)
    calls = arr == "call"
    bad = ~(calls | (arr == "put"))
    if np.any(bad):
        raise ValueError(f"kind must be 'call' or 'put', got {arr[bad].flat[0]!r}")
    return np.asarray(calls, dtype=bool)


def _real(name: str, value: Any) -> np.ndarray:
    arr = np.asarray(value)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be real numbers, got {type(value).__name__} of dtype {arr.dtype}")
    return arr.astype(np.float64, copy=False)


def _columns(named: dict, kind: Any):
    """The broadcast shape of the arguments and each as a one-dimensional
    contiguous column of that many entries, or of one entry for a single
    value (which the engine repeats)."""
    arrays = [_real(name, v) for name, v in named.items()]
    arrays.append(_is_call(kind))
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays))
    except ValueError:
        shapes = ", ".join(f"{name} {a.shape}" for name, a in zip([*named, "kind"], arrays))
        raise ValueError(f"the arguments do not broadcast together: {shapes}") from None
    columns = [
        a.reshape(1) if a.size == 1 else np.ascontiguousarray(np.broadcast_to(a, shape)).reshape(-1) for a in arrays
    ]
    return shape, columns


def _shaped(values: np.ndarray, shape: tuple):
    if shape == ():
        return float(values[0])
    return values.reshape(shape)


def black_price(forward, strike, expiry, vol, *, discount=1.0, kind="call"):
    """The Black price ``discount * E[(F_T - K)^+]`` of a call (or of
    ``(K - F_T)^+`` for a put), F lognormal with mean ``forward`` and total
    variance ``vol**2 * expiry`` of its logarithm.

    Zero vol or zero expiry give the discounted intrinsic value, an infinite
    vol the discounted upper bound (forward for a call, strike for a put).
    Out-of-the-money time value keeps its relative accuracy far into the
    tails. NaN comes back for a forward or strike that is not positive and
    finite, a negative expiry or vol, and NaN inputs. A ``kind`` other than
    "call"/"put" raises ValueError, a non-numeric argument TypeError,
    arguments that do not broadcast together ValueError.
    """
    shape, columns = _columns(
        {"forward": forward, "strike": strike, "expiry": expiry, "vol": vol, "discount": discount}, kind
    )
    return _shaped(_tamrix.black_price(*columns), shape)


def implied_vol(price, forward, strike, expiry, *, discount=1.0, kind="call"):
    """The Black volatility whose :func:`black_price` is ``price``, by
    Jäckel's "Let's Be Rational" (exact to machine precision).

    A price at the discounted intrinsic value gives 0, one at the discounted
    upper bound (forward for a call, strike for a put) gives inf; prices
    within a few roundings of a bound count as at it. NaN comes back for
    prices outside those no-arbitrage bounds, for a price above intrinsic at
    zero expiry, and for invalid inputs: a non-positive forward, strike or
    discount, a negative expiry, non-finite values. One RuntimeWarning per
    call tells how many NaN there are. A ``kind`` other than "call"/"put"
    raises ValueError, a non-numeric argument TypeError, arguments that do
    not broadcast together ValueError.
    """
    shape, columns = _columns(
        {"price": price, "forward": forward, "strike": strike, "expiry": expiry, "discount": discount}, kind
    )
    vols = _tamrix.implied_vol(*columns)
    bad = int(np.count_nonzero(np.isnan(vols)))
    if bad:
        warnings.warn(
            f"{bad} of {vols.size} prices lie outside the no-arbitrage bounds or have invalid inputs "
            "(non-positive forward, strike or discount, negative expiry, non-finite values); their vols are NaN",
            RuntimeWarning,
            stacklevel=2,
        )
    return _shaped(vols, shape)
