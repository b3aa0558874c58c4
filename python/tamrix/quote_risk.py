"""Risk to quotes: the change of a price for a one-basis-point rise in each
quote of every bootstrapped curve in the market, the curve solved again.

Under :class:`tamrix.Fixed`, for the base curve, the figures are analytic when
the contract has no phrases or choices: its price is then a sum of payments'
present values, each moving with ln DF at its date; ln DF at a date
moves with the pillars' ln DF Y as the interpolation says, and Y with the
quotes as the inverse of the bootstrap's Jacobian d(model rates)/dY. Every
other case reprices: the curve bootstrapped again with the quote 1 bp up and
1 bp down, the rest of the market unchanged, on the same random numbers or
the same grid layout.
"""
from __future__ import annotations

import warnings
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .bootstrap import FD_STEP, rate_jacobian, solve
from .curve import Curve, log_discounts
from .dates import YEAR_MS
from .market import Market
from .model import Model, Stat
from .models import Fixed
from .prepared import Prepared, as_of, prepare
from .valuation import check_arguments, run

BP = 1e-4
SCHEMA = pa.schema([("curve", pa.string()), ("instrument", pa.string()), ("tenor", pa.string()),
                    ("rate", pa.float64()), ("pv01", pa.float64())])
SUMS_AGREE = 1e-10
"""How close (relative to the payments' sizes) the priced track's payments
must add up to its price for the analytic figures to be used."""


def quote_risk(contract: Any, market: Market, model: Model, *, track: Optional[str] = None) -> pa.Table:
    """The price's change for a one-basis-point rise in each quote.

    One row per quote of every curve in ``market`` made by
    :func:`tamrix.bootstrap` (market order, then the order the quotes were
    given), then of every index's projection curve: "curve" (the asset's or
    the index's name), "instrument", "tenor", "rate" and
    "pv01", the derivative of the price in the quote times 1 bp: the curve is
    solved again on the same conventions, interpolation and discount curve,
    and every other curve stays as it is. Curves made from discount factors,
    and ``ZeroRates`` or ``Forwards`` curves, have no quotes and no rows.

    - :class:`tamrix.Fixed`: analytic for the base curve when the contract
      has no phrases or choices (tracks added into others and resets are
      fine): one pricing and the curve's own Jacobian.
    - Any other case: central differences, (price at +1 bp − price at
      −1 bp) / 2 for each quote, which is the derivative to O(1 bp²); two
      curve solves and two pricings per quote. Grids keep today's layout
      (as :func:`tamrix.greeks` does), Monte Carlo the model's seed, which
      it needs.

    ``track`` names the track to price, as in :func:`tamrix.price`.
    """
    check_arguments(market, model)
    indices = market.indices
    bootstrapped = [(name, curve, False) for name, curve in market.curves.items()
                    if isinstance(curve, Curve) and curve._quotes is not None]
    bootstrapped += [(name, curve, True) for name, curve in indices.items() if curve._quotes is not None]
    if not bootstrapped:
        raise ValueError("quote risk needs a curve from tamrix.bootstrap in the market; its curves "
                         f"{sorted(market.curves)} have no quotes")
    prepared = prepare(as_of(contract, market), track)
    model.check_greeks()
    with warnings.catch_warnings():
        # the bumped repricings would repeat whatever the first one warns about
        warnings.simplefilter("ignore")
        model.settings(market, prepared)
    model = model.for_bumps(market, prepared)
    seed = model.draw_seed()

    parts = []
    for name, curve, index in bootstrapped:
        gradient = None
        if isinstance(model, Fixed) and name == market.base and not index:
            gradient = _fixed_gradient(prepared, market, model, curve)
        if gradient is not None:
            quotes, pv01 = _analytic(curve, gradient)
        else:
            quotes, pv01 = _bumped(prepared, market, model, seed, name, curve, index=index)
        parts.append((name, quotes, pv01))
    return pa.table({
        "curve": pa.array([name for name, quotes, _ in parts for _ in quotes], pa.string()),
        "instrument": pa.array([q.instrument for _, quotes, _ in parts for q in quotes], pa.string()),
        "tenor": pa.array([q.tenor for _, quotes, _ in parts for q in quotes], pa.string()),
        "rate": pa.array([q.rate for _, quotes, _ in parts for q in quotes], pa.float64()),
        "pv01": pa.array(np.concatenate([pv01 for _, _, pv01 in parts]), pa.float64()),
    }, schema=SCHEMA)


