"""Floating coupons projected on an index curve and discounted on the
currency's curve.

A coupon on [s, e] of an index pays, at e, the index's forward rate over the
period times its accrual: per unit of notional P(s)/P(e) - 1 on the index
curve P. With D(s, e) = [P(s)/P(e)] / [Q(s)/Q(e)], Q the discount curve,
that is worth D(s, e) paid at s less 1 paid at e. A contract writes the
first part as a payment of one unit of the asset ``index_unit(index, s, e)``;
the market gives that asset the constant value D(s, e). The factor is held
fixed as the discount curve moves in a model: the deterministic basis of a
one-factor rates model, exact under Fixed.
"""
from __future__ import annotations

import re
from typing import TYPE_CHECKING, Dict, Iterable, Optional, Tuple

import numpy as np

from .dates import YEAR_MS, iso

if TYPE_CHECKING:  # pragma: no cover
    from .market import Market

_UNIT = re.compile(r"^(?P<index>.+)@(?P<start>-?\d+):(?P<end>-?\d+)(?::(?P<accrual>[^:@]+))?$")
HORIZON = 1000.0  # years: the factor's flat curve reaches past any contract


def index_unit(index: str, start_ms: int, end_ms: int, accrual: Optional[float] = None) -> str:
    """The asset name of a coupon of ``index`` over [start, end] (epoch ms),
    with its accrual fraction (which a past fixing needs)."""
    tail = "" if accrual is None else f":{float(accrual)!r}"
    return f"{index}@{int(start_ms)}:{int(end_ms)}{tail}"


def parse_unit(unit: str) -> Optional[Tuple[str, int, int]]:
    """(index, start ms, end ms) of a coupon's asset name; None for other units."""
    m = _UNIT.match(unit) if isinstance(unit, str) else None
    return (m["index"], int(m["start"]), int(m["end"])) if m else None


def coupon_accrual(unit: str) -> Optional[float]:
    """The accrual fraction a coupon's asset name carries; None without one."""
    m = _UNIT.match(unit) if isinstance(unit, str) else None
    return float(m["accrual"]) if m and m["accrual"] else None


def basis_factors(market: "Market", index: str, starts_ms: np.ndarray, ends_ms: np.ndarray) -> np.ndarray:
    """D(s, e) of coupons of ``index`` over [starts, ends] (epoch ms)."""
    curve = market.indices[index]
    projected = curve.discount(starts_ms.astype("datetime64[ms]")) / curve.discount(ends_ms.astype("datetime64[ms]"))
    discounted = (market.discount((starts_ms - market.pricing_ms) / YEAR_MS)
                  / market.discount((ends_ms - market.pricing_ms) / YEAR_MS))
    return np.atleast_1d(projected / discounted)


def basis_assets(market: "Market", units: Iterable[str]) -> Dict[str, tuple]:
    """The dataset's "ASSETS" entries of the coupon units among ``units``: each
    a flat forward curve at its factor D(s, e)."""
    coupons = [(u, p) for u, p in ((u, parse_unit(u)) for u in units) if p is not None]
    if not coupons:
        return {}
    out: Dict[str, tuple] = {}
    by_index: Dict[str, list] = {}
    for unit, (index, start, end) in coupons:
        if index not in market.indices:
            known = ", ".join(map(repr, market.indices)) or "none"
            raise ValueError(f"the contract's floating coupons use the index {index!r}; the market's indices are "
                             f"{known}: give its curve as Market(..., indices={{{index!r}: curve}})")
        if start < market.pricing_ms:
            raise ValueError(f"a coupon of {index!r} fixed on {iso(start)}, before the pricing date "
                             f"{iso(market.pricing_ms)}: a contract from interest_rate_swap(index=...) or "
                             "floating_rate_note takes its fixing from Market(fixings=...)")
        if not end > start:
            raise ValueError(f"a coupon of {index!r} ends on {iso(end)}, not after its start {iso(start)}")
        by_index.setdefault(index, []).append((unit, start, end))
    for index, items in by_index.items():
        factors = basis_factors(market, index, np.array([s for _, s, _ in items], dtype=np.int64),
                                np.array([e for _, _, e in items], dtype=np.int64))
        for (unit, _, _), d in zip(items, factors):
            table = np.array([[0.0, d], [HORIZON, d]], dtype=np.float64)
            table.setflags(write=False)
            out[unit] = ("FORWARDS", table)
    return out
