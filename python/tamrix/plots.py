"""Plots of valuations with matplotlib (``pip install tamrix[plot]``); each
function draws on ``ax`` (a new figure's axes by default) and returns it."""
from __future__ import annotations

from typing import Any, Callable, Optional, Union

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc


def _axes(ax):
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("tamrix.plots needs matplotlib: pip install matplotlib (or tamrix[plot])") from None
    return plt.figure(figsize=(7.0, 4.5)).add_subplot()


def _level_name(valuation) -> str:
    return valuation.model.level_name


def pv_profile(valuation, payoff: Union[None, Callable, np.ndarray] = None, ax=None, *,
               window: Optional[tuple] = None):
    """The value at each grid node against the spot or short rate, with
    ``payoff`` beside it: a function of the node levels (such as
    ``lambda s: np.maximum(40 - s, 0)``) or one value per node.
    ``window`` = (low, high) limits the levels drawn (by default the middle
    60 % of the nodes, away from the grid's less accurate edges)."""
    if valuation.nodes is None:
        raise ValueError("a PV profile needs a grid valuation (BlackScholesGrid or HullWhiteGrid)")
    x, pv = np.asarray(valuation.nodes), np.asarray(valuation.pv)
    if window is None:
        low, high = np.quantile(x, [0.2, 0.8])
    else:
        low, high = window
    keep = (x >= low) & (x <= high)
    ax = _axes(ax)
    ax.plot(x[keep], pv[keep], label=f"value of {valuation.track!r}")
    if payoff is not None:
        values = payoff(x) if callable(payoff) else np.asarray(payoff, dtype=np.float64)
        if np.shape(values) != x.shape:
            raise ValueError(f"the payoff has {np.size(values)} values for {x.size} nodes")
        ax.plot(x[keep], np.asarray(values)[keep], "--", label="payoff")
    ax.set_xlabel(_level_name(valuation))
    ax.set_ylabel("present value")
    ax.legend()
    return ax


def exercise_boundary(boundary: Any, ax=None):
    """The critical level against the date, from a valuation or the table of
    :meth:`Valuation.exercise_boundary`; each choosing track and side is a line."""
    table = boundary if isinstance(boundary, pa.Table) else boundary.exercise_boundary()
    ax = _axes(ax)
    found = pc.is_valid(table.column("critical"))
    table = table.filter(found)
    if table.num_rows == 0:
        raise ValueError("the boundary has no critical level: the choice never changes side on the grid")
    for track in pc.unique(table.column("track")).to_pylist():
        for side in pc.unique(table.column("exercise")).to_pylist():
            rows = table.filter(pc.and_(pc.equal(table.column("track"), track), pc.equal(table.column("exercise"), side)))
            if rows.num_rows:
                ax.plot(rows.column("date").to_numpy(), rows.column("critical").to_numpy(),
                        label=f"{track}: exercised {side}")
    ax.set_xlabel("date")
    ax.set_ylabel("critical level")
    ax.legend()
    ax.figure.autofmt_xdate()
    return ax


def cashflow_ladder(valuation, ax=None):
    """Bars of the cashflow amounts at each date, one colour per track, with
    their present values beside them (Fixed and Monte Carlo valuations)."""
    cf = valuation.cashflows
    if cf.num_rows == 0:
        raise ValueError("the valuation has no cashflows (a grid has none): price it under Fixed or MonteCarlo")
    ax = _axes(ax)
    dates = cf.column("date").to_numpy()
    tracks = cf.column("track").to_numpy(zero_copy_only=False)
    unique_dates = np.unique(dates)
    names = list(dict.fromkeys(tracks))
    position = {d: i for i, d in enumerate(unique_dates)}
    width = 0.8 / (2 * len(names))
    for j, name in enumerate(names):
        mine = tracks == name
        where = np.array([position[d] for d in dates[mine]], dtype=np.float64)
        amounts = cf.column("amount").to_numpy()[mine]
        pvs = cf.column("present_value").to_numpy()[mine]
        ax.bar(where - 0.4 + (2 * j + 0.5) * width, amounts, width, label=f"{name}: amount")
        ax.bar(where - 0.4 + (2 * j + 1.5) * width, pvs, width, label=f"{name}: present value", alpha=0.6)
    ax.set_xticks(range(len(unique_dates)))
    ax.set_xticklabels([str(d)[:10] for d in unique_dates], rotation=45, ha="right")
    ax.axhline(0.0, color="black", linewidth=0.5)
    ax.set_ylabel("amount")
    ax.legend()
    return ax


def path_values(valuation, ax=None, bins: int = 60):
    """Histogram of the present value of each Monte Carlo path, with their mean (the price)."""
    pv = np.asarray(valuation.pv)
    if valuation.nodes is not None or pv.size < 2:
        raise ValueError("a path-value distribution needs a Monte Carlo valuation")
    ax = _axes(ax)
    ax.hist(pv, bins=bins, alpha=0.8)
    ax.axvline(valuation.price, color="black", linestyle="--", label=f"mean {valuation.price:.4g}")
    ax.set_xlabel("present value of a path")
    ax.set_ylabel("paths")
    ax.legend()
    return ax