def _fixed_gradient(prepared: Prepared, market: Market, model: Model, curve: Curve) -> Optional[np.ndarray]:
    """dP/dY of the priced track under Fixed, Y the base curve's pillar ln DF,
    from one pricing's payments; None when the price is not linear in them.

    A payment's present value moves with ln DF at its date. A row that adds q
    times another track B (a reset adds −1 times itself) is worth q times B's
    rows after it, so the rows are read back from the last, each track keeping
    the sum of its later rows' values and gradients; every such row is
    checked against that sum, and the priced track's total against the price.
    Phrases (which may read the curve) and choices are left to repricing."""
    batch = prepared.batch
    ops = batch.column("op").cast(pa.string())
    if prepared.expressions or not pc.all(pc.fill_null(pc.equal(ops, "+"), False)).as_py():
        return None
    price, stats = run(prepared, market, model, Stat.CASHFLOW)
    flows = stats.get("CASHFLOW") or {}
    names = batch.column("track").dictionary.to_pylist()
    keys, rows, pv = [], [], []
    for key, by_row in flows.items():
        for row, values in by_row.items():
            keys.append(int(key))
            rows.append(int(row))
            pv.append(float(np.mean(values)))
    rows_a, pv_a = np.array(rows, np.int64), np.array(pv, np.float64)
    ms = batch.column("time").cast(pa.int64()).to_numpy()[rows_a]
    units = pc.take(batch.column("unit"), pa.array(rows_a, pa.int64())).cast(pa.string()).to_pylist()
    quantity = batch.column("quantity").to_numpy(zero_copy_only=False)[rows_a]
    tracks = set(names)
    leaf = np.array([u in market.curves and u not in tracks for u in units], dtype=bool)
    slopes = np.zeros((len(rows), len(curve._Y) - 1))
    slopes[leaf] = pv_a[leaf, None] * log_discount_slopes(curve, (ms[leaf] - market.pricing_ms) / YEAR_MS)
    scale = SUMS_AGREE * max(1.0, float(np.abs(pv_a).sum()))
    later: Dict[str, Tuple[float, np.ndarray]] = {}
    zero = (0.0, np.zeros(slopes.shape[1]))
    for i in np.lexsort((rows_a, ms))[::-1]:
        gradient = slopes[i]
        if not leaf[i]:
            if units[i] not in tracks:
                return None
            value, moves = later.get(units[i], zero)
            if abs(pv_a[i] - quantity[i] * value) > scale:
                return None
            gradient = quantity[i] * moves
        value, moves = later.get(names[keys[i]], zero)
        later[names[keys[i]]] = (value + pv_a[i], moves + gradient)
    value, moves = later.get(prepared.track, zero)
    if abs(value - price) > scale:
        return None
    return moves


def log_discount_slopes(curve: Curve, t: np.ndarray) -> np.ndarray:
    """d ln DF(t) / dY, one row per time, one column per pillar: exact for the
    interpolations linear in Y, central differences for "monotone_convex"."""
    T, Y = curve._T, curve._Y[1:]
    n = len(Y)
    if curve.interpolation == "monotone_convex":
        up = log_discounts(curve.interpolation, T, np.c_[np.zeros(n), Y + FD_STEP * np.eye(n)], t)
        down = log_discounts(curve.interpolation, T, np.c_[np.zeros(n), Y - FD_STEP * np.eye(n)], t)
        return ((up - down) / (2.0 * FD_STEP)).T
    basis = np.eye(n)
    return np.column_stack([log_discounts(curve.interpolation, T, np.r_[0.0, basis[k]], t) for k in range(n)])


def _analytic(curve: Curve, gradient: np.ndarray) -> Tuple[List[Any], np.ndarray]:
    """The quotes (given order) and their pv01 from the price's gradient in
    the pillars' ln DF: dP/dq = (dP/dY) (dY/dq), dY/dq the inverse of d(rates)/dY."""
    quotes, J = rate_jacobian(curve)
    try:
        per_quote = np.linalg.solve(J.T, gradient)
    except np.linalg.LinAlgError:
        raise ValueError("the curve's quotes do not fix its pillars (its Jacobian is singular); "
                         "quote risk cannot be taken") from None
    order = np.argsort([q.row for q in quotes], kind="stable")
    return [quotes[i] for i in order], per_quote[order] * BP


def _bumped(prepared: Prepared, market: Market, model: Model, seed: Optional[int], name: str,
            curve: Curve, step: float = 1.0, index: bool = False) -> Tuple[List[Any], np.ndarray]:
    """The quotes (given order) and their pv01 by central differences over
    ±``step`` bp, the curve (an asset's, or an index's projection curve when
    ``index``) solved again for each."""
    quotes = curve._quotes
    pv01 = np.empty(len(quotes))
    for k, moved in enumerate(quotes):
        prices = []
        for bp in (step, -step):
            shifted = [q.moved(bp) if i == k else q for i, q in enumerate(quotes)]
            rebuilt = solve(curve._pricing, shifted, curve._interpolation, curve._discount, curve._calendar)
            curves, indices = dict(market.curves), dict(market.indices)
            (indices if index else curves)[name] = rebuilt
            moved_market = Market(market.pricing_ms, market.base, curves, indices)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                prices.append(run(prepared, moved_market, model, Stat.NONE, seed)[0])
        pv01[k] = 0.5 * (prices[0] - prices[1]) / step
    return list(quotes), pv01
