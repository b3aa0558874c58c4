"""Scenarios: named moves of the market and the model (spot, vol and rate bumps),
shared by Greeks, ladders and portfolio runs."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

from .market import Market
from .model import check_model


@dataclass(frozen=True)
class Scenario:
    """A named move: ``spot`` relative (0.01 is +1 %), ``vol`` absolute (0.01 is
    +1 vol point), ``rate`` a parallel shift of the base zero curve (0.0001 is
    1 bp). ``asset`` limits the spot move to one asset; by default every asset
    with forwards moves.

    The market moves as :meth:`Market.bumped` says. The model's own vol moves
    with ``vol``; under Monte Carlo the process moves through its
    ``bumped(spot=, vol=, rate=, asset=)`` method (as :class:`tamrix.GBM` has),
    since it, not the market, holds the spot, rate and vol of its paths.
    """

    name: str = "base"
    spot: float = 0.0
    vol: float = 0.0
    rate: float = 0.0
    asset: Optional[str] = None

    def __post_init__(self):
        for field in ("spot", "vol", "rate"):
            value = getattr(self, field)
            if not (isinstance(value, (int, float)) and math.isfinite(value)):
                raise ValueError(f"scenario {self.name!r}: {field} must be a finite number, got {value!r}")

    @property
    def is_base(self) -> bool:
        return self.spot == 0.0 and self.vol == 0.0 and self.rate == 0.0

    def apply(self, market: Market, model: Any) -> Tuple[Market, Any]:
        """The market and the model under this scenario."""
        if self.is_base:
            return market, model
        moved = market.bumped(spot=self.spot, rate=self.rate, asset=self.asset)
        return moved, bump_model(model, spot=self.spot, vol=self.vol, rate=self.rate, asset=self.asset)


def scenario_list(scenarios: Any, what: str, empty: str) -> List[Scenario]:
    """``scenarios`` as a list of Scenario objects with distinct names; ``what``
    names the argument in the errors, ``empty`` is the error for no scenarios."""
    if isinstance(scenarios, Scenario):
        raise TypeError(f"{what} is a sequence of tamrix.Scenario; pass [scenario] for one")
    out = list(scenarios)
    if not out:
        raise ValueError(empty)
    for s in out:
        if not isinstance(s, Scenario):
            raise TypeError(f"{what} takes tamrix.Scenario objects, got {type(s).__name__}")
    names = [s.name for s in out]
    if len(set(names)) != len(names):
        raise ValueError(f"scenario names must be distinct: {sorted({n for n in names if names.count(n) > 1})} "
                         "appear more than once")
    return out


def bump_model(model: Any, *, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0,
               asset: Optional[str] = None) -> Any:
    """The model after a scenario move of its own parameters (``Model.bumped``)."""
    check_model(model)
    return model.bumped(spot=spot, vol=vol, rate=rate, asset=asset)
