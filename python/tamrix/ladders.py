"""Scenario ladders: one contract repriced across a grid of market moves."""
from __future__ import annotations

import itertools
from typing import Any, Mapping, Optional, Sequence, Union

import pyarrow as pa

from .checks import renamed
from .scenarios import Scenario, scenario_list
from .prepared import as_of, prepare
from .valuation import check_arguments, value

LADDER_SCHEMA = pa.schema([("scenario", pa.string()), ("spot", pa.float64()), ("vol", pa.float64()),
                           ("rate", pa.float64()), ("price", pa.float64())])
MOVES = ("spot", "vol", "rate")

Bumps = Union[Mapping[str, Sequence[float]], Sequence[Scenario]]


def scenario_moves(bumps: Bumps) -> list:
    """``bumps`` as a list of scenarios: a sequence of :class:`Scenario`, or a
    mapping of "spot", "vol" and "rate" to the moves of each, every
    combination of them taken (spot × vol, say)."""
    if isinstance(bumps, Mapping):
        unknown = [k for k in bumps if k not in MOVES]
        if unknown:
            raise ValueError(f"unknown move {unknown[0]!r}; a ladder moves {', '.join(MOVES)}")
        if not bumps:
            raise ValueError("the ladder has no moves")
        keys = list(bumps)
        lists = []
        for k in keys:
            moves = list(bumps[k]) if not isinstance(bumps[k], (str, bytes)) else None
            if not moves:
                raise ValueError(f"the {k} moves must be a non-empty sequence of numbers, got {bumps[k]!r}")
            lists.append(moves)
        return [Scenario(", ".join(f"{k} {v:+g}" for k, v in zip(keys, combo)), **dict(zip(keys, combo)))
                for combo in itertools.product(*lists)]
    return scenario_list(bumps, "a ladder's bumps (a mapping of moves, or a sequence of tamrix.Scenario)",
                         "the ladder has no scenarios")


def ladder(contract: Any, market: Any, model: Any, bumps: Optional[Bumps] = None, *,
           scenarios: Optional[Bumps] = None, track: Optional[str] = None) -> pa.Table:
    """Prices ``contract`` under each of ``scenarios`` (see :func:`scenario_moves`),
    preparing it once. Each row is what :func:`tamrix.price` gives in the moved
    market and model: a grid takes its default layout for that scenario's vol,
    and Monte Carlo reuses its seed, so the rows share their random numbers.

    Returns a table of ``scenario`` (its name), ``spot``, ``vol``, ``rate``
    (the moves) and ``price``.
    """
    check_arguments(market, model)
    scenarios = renamed(bumps, scenarios, "ladder's moves are now the keyword scenarios=, as in price_many; the "
                        "positional argument goes in the next minor version",
                        "give scenarios= only (the positional moves are its deprecated form)")
    if scenarios is None:
        raise TypeError("ladder() needs scenarios=: a mapping of 'spot', 'vol' and 'rate' to moves, "
                        "or a sequence of tamrix.Scenario")
    moves = scenario_moves(scenarios)
    prepared = prepare(as_of(contract, market), track)
    prices = [value(prepared, *s.apply(market, model)).price for s in moves]
    return pa.Table.from_arrays(
        [pa.array([s.name for s in moves], pa.string()), pa.array([float(s.spot) for s in moves]),
         pa.array([float(s.vol) for s in moves]), pa.array([float(s.rate) for s in moves]),
         pa.array(prices, pa.float64())], schema=LADDER_SCHEMA)