def curves(curves: Any, ax=None, *, years: float = 30.0, step_days: int = 7):
    """Zero rates (solid) and one-day forward rates (dashed) of one or more
    :class:`tamrix.Curve` objects, in percent, against years from the pricing
    date. ``curves`` is a Curve, or a mapping of labels to curves."""
    from collections.abc import Mapping

    from .curve import Curve
    named = {"curve": curves} if isinstance(curves, Curve) else dict(curves) if isinstance(curves, Mapping) else {}
    if not named or not all(isinstance(c, Curve) for c in named.values()):
        raise TypeError("curves takes a tamrix.Curve or a mapping of labels to curves")
    if not (years > 0 and step_days >= 1):
        raise ValueError(f"years must be positive and step_days at least 1, got {years} and {step_days}")
    ax = _axes(ax)
    for i, (label, curve) in enumerate(named.items()):
        start = np.datetime64(curve.pricing_date, "D")
        days = start + np.arange(step_days, int(years * 365) + 1, step_days).astype("timedelta64[D]")
        t = (days - start).astype(np.int64) / 365.0
        color = f"C{i}"
        ax.plot(t, 100.0 * curve.zero_rate(days), color=color, label=f"{label} zero")
        forwards = curve.forward_rate(days, days + np.timedelta64(1, "D"), day_count="ACT/365F")
        ax.plot(t, 100.0 * forwards, color=color, linestyle="--", label=f"{label} forward")
    ax.set_xlabel("years")
    ax.set_ylabel("rate (%)")
    ax.legend()
    return ax


def smile(surface: Any, ax=None, *, points: int = 200):
    """The fitted implied vol (lines, in percent) against the strike at each
    expiry of a :class:`tamrix.vol_surface.VolSurface`, with its quotes as
    points of the same colour."""
    from .vol_surface import VolSurface
    if not isinstance(surface, VolSurface):
        raise TypeError(f"smile takes a VolSurface, got {type(surface).__name__}")
    vq = surface._vq
    if vq is None:
        raise ValueError("a flat surface has no quotes and no smile")
    if points < 2:
        raise ValueError(f"points must be at least 2, got {points}")
    ax = _axes(ax)
    for i, (expiry, idx) in enumerate(vq.groups()):
        strikes = vq.strike[idx]
        pad = 0.1 * (strikes[-1] - strikes[0])
        grid = np.linspace(max(strikes[0] - pad, 0.5 * strikes[0]), strikes[-1] + pad, points)
        label = str(np.datetime64(expiry, "ms").astype("datetime64[D]"))
        color = f"C{i % 10}"
        ax.plot(grid, 100.0 * surface.vol(float(vq.time[idx[0]]), grid), color=color, label=label)
        ax.plot(strikes, 100.0 * vq.vol[idx], "o", color=color)
    ax.set_xlabel("strike")
    ax.set_ylabel("implied vol (%)")
    ax.legend(title="expiry")
    return ax


def local_vol(surface: Any, ax=None, *, years: Optional[float] = None, spots: Optional[Any] = None,
              steps: int = 100):
    """A heat map of the local vol (in percent) of a
    :class:`tamrix.vol_surface.VolSurface` over years from the pricing date
    (to ``years``, by default a little past the last expiry) and spot levels
    (``spots``, by default the quoted strikes' range)."""
    from .vol_surface import VolSurface
    if not isinstance(surface, VolSurface):
        raise TypeError(f"local_vol takes a VolSurface, got {type(surface).__name__}")
    vq = surface._vq
    if spots is None:
        if vq is None:
            raise ValueError("a flat surface has no quotes: give the spot levels to draw (spots=...)")
        spots = np.linspace(vq.strike.min(), vq.strike.max(), steps)
    spots = np.asarray(spots, dtype=np.float64)
    if years is None:
        years = 1.1 * float(vq.time.max()) if vq is not None else 1.0
    if not (years > 0 and steps >= 2 and spots.ndim == 1 and len(spots) >= 2):
        raise ValueError(f"years must be positive, steps at least 2 and spots two levels or more; got {years}, "
                         f"{steps} and {spots.shape}")
    t = np.linspace(years / steps, years, steps)
    lv = surface.local_vol(t[:, None], spots[None, :])
    ax = _axes(ax)
    mesh = ax.pcolormesh(t, spots, 100.0 * lv.T, shading="nearest")
    ax.figure.colorbar(mesh, ax=ax, label="local vol (%)")
    ax.set_xlabel("years")
    ax.set_ylabel("spot")
    return ax


def convergence(contract: Any, market: Any, models: Any, paths: Any, ax=None, *, level: float = 0.95,
                exact: Optional[float] = None):
    """Each Monte Carlo model's price (a line) and its ``level`` confidence
    interval (a band) against the number of paths, on a log scale.
    ``models`` maps labels to :class:`tamrix.MonteCarlo` models, each priced
    with ``paths`` replaced by every count of ``paths``; ``exact``, when
    given, is drawn as a dashed line."""
    import dataclasses
    from collections.abc import Mapping

    from .models import MonteCarlo
    from .valuation import price
    if not isinstance(models, Mapping) or not models:
        raise TypeError("models maps labels to MonteCarlo models, such as {'sobol': MonteCarlo(...)}")
    for label, model in models.items():
        if not isinstance(model, MonteCarlo):
            raise TypeError(f"model {label!r} is a {type(model).__name__}; convergence is drawn for MonteCarlo")
    counts = sorted({int(p) for p in np.atleast_1d(paths)})
    if not counts or counts[0] < 2:
        raise ValueError(f"paths must be counts of 2 or more, got {paths!r}")
    ax = _axes(ax)
    for i, (label, model) in enumerate(models.items()):
        values = [price(contract, market, dataclasses.replace(model, paths=n)) for n in counts]
        estimate = np.array([v.price for v in values])
        low, high = np.array([v.confidence_interval(level) for v in values]).T
        color = f"C{i % 10}"
        ax.plot(counts, estimate, "o-", color=color, label=str(label))
        ax.fill_between(counts, low, high, color=color, alpha=0.2)
    if exact is not None:
        ax.axhline(exact, color="black", linestyle="--", label=f"exact {exact:.6g}")
    ax.set_xscale("log", base=2)
    ax.set_xlabel("paths")
    ax.set_ylabel(f"price and {100 * level:g}% interval")
    ax.legend()
    return ax
