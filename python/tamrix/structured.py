"""Structured equity products on several assets, written as contracts:
basket, worst-of and best-of options and the worst-of autocallable note.

Each needs the assets' joint paths, kept by snappers and paid by phrases:
price them with :class:`tamrix.MonteCarlo` under a process that supplies
every asset (:class:`tamrix.multi_gbm.MultiGBM`, or :class:`tamrix.GBM` for
one asset), or with Fixed (every asset at its forward). Payments are in
``currency``, the market's base currency or an asset with forwards.

Performances are relative to each asset's initial level: either snapped at
``start`` (the strike date: the assets' values there, path by path) or given
as ``initial`` (the levels of a product struck before the pricing date).
"""
from __future__ import annotations

from dataclasses import dataclass
from functools import reduce
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from .contract import Contract
from .dates import DateLike, iso, to_ms

__all__ = ["autocallable", "basket_option", "best_of_option", "worst_of_option"]

PROTECTIONS = ("maturity", "continuous")


# ---- checks ----

def _sign(kind: Any) -> float:
    if kind not in ("call", "put"):
        raise ValueError(f"kind must be 'call' or 'put', got {kind!r}")
    return 1.0 if kind == "call" else -1.0


def _asset_names(assets: Any) -> List[str]:
    if isinstance(assets, str):
        raise TypeError(f"assets is a sequence of asset names; pass [{assets!r}] for one")
    names = list(assets)
    if not names:
        raise ValueError("the product needs at least one asset")
    for name in names:
        if not (isinstance(name, str) and name):
            raise ValueError(f"assets are named by non-empty strings, got {name!r}")
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise ValueError(f"assets must be distinct: {', '.join(map(repr, twice))} appear more than once")
    return names


def _number(name: str, value: Any, low: Optional[float] = None, strict: bool = True) -> float:
    """A finite number, above ``low`` (at or above it when not ``strict``)."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    if low is not None and not (value > low if strict else value >= low):
        raise ValueError(f"{name} must be {'above' if strict else 'at least'} {low:g}, got {value!r}")
    return float(value)


def _per_date(name: str, value: Any, n: int, low: float, strict: bool) -> np.ndarray:
    """One number for every observation date, or one per date."""
    if np.ndim(value) == 0:
        return np.full(n, _number(name, value, low, strict))
    values = list(value)
    if len(values) != n:
        raise ValueError(f"{name} needs one number or one per observation date ({n}), got {len(values)}")
    return np.array([_number(f"{name}[{i}]", v, low, strict) for i, v in enumerate(values)])


def _levels(names: List[str], start: Optional[DateLike], initial: Optional[Sequence[float]]
            ) -> Optional[np.ndarray]:
    """The initial levels given, or None when they are snapped at ``start``."""
    if (start is None) == (initial is None):
        raise ValueError("give start= (the strike date, where each asset's initial level is fixed) or initial= "
                         "(the levels of a product struck already), one of the two")
    if initial is None:
        return None
    if np.ndim(initial) == 0 or len(initial) != len(names):
        raise ValueError(f"initial needs one level per asset ({len(names)}), got {initial!r}")
    return np.array([_number(f"initial level of {a!r}", v, 0.0) for a, v in zip(names, initial)])


def _after_start(start: Optional[DateLike], first_ms: int, what: str) -> None:
    if start is not None and not to_ms(start) < first_ms:
        raise ValueError(f"the {what} {iso(first_ms)} must come after the start {iso(to_ms(start))}")


def _strike_date(contract: Contract, track: str, prefix: str, names: List[str], start: Optional[DateLike],
                 levels: Optional[np.ndarray]) -> List[str]:
    """Writes the snap of the initial levels at ``start`` (when they are not
    given) and returns the inputs the performances read after the assets."""
    if levels is not None:
        return []
    outputs = [f"{prefix}_initial_{i}" for i in range(len(names))]
    contract.snapper(f"{prefix}_strike", _Levels(), names, outputs)
    contract.snap(track, start, f"{prefix}_strike")
    return outputs


# ---- the functions that run on the paths (classes, so that contracts pickle) ----

class _Levels:
    """The assets' values, remembered as their initial levels."""

    def __call__(self, xs: List[np.ndarray]) -> list:
        return list(xs)


