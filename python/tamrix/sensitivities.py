"""Sensitivities of a price: delta, gamma and theta from one grid solve; vega,
rho and DV01 by central differences over scenario bumps; under Monte Carlo
every bump on the same random numbers, and a pathwise delta for GBM."""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from . import mc_errors
from .checks import renamed
from .market import Market
from .model import Stat
from .prepared import Prepared, as_of, prepare
from .scenarios import Scenario
from .tables import html_table
from .valuation import Valuation, check_arguments, run, value

BUMP_KEYS = ("spot", "vol", "rate")
PATHWISE_MOVE = 1e-6  # relative spot move of the pathwise delta: exact for payoffs linear in the asset


@dataclass(frozen=True)
class Greeks:
    """Sensitivities of ``price``; None where the model cannot give one.

    - ``delta``, ``gamma``: first and second derivative in the spot (Black-Scholes
      grid, Monte Carlo, Fixed) or in today's short rate (Hull-White grid, per
      unit of rate).
    - ``theta``: change of value per year as time passes with the spot (or short
      rate) held (grids only).
    - ``vega``: derivative in the model's vol (per unit: 0.01 of vol moves the
      price by vega/100); on the Hull-White grid, in its σ.
    - ``rho``: derivative in a parallel shift of the base zero curve, per unit of
      rate; ``dv01`` = −rho/10,000, the gain when the curve falls by 1 bp.
    - ``pathwise_delta``: Monte Carlo under :class:`tamrix.GBM` only.
    - ``steps``: the finite-difference step sizes used; ``valuation``: the unbumped valuation.
    - ``standard_errors``: under Monte Carlo, the standard error of each figure
      ("price", "delta", "gamma", "vega", "rho", "dv01", "pathwise_delta"), from
      the spread over the paths of the figure's own estimate on each path (see
      :func:`greeks`); empty for models without random numbers.
    """

    price: float
    delta: Optional[float] = None
    gamma: Optional[float] = None
    theta: Optional[float] = None
    vega: Optional[float] = None
    rho: Optional[float] = None
    dv01: Optional[float] = None
    pathwise_delta: Optional[float] = None
    steps: Dict[str, float] = field(default_factory=dict)
    valuation: Optional[Valuation] = field(default=None, repr=False, compare=False)
    standard_errors: Dict[str, float] = field(default_factory=dict)

    @property
    def bumps(self) -> Dict[str, float]:
        """Former name of ``steps``."""
        warnings.warn("Greeks.bumps is now Greeks.steps; bumps goes in the next minor version",
                      DeprecationWarning, stacklevel=2)
        return self.steps

    def _repr_html_(self) -> str:
        se = self.standard_errors
        rows = [(k, f"{v:.10g}" if k not in se else f"{v:.10g} ± {se[k]:.3g}")
                for k, v in self.to_dict().items() if v is not None]
        rows += [(f"{k} step", f"{v:g}") for k, v in self.steps.items()]
        return html_table("Greeks", rows)

    def to_dict(self) -> Dict[str, Optional[float]]:
        return {k: getattr(self, k) for k in ("price", "delta", "gamma", "theta", "vega", "rho", "dv01",
                                              "pathwise_delta")}


def three_point(levels: np.ndarray, values: np.ndarray, at: float):
    """Value, first and second derivative at ``at`` of the parabola through the
    three nodes nearest to it (the nodes may be unevenly spaced)."""
    order = np.argsort(levels)
    x, y = levels[order], values[order]
    if len(x) < 3:
        raise ValueError(f"a grid of {len(x)} nodes is too small for derivatives; it needs at least 3")
    if not x[0] <= at <= x[-1]:
        raise ValueError(f"the level {at:g} lies outside the grid [{x[0]:g}, {x[-1]:g}]")
    i = int(np.clip(np.searchsorted(x, at), 1, len(x) - 2))
    if abs(x[i - 1] - at) < abs(x[i] - at):
        i = max(i - 1, 1)
    (x0, x1, x2), (y0, y1, y2) = x[i - 1:i + 2], y[i - 1:i + 2]
    d01 = (y1 - y0) / (x1 - x0)
    d12 = (y2 - y1) / (x2 - x1)
    d012 = (d12 - d01) / (x2 - x0)
    return (y0 + d01 * (at - x0) + d012 * (at - x0) * (at - x1),
            d01 + d012 * (2.0 * at - x0 - x1), 2.0 * d012)


