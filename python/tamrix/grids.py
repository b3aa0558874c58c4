"""The Crank-Nicolson grid models: Black-Scholes in the log of the spot and
Hull-White in the short rate. Both choose their layout from the contract's last
date and implement :class:`tamrix.model.Model`."""
from __future__ import annotations

import dataclasses
import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa

import _tamrix

from .checks import decimal_rate, user_stacklevel
from .dates import YEAR_MS, DateLike, iso, to_ms
from .market import Market
from .model import Model, Stat

MIN_NODES = 5
"""The fewest nodes a side a grid takes: fewer cannot resolve a payoff."""

LOCAL_VOL_TIMES = 101
"""Times in a grid's local vol table: enough that the variance between two
(linear in time) is within about 1e-4 of the surface's on a year."""


def _local_vols(surface: Any, times: np.ndarray, spots: np.ndarray) -> np.ndarray:
    """The surface's local vol at times by spots. Its warning about points
    where the local vol is undefined is passed on for spots within the
    quoted strikes only: far beyond them the surface is an extrapolation,
    and the grid's table reaches there on every pricing."""
    points = surface.quote_points
    inside = np.ones(len(spots), dtype=bool)
    if points is not None:
        strikes = points.column("strike").to_numpy()
        inside = (spots >= strikes.min()) & (spots <= strikes.max())
    vols = np.empty((len(times), len(spots)))
    vols[:, inside] = surface.local_vol(times[:, None], spots[None, inside])
    if not np.all(inside):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            vols[:, ~inside] = surface.local_vol(times[:, None], spots[None, ~inside])
    return vols


def _refuse_past_events(prepared: Any, market: Market) -> None:
    """The error Fixed and Monte Carlo give for an event before the pricing
    date (a grid would step past it and price the rest as if it had not been)."""
    from .errors import PricingError
    times = prepared.batch.column("time").to_numpy().view(np.int64)
    row = int(np.argmax(times < market.pricing_ms))
    track = prepared.batch.column("track")[row].as_py()
    raise PricingError(f"event time is earlier than the pricing date\nat row {row}, track {track!r}, "
                       f"{iso(int(times[row]))}, before the pricing date {iso(market.pricing_ms)}", row=row,
                       track=track, time_ms=int(times[row]), date=iso(int(times[row])),
                       current_ms=market.pricing_ms)


def _warn_percent(vol: float, limit: float, example: str) -> None:
    decimal_rate("vol", vol, limit, example)


def _warn_width(width: float, sd: float, what: str) -> None:
    if sd <= 0.0:
        return
    covered = width / sd
    if covered < 3.0 or covered > 15.0:
        warnings.warn(f"the grid's half-width {width:g} covers {covered:.1f} standard deviations of {what} "
                      "(3 to 15 is sensible): the price may be inaccurate", stacklevel=user_stacklevel())


def _steps(maturity: float, timestep: Optional[float], at_least: int = 365, per_year: float = 365.0) -> float:
    """The given timestep, or ``at_least`` steps to maturity and at least
    ``per_year`` steps a year."""
    if timestep is not None:
        if not timestep > 0.0:
            raise ValueError(f"timestep must be positive, got {timestep}")
        return float(timestep)
    return min(maturity / at_least, 1.0 / per_year) if maturity > 0.0 else 1.0 / per_year