class _Performances:
    """Each asset's value over its initial level; the levels come after the
    assets among the inputs, or are fixed numbers."""

    def __init__(self, n: int, levels: Optional[np.ndarray]):
        self.n, self.levels = n, levels

    def performances(self, xs: List[np.ndarray]) -> List[np.ndarray]:
        n = self.n
        if self.levels is None:
            return [np.asarray(xs[i]) / np.asarray(xs[n + i]) for i in range(n)]
        return [np.asarray(xs[i]) / self.levels[i] for i in range(n)]

    @property
    def used(self) -> int:
        """How many inputs the performances take."""
        return self.n if self.levels is not None else 2 * self.n


class _RainbowPayoff(_Performances):
    def __init__(self, n: int, levels: Optional[np.ndarray], best: bool, sign: float, strike: float,
                 notional: float):
        super().__init__(n, levels)
        self.best, self.sign, self.strike, self.notional = best, sign, strike, notional

    def __call__(self, xs: List[np.ndarray]) -> list:
        perf = reduce(np.maximum if self.best else np.minimum, self.performances(xs))
        return [self.notional * np.maximum(self.sign * (perf - self.strike), 0.0)]


class _BasketPayoff:
    def __init__(self, weights: np.ndarray, sign: float, strike: float):
        self.weights, self.sign, self.strike = weights, sign, strike

    def __call__(self, xs: List[np.ndarray]) -> list:
        basket = sum(w * np.asarray(x) for w, x in zip(self.weights, xs))
        return [np.maximum(self.sign * (basket - self.strike), 0.0)]


class _Observation(_Performances):
    """One observation date of the autocallable: from the assets, the initial
    levels, the currency's value and the state left by the previous date
    (alive: 1 until redeemed; with memory the coupons owed; with continuous
    protection whether it was breached), the state after this date and what
    it pays, in the base currency. Arrays are made once and worked in place:
    the function runs once per date over every path."""

    def __init__(self, n: int, levels: Optional[np.ndarray], first: bool, last: bool, autocall: float,
                 coupon: float, coupon_barrier: float, protection: float, continuous: bool, memory: bool,
                 notional: float):
        super().__init__(n, levels)
        self.first, self.last, self.autocall, self.coupon = first, last, autocall, coupon
        self.coupon_barrier, self.protection, self.continuous = coupon_barrier, protection, continuous
        self.memory, self.notional = memory, notional

    def __call__(self, xs: List[np.ndarray]) -> list:
        perf = self.performances(xs)
        worst = perf[0]  # a new array: the performances divide
        for p in perf[1:]:
            np.minimum(worst, p, out=worst)
        k = self.used
        factor = self.notional * np.asarray(xs[k])  # the notional in the base currency
        state = xs[k + 1:]
        owed = state[1] + self.coupon if self.memory and not self.first else self.coupon
        hit = worst >= self.autocall
        paid = worst >= self.coupon_barrier
        if self.autocall < self.coupon_barrier:  # a call pays the coupon too
            paid |= hit
        if self.first:
            called = hit
            alive = 1.0 - called
        else:
            called = np.logical_and(hit, state[0])
            np.logical_and(paid, state[0], out=paid)
            alive = state[0] - called
        amount = np.where(paid, owed, 0.0)
        amount += called
        breached = worst < self.protection
        if self.continuous and not self.first:
            np.logical_or(breached, state[-1], out=breached)
        if self.last:  # the notional back, or its worst performance (at most 1) after a breach
            amount += alive * np.where(breached, np.minimum(worst, 1.0), 1.0)
        amount *= factor
        out = [alive]
        if self.memory:
            out.append(np.where(paid, 0.0, owed))
        if self.continuous:
            out.append(breached)
        return out + [amount]


