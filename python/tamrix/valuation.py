"""price(): a contract, a market and a model in; a Valuation out."""
from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .dates import YEAR_MS
from .errors import engine_call
from . import mc_errors
from .market import Market
from .model import Model, Stat, check_model
from .progress import interactive, pricing
from .prepared import Prepared, as_of, prepare
from .tables import html_table

CASHFLOW_SCHEMA = pa.schema([("date", pa.timestamp("ms", tz="UTC")), ("track", pa.string()), ("asset", pa.string()),
                             ("amount", pa.float64()), ("present_value", pa.float64())])
LATER = Stat.CHOICES | Stat.CASHFLOW
_NO_EXPRESSIONS: dict = {}  # a TimeTable carries its own


def run(prepared: Prepared, market: Market, model: Model, stats: Stat, seed: Optional[int] = None
        ) -> Tuple[float, Dict[str, Any]]:
    """One engine call on the prepared contract: the price and the statistics written."""
    causes = prepared.causes
    causes.first = None
    table = prepared.table
    dataset = model.dataset(market, prepared, stats)
    state = model.state(causes, seed)
    if interactive():  # a bar once the pricing has lasted a second
        with pricing(prepared.maturity(market)):
            result = engine_call(causes, model.engine, table, state, dataset, _NO_EXPRESSIONS)
    else:
        result = engine_call(causes, model.engine, table, state, dataset, _NO_EXPRESSIONS)
    return float(result), state.stats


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
      time at least half a step after the pricing date, after that time's events,
      and that time in years (None when the grid has no such time); ``pv_next2``,
      ``next2_years`` the same one lattice step later. They give theta.
    - ``standard_error``: under Monte Carlo, the standard error of ``price`` from
      the spread of ``pv``; with an antithetic process (``process.antithetic``
      true: the second half of the paths mirrors the first) from the spread of
      the pair averages, std(pairs, ddof=1) / sqrt(pairs); with
      ``MonteCarlo(scrambles=s)`` from the s runs' means, std(means, ddof=1)
      / sqrt(s) (see :mod:`tamrix.mc_errors`). None for models without random numbers
      (``Fixed``, the grids).

    ``choices`` and ``cashflows`` are recorded by a second engine call when
    first read (on the same random numbers under Monte Carlo), so that a
    price costs only the price.

    - ``control``: with a control variate (``MonteCarlo(control=...)``), a
      :class:`tamrix.control.ControlResult`; ``price`` and ``standard_error``
      are then the controlled ones and ``pv`` stays the contract's own values
      per path. None otherwise.

    :meth:`confidence_interval` gives price ± z · standard_error under Monte
    Carlo. :meth:`exercise_boundary` reads the exercise boundary of a grid valuation
    from ``choices``; :func:`tamrix.greeks` gives the sensitivities.
    """

    control: Any = None  # a ControlResult when a control variate corrected the price

    def __init__(self, price: float, prepared: Prepared, market: Market, model: Model, settings: Dict[str, Any],
                 stats: Dict[str, Any], seed: Optional[int] = None) -> None:
        self.price = price
        self.settings = settings
        self.market = market
        self.model = model
        self._prepared = prepared
        self._seed = seed
        self._stats = stats
        self._cashflows: Optional[pa.Table] = None
        self.nodes: Optional[np.ndarray] = None
        self.pv_next = self.next_years = self.pv_next2 = self.next2_years = None
        if model.on_grid and "GRID" in stats:
            self.nodes = model.node_values(np.asarray(stats["GRID"], dtype=np.float64), market)
            for key, values, years_key in (("PV_NEXT", "pv_next", "next_years"),
                                           ("PV_NEXT2", "pv_next2", "next2_years")):
                if stats.get(key) is not None and stats.get(key + "_TS") is not None:
                    setattr(self, values, np.asarray(stats[key], dtype=np.float64))
                    setattr(self, years_key, (int(stats[key + "_TS"]) - market.pricing_ms) / YEAR_MS)

    @property
    def track(self) -> str:
        return self._prepared.track

    @property
    def events(self) -> pa.RecordBatch:
        """The event batch that was priced (priced track at dictionary key 0)."""
        return self._prepared.batch

    @property
    def pv(self) -> np.ndarray:
        pv = self._stats.get("PV_VEC")
        if pv is None:  # one deterministic scenario: its value is the price
            pv = self._stats["PV_VEC"] = np.array([self.price])
        return pv

    @property
    def standard_error(self) -> Optional[float]:
        if self.control is not None:  # a controlled price: the error of its residuals
            return self.control.standard_error
        if not mc_errors.sampled(self.model):
            return None
        return mc_errors.model_standard_error(self.pv, self.model)

    def confidence_interval(self, level: float = 0.95) -> Tuple[float, float]:
        """(low, high): the price ± the normal quantile of (1 + level) / 2 times
        ``standard_error``. Raises ValueError for a model without sampling error."""
        return mc_errors.confidence_interval(self.price, self.standard_error, level, self.model)

    def _later(self) -> Dict[str, Any]:
        """The statistics that :func:`price` leaves out, recorded on first use."""
        if "CHOICES" not in self._stats:
            wanted = Stat.CHOICES if self.model.on_grid else LATER
            _, stats = run(self._prepared, self.market, self.model, wanted, self._seed)
            self._stats.update({k: stats[k] for k in ("CHOICES", "CASHFLOW") if k in stats})
        return self._stats

    @property
    def choices(self) -> Dict[int, Dict[int, np.ndarray]]:
        return self._later().get("CHOICES", {})

    @property
    def cashflows(self) -> pa.Table:
        if self._cashflows is None:
            if self.model.on_grid:
                self._cashflows = CASHFLOW_SCHEMA.empty_table()
            else:
                self._cashflows = cashflow_table(self._later().get("CASHFLOW"), self.events, self.market)
        return self._cashflows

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
        se = self.standard_error
        error = "" if se is None else f", standard_error={se!r}"
        return f"Valuation(price={self.price!r}{error}, track={self.track!r}, settings={self.settings})"

    def _repr_html_(self) -> str:
        se = self.standard_error
        rows = [("price", f"{self.price:.10g}" if se is None else f"{self.price:.10g} ± {se:.3g}")]
        if se is not None:
            low, high = self.confidence_interval()
            rows.append(("95% interval", f"[{low:.10g}, {high:.10g}]"))
        rows += [("track", self.track), ("model", type(self.model).__name__),
                 ("pricing date", self.market.pricing_date)]
        rows += [(k, str(v)) for k, v in self.settings.items()]
        return html_table("Valuation", rows, None if self.model.on_grid else self.cashflows)


def cashflow_table(stat: Optional[dict], batch: pa.RecordBatch, market: Market) -> pa.Table:
    """Date, track, asset, amount and present value of each recorded payment,
    from the engine's {track key: {event row: discounted value per path}},
    in date order (rows of one date in table order)."""
    if not stat:
        return CASHFLOW_SCHEMA.empty_table()
    keys, rows, pvs = [], [], []
    for key, by_row in stat.items():
        n = len(by_row)
        keys.append(np.full(n, key, np.int64))
        rows.append(np.fromiter(by_row, np.int64, n))
        values = list(by_row.values())
        sizes = np.fromiter(map(len, values), np.int64, n)
        if n and np.all(sizes == 1):
            pvs.append(np.concatenate(values))
        elif n and np.all(sizes == sizes[0]):
            pvs.append(np.stack(values).mean(axis=1))
        else:
            pvs.append(np.fromiter(map(np.mean, values), np.float64, n))
    key, row, pv = np.concatenate(keys), np.concatenate(rows), np.concatenate(pvs)
    t = batch.column("time").cast(pa.int64()).to_numpy()[row]
    order = np.lexsort((row, t))
    key, row, pv, t = key[order], row[order], pv[order], t[order]
    df = np.atleast_1d(market.discount((t - market.pricing_ms) / YEAR_MS))
    tracks = pc.take(batch.column("track").dictionary, pa.array(key))
    units = pc.take(batch.column("unit"), pa.array(row)).cast(pa.string())
    return pa.Table.from_arrays(
        [pa.array(t, pa.timestamp("ms", tz="UTC")), tracks.cast(pa.string()), units, pa.array(pv / df),
         pa.array(pv)], schema=CASHFLOW_SCHEMA)


def check_arguments(market: Any, model: Any) -> None:
    if not isinstance(market, Market):
        raise TypeError(f"market must be a tamrix.Market, got {type(market).__name__}")
    check_model(model)


def maturity(prepared: Prepared, market: Market) -> float:
    """Years from the pricing date to the contract's last event."""
    return prepared.maturity(market)


