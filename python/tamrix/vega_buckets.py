"""Vega by quote: the change of a price for one vol point on each quote that
built the model's volatility surface, the surface fitted again."""
from __future__ import annotations

import warnings
from typing import Any, Optional

import numpy as np
import pyarrow as pa

from .market import Market
from .model import Model, Stat
from .prepared import as_of, prepare
from .valuation import check_arguments, run

VOL_POINT = 0.01
SCHEMA = pa.schema([("expiry", pa.date32()), ("strike", pa.float64()), ("vol", pa.float64()),
                    ("vega", pa.float64())])


def vega_buckets(contract: Any, market: Market, model: Model, *, track: Optional[str] = None,
                 step: float = 1e-4) -> pa.Table:
    """One row per quote of the model's :class:`tamrix.VolSurface`, in the
    order of its quote table: "expiry", "strike", the quoted "vol" and
    "vega", the price's change per vol point (0.01) of that quote.

    Each figure is a central difference over the quote's vol moved by
    ±``step``, its expiry's slice moving by the fit's first-order response
    (:meth:`VolSurface.quote_response`; a fit made again may jump between
    near-equal fits), the other slices held, and the contract priced on each
    with the model's layout (a grid's nodes and steps, Monte Carlo's seed)
    held. The figures add up to about the parallel ``vega`` of
    :func:`tamrix.greeks`.

    The model is :class:`tamrix.BlackScholesGrid` on a surface, or
    :class:`tamrix.MonteCarlo` with :class:`tamrix.LocalVol` (which needs a seed).
    """
    check_arguments(market, model)
    surface = model.surface
    if surface is None:
        raise ValueError(f"vega by quote needs a model on a tamrix.VolSurface (BlackScholesGrid(asset, surface) "
                         f"or MonteCarlo(LocalVol(...))); {type(model).__name__} has none")
    if surface.quote_points is None:
        raise ValueError("the model's surface was not fitted to quotes (VolSurface.fit); it has no quotes to move")
    if not (isinstance(step, (int, float)) and np.isfinite(step) and step > 0.0):
        raise ValueError(f"step must be a positive vol move, got {step!r}")
    prepared = prepare(as_of(contract, market), track)
    model.check_greeks()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the repricings would repeat the first one's warnings
        model.settings(market, prepared)
    model = model.for_bumps(market, prepared)
    seed = model.draw_seed()
    quotes = surface.quote_points
    vegas = np.empty(quotes.num_rows)
    for row in range(quotes.num_rows):
        prices = []
        for move in (step, -step):
            moved = model.with_surface(surface.quote_response(row, move))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                prices.append(run(prepared, market, moved, Stat.NONE, seed)[0])
        vegas[row] = (prices[0] - prices[1]) / (2.0 * step) * VOL_POINT
    return pa.Table.from_arrays([quotes.column("expiry"), quotes.column("strike"), quotes.column("vol"),
                                 pa.array(vegas)], schema=SCHEMA)
