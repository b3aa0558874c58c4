"""The exercise boundary of a grid valuation, read from its recorded choices."""
from __future__ import annotations

import numpy as np
import pyarrow as pa

from .dates import YEAR_MS
from .events import track_names

BOUNDARY_SCHEMA = pa.schema([("date", pa.timestamp("ms", tz="UTC")), ("track", pa.string()),
                             ("critical", pa.float64()), ("exercise", pa.string())])


def _edges(levels: np.ndarray, taken: np.ndarray):
    """(critical level, side) for every edge between taken and not-taken nodes,
    nodes in rising level; the level is midway between the two nodes."""
    change = np.flatnonzero(taken[1:] != taken[:-1])
    if len(change) == 0:
        return [(None, "everywhere" if taken[0] else "never")]
    return [(0.5 * (levels[i] + levels[i + 1]), "below" if taken[i] else "above") for i in change]


def exercise_boundary(valuation) -> pa.Table:
    """For each choice date of a grid valuation, the critical spot
    (Black-Scholes grid) or short rate (Hull-White grid) where the choice
    changes side, midway between the two nodes around the change: it is known
    to half a node spacing.

    One row per date, choosing track and edge: ``date``, ``track`` (the track
    that chooses), ``critical`` and ``exercise``, which says on which side the
    other track is taken ("below" the level, as for a put, or "above"). A
    date where the other track is taken at no node or at every node has
    ``critical`` null and ``exercise`` "never" or "everywhere". Several edges at one date give several
    rows. A Hull-White level is the short rate at that date, x + φ(t).
    """
    model, market = valuation.model, valuation.market
    if not model.on_grid:
        raise ValueError("an exercise boundary needs a valuation on BlackScholesGrid or HullWhiteGrid, "
                         f"not {type(model).__name__}")
    if not valuation.choices:
        raise ValueError("the valuation has no choices: the contract has no '>' or '<' rows")
    batch = valuation.events
    times = batch.column("time").cast(pa.int64()).to_numpy()
    names = track_names(batch)
    coordinates = model.grid_variable(valuation.nodes, market)
    dates, tracks, critical, sides = [], [], [], []
    for row in sorted(valuation.choices, key=lambda r: (times[r], r)):
        years = (times[row] - market.pricing_ms) / YEAR_MS
        levels = model.node_values(coordinates, market, years)
        order = np.argsort(levels)
        for key, flags in sorted(valuation.choices[row].items()):
            for level, side in _edges(levels[order], np.asarray(flags)[order] != 0):
                dates.append(int(times[row]))
                tracks.append(names[key])
                critical.append(level)
                sides.append(side)
    return pa.Table.from_arrays([pa.array(dates, pa.int64()).cast(pa.timestamp("ms", tz="UTC")),
                                 pa.array(tracks, pa.string()), pa.array(critical, pa.float64()),
                                 pa.array(sides, pa.string())], schema=BOUNDARY_SCHEMA)