class _Grid(Model):
    """What both grid models share: the layout chosen from the contract's last
    date, the width warning, the grid's node coordinates, and the sensitivities
    read from one solve."""

    price_stats = Stat.PV_VEC
    on_grid = True

    width: Optional[float]
    nodes: Optional[int]
    timestep: Optional[float]
    _default_nodes = 200
    _steps_at_least = 365
    _steps_per_year = 365.0
    _min_width = 1e-3
    _spread = "the grid variable at maturity"

    def _sd(self, maturity: float) -> float:
        raise NotImplementedError

    def _drift(self, market: Market, maturity: float) -> float:
        """How far the grid variable's mean moves by maturity (0: it stays at today's level)."""
        return 0.0

    def settings(self, market: Market, prepared: Any) -> Dict[str, Any]:
        """The grid's nodes, width and timestep; warns once about a given width."""
        market.check_contract(prepared)
        if prepared.first_ms < market.pricing_ms:
            _refuse_past_events(prepared, market)
        maturity = prepared.maturity(market)
        s = self._layout(market, prepared)
        if self.width is not None:
            _warn_width(s["width"], self._sd(maturity), self._spread)
        s["density"] = self.density
        if self.density is not None:
            s["concentrate_at"] = "today's level" if self.concentrate_at is None else self.concentrate_at
        s["damping_steps"] = int(self.damping_steps)
        if hasattr(self, "convexity"):
            s["convexity"] = self.convexity
        return s

    def _layout(self, market: Market, prepared: Any) -> dict:
        maturity = prepared.maturity(market)
        sd = self._sd(maturity)
        # 5 standard deviations about today's level, and at least 4 beyond where a strong drift takes it
        default_width = max(5.0 * sd, self._drift(market, maturity) + 4.0 * sd, self._min_width)
        width = self.width if self.width is not None else default_width
        if self.width is not None and not (math.isfinite(width) and width > 0.0):
            raise ValueError(f"width must be positive, got {width}")
        if self.width is not None and width < sd:
            raise ValueError(f"a width of {width:g} covers {width / sd:.2g} standard deviations of {self._spread}: "
                             f"the grid cannot hold the contract; at least {3.0 * sd:.3g} (3 standard deviations) "
                             f"is sensible, {default_width:.3g} the default")
        nodes = self._default_nodes if self.nodes is None else int(self.nodes)
        if nodes < MIN_NODES:
            raise ValueError(f"nodes must be at least {MIN_NODES} a side to resolve a payoff, got {nodes} (the default "
                             f"is {self._default_nodes})")
        # as many steps as the contract has times, if more: equally spaced dates
        # (an American's exercise times) then fall on the steps, which keep one size
        at_least = max(self._steps_at_least, prepared.times_after(market.pricing_ms))
        timestep = _steps(maturity, self.timestep, at_least, self._steps_per_year)
        if self.timestep is not None and maturity > 0.0 and timestep > maturity:
            raise ValueError(f"a timestep of {timestep:g} years is longer than the {maturity:.4g} years to the "
                             f"contract's last date: at most {maturity:.4g}, and "
                             f"{_steps(maturity, None, at_least, self._steps_per_year):.3g} is the default")
        return {"nodes": nodes, "width": float(width), "timestep": timestep}

    def _fd_section(self, market: Market, prepared: Any, flags: Stat, center: float = 0.0) -> dict:
        s = self._layout(market, prepared)
        # GRID_STATS: the node coordinates and the values one and two steps on, for the Greeks
        fd = {"N_X": s["nodes"], "MAX_X": s["width"], "TIMESTEP": s["timestep"], "FLAGS": int(flags),
              "GRID_STATS": True}
        if self.density is not None:
            fd.update(MESH_CENTER=float(center), MESH_DENSITY=float(self.density))
        if self.damping_steps:
            fd["DAMPING_STEPS"] = int(self.damping_steps)
        return fd

    def _check_numerics(self) -> None:
        if self.density is not None and not (math.isfinite(self.density) and self.density > 0.0):
            raise ValueError(f"density must be positive (or None for evenly spaced nodes), got {self.density}")
        if self.concentrate_at is not None and not math.isfinite(self.concentrate_at):
            raise ValueError(f"concentrate_at must be finite, got {self.concentrate_at}")
        if not (isinstance(self.damping_steps, (int, np.integer)) and self.damping_steps >= 0):
            raise ValueError(f"damping_steps must be a whole number, not negative, got {self.damping_steps!r}")


    # ---- scenarios and sensitivities ----

    def today_level(self, market: Market) -> float:
        """The spot (Black-Scholes) or short rate (Hull-White) today."""
        raise NotImplementedError

    def _vols(self) -> Tuple[float, ...]:
        """The volatility's values: one, or one per piece of a piecewise vol."""
        return (float(self.vol),)

    def bumped(self, *, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0,
               asset: Optional[str] = None) -> "_Grid":
        if not vol:
            return self
        low = min(self._vols())
        if low + vol < 0.0:
            raise ValueError(f"a vol bump of {vol:g} makes the vol {low + vol:g}, below zero")
        moved = tuple(v + vol for v in self._vols())
        return dataclasses.replace(self, vol=moved[0] if len(moved) == 1 else moved)

    @property
    def vol_level(self) -> Optional[float]:
        """The vol (the lowest piece of a piecewise one: a bump down must keep it at or above 0)."""
        return min(self._vols())

    def default_bumps(self, early_choice: bool) -> Dict[str, float]:
        # the grid's noise is ~1e-12 once its layout is held: small bumps keep the h² error small
        return {"rate": 1e-4, "vol": max(0.01 * max(self._vols()), 1e-4)}

    def for_bumps(self, market: Market, prepared: Any) -> "_Grid":
        """The grid with its width, nodes and step fixed at today's defaults,
        so that a bumped vol does not move the nodes (and bring their noise)."""
        layout = self._layout(market, prepared)
        return dataclasses.replace(self, width=layout["width"], nodes=layout["nodes"], timestep=layout["timestep"])

    def node_greeks(self, valuation: Any) -> Optional[Dict[str, Optional[float]]]:
        from .sensitivities import grid_greeks
        return grid_greeks(valuation)


