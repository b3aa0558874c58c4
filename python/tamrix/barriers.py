"""Barrier options written as contracts.

A barrier option is a European call or put that is cancelled (knock-out) or
brought to life (knock-in) when the asset reaches a barrier. The contract
checks the barrier at monitoring dates, on the asset's value at each date:

- with ``monitoring_dates``, at those dates (discrete monitoring);
- without, continuously, written as daily monitoring with the
  Broadie-Glasserman-Kou continuity correction: the barrier is moved towards
  the spot by the factor exp(0.5826 σ √Δt) (Δt = a day), σ being the
  ``correction_vol`` you give. The contract itself stays free of any model.

Down barriers are reached at or below the barrier, up barriers at or above.

How it is written. Track "barrier_knock" holds the option's payoff (less an
expiry rebate, see below); at each monitoring date its value is set to zero
(or to the rebate paid then) where the asset is beyond the barrier. A
knock-out is that track; a knock-in is the plain option less it (in-out
parity: knock-in + knock-out = the option without barrier, plus the rebate).

Two forms of the same rows, as models differ in what they can read:

- ``grid=False`` (default): the knock-out is a condition weight (an
  indicator phrase of the asset); for MonteCarlo with any process that
  supplies the asset, and Fixed. Grids do not take condition weights: on one
  this form stops with a ValueError that says to write ``grid=True``.
- ``grid=True``: the knock-out is a phrase that reads the track's value node
  by node, for BlackScholesGrid. A path model cannot read a track's later
  value while it walks forward: this form stops there with a ValueError
  that says to write ``grid=False``.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

import numpy as np

from .contract import Contract
from .dates import YEAR_MS, DateLike, iso, to_ms
from .instruments import _kind, _not_before, _positive

BARRIER_TYPES = ("down-out", "down-in", "up-out", "up-in")

BGK_BETA = 0.5825971579390106
"""-ζ(1/2)/√(2π): the continuity correction's constant (Broadie, Glasserman
and Kou, 1997)."""

DAY_MS = 86_400_000


@dataclass(frozen=True)
class BarrierTerms:
    """What :func:`barrier_option` wrote a contract from (``Contract.terms``).

    ``monitored_barrier`` is the level checked at the ``monitoring_dates``
    (ISO dates or times): ``barrier`` itself, or under continuous monitoring
    the barrier moved by the continuity correction."""

    kind: str
    barrier_type: str
    strike: float
    barrier: float
    monitored_barrier: float
    expiry: str
    monitoring_dates: Tuple[str, ...]
    continuous: bool
    rebate: float
    rebate_at: str
    currency: str
    grid: bool


def barrier_option(asset: str, strike: float, barrier: float, expiry: DateLike, kind: str = "call",
                   barrier_type: str = "down-out", monitoring_dates: Optional[Sequence[DateLike]] = None,
                   rebate: float = 0.0, currency: str = "USD", *, start: Optional[DateLike] = None,
                   correction_vol: Optional[float] = None, rebate_at: str = "expiry",
                   grid: bool = False) -> Contract:
    """A European ``kind`` ("call" or "put") on ``asset`` struck at
    ``strike``, paid at ``expiry`` in ``currency``, with a barrier at
    ``barrier`` of ``barrier_type`` "down-out", "down-in", "up-out" or
    "up-in"; priced track "barrier".

    **Monitoring.** With ``monitoring_dates`` the barrier is checked on the
    asset's value at each of them (dates on or before ``expiry``; a date at
    ``expiry`` checks the value the payoff is taken on). Without, the barrier
    is monitored continuously from ``start`` (required; usually the pricing
    date) to ``expiry``: checked at every day after ``start`` and at
    ``expiry``, at the level moved towards the spot by the continuity
    correction, ``barrier``·exp(±0.5826·``correction_vol``·√Δt), up for a down
    barrier and down for an up barrier, Δt being the mean interval in years
    (a day). ``correction_vol`` is required then: the vol the option is priced
    at (the GBM's or grid's vol; near the barrier under a smile); 0 monitors
    daily without correction. On one-year options at vol 0.2 with barriers 5%
    to 20% from the spot, the corrected daily price is within 0.15% (0.004) of
    the continuous closed form, where plain daily monitoring is off by 0.12 to
    0.26; the correction degrades as the spot comes within a day's move of
    the barrier.

    **Rebate.** ``rebate`` units of ``currency`` go to the holder of a
    knock-out that knocked out, or of a knock-in that never knocked in. A
    knock-in's is paid at expiry. A knock-out's is paid at expiry by default
    (``rebate_at="expiry"``), or at the monitoring date on which it knocks out
    (``rebate_at="hit"``, as closed forms for continuous barriers do).

    **Models.** ``grid=False`` writes the knock-out as a condition weight
    (MonteCarlo with any process supplying ``asset``, or Fixed); ``grid=True``
    as a phrase reading the option's value node by node (BlackScholesGrid,
    whose ``asset`` must be ``asset``). The other form stops with a
    ValueError naming the one to write. On a grid, the node whose cell the
    barrier cuts is knocked out by the share of the cell beyond it, so the
    price moves smoothly with the barrier. Each knock-out leaves a kink that
    the next Crank-Nicolson steps smooth slowly: under daily monitoring the
    default grid (daily steps) errs by up to about 0.02 on a one-year option
    at spot 100 (0.2% of a down-and-out call), ``timestep=1/3650,
    nodes=600`` by under 0.004; monthly dates by under 1e-3 at the defaults.

    ``start``, when given, is the first date the option lives; no monitoring
    date may come before it. ``Contract.terms`` keeps a :class:`BarrierTerms`.
    """
    _positive("strike", strike)
    _positive("barrier", barrier)
    sign = _kind(kind, "call")
    if barrier_type not in BARRIER_TYPES:
        raise ValueError(f"barrier_type must be one of {', '.join(map(repr, BARRIER_TYPES))}, got {barrier_type!r}")
    if not (isinstance(rebate, (int, float, np.integer, np.floating)) and math.isfinite(rebate) and rebate >= 0.0):
        raise ValueError(f"rebate must be a finite amount, 0 or more, got {rebate!r}")
    if rebate_at not in ("expiry", "hit"):
        raise ValueError(f"rebate_at must be 'expiry' or 'hit', got {rebate_at!r}")
    knock_in = barrier_type.endswith("-in")
    if knock_in and rebate_at == "hit":
        raise ValueError("a knock-in's rebate is paid at expiry, once it is known never to have knocked in; "
                         "rebate_at='hit' is for knock-outs")
    down = barrier_type.startswith("down")
    end = to_ms(expiry)
    continuous = monitoring_dates is None
    if continuous:
        dates, step = _daily(start, end)
        if correction_vol is None:
            raise ValueError("a continuously monitored barrier is checked daily, at the barrier moved towards the "
                             "spot by exp(0.5826·σ·√(1/365)) (the continuity correction): give correction_vol= (the "
                             "vol the option is priced at; 0 for plain daily monitoring), or monitoring_dates= for "
                             "a discretely monitored barrier")
        if not (isinstance(correction_vol, (int, float, np.integer, np.floating)) and math.isfinite(correction_vol)
                and correction_vol >= 0.0):
            raise ValueError(f"correction_vol must be a finite vol, 0 or more, got {correction_vol!r}")
        shift = math.exp(BGK_BETA * float(correction_vol) * math.sqrt(step))
        level = barrier * shift if down else barrier / shift
    else:
        if correction_vol is not None:
            raise ValueError("correction_vol corrects daily monitoring towards a continuous barrier; with "
                             "monitoring_dates the barrier is checked at those dates only, as given")
        if isinstance(monitoring_dates, (str, bytes)):
            raise ValueError("monitoring_dates must be a sequence of dates, not one text")
        dates = sorted({to_ms(d) for d in monitoring_dates})
        if not dates:
            raise ValueError("monitoring_dates is empty: give at least one date, or None for continuous monitoring")
        if dates[-1] > end:
            raise ValueError(f"monitoring date {iso(dates[-1])} is after the expiry {iso(end)}")
        _not_before(start, dates[0], "first monitoring date")
        level = float(barrier)

    r_hit = float(rebate) if rebate_at == "hit" else 0.0  # paid where the option knocks out
    r_end = float(rebate) - r_hit  # paid at expiry unless knocked out (knock-out) or in (knock-in)

    contract = Contract(priced_track="barrier")
    if grid:
        def payoff(xs):
            return [np.maximum(sign * (xs[0] - strike), 0.0) * xs[1]]

        # the option's value at the nodes becomes the rebate paid now where the asset is beyond the barrier;
        # the share comes first, so that a path model stops there with a clear message
        contract.phrase("barrier_share", lambda xs: [_share_beyond(xs[0], level, down, asset)], [asset])
        contract.phrase("barrier_knock_out", lambda xs: [xs[0] * (r_hit * xs[2] - xs[1])],
                        ["barrier_share", "barrier_knock", currency])
    else:
        def payoff(xs):
            if _on_nodes(xs[0], xs[1]):  # a grid values the payoff before it meets a knock-out's weight
                raise ValueError(f"barrier_option(grid=False) knocks out by condition weights, which grids do not "
                                 f"take: for BlackScholesGrid({asset!r}, ...) write it with grid=True")
            return [np.maximum(sign * (xs[0] - strike), 0.0) * xs[1]]

        contract.phrase("barrier_out", lambda xs: [(xs[0] <= level if down else xs[0] >= level).astype(np.float64)],
                        [asset])
    contract.phrase("barrier_payoff", payoff, [asset, currency])

    # The priced track reads the knocked track before its first monitoring date's rows (rows of a date apply
    # last row first): a knock-in is the plain option less the knock-out, a knock-out the track plus its rebate.
    contract.add_track("barrier", dates[0], "barrier_knock", -1.0 if knock_in else 1.0)
    if knock_in:
        contract.pay_phrase("barrier", end, "barrier_payoff")
    elif r_end:
        contract.pay("barrier", end, r_end, currency)
    for t in dates:
        if grid:
            contract.pay_phrase("barrier_knock", t, "barrier_knock_out")
        else:
            contract.pay("barrier_knock", t, r_hit, currency, weight="barrier_out")
    # after the knock-out rows of expiry: the barrier checked at expiry applies to the payoff
    contract.pay_phrase("barrier_knock", end, "barrier_payoff")
    if r_end:
        contract.pay("barrier_knock", end, -r_end, currency)
    contract.terms = BarrierTerms(kind, barrier_type, float(strike), float(barrier), float(level), iso(end),
                                  tuple(iso(t) for t in dates), continuous, float(rebate), rebate_at, currency,
                                  bool(grid))
    return contract


def _daily(start: Optional[DateLike], end: int) -> Tuple[list, float]:
    """Every day after ``start`` before ``end``, then ``end``; and the mean interval in years."""
    if start is None:
        raise ValueError("a continuously monitored barrier is checked from start= (usually the pricing date) to "
                         "expiry: give start, or monitoring_dates= for a discretely monitored barrier")
    first = to_ms(start)
    if not end > first:
        raise ValueError(f"expiry {iso(end)} must be after start {iso(first)}")
    dates = list(range(first + DAY_MS, end, DAY_MS)) + [end]
    return dates, (end - first) / YEAR_MS / len(dates)


def _share_beyond(spots: np.ndarray, level: float, down: bool, asset: str) -> np.ndarray:
    """The share of each grid node's cell (in log-spot, from the midpoints to its
    neighbours) that lies beyond the barrier: 1 or 0 away from it, and in
    between for the node or two that the barrier falls among. Knocking out
    that share, rather than whole nodes, moves the barrier continuously with
    its level instead of in steps of the nodes' spacing."""
    if not (len(spots) >= 3 and np.all(np.diff(spots) < 0.0)):
        raise ValueError(f"barrier_option(grid=True) checks the barrier at the nodes of a grid in {asset!r}: price "
                         f"it with BlackScholesGrid({asset!r}, ...), or write it with grid=False for Monte Carlo "
                         "and Fixed")
    x = np.log(spots)
    mid = 0.5 * (x[1:] + x[:-1])
    # nodes run from the highest spot down; the end nodes' cells reach as far out as in
    upper = np.concatenate([[x[0] - (mid[0] - x[0])], mid])
    lower = np.concatenate([mid, [x[-1] - (mid[-1] - x[-1])]])
    below = np.clip((math.log(level) - lower) / (upper - lower), 0.0, 1.0)
    return below if down else 1.0 - below


def _on_nodes(spots: np.ndarray, cash: np.ndarray) -> bool:
    """Whether these are a grid's nodes rather than paths: a grid repeats an
    asset it does not follow (the currency) on every node, where a path
    model gives it once, and its spots fall from the first node to the last."""
    return len(spots) >= 3 and len(cash) == len(spots) and bool(np.all(np.diff(spots) < 0.0))
