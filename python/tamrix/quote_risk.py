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
from typing import Any, List, Optional, Tuple

import numpy as np
import pyarrow as pa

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
    with the projection curves discounted on it (their quotes held); every
    other curve stays as it is. Curves made from discount factors,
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

    columns, pv01s = [], []
    for name, curve, index in bootstrapped:
        gradient = None
        if isinstance(model, Fixed) and name == market.base and not index:
            gradient = _fixed_gradient(prepared, market, model, curve)
        if gradient is not None:
            pv01s.append(_quote_map(curve)[1] @ gradient)
        else:
            pv01s.append(_bumped(prepared, market, model, seed, name, curve, index=index))
        columns.append(_quote_columns(curve, name))
    if len(columns) == 1:
        described = list(columns[0])
    else:
        described = [pa.concat_arrays([c[k] for c in columns]) for k in range(4)]
    return pa.Table.from_arrays(described + [pa.array(np.concatenate(pv01s))], schema=SCHEMA)


def _quote_columns(curve: Curve, name: str) -> List[pa.Array]:
    """The "curve", "instrument", "tenor" and "rate" columns of a curve's
    rows, in the order its quotes were given; kept on the curve."""
    kept = getattr(curve, "_quote_columns", None) or {}
    if name not in kept:
        quotes = curve._quotes
        kept[name] = [pa.array([name] * len(quotes), pa.string()),
                      pa.array([q.instrument for q in quotes], pa.string()),
                      pa.array([q.tenor for q in quotes], pa.string()),
                      pa.array([q.rate for q in quotes], pa.float64())]
        curve._quote_columns = kept
    return kept[name]


def _fixed_gradient(prepared: Prepared, market: Market, model: Model, curve: Curve) -> Optional[np.ndarray]:
    """dP/dY of the priced track under Fixed, Y the base curve's pillar ln DF,
    from one pricing's payments; None when the price is not linear in them.

    A payment's present value moves with ln DF at its date. A row that adds q
    times another track B (a reset adds −1 times itself) is worth q times B's
    rows after it (in date order, then table order), so those rows are read
    back from the last, each taking B's later rows' values and gradients; every
    such row is checked against that sum, and the priced track's total against
    the price. Phrases (which may read the curve) and choices are left to
    repricing."""
    plan = _payment_plan(prepared, market)
    if plan is None:
        return None
    added_all, ms_all, quantity_all, priced_key = plan
    price, stats = run(prepared, market, model, Stat.CASHFLOW)
    key, row, pv = _payments(stats.get("CASHFLOW"))
    added = added_all[row]
    if np.any(added == -2):
        return None
    ms = ms_all[row]
    leaf = added == -1
    moves = np.zeros((len(row), len(curve._Y) - 1))
    moves[leaf] = pv[leaf, None] * log_discount_slopes(curve, (ms[leaf] - market.pricing_ms) / YEAR_MS)
    scale = SUMS_AGREE * max(1.0, float(np.abs(pv).sum()))
    adds = np.flatnonzero(~leaf)
    if len(adds):
        position = np.empty(len(row), np.int64)
        position[np.lexsort((row, ms))] = np.arange(len(row))
        quantity = quantity_all[row]
        for i in adds[np.argsort(-position[adds])]:
            later = (key == added[i]) & (position > position[i])
            if abs(pv[i] - quantity[i] * pv[later].sum()) > scale:
                return None
            moves[i] = quantity[i] * moves[later].sum(axis=0)
    priced = key == priced_key
    if abs(pv[priced].sum() - price) > scale:
        return None
    return moves[priced].sum(axis=0)


def _payment_plan(prepared: Prepared, market: Market) -> Optional[tuple]:
    """Per event row: the track it adds (>= 0), -1 for a payment in a curve's
    asset, -2 for neither; its time (epoch ms) and quantity; and the priced
    track's key. None when a row's op is not "+" or the contract has phrases.
    Read once per contract and set of curve names."""
    names = tuple(market.curves)
    if names in prepared.payment_plans:
        return prepared.payment_plans[names]
    plan = None
    batch = prepared.batch
    op_codes, ops = _codes(batch.column("op"))
    if not prepared.expressions and np.all(np.array([o == "+" for o in ops] + [False], dtype=bool)[op_codes]):
        tracks = {name: k for k, name in enumerate(batch.column("track").dictionary.to_pylist())}
        unit_codes, units = _codes(batch.column("unit"))
        added = np.array([tracks.get(u, -1 if u in market.curves else -2) for u in units] + [-2], np.int64)
        plan = (added[unit_codes], batch.column("time").to_numpy().view(np.int64),
                batch.column("quantity").to_numpy(zero_copy_only=False), tracks.get(prepared.track, -1))
    prepared.payment_plans[names] = plan
    return plan


def _codes(column: pa.Array) -> Tuple[np.ndarray, List[Any]]:
    """A string column's dictionary codes (nulls as -1) and its dictionary."""
    if not pa.types.is_dictionary(column.type):
        column = column.dictionary_encode()
    codes = column.indices
    if codes.null_count:
        codes = codes.fill_null(-1)
    return codes.to_numpy().astype(np.int64), column.dictionary.to_pylist()