def grid_greeks(valuation: Valuation) -> Dict[str, Optional[float]]:
    """Delta, gamma and theta of a grid valuation from its node values.

    Delta and gamma come from the parabola through the three nodes around
    today's level; theta from the node values one and two lattice steps later
    (``pv_next``, ``pv_next2``), read at the same level: the slope at today of
    the parabola through the three times, which is second order in the step
    (with only one later time, the one-step difference).
    """
    model, market = valuation.model, valuation.market
    if not model.on_grid or valuation.nodes is None:
        raise ValueError("grid Greeks need a valuation on BlackScholesGrid or HullWhiteGrid")
    level = model.today_level(market)
    now, delta, gamma = three_point(valuation.nodes, valuation.pv, level)
    theta = None
    if valuation.pv_next is not None and valuation.next_years and valuation.next_years > 0.0:
        coordinates = model.grid_variable(valuation.nodes, market)
        h1 = valuation.next_years
        v1 = three_point(model.node_values(coordinates, market, h1), valuation.pv_next, level)[0]
        theta = (v1 - now) / h1
        h2 = valuation.next2_years
        if valuation.pv_next2 is not None and h2 and h2 > h1:
            v2 = three_point(model.node_values(coordinates, market, h2), valuation.pv_next2, level)[0]
            theta = (-(h1 + h2) / (h1 * h2) * now + h2 / (h1 * (h2 - h1)) * v1
                     - h1 / (h2 * (h2 - h1)) * v2)
    return {"delta": float(delta), "gamma": float(gamma), "theta": None if theta is None else float(theta)}


def default_bumps(market: Market, model: Any, early_choice: bool = False) -> Dict[str, float]:
    """Bump sizes chosen from each input's scale.

    Central differences err by h²/6 times the third derivative and by the
    price's own noise divided by h. On a grid (noise ~1e-12 once its layout is
    held) a vol bump of 1 % of the vol, at least 1e-4, and a rate bump of
    1 bp keep both far below the figures' accuracy. Under Monte Carlo the same
    random numbers cancel most noise, and the rest grows as h shrinks, so the
    bumps are larger: 1 % of the spot, 0.01 of vol, 1 bp of rate. Where a
    choice before the last date is decided by regression (``early_choice``),
    each bumped run estimates its own exercise rule, which adds noise of the
    order of the price's standard error: 5 % of the spot, 0.02 of vol and
    50 bp of rate keep it small beside the price change. Each model says its
    own sizes (``Model.default_bumps``).
    """
    return model.default_bumps(early_choice)


def _bumped_price(prepared: Prepared, market: Market, model: Any, scenario: Scenario
                  ) -> Tuple[float, Optional[np.ndarray]]:
    """The price under ``scenario`` and, under Monte Carlo, its value per path."""
    moved_market, moved_model = scenario.apply(market, model)
    per_path = mc_errors.sampled(model)
    with warnings.catch_warnings():
        # whatever a bumped repricing warns about, the unbumped one said already
        warnings.simplefilter("ignore")
        price, stats = run(prepared, moved_market, moved_model, Stat.PV_VEC if per_path else Stat.NONE,
                           moved_model.draw_seed())
    return price, (np.asarray(stats["PV_VEC"], dtype=np.float64) if per_path else None)