@dataclass(frozen=True)
class BlackScholesGrid(_Grid):
    """Crank-Nicolson grid in the log of ``asset``'s spot under Black-Scholes with
    volatility ``vol``; drift and discounting come from the market's curves.

    ``vol`` is a number or a :class:`tamrix.VolSurface`. Under a surface the
    grid prices with its local volatility σ(t, S) (Dupire), read on a table of
    ``LOCAL_VOL_TIMES`` times by one spot per node and interpolated in
    variance; a flat surface prices exactly as its constant vol. The table
    stands in absolute spot: the grid's delta and gamma hold the smile sticky
    to strike, and ``vega`` moves the whole surface in parallel.

    Defaults, chosen from the contract's last date T: ``width`` (half-width in
    log-spot) 5·vol·√T, or |ln(F(T)/S)| + 4·vol·√T when the forward's drift is
    larger, ``nodes`` 150 on each side of the spot, ``timestep``
    T/n or a day, whichever is shorter, n being 365 or the number of the
    contract's distinct event times after the pricing date if more (exercise dates and other
    event times are hit exactly whatever the step). A width covering fewer than 3 or more
    than 15 standard deviations warns.

    The nodes are closest together around ``concentrate_at`` (a spot level;
    today's spot by default) and spread out like sinh away from it, with
    ``density`` the width of the fine part as a fraction of the grid
    (``density=None`` spaces them evenly). ``damping_steps`` takes the first
    steps as implicit half steps (Rannacher), which smooths the Greeks of
    payoffs with a kink close to maturity; it costs some accuracy in the price."""

    asset: str
    vol: Any
    nodes: Optional[int] = None
    timestep: Optional[float] = None
    width: Optional[float] = None
    concentrate_at: Optional[float] = None
    density: Optional[float] = 0.1
    damping_steps: int = 0
    _tables: dict = field(default_factory=dict, compare=False, repr=False)  # local vol tables by layout

    engine = staticmethod(_tamrix.fd_blackscholes_price)
    level_name = "spot"
    _default_nodes = 150
    _min_width = 0.05
    _spread = "log-spot at maturity"

    def __post_init__(self):
        from .vol_surface import VolSurface
        if isinstance(self.vol, VolSurface):
            if self.vol.flat_vol is not None:  # a flat surface is its constant, on the same numbers
                object.__setattr__(self, "vol", self.vol.flat_vol)
        elif not (isinstance(self.vol, (int, float, np.integer, np.floating)) and math.isfinite(self.vol)
                  and self.vol >= 0.0):
            raise ValueError(f"vol must be finite and not negative (a number), or a tamrix.VolSurface; "
                             f"got {self.vol!r}")
        else:
            _warn_percent(self.vol, 5.0, "0.2 for 20%")
        self._check_numerics()
        if self.concentrate_at is not None and not self.concentrate_at > 0.0:
            raise ValueError(f"concentrate_at is a spot level and must be positive, got {self.concentrate_at}")

    def settings(self, market: Market, prepared: Any) -> Dict[str, Any]:
        reads = sorted(n for n in prepared.names_read if n in market.curves and n != market.base)
        # a contract that reads assets, none of them the grid's (a bond in a book may read none)
        if reads and self.asset not in reads:
            raise ValueError(f"the grid follows {self.asset!r}, which "
                             + ("is the base currency" if self.asset == market.base else "the contract never reads")
                             + f"; give the asset of the contract's option ({', '.join(map(repr, reads)) or 'none'})")
        return super().settings(market, prepared)

    @property
    def surface(self) -> Any:
        """The :class:`tamrix.VolSurface` the grid prices under, or None for a constant vol."""
        return None if isinstance(self.vol, (int, float, np.integer, np.floating)) else self.vol

    def _sd(self, maturity: float) -> float:
        return self._reference_vol(maturity) * math.sqrt(max(maturity, 0.0))

    def _drift(self, market: Market, maturity: float) -> float:
        # the log-forward's move: a high carry takes the spot's distribution away from today's spot
        try:
            return abs(math.log(market.forward(self.asset, max(maturity, 0.0)) / market.spot(self.asset)))
        except ValueError:  # no forward that far: the pricing says so itself
            return 0.0

    def _reference_vol(self, maturity: float) -> float:
        """The vol that sizes the grid: the constant, or the surface's highest
        at the contract's last date over strikes within 5 standard deviations
        (at the money) of the forward, so that a steep wing is covered too."""
        if self.surface is None:
            return float(self.vol)
        t = max(maturity, 1.0 / 365.0)
        return float(self.surface.max_vol(t, 5.0 * self.surface.atm_vol(t) * math.sqrt(t)))

    def _vols(self) -> Tuple[float, ...]:
        return (float(self.vol),) if self.surface is None else (self.surface.min_vol,)

    def with_surface(self, surface: Any) -> "BlackScholesGrid":
        return dataclasses.replace(self, vol=surface, _tables={})

    def bumped(self, *, spot: float = 0.0, vol: float = 0.0, rate: float = 0.0,
               asset: Optional[str] = None) -> "_Grid":
        if not vol or self.surface is None:
            return super().bumped(spot=spot, vol=vol, rate=rate, asset=asset)
        if self.surface.min_vol + vol < 0.0:
            raise ValueError(f"a vol bump of {vol:g} takes the surface's lowest vol below zero")
        return dataclasses.replace(self, vol=self.surface.shifted(vol), _tables={})

    def dataset(self, market: Market, prepared: Any, stats: Stat) -> dict:
        spot = market.spot(self.asset)
        center = 0.0 if self.concentrate_at is None else math.log(self.concentrate_at / spot)
        fd = self._fd_section(market, prepared, stats, center)
        if self.surface is None:
            bs = {"VOL": float(self.vol), "ASSET": self.asset}
        else:
            bs = {"ASSET": self.asset, **self._local_vol_table(spot, prepared.maturity(market), fd)}
        return {**market.dataset(prepared.index_units), "FD": fd, "BS": bs}

    def _local_vol_table(self, spot: float, maturity: float, fd: dict) -> dict:
        """The surface's local vol on the grid: one spot per node of an even
        mesh over the grid's span (a little wider, for a stretched mesh);
        times closer together near today, where the local vol changes most,
        and each of the surface's expiries twice, the local vol just before
        and just after it (it jumps there, and the walk steps onto it). Kept
        for the layout, so that bumped rates or repeated pricings reuse it."""
        key = (spot, maturity, fd["N_X"], fd["MAX_X"])
        table = self._tables.get(key)
        if table is None:
            horizon = max(maturity, 1.0 / 365.0)
            even = horizon * (np.arange(1, LOCAL_VOL_TIMES) / (LOCAL_VOL_TIMES - 1)) ** 2
            jumps = np.asarray(self.surface.expiry_times, dtype=np.float64)
            jumps = jumps[(jumps > 0.0) & (jumps < horizon)]
            even = even[np.min(np.abs(even[:, None] - jumps[None, :]), axis=1, initial=np.inf) > 1e-6 * horizon]
            times = np.sort(np.r_[even, jumps, jumps])
            # where each row's local vol is read: either side of a jump, and at the first time for t = 0
            read = times.copy()
            twice = np.r_[False, times[1:] == times[:-1]]
            read[np.r_[twice[1:], False]] *= 1.0 - 1e-9
            read[twice] *= 1.0 + 1e-9
            times, read = np.r_[0.0, times], np.r_[read[0], read]
            half = 1.25 * fd["MAX_X"]
            spots = spot * np.exp(np.linspace(-half, half, 2 * fd["N_X"] + 1))
            vols = _local_vols(self.surface, read, spots)
            table = {"LOCAL_VOL_TIMES": times.tolist(), "LOCAL_VOL_SPOTS": spots.tolist(),
                     "LOCAL_VOLS": vols.ravel().tolist()}
            if len(self._tables) > 8:
                self._tables.clear()
            self._tables[key] = table
        return table

    def node_values(self, grid: np.ndarray, market: Market, years: float = 0.0) -> np.ndarray:
        """The spot at each node, from the engine's grid of log-spots. The grid
        is in log-spot, so a node's spot is the same at every time (``years``
        is taken for symmetry with :class:`HullWhiteGrid`)."""
        return np.exp(grid)

    def grid_variable(self, nodes: np.ndarray, market: Market) -> np.ndarray:
        return np.log(nodes)

    def today_level(self, market: Market) -> float:
        return market.spot(self.asset)

    def delta_asset(self) -> Optional[str]:
        return self.asset


