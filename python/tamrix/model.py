"""The protocol every pricing model implements, and the statistics the engine can record.

A model turns a market and a prepared contract into the engine's dataset,
says which engine function prices it, how a scenario moves it and how its
sensitivities are best taken. Everything in the package that depends on the
kind of model asks the model through these methods; a new model is one new
class.
"""
from __future__ import annotations

from enum import IntFlag
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Sequence

from .state import Stats

if TYPE_CHECKING:  # pragma: no cover
    from .errors import Causes
    from .market import Market
    from .prepared import Prepared
    from .valuation import Valuation


class Stat(IntFlag):
    """The engine's statistics bits (the "FLAGS" word of a model's dataset section)."""

    NONE = 0
    PV_VEC = 1      # the priced track's value per path or node
    CHOICES = 2     # each choice's side per path or node
    CASHFLOW = 8    # each payment's discounted value per path or node


class Model:
    """Base of the pricing models.

    Subclasses set ``engine`` (the ``_tamrix`` pricing function) and
    implement :meth:`dataset`; the other methods have the defaults of a model
    without paths, nodes or volatility (as :class:`tamrix.Fixed`).
    """

    engine: Callable[..., float]
    #: the statistics :func:`tamrix.price` asks for; choices and cashflows come later, when read
    price_stats: Stat = Stat.NONE
    #: whether the engine's per-node values come back (grids): nodes, pv_next, pv_next2
    on_grid: bool = False
    #: whether pricing changes the model's own objects (a process moves its paths in place)
    stateful: bool = False
    #: whether one engine call can price a book of contracts written as one table (see :meth:`book_dataset`)
    prices_books: bool = False

    # ---- pricing ----

    def settings(self, market: "Market", prepared: "Prepared") -> Dict[str, Any]:
        """What the model uses for this contract (grid size, paths, ...); may warn."""
        market.check_contract(prepared)
        return {}

    def dataset(self, market: "Market", prepared: "Prepared", stats: Stat) -> dict:
        """The engine's dataset dictionary for this contract."""
        raise NotImplementedError

    def book_dataset(self, market: "Market", units: Sequence[str] = ()) -> dict:
        """The dataset of one engine call on a book written as one table (its
        floating coupons' ``units`` among the assets), with the value of every
        track recorded ("TRACK_PVS"); only for models that set ``prices_books``."""
        raise NotImplementedError(f"{type(self).__name__} prices one contract per engine call")

    def state(self, causes: "Causes", seed: Optional[int] = None) -> Stats:
        """The py_state object of one engine call; ``seed`` is the one drawn for this pricing."""
        return Stats()

    def draw_seed(self) -> Optional[int]:
        """The seed one pricing uses; a repricing with it (for statistics read
        later) gives the same numbers. None for models without random numbers."""
        return None

    def repeatable(self) -> bool:
        """Whether a second engine call gives the same numbers, so that the
        statistics that :func:`tamrix.price` leaves out can be read later."""
        return True

    # ---- scenarios and sensitivities ----

    def bumped(self, *, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0,
               asset: Optional[str] = None) -> "Model":
        """The model after a scenario move of its own parameters (the market moves apart)."""
        return self

    @property
    def vol_level(self) -> Optional[float]:
        """The volatility that vega moves, or None when the model has none."""
        return None

    @property
    def surface(self) -> Any:
        """The :class:`tamrix.VolSurface` the model prices under, or None."""
        return None

    def with_surface(self, surface: Any) -> "Model":
        """The same model under another surface (for vega by quote)."""
        raise ValueError(f"{type(self).__name__} prices under no volatility surface")

    def default_bumps(self, early_choice: bool) -> Dict[str, float]:
        """Bump sizes for central differences (see :func:`tamrix.sensitivities.default_bumps`)."""
        return {"rate": 1e-4, "spot": 0.01}

    def for_bumps(self, market: "Market", prepared: "Prepared") -> "Model":
        """The model to reprice bumped scenarios with (a grid holds its layout)."""
        return self

    def check_greeks(self) -> None:
        """Raises when the model cannot give repeatable bumped prices."""

    def delta_asset(self) -> Optional[str]:
        """The asset of delta when the caller names none."""
        return None

    def spot(self, market: "Market", asset: str) -> float:
        """The spot that a relative spot move scales."""
        return market.spot(asset)

    def node_greeks(self, valuation: "Valuation") -> Optional[Dict[str, Optional[float]]]:
        """Delta, gamma and theta from one valuation's node values, or None."""
        return None

    def pathwise_ready(self, prepared: "Prepared") -> bool:
        """Whether a delta along each path (:func:`tamrix.sensitivities.pathwise_delta`) fits the contract."""
        return False

    # ---- grid views ----

    level_name = "level"

    def node_values(self, grid, market: "Market", years: float = 0.0):
        """The level (spot, short rate) of each grid node at ``years``; grids only."""
        raise ValueError(f"{type(self).__name__} has no grid: node levels need BlackScholesGrid or HullWhiteGrid")

    def grid_variable(self, nodes, market: "Market"):
        """The engine's grid coordinate of each node back from its level today; grids only."""
        raise ValueError(f"{type(self).__name__} has no grid: node levels need BlackScholesGrid or HullWhiteGrid")


def check_model(model: Any) -> None:
    if not isinstance(model, Model):
        raise TypeError(f"model must be Fixed, MonteCarlo, BlackScholesGrid or HullWhiteGrid (a tamrix.model.Model), "
                        f"got {type(model).__name__}")