def _central(prepared, market, model, base: Valuation, key: str, h: float, asset: Optional[str] = None,
             second: bool = False):
    """(first, second) derivative by central differences over ``key`` moves of ±h,
    and the same differences path by path (None when the model has no paths)."""
    up, up_pv = _bumped_price(prepared, market, model, Scenario(f"{key} up", asset=asset, **{key: h}))
    down, down_pv = _bumped_price(prepared, market, model, Scenario(f"{key} down", asset=asset, **{key: -h}))
    first, curvature = (up - down) / (2.0 * h), ((up - 2.0 * base.price + down) / (h * h) if second else None)
    paths = None
    if up_pv is not None:
        paths = ((up_pv - down_pv) / (2.0 * h), (up_pv - 2.0 * base.pv + down_pv) / (h * h) if second else None)
    return first, curvature, paths


def _vega(prepared, market, model, base: Valuation, h: float):
    """Vega and its value per path (None when the model has no paths)."""
    if model.vol_level - h >= 0.0:
        first, _, paths = _central(prepared, market, model, base, "vol", h)
        return first, None if paths is None else paths[0]
    # at a vol below the bump, one-sided
    up, up_pv = _bumped_price(prepared, market, model, Scenario("vol up", vol=h))
    return (up - base.price) / h, None if up_pv is None else (up_pv - base.pv) / h


def pathwise_fits(prepared: Prepared) -> bool:
    """No phrases or weights (the payoff may jump) and no choice before the
    last date (a regression's exercise rule is not the optimal one, so holding
    it leaves a bias of first order)."""
    op = prepared.batch.column("op").cast(pa.string())
    plain = pc.fill_null(pc.is_in(op, value_set=pa.array(["+", ">", "<"])), False)
    return not prepared.expressions and pc.all(plain).as_py() and not prepared.early_choice


def pathwise_delta(prepared: Prepared, market: Market, model: Any, base: Valuation) -> float:
    """Delta along each path under GBM, where S_T moves with S_0 in proportion.

    A path's value is linear in the asset between choices, so its derivative
    with the path's choices held is its change under a relative spot move of
    1e-6 on the same random numbers, divided by the move. Paths whose choice
    flips under that move (a share of order 1e-6) are left out: there the
    derivative is undefined. Payoffs with phrases or weights may jump, where
    a pathwise derivative is biased, and an early exercise decided by
    regression is not the optimal rule that a held choice needs, so both are
    refused.
    """
    return _pathwise(prepared, market, model, base)[0]


def _pathwise(prepared: Prepared, market: Market, model: Any, base: Valuation) -> Tuple[float, np.ndarray]:
    """The pathwise delta and its value on each path (0 where a choice flips)."""
    if not pathwise_fits(prepared):
        raise ValueError("a pathwise delta needs a payoff without phrases or weights (one that does not jump "
                         "in the spot) and no choice before the last date; use the bumped delta")
    process = model.process
    moved = Scenario("pathwise", spot=PATHWISE_MOVE, asset=process.asset)
    moved_market, moved_model = moved.apply(market, model)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, up = run(prepared, moved_market, moved_model, Stat.PV_VEC | Stat.CHOICES, moved_model.draw_seed())
    held = np.ones(len(base.pv), dtype=bool)
    for row, by_track in up["CHOICES"].items():
        for track, flags in by_track.items():
            held &= np.asarray(flags) == np.asarray(base.choices[row][track])
    scale = PATHWISE_MOVE * process.spot0
    change = np.where(held, up["PV_VEC"] - base.pv, 0.0)
    return float(np.sum(change) / (len(base.pv) * scale)), change / scale


