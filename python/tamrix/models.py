"""The path models: one deterministic scenario (Fixed) and Monte Carlo. The
grid models are in :mod:`tamrix.grids`; all implement :class:`tamrix.model.Model`."""
from __future__ import annotations

import dataclasses
import math
import secrets
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Sequence

import numpy as np

import _tamrix

from .checks import user_stacklevel
from .dates import YEAR_MS
from .grids import BlackScholesGrid, HullWhiteGrid  # noqa: F401  (their historic home)
from .market import Market
from .model import Model, Stat
from .progress import interactive, reached
from .state import Stats


@dataclass(frozen=True)
class Fixed(Model):
    """One deterministic scenario: every asset at its forward, cash discounted on the base curve."""

    engine = staticmethod(_tamrix.fixed_price)
    prices_books = True

    def dataset(self, market: Market, prepared: Any, stats: Stat) -> dict:
        if prepared.index_units:  # floating coupons: their factors come with the contract
            return {**market.dataset(prepared.index_units), "FIXED": {"FLAGS": int(stats)}}
        # the same few dictionaries for every contract priced in a market: built once, never changed
        key = ("FIXED", int(stats))
        ds = market._datasets.get(key)
        if ds is None:
            ds = market._datasets[key] = {**market.dataset(), "FIXED": {"FLAGS": key[1]}}
        return ds

    def book_dataset(self, market: Market, units: Sequence[str] = ()) -> dict:
        return {**market.dataset(units), "FIXED": {"FLAGS": 0, "TRACK_PVS": 1}}


class _ProcessState(Stats):
    """A Monte Carlo process seen by the engine, with the statistics kept aside."""

    def __init__(self, process: Any, causes: Any) -> None:
        super().__init__()
        self.advance = causes.wrap(_reporting(process.advance) if interactive() else process.advance)
        self.get_value = causes.wrap(process.get_value)


def _reporting(advance: Callable) -> Callable:
    """advance, telling the progress bar how far the paths have gone."""
    def advance_and_report(t):
        out = advance(t)
        reached(t)
        return out
    return advance_and_report


def _check_process(process: Any, market: Market, prepared: Any) -> None:
    """Refuses a process none of whose assets a contract that reads assets
    reads (a misspelt name would price it on the market's forward, nothing
    random),
    and warns when a GBM's spot or rate differs from the market's. Once per
    contract and process."""
    key = ("process", id(process))
    if key in prepared.checked:
        return
    assets = list(getattr(process, "assets", None) or ([process.asset] if hasattr(process, "asset") else []))
    if assets:
        read = prepared.names_read
        reads = sorted(n for n in read if n in market.curves and n != market.base)
        # a contract that reads assets, none of them the process's (a bond in a book may read none)
        if reads and not any(a in read for a in assets):
            raise ValueError(f"the process drives {', '.join(map(repr, assets))}, which the contract never reads"
                             f" (it reads {', '.join(map(repr, reads)) or 'no asset'}); a misspelt name would price"
                             " the contract on the market's forward, with nothing random")
    from .process import GBM
    if isinstance(process, GBM) and process.asset in market.curves and process.asset != market.base:
        spot = market.spot(process.asset)
        years = prepared.maturity(market)
        if abs(process.spot0 - spot) > 1e-10 * spot:
            warnings.warn(f"the GBM starts {process.asset!r} at {process.spot0:g}, the market at {spot:g}: the paths "
                          "follow the GBM (GBM.from_market follows the market)", UserWarning,
                          stacklevel=user_stacklevel())
        if years > 0.0:
            rate = -math.log(market.discount(years)) / years
            if abs(process.rate - rate) > 1e-6:
                warnings.warn(f"the GBM's rate {process.rate:g} differs from the market's zero rate {rate:.6g} to "
                              "the contract's last date: the paths discount at the GBM's (GBM.from_market follows "
                              "the market)", UserWarning, stacklevel=user_stacklevel())
    if len(prepared.checked) >= 64:
        prepared.checked.clear()
    prepared.checked[key] = process  # held, so that its id is not reused while the entry is kept


def _event_years(prepared: Any, market: Market) -> np.ndarray:
    """The distinct event times after the pricing date, in years: where the engine advances the process."""
    ms = np.unique(prepared.batch.column("time").to_numpy().view(np.int64))
    return (ms[ms > market.pricing_ms] - market.pricing_ms) / YEAR_MS


def _scramble_seed(seed: Optional[int], k: int) -> Optional[int]:
    """Run k's seed, drawn from the pricing's; None (fresh numbers) for None."""
    if seed is None:
        return None
    return int(np.random.SeedSequence([int(seed), k]).generate_state(1, np.uint64)[0] >> np.uint64(1))


def _joined(runs: Sequence[dict]) -> dict:
    """The statistics of several runs as one: per-path arrays one run after
    another, dictionaries entry by entry."""
    first = runs[0]
    if isinstance(first, dict):
        return {key: _joined([run[key] for run in runs]) for key in first if all(key in run for run in runs)}
    arrays = [np.asarray(run) for run in runs]
    return np.concatenate(arrays) if all(a.ndim == 1 for a in arrays) else first