@dataclass(frozen=True)
class HullWhiteGrid(_Grid):
    """Crank-Nicolson grid in the short rate under Hull-White with mean reversion
    ``mean_reversion`` and volatility ``vol``, fitted to the base curve.

    Defaults, chosen from the contract's last date T: ``width`` 5 standard
    deviations of the rate at T, ``nodes`` 200 on each side, ``timestep``
    T/n or 1/25 of a year, whichever is shorter, n being 100 or the number of
    the contract's distinct event times after the pricing date if more (the rate's values
    are smooth, so they need fewer steps than an option's spot).

    The nodes are closest together around ``concentrate_at`` (a short rate;
    today's by default), as on :class:`BlackScholesGrid`. ``convexity``
    "midpoint" (the default) makes each step second order in time; "start"
    is the engine's plain first-order rule."""

    mean_reversion: float
    vol: Union[float, Sequence[float]]
    nodes: Optional[int] = None
    timestep: Optional[float] = None
    width: Optional[float] = None
    concentrate_at: Optional[float] = None
    density: Optional[float] = 0.1
    damping_steps: int = 0
    convexity: str = "midpoint"
    vol_times: Optional[Sequence[DateLike]] = None
    #: how a calibrated model fits its swaptions (see :meth:`calibrate`); None otherwise
    calibration: Optional[pa.Table] = field(default=None, compare=False, repr=False)

    engine = staticmethod(_tamrix.fd_hullwhite_price)
    level_name = "short rate"
    _steps_at_least = 100
    _steps_per_year = 25.0
    _spread = "the short rate at maturity"

    def __post_init__(self):
        if self.vol_times is None:
            if not (isinstance(self.vol, (int, float, np.integer, np.floating)) and math.isfinite(self.vol)
                    and self.vol >= 0.0):
                raise ValueError(f"vol must be finite and not negative, got {self.vol!r} (a vol by time needs "
                                 "vol_times=)")
        else:
            times = tuple(to_ms(t) for t in self.vol_times)
            vols = tuple(float(v) for v in np.atleast_1d(np.asarray(self.vol, dtype=np.float64)))
            if len(vols) != len(times) + 1:
                raise ValueError(f"a vol by time needs one vol more than vol_times (the vol before the first "
                                 f"time): {len(vols)} vols for {len(times)} times")
            if any(b <= a for a, b in zip(times, times[1:])):
                raise ValueError("vol_times must be increasing")
            bad = [v for v in vols if not (math.isfinite(v) and v >= 0.0)]
            if bad:
                raise ValueError(f"vols must be finite and not negative, got {bad[0]}")
            object.__setattr__(self, "vol", vols)
            object.__setattr__(self, "vol_times", times)
        if not math.isfinite(self.mean_reversion):
            raise ValueError(f"mean_reversion must be finite, got {self.mean_reversion}")
        _warn_percent(max(self._vols()), 1.0, "0.01 for a short rate moving 1% a year")
        self._check_numerics()
        if self.convexity not in ("midpoint", "start"):
            raise ValueError(f"convexity must be 'midpoint' or 'start', got {self.convexity!r}")

    def _vols(self) -> Tuple[float, ...]:
        return self.vol if self.vol_times is not None else (float(self.vol),)

    @classmethod
    def calibrate(cls, market: Market, swaptions: Any, *, mean_reversion: Optional[float] = None,
                  index: Optional[str] = None,
                  vol: str = "piecewise", **grid: Any) -> "HullWhiteGrid":
        """The grid whose model reprices European payer swaptions.

        ``swaptions`` is a table (any Arrow producer, or a list of dicts) with
        "expiry" (a period from the pricing date such as "1Y", or a date),
        "tenor" ("5Y"), "vol", and optionally "vol_type" ("normal", the
        default, in absolute rate; or "lognormal") and "strike" (at the money
        by default). The underlying swaps follow :func:`bermudan_swaption`'s
        conventions (annual 30/360 fixed, modified following) on the base curve;
        with ``index`` (one of the market's indices) their floating legs are
        that index's semiannual ACT/360 coupons, projected on its curve and
        discounted on the base curve, as ``bermudan_swaption(..., index=)``
        writes them (the basis held fixed, as on the grid).

        ``vol="piecewise"``: a vol constant between expiries, each piece found
        so that its swaption reprices exactly (one swaption per expiry, the
        mean reversion given). ``vol="constant"``: one vol, and the mean
        reversion too when ``mean_reversion`` is None, by least squares on the
        relative price errors (at least two swaptions per fitted number).
        Other keywords go to the grid (``nodes=``, ``timestep=``, ...).

        The result's ``calibration`` is the fit: "expiry", "tenor",
        "market_price", "model_price" and "error", per swaption of notional 1,
        prices from the closed form (Jamshidian's decomposition)."""
        from .calibration import fit_constant, fit_piecewise, fit_table, market_prices, model_prices, read_swaptions
        if not isinstance(market, Market):
            raise TypeError(f"market must be a tamrix.Market, got {type(market).__name__}")
        if vol not in ("piecewise", "constant"):
            raise ValueError(f"vol must be 'piecewise' or 'constant', got {vol!r}")
        if mean_reversion is not None and not math.isfinite(mean_reversion):
            raise ValueError(f"mean_reversion must be finite, got {mean_reversion}")
        items, quoted, types = read_swaptions(market, swaptions, index)
        prices = market_prices(items, quoted, types)
        if vol == "piecewise":
            if mean_reversion is None:
                raise ValueError("a piecewise vol reprices every swaption for any mean reversion: give "
                                 "mean_reversion= (or fit both with vol='constant')")
            a = float(mean_reversion)
            times, vols = fit_piecewise(items, prices, a)
            fitted = model_prices(items, a, times, vols)
            return cls(a, vols if times else vols[0], vol_times=[s.expiry_date for s in items[:-1]] if times else None,
                       calibration=fit_table(items, prices, fitted), **grid)
        needed = 2 if mean_reversion is not None else 4
        if len(items) < needed:
            raise ValueError(f"fitting {needed // 2} number(s) needs at least {needed} swaptions, got {len(items)}")
        a, v = fit_constant(items, prices, mean_reversion)
        return cls(a, v, calibration=fit_table(items, prices, model_prices(items, a, [], [v])), **grid)

    def rate_sd(self, maturity: float) -> float:
        """Standard deviation of the short rate at ``maturity`` years (with a vol
        by time, at its highest piece: the grid's width errs on the wide side)."""
        a, t = self.mean_reversion, max(maturity, 0.0)
        var = t if abs(a * t) < 1e-8 else -math.expm1(-2.0 * a * t) / (2.0 * a)
        return max(self._vols()) * math.sqrt(var)

    _sd = rate_sd

    def _hw_section(self, market: Market) -> dict:
        hw = {"MEANREV": float(self.mean_reversion), "CONVEXITY": self.convexity}
        if self.vol_times is None:
            return {**hw, "VOL": float(self.vol)}
        # the pieces still to come at the market's pricing date
        years = [(t - market.pricing_ms) / YEAR_MS for t in self.vol_times]
        first = sum(1 for y in years if y <= 0.0)
        if first == len(years):
            return {**hw, "VOL": self.vol[-1]}
        return {**hw, "VOLS": list(self.vol[first:]), "VOL_TIMES": years[first:]}

    def dataset(self, market: Market, prepared: Any, stats: Stat) -> dict:
        center = 0.0 if self.concentrate_at is None else self.concentrate_at - self.today_level(market)
        return {**market.dataset(prepared.index_units), "FD": self._fd_section(market, prepared, stats, center),
                "HW": self._hw_section(market)}

    def _shift(self, market: Market, years: float) -> float:
        # The engine's φ on a step from t, with its convexity term taken at t
        # (the rule "start"): the shift at t itself, where the midpoint rule
        # takes the step's middle for the step's discounting. The step is
        # ``timestep``, or a day when the contract chooses it: the level at t,
        # not an average over a longer step.
        fd = {"N_X": 1, "MAX_X": 1.0, "TIMESTEP": _steps(math.inf, self.timestep)}
        dataset = {**market.dataset(), "FD": fd, "HW": {**self._hw_section(market), "CONVEXITY": "start"}}
        return float(_tamrix.hull_white_shift(dataset, np.array([max(float(years), 0.0)]))[0])

    def node_values(self, grid: np.ndarray, market: Market, years: float = 0.0) -> np.ndarray:
        """The short rate at each node at ``years`` from the pricing date (0
        before it), from the engine's grid of the rate's factor x: x + φ(t),
        φ(t) being the base curve's forward rate over the lattice step from t
        plus σ²/(2a²)·(1 − e^(−a·t))² (σ²t²/2 when a = 0), as the engine
        computes it. At t = 0 that is today's short rate plus x."""
        return np.asarray(grid, dtype=np.float64) + self._shift(market, years)

    def grid_variable(self, nodes: np.ndarray, market: Market) -> np.ndarray:
        return nodes - self.today_level(market)

    def today_level(self, market: Market) -> float:
        return float(self.node_values(np.zeros(1), market)[0])