def greeks(contract: Any, market: Market, model: Any, *, track: Optional[str] = None,
           steps: Optional[Mapping[str, float]] = None, asset: Optional[str] = None,
           bumps: Optional[Mapping[str, float]] = None) -> Greeks:
    """The price of ``contract`` and its sensitivities under ``model``.

    - Grids: delta, gamma and theta from the one solve (see :func:`grid_greeks`);
      vega and rho by repricing at ±step with the grid's layout held.
    - Monte Carlo: delta, gamma, vega and rho by repricing at ±step with the
      same seed, so the paths' random numbers are shared; with :class:`tamrix.GBM`
      also ``pathwise_delta``. The model needs a seed.
    - Fixed: rho, and delta and gamma in ``asset``'s spot when it is named.

    Under Monte Carlo, ``standard_errors`` holds each figure's standard error:
    a bumped figure is the mean over the paths of its difference quotient on
    each path ((pv_up - pv_down) / 2h for delta, vega and rho, (pv_up -
    2 pv + pv_down) / h² for gamma, on common random numbers), and its error is
    the spread of those quotients, antithetic pairs averaged first (see
    :mod:`tamrix.mc_errors`). Where a choice before the last date is decided by
    regression, each bumped run estimates its own exercise rule, so the
    quotient on a path also carries the change of the rule, which is shared by
    all paths: these errors are then only indicative.

    ``steps`` overrides the step sizes of :func:`default_bumps`: "spot" relative
    (0.01 is 1 %), "vol" and "rate" absolute (``bumps=`` is its former name).
    ``asset`` names the asset of delta (by default the grid's or the process's asset).
    """
    check_arguments(market, model)
    steps = renamed(bumps, steps, "greeks(bumps=) is now greeks(steps=): the sizes of the finite-difference "
                    "steps; bumps= goes in the next minor version", "give steps= only (bumps= is its deprecated name)")
    prepared = prepare(as_of(contract, market), track)
    sizes = model.default_bumps(prepared.early_choice)
    if steps is not None and not isinstance(steps, Mapping):
        raise TypeError(f"steps maps 'spot', 'vol' or 'rate' to a step size, got {type(steps).__name__}")
    for key, h in dict(steps or {}).items():
        if key not in BUMP_KEYS:
            raise ValueError(f"unknown step {key!r}; steps are {', '.join(BUMP_KEYS)}")
        if not (isinstance(h, (int, float)) and math.isfinite(h) and h > 0.0):
            raise ValueError(f"the {key} step must be a positive number, got {h!r}")
        sizes[key] = float(h)
    model.check_greeks()
    settings = model.settings(market, prepared)
    model = model.for_bumps(market, prepared)
    base = value(prepared, market, model, settings, stats=Stat.CHOICES if model.pathwise_ready(prepared) else Stat.NONE)
    out: Dict[str, Any] = {"price": base.price}
    paths: Dict[str, np.ndarray] = {}  # under Monte Carlo, each figure's estimate per path
    if base.standard_error is not None:
        paths["price"] = base.pv

    local = model.node_greeks(base)
    if local is not None:
        out.update(local)
        sizes.pop("spot", None)
    else:
        name = asset if asset is not None else model.delta_asset()
        if name is not None:
            s = model.spot(market, name)
            d, g, per_path = _central(prepared, market, model, base, "spot", sizes["spot"], name, second=True)
            out["delta"], out["gamma"] = d / s, g / (s * s)
            if per_path is not None:
                paths["delta"], paths["gamma"] = per_path[0] / s, per_path[1] / (s * s)
        else:
            sizes.pop("spot", None)
        if model.pathwise_ready(prepared):
            out["pathwise_delta"], paths["pathwise_delta"] = _pathwise(prepared, market, model, base)
    if model.vol_level is not None:
        out["vega"], paths["vega"] = _vega(prepared, market, model, base, sizes["vol"])
    else:
        sizes.pop("vol", None)
    out["rho"], _, per_path = _central(prepared, market, model, base, "rate", sizes["rate"])
    out["dv01"] = -out["rho"] * 1e-4
    if per_path is not None:
        paths["rho"], paths["dv01"] = per_path[0], -per_path[0] * 1e-4
    errors = {k: mc_errors.model_standard_error(v, model) for k, v in paths.items() if v is not None}
    return Greeks(**out, steps=sizes, valuation=base, standard_errors=errors)