@dataclass(frozen=True)
class BasketTerms:
    """What :func:`basket_option` wrote an option from (``Contract.terms``):
    sum of ``weights[i]`` x ``assets[i]`` at ``expiry`` (epoch ms) against
    ``strike``, paid in ``currency``."""

    assets: Tuple[str, ...]
    weights: Tuple[float, ...]
    strike: float
    expiry: int
    kind: str
    currency: str


# ---- the products ----

def basket_option(assets: Sequence[str], weights: Sequence[float], strike: float, expiry: DateLike,
                  kind: str = "call", currency: str = "USD", *, start: Optional[DateLike] = None) -> Contract:
    """Track "basket": max(±(sum of weights[i] x assets[i] at ``expiry`` -
    ``strike``), 0) units of ``currency`` at ``expiry``, + for a call and -
    for a put (``kind``). Weights and strike are any finite numbers (a
    spread has a negative weight). ``start``, when given, only checks that
    the expiry comes after it."""
    names = _asset_names(assets)
    sign = _sign(kind)
    w = list(weights) if np.ndim(weights) else [weights]
    if len(w) != len(names):
        raise ValueError(f"weights needs one number per asset ({len(names)}), got {len(w)}")
    w = np.array([_number(f"weight of {a!r}", x) for a, x in zip(names, w)])
    if not np.any(w):
        raise ValueError("weights are all 0: the basket is worth nothing")
    strike = _number("strike", strike)
    _after_start(start, to_ms(expiry), "expiry")
    contract = Contract()
    contract.phrase("basket_payoff", _BasketPayoff(w, sign, strike), names)
    contract.pay("basket", expiry, 1.0, currency, weight="basket_payoff")
    contract.terms = BasketTerms(tuple(names), tuple(float(x) for x in w), strike, to_ms(expiry),
                                 "call" if sign > 0 else "put", currency)
    return contract


def _rainbow(track: str, best: bool, assets: Sequence[str], strike: float, expiry: DateLike, kind: str,
             currency: str, start: Optional[DateLike], initial: Optional[Sequence[float]], notional: float
             ) -> Contract:
    names = _asset_names(assets)
    sign = _sign(kind)
    strike = _number("strike", strike, 0.0)
    notional = _number("notional", notional, 0.0)
    levels = _levels(names, start, initial)
    _after_start(start, to_ms(expiry), "expiry")
    contract = Contract()
    snapped = _strike_date(contract, track, track, names, start, levels)
    contract.phrase(f"{track}_payoff", _RainbowPayoff(len(names), levels, best, sign, strike, notional),
                    names + snapped)
    return contract.pay(track, expiry, 1.0, currency, weight=f"{track}_payoff")


def worst_of_option(assets: Sequence[str], strike: float, expiry: DateLike, kind: str = "call",
                    currency: str = "USD", *, start: Optional[DateLike] = None,
                    initial: Optional[Sequence[float]] = None, notional: float = 1.0) -> Contract:
    """Track "worst_of": ``notional`` x max(±(worst - ``strike``), 0) units of
    ``currency`` at ``expiry``, worst = min over the assets of S_i(expiry) /
    S_i(0), + for a call and - for a put.

    ``strike`` is a fraction of the initial levels (1.0 at the money). The
    initial levels S_i(0) are the assets' values at ``start`` (the strike
    date, snapped path by path; usually the pricing date) or, for an option
    struck already, the numbers ``initial``: give one of the two. With every
    initial level L, ``notional`` = L makes it the option on min_i S_i with
    strike ``strike`` x L."""
    return _rainbow("worst_of", False, assets, strike, expiry, kind, currency, start, initial, notional)