def value(prepared: Prepared, market: Market, model: Model, settings: Optional[dict] = None, *,
          stats: Stat = Stat.NONE) -> Valuation:
    """Prices a prepared contract. ``settings`` are the model's settings when
    the caller has them (``model.settings`` is the call that may warn);
    ``stats`` asks the engine for more statistics than :func:`price` keeps
    (for example CHOICES under Monte Carlo, to hold them in a bumped run)."""
    if settings is None:
        settings = model.settings(market, prepared)
    wanted = model.price_stats | stats if stats else model.price_stats
    if not model.repeatable():
        wanted |= Stat.CHOICES if model.on_grid else LATER  # no second call could give the same numbers
    seed = model.draw_seed()
    result, recorded = run(prepared, market, model, wanted, seed)
    return Valuation(result, prepared, market, model, settings, recorded, seed)


def price(contract: Any, market: Market, model: Model, *, track: Optional[str] = None) -> Valuation:
    """Values ``contract`` (a :class:`Contract` or any Arrow event table) in
    ``market`` under ``model``.

    ``track`` names the track to price; a Contract prices its ``priced_track``
    and a one-track table needs no name. Errors raise :class:`PricingError`
    with the engine's chain of causes and, where user code failed, its
    exception as ``__cause__``. A Contract is read for the engine once and
    kept until it changes, so pricing it again costs only the engine call.
    A fixed-rate bond issued in the past prices only its payments after its
    settlement date (see :func:`tamrix.instruments.fixed_rate_bond`).
    """
    check_arguments(market, model)
    prepared = prepare(as_of(contract, market), track)
    if getattr(model, "control", None) is not None:
        from .control import controlled_value
        return controlled_value(contract, prepared, market, model)
    return value(prepared, market, model)