@dataclass(frozen=True)
class MonteCarlo(Model):
    """Monte Carlo over the paths of ``process``, an object with ``advance(t)``
    (moves every path to year fraction t and returns the step's discount
    factor, per path or one number) and ``get_value(name)`` (an asset's value
    per path, or None to read it from the market). A process with
    ``start(paths, seed)`` (such as :class:`tamrix.GBM`) is restarted before
    each pricing, so a given ``seed`` repeats the same paths; without a seed
    each pricing draws its own.

    ``exercise`` says how a choice before the contract's last date is taken:
    "regression" decides it on a least-squares estimate from the state at its
    date (``regressors``: names of assets, snaps or phrases; by default every
    asset the process supplies; polynomials up to ``basis_degree``);
    "pathwise" takes it on each path's own future, an upper bound. By default
    a contract with such choices uses "regression", any other "pathwise"
    (the same numbers, as nothing is decided early). ``Valuation.settings``
    says which was used.

    ``read_only_inputs`` (on by default) hands phrases the snaps and the
    process's arrays in place, as read-only NumPy arrays, instead of fresh
    copies: the same numbers, one pass over the paths less per input. A phrase
    that writes into its inputs raises "assignment destination is read-only";
    set it to False, or compute into new arrays (``x + y``, not ``x += y``).

    ``scrambles`` (2 or more) repeats the pricing that many times, ``paths``
    each, on independent numbers (new scrambles of Sobol points, new seeds of
    pseudo-random ones, all drawn from ``seed``): the price is the mean of the
    runs' means, ``Valuation.pv`` their paths one run after another, and the
    standard error the runs' spread, std / sqrt(scrambles) (see
    :mod:`tamrix.mc_errors`). Sobol points have no other honest error.

    A process with ``plan(times)`` is told, before each pricing, every time
    (year fractions from the pricing date, increasing) it will be advanced to:
    the contract's distinct event times after the pricing date. Sobol numbers
    need them before the first move (see :mod:`tamrix.sobol`)."""

    process: Any
    paths: int
    seed: Optional[int] = None
    exercise: Optional[str] = None
    regressors: Optional[Sequence[str]] = None
    basis_degree: int = 2
    read_only_inputs: bool = True
    #: a control variate: (contract, its known price), or "auto" (see tamrix.control)
    control: Any = None
    #: independent repetitions of the pricing, whose spread gives the standard error (None: one run)
    scrambles: Optional[int] = None

    price_stats = Stat.PV_VEC
    stateful = True

    def __post_init__(self):
        if not (isinstance(self.paths, (int, np.integer)) and self.paths > 0):
            raise ValueError(f"paths must be a positive integer, got {self.paths!r}")
        for method in ("advance", "get_value"):
            if not callable(getattr(self.process, method, None)):
                raise TypeError(f"the process needs an {method}() method; see tamrix.GBM")
        if self.exercise not in (None, "regression", "pathwise"):
            raise ValueError(f"exercise must be 'regression' or 'pathwise', got {self.exercise!r}")
        if self.seed is not None and (isinstance(self.seed, (bool, np.bool_))
                                      or not isinstance(self.seed, (int, np.integer)) or self.seed < 0):
            raise ValueError(f"seed must be a whole number, 0 or more (or None for fresh paths), got {self.seed!r}")
        if not (isinstance(self.basis_degree, (int, np.integer)) and 0 <= self.basis_degree <= 8):
            raise ValueError(f"basis_degree must be a whole number from 0 to 8, got {self.basis_degree!r}")
        if self.scrambles is not None and (isinstance(self.scrambles, (bool, np.bool_))
                                           or not isinstance(self.scrambles, (int, np.integer)) or self.scrambles < 2):
            raise ValueError(f"scrambles must be a whole number, 2 or more (their spread is the standard error), or "
                             f"None for one run, got {self.scrambles!r}")
        if self.control is not None:
            from .control import check_control
            check_control(self.control)
            if not self.repeatable():
                raise ValueError("a control is priced on the same paths as the contract: the process needs a "
                                 "start(paths, seed) method that repeats them")

    def exercise_rule(self, early_choice: bool) -> str:
        if self.exercise is not None:
            return self.exercise
        return "regression" if early_choice else "pathwise"

    def settings(self, market: Market, prepared: Any) -> Dict[str, Any]:
        market.check_contract(prepared)
        _check_process(self.process, market, prepared)
        out = {"paths": int(self.paths), "seed": self.seed, "exercise": self.exercise_rule(prepared.early_choice),
               "read_only_inputs": bool(self.read_only_inputs)}
        if out["exercise"] == "regression":
            out["regressors"] = list(self.regressors) if self.regressors else "assets of the process"
            out["basis_degree"] = int(self.basis_degree)
        numbers = getattr(self.process, "numbers", "pseudo")
        if numbers != "pseudo":
            out["numbers"] = numbers
        if self.scrambles is not None:
            out["scrambles"] = int(self.scrambles)
        if numbers == "sobol" and self.paths & (self.paths - 1):
            warnings.warn(f"{self.paths} paths of Sobol points: they are evenly spread at powers of 2 (such as "
                          f"{1 << int(self.paths).bit_length() - 1} or {1 << int(self.paths).bit_length()}); "
                          "other counts converge more slowly", UserWarning, stacklevel=user_stacklevel())
        if numbers == "sobol" and self.scrambles is None:
            warnings.warn("one scramble of Sobol points: its paths are no independent draws, so the standard error "
                          "from their spread is no estimate of the price's (usually far too large); scrambles=16 "
                          "gives one", UserWarning, stacklevel=user_stacklevel())
        return out

    def dataset(self, market: Market, prepared: Any, stats: Stat) -> dict:
        seed = 0 if self.seed is None else int(self.seed)
        mc = {"PATHS": int(self.paths), "SEED": seed, "FLAGS": int(stats),
              "EXERCISE": self.exercise_rule(prepared.early_choice), "BASIS_DEGREE": int(self.basis_degree)}
        if self.regressors:
            mc["REGRESSORS"] = list(self.regressors)
        if self.read_only_inputs:
            mc["READ_ONLY_INPUTS"] = True
        plan = getattr(self.process, "plan", None)
        if callable(plan):  # every time the engine will advance the process to, before it starts
            plan(_event_years(prepared, market))
        return {**market.dataset(prepared.index_units), "MC": mc}

    def engine(self, table: Any, state: Any, dataset: dict, expressions: dict) -> float:
        """The engine's price; with ``scrambles``, the mean of that many runs,
        their statistics laid one run after another."""
        if self.scrambles is None:
            return _tamrix.mc_price(table, state, dataset, expressions)
        prices, runs = [], []
        for k in range(int(self.scrambles)):
            if k:
                self._restart(_scramble_seed(state.seed, k))
            state.stats = {}
            prices.append(_tamrix.mc_price(table, state, dataset, expressions))
            runs.append(state.stats)
        state.stats = _joined(runs)
        return float(np.mean(prices))

    def _restart(self, seed: Optional[int]) -> None:
        if self.repeatable():
            self.process.start(int(self.paths), seed)

    def repeatable(self) -> bool:
        return callable(getattr(self.process, "start", None))

    def draw_seed(self) -> Optional[int]:
        return self.seed if self.seed is not None else secrets.randbits(63)

    def state(self, causes: Any, seed: Optional[int] = None) -> Stats:
        seed = self.seed if seed is None else seed
        self._restart(_scramble_seed(seed, 0) if self.scrambles is not None else seed)
        state = _ProcessState(self.process, causes)
        state.seed = seed  # the scrambles' seeds come from it
        return state

    def start(self) -> None:
        """Restarts the process with the model's paths and seed."""
        self._restart(_scramble_seed(self.seed, 0) if self.scrambles is not None else self.seed)

    # ---- scenarios and sensitivities ----

    def bumped(self, *, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0,
               asset: Optional[str] = None) -> "MonteCarlo":
        if not (spot or vol or rate):
            return self
        bump = getattr(self.process, "bumped", None)
        if not callable(bump):
            raise TypeError(f"the process {type(self.process).__name__} has no bumped(spot=, vol=, rate=, "
                            "asset=) method, so this scenario cannot move its paths")
        return dataclasses.replace(self, process=bump(spot=spot, vol=vol, rate=rate, asset=asset))

    @property
    def vol_level(self) -> Optional[float]:
        surface = self.surface
        if surface is not None:
            return surface.min_vol
        vol = getattr(self.process, "vol", None)
        return None if vol is None else float(vol)

    @property
    def surface(self) -> Any:
        return getattr(self.process, "surface", None)

    def with_surface(self, surface: Any) -> "MonteCarlo":
        if self.surface is None:
            raise ValueError(f"the process {type(self.process).__name__} prices under no volatility surface")
        return dataclasses.replace(self, process=self.process.with_surface(surface))

    def default_bumps(self, early_choice: bool) -> Dict[str, float]:
        # A regression's exercise rule is estimated again in each bumped run, which adds noise of
        # the order of the price's standard error: larger bumps keep it small beside the change.
        if early_choice and self.exercise_rule(True) == "regression":
            return {"rate": 5e-3, "spot": 0.05, "vol": 0.02}
        return {"rate": 1e-4, "spot": 0.01, "vol": 0.01}

    def check_greeks(self) -> None:
        if self.seed is None:
            raise ValueError("Monte Carlo Greeks reprice on the same random numbers: give the model a seed")

    def delta_asset(self) -> Optional[str]:
        return getattr(self.process, "asset", None)

    def spot(self, market: Market, asset: str) -> float:
        if getattr(self.process, "asset", None) == asset and hasattr(self.process, "spot0"):
            return float(self.process.spot0)
        return market.spot(asset)

    def pathwise_ready(self, prepared: Any) -> bool:
        from .process import GBM
        from .sensitivities import pathwise_fits
        return isinstance(self.process, GBM) and pathwise_fits(prepared)
