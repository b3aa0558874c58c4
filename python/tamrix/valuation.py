"""price(): a contract, a market and a model in; a Valuation out."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Union

import numpy as np
import pyarrow as pa

from .checks import check_contract, has_early_choice
from .dates import YEAR_MS
from .errors import Causes, engine_call
from .events import normalize, track_names, unit_names
from .market import Market
from .state import Stats
from .models import FLAGS_ALL, BlackScholesGrid, Fixed, HullWhiteGrid, MonteCarlo

Model = Union[Fixed, MonteCarlo, BlackScholesGrid, HullWhiteGrid]

CASHFLOW_SCHEMA = pa.schema([("date", pa.timestamp("ms", tz="UTC")), ("track", pa.string()), ("asset", pa.string()),
                             ("amount", pa.float64()), ("present_value", pa.float64())])


class _ProcessState(Stats):
    """A Monte Carlo process seen by the engine, with the statistics kept aside."""

    def __init__(self, process: Any, causes: Causes) -> None:
        super().__init__()
        self.advance = causes.wrap(process.advance)
        self.get_value = causes.wrap(process.get_value)


@dataclass
class Valuation:
    """The result of :func:`price`.

    - ``price``: the value of the priced track at the pricing date.
    - ``pv``: its value per Monte Carlo path or per grid node (one entry for the fixed model).
    - ``nodes``: on grids, the spot (Black-Scholes) or today's short rate (Hull-White) at each
      node, from the node coordinates the engine reports.
    - ``choices``: {event row: {track: chosen-side flags per path or node}} for every choice.
    - ``cashflows``: date, track, asset, amount and present value of every payment
      (forward models; a grid has no single path, so its table is empty).
    - ``settings``: what the model used (grid size, width and step; paths and seed).
    - ``pv_next``, ``next_years``: on grids, the node values at the first lattice
      time at least half a step after the pricing date, and that time in years
      (None when the grid has no such time); ``pv_next2``, ``next2_years`` the
      same one lattice step later. They give theta.

    :meth:`exercise_boundary` reads the exercise boundary of a grid valuation
    from ``choices``; :func:`tamrix.greeks` gives the sensitivities.
    """

    price: float
    pv: np.ndarray
    nodes: Optional[np.ndarray]
    choices: Dict[int, Dict[int, np.ndarray]]
    cashflows: pa.Table
    settings: Dict[str, Any] = field(default_factory=dict)
    track: str = ""
    pv_next: Optional[np.ndarray] = None
    next_years: Optional[float] = None
    pv_next2: Optional[np.ndarray] = None
    next2_years: Optional[float] = None
    events: Optional[pa.RecordBatch] = field(default=None, repr=False)
    market: Optional[Market] = field(default=None, repr=False)
    model: Any = field(default=None, repr=False)

    def exercise_boundary(self) -> pa.Table:
        """The critical spot (Black-Scholes grid) or short rate (Hull-White grid)
        at each choice date: see :func:`tamrix.boundary.exercise_boundary`."""
        from .boundary import exercise_boundary
        return exercise_boundary(self)

    def to_pandas(self):
        """The cashflows as a pandas DataFrame (needs pandas: ``pip install tamrix[pandas]``)."""
        try:
            import pandas  # noqa: F401  (pyarrow's own message does not say how to get it)
        except ImportError:
            raise ImportError("Valuation.to_pandas needs pandas: pip install pandas "
                              "(or tamrix[pandas]); Valuation.cashflows is the same table in pyarrow") from None
        return self.cashflows.to_pandas()

    def __repr__(self) -> str:
        return f"Valuation(price={self.price!r}, track={self.track!r}, settings={self.settings})"


def _cashflows(stat: Optional[dict], batch: pa.RecordBatch, market: Market, grid: bool) -> pa.Table:
    if not stat or grid:
        return CASHFLOW_SCHEMA.empty_table()
    tracks = track_names(batch)
    units = unit_names(batch)
    times = batch.column("time").cast(pa.int64()).to_numpy()
    # one dict per track from the engine; rows and means taken whole
    keys = np.concatenate([np.full(len(by_row), k, np.int64) for k, by_row in stat.items()] or [np.empty(0, np.int64)])
    rows_a = np.concatenate([np.fromiter(by_row, np.int64, len(by_row)) for by_row in stat.values()]
                            or [np.empty(0, np.int64)])
    pv = np.concatenate([np.fromiter(map(np.mean, by_row.values()), np.float64, len(by_row))
                         for by_row in stat.values()] or [np.empty(0)])
    t = times[rows_a]
    df = np.atleast_1d(market.discount((t - market.pricing_ms) / YEAR_MS))
    order = np.lexsort((rows_a, t))
    table = pa.Table.from_arrays(
        [pa.array(t[order], pa.timestamp("ms", tz="UTC")),
         pa.array(np.asarray(tracks, dtype=object)[keys[order]] if len(order) else [], pa.string()),
         pa.array(units[rows_a[order]] if len(rows_a) else [], pa.string()),
         pa.array((pv / df)[order]), pa.array(pv[order])],
        schema=CASHFLOW_SCHEMA)
    return table


@dataclass(frozen=True)
class Prepared:
    """A contract made ready for the engine once, to be priced in many markets
    and models: the event batch (priced track at key 0), its expressions, the
    priced track's name, the last event time (epoch ms) and whether a choice
    comes before that time."""

    batch: pa.RecordBatch
    expressions: dict
    track: str
    last_ms: int
    early_choice: bool


def prepare(contract: Any, track: Optional[str] = None) -> Prepared:
    """Normalizes ``contract``; the caller runs ``check_contract(prepared.batch)``
    itself, so that its warnings point at the caller's caller."""
    batch, expressions, priced = normalize(contract, track)
    if batch.num_rows == 0:
        raise ValueError("the contract has no events")
    last = int(batch.column("time").cast(pa.int64()).to_numpy().max())
    return Prepared(batch, expressions, priced, last, has_early_choice(batch))