def best_of_option(assets: Sequence[str], strike: float, expiry: DateLike, kind: str = "call",
                   currency: str = "USD", *, start: Optional[DateLike] = None,
                   initial: Optional[Sequence[float]] = None, notional: float = 1.0) -> Contract:
    """Track "best_of": :func:`worst_of_option` on the best performance
    (max over the assets of S_i(expiry) / S_i(0)) instead of the worst."""
    return _rainbow("best_of", True, assets, strike, expiry, kind, currency, start, initial, notional)


def autocallable(assets: Sequence[str], observation_dates: Sequence[DateLike], autocall_barrier: Any,
                 coupon: Any, coupon_barrier: Any, protection_barrier: float, notional: float = 100.0,
                 memory: bool = True, protection: str = "maturity", currency: str = "USD", *,
                 start: Optional[DateLike] = None, initial: Optional[Sequence[float]] = None) -> Contract:
    """The worst-of autocallable note, on track "autocallable".

    At each observation date, on each path still alive, with worst = min
    over the assets of S_i(date) / S_i(0):

    - worst >= ``autocall_barrier``: the note redeems, paying ``notional``
      plus the date's coupon, and stops;
    - otherwise worst >= ``coupon_barrier`` pays the coupon;
    - a coupon is ``coupon`` x ``notional``; with ``memory`` it also pays
      every coupon missed since the last one paid.

    At the last date a note still alive (not redeemed there) pays
    ``notional`` back, or ``notional`` x min(worst, 1) if the protection was
    breached: worst < ``protection_barrier`` at the last date
    (``protection`` "maturity") or at any observation date ("continuous":
    observed on the observation dates, the only dates the note looks at).

    Barriers are fractions of the initial levels (0.6 for 60 %); the
    autocall and coupon barriers and the coupons may be one number or one
    per date (a step-down note). The initial levels are the assets' values at
    ``start`` (the strike date, snapped path by path; usually the pricing
    date) or, for a note struck already, the numbers ``initial``: give one of
    the two.

    A snapper at each date carries each path's state to the next and
    remembers what the date pays, in the base currency, as
    "autocallable_amount_<k>" (k from 1), which the note pays:
    ``Valuation.cashflows`` has one row per date under that name."""
    names = _asset_names(assets)
    dates = [to_ms(d) for d in observation_dates]
    if not dates:
        raise ValueError("an autocallable needs at least one observation date")
    for a, b in zip(dates, dates[1:]):
        if not b > a:
            raise ValueError(f"observation dates must increase: {iso(b)} follows {iso(a)}")
    n = len(dates)
    autocall = _per_date("autocall_barrier", autocall_barrier, n, 0.0, True)
    coupons = _per_date("coupon", coupon, n, 0.0, False)
    coupon_barriers = _per_date("coupon_barrier", coupon_barrier, n, 0.0, True)
    protection_barrier = _number("protection_barrier", protection_barrier, 0.0)
    notional = _number("notional", notional, 0.0)
    if protection not in PROTECTIONS:
        raise ValueError(f"protection must be 'maturity' or 'continuous', got {protection!r}")
    if not isinstance(memory, (bool, np.bool_)):
        raise ValueError(f"memory must be True or False, got {memory!r}")
    levels = _levels(names, start, initial)
    _after_start(start, dates[0], "first observation date")
    track = "autocallable"
    contract = Contract()
    inputs = names + _strike_date(contract, track, track, names, start, levels)
    state = [f"{track}_alive"] + [f"{track}_owed"] * bool(memory) + [f"{track}_breached"] * (protection == "continuous")
    for k, t in enumerate(dates, start=1):
        observe = _Observation(len(names), levels, k == 1, k == n, float(autocall[k - 1]), float(coupons[k - 1]),
                               float(coupon_barriers[k - 1]), protection_barrier, protection == "continuous",
                               bool(memory), notional)
        contract.snapper(f"{track}_observe_{k}", observe, inputs + [currency] + (state if k > 1 else []),
                         state + [f"{track}_amount_{k}"])
        contract.snap(track, t, f"{track}_observe_{k}")
        contract.pay(track, t, 1.0, f"{track}_amount_{k}")
    return contract