def _payments(stat: Optional[dict]) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Track key, event row and mean present value of each payment the
    engine recorded ({track key: {event row: values per path}})."""
    keys, rows, pvs = [], [], []
    for key, by_row in (stat or {}).items():
        n = len(by_row)
        keys.append(np.full(n, int(key), np.int64))
        rows.append(np.fromiter(by_row, np.int64, n))
        values = list(by_row.values())
        if n and np.all(np.fromiter(map(len, values), np.int64, n) == 1):
            pvs.append(np.concatenate(values).astype(np.float64))
        else:
            pvs.append(np.fromiter(map(np.mean, values), np.float64, n))
    if not keys:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0)
    return np.concatenate(keys), np.concatenate(rows), np.concatenate(pvs)


def log_discount_slopes(curve: Curve, t: np.ndarray) -> np.ndarray:
    """d ln DF(t) / dY, one row per time, one column per pillar: exact for the
    interpolations linear in Y, central differences for "monotone_convex"."""
    T, Y = curve._T, curve._Y[1:]
    n = len(Y)
    t = np.asarray(t, np.float64)
    if curve.interpolation == "monotone_convex":
        moved = np.r_[Y + FD_STEP * np.eye(n), Y - FD_STEP * np.eye(n)]
        both = log_discounts(curve.interpolation, T, np.c_[np.zeros(2 * n), moved], t)
        return ((both[:n] - both[n:]) / (2.0 * FD_STEP)).T
    # np.interp's weights on the nodes: clamped before T[0], extended past T[-1]
    j = np.clip(np.searchsorted(T, t, side="right") - 1, 0, n - 1)
    x = np.maximum((t - T[j]) / (T[j + 1] - T[j]), 0.0)
    w = np.zeros((len(t), n + 1))
    w[np.arange(len(t)), j] = 1.0 - x
    w[np.arange(len(t)), j + 1] += x
    if curve.interpolation == "log_linear_discount":
        return w[:, 1:]  # ln DF linear in t, on past the last pillar
    # linear_zero: ln DF = -t r(t), r_k = -Y_k / T_k, r_0 = r_1; past the last
    # pillar ln DF = Y_N - (t - T_N) f_N, f_N = r_N + T_N (r_N - r_(N-1)) / (T_N - T_(N-1))
    w[:, 1] += w[:, 0]
    slopes = t[:, None] * w[:, 1:] / T[1:]
    last = t > T[-1]
    tau = t[last] - T[-1]
    slopes[last] = 0.0
    if n > 1:
        gap = T[-1] - T[-2]
        slopes[last, -1] = 1.0 + tau * (1.0 / T[-1] + 1.0 / gap)
        slopes[last, -2] = -tau * T[-1] / (gap * T[-2])
    else:
        slopes[last, -1] = 1.0 + tau / T[-1]
    return slopes


def _quote_map(curve: Curve) -> Tuple[List[Any], np.ndarray]:
    """The curve's quotes in the order given and dY/dq × 1 bp, one row per
    quote: the inverse of the transposed Jacobian, taken once per curve."""
    kept = getattr(curve, "_quote_map", None)  # absent on curves pickled before it was kept
    if kept is None:
        quotes, J = rate_jacobian(curve)
        try:
            inverse = np.linalg.inv(J).T
        except np.linalg.LinAlgError:
            raise ValueError("the curve's quotes do not fix its pillars (its Jacobian is singular); "
                             "quote risk cannot be taken") from None
        order = np.argsort([q.row for q in quotes], kind="stable")
        kept = curve._quote_map = ([quotes[i] for i in order], np.ascontiguousarray(inverse[order]) * BP)
    return kept


def _bumped(prepared: Prepared, market: Market, model: Model, seed: Optional[int], name: str,
            curve: Curve, step: float = 1.0, index: bool = False) -> np.ndarray:
    """The pv01 of each quote (given order) by central differences over
    ±``step`` bp, the curve (an asset's, or an index's projection curve when
    ``index``) solved again for each, with the projection curves that it
    discounts."""
    quotes = curve._quotes
    pv01 = np.empty(len(quotes))
    for k, moved in enumerate(quotes):
        prices = []
        for bp in (step, -step):
            shifted = [q.moved(bp) if i == k else q for i, q in enumerate(quotes)]
            rebuilt = solve(curve._pricing, shifted, curve._interpolation, curve._discount, curve._calendar)
            curves, indices = dict(market.curves), dict(market.indices)
            (indices if index else curves)[name] = rebuilt
            # projection curves discounted on the moved curve are solved again on it, their quotes held
            for other, projection in market.indices.items():
                if projection._discount is curve and projection._quotes is not None:
                    indices[other] = solve(projection._pricing, projection._quotes, projection._interpolation,
                                           rebuilt, projection._calendar)
            moved_market = Market(market.pricing_ms, market.base, curves, indices, market._fixings)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                prices.append(run(prepared, moved_market, model, Stat.NONE, seed)[0])
        pv01[k] = 0.5 * (prices[0] - prices[1]) / step
    return pv01