def check_arguments(market: Any, model: Any) -> None:
    if not isinstance(market, Market):
        raise TypeError(f"market must be a tamrix.Market, got {type(market).__name__}")
    if not isinstance(model, (Fixed, MonteCarlo, BlackScholesGrid, HullWhiteGrid)):
        raise TypeError(f"model must be Fixed, MonteCarlo, BlackScholesGrid or HullWhiteGrid, "
                        f"got {type(model).__name__}")


def maturity(prepared: Prepared, market: Market) -> float:
    """Years from the pricing date to the contract's last event."""
    return (prepared.last_ms - market.pricing_ms) / YEAR_MS


def value(prepared: Prepared, market: Market, model: Model, settings: Optional[dict] = None, *,
          extra_flags: int = 0) -> Valuation:
    """Prices a prepared contract. ``settings`` are the model's settings when
    the caller has them (``model.settings`` is the call that may warn);
    ``extra_flags`` asks the engine for more statistics than :func:`price`
    keeps (for example CHOICES under Monte Carlo)."""
    batch = prepared.batch
    years = maturity(prepared, market)
    causes = Causes(track_names(batch))
    grid = isinstance(model, (BlackScholesGrid, HullWhiteGrid))
    flags = (FLAGS_ALL if not isinstance(model, MonteCarlo) else 1 | 8) | extra_flags
    if isinstance(model, MonteCarlo):
        settings = model.settings(market, years, prepared.early_choice) if settings is None else settings
        dataset = model.dataset(market, years, flags, prepared.early_choice)
    else:
        settings = model.settings(market, years) if settings is None else settings
        dataset = model.dataset(market, years, flags)
    if grid:
        dataset["FD"] = {**dataset["FD"], "GRID_STATS": True}
    if isinstance(model, MonteCarlo):
        model.start()
        state: Stats = _ProcessState(model.process, causes)
    else:
        state = Stats()
    result = engine_call(causes, model._function, batch, state, dataset, causes.wrap_expressions(prepared.expressions))
    stats = state.stats
    pv = np.asarray(stats.get("PV_VEC", np.array([result])))
    nodes = None
    later: Dict[str, Any] = {}
    if grid:
        nodes = model.node_values(np.asarray(stats["GRID"], dtype=np.float64), market)
        for key, values, years_key in (("PV_NEXT", "pv_next", "next_years"), ("PV_NEXT2", "pv_next2", "next2_years")):
            if stats.get(key) is not None and stats.get(key + "_TS") is not None:
                later[values] = np.asarray(stats[key], dtype=np.float64)
                later[years_key] = (int(stats[key + "_TS"]) - market.pricing_ms) / YEAR_MS
    return Valuation(
        price=float(result), pv=pv, nodes=nodes,
        choices=stats.get("CHOICES", {}),
        cashflows=_cashflows(stats.get("CASHFLOW"), batch, market, grid),
        settings=settings, track=prepared.track,
        **later, events=batch, market=market, model=model)


def price(contract: Any, market: Market, model: Model, *, track: Optional[str] = None) -> Valuation:
    """Values ``contract`` (a :class:`Contract` or any Arrow event table) in
    ``market`` under ``model``.

    ``track`` names the track to price; a Contract prices its ``priced_track``
    and a one-track table needs no name. Errors raise :class:`PricingError`
    with the engine's chain of causes and, where user code failed, its
    exception as ``__cause__``.
    """
    check_arguments(market, model)
    prepared = prepare(contract, track)
    check_contract(prepared.batch)
    years = maturity(prepared, market)
    settings = model.settings(market, years, prepared.early_choice) if isinstance(model, MonteCarlo) \
        else model.settings(market, years)
    return value(prepared, market, model, settings)
