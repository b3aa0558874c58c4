"""The annuity and fair fixed rate of an interest rate swap."""
from __future__ import annotations

from typing import Any

import numpy as np

from .dates import YEAR_MS, iso
from .daycount import as_days
from .instruments import SwapTerms, instrument_terms
from .market import Market


def _terms(swap: Any, market: Any) -> SwapTerms:
    terms = instrument_terms(swap, SwapTerms, "interest_rate_swap", market)
    start_ms = int(as_days(terms.dates[0]).astype("datetime64[ms]").astype(np.int64))
    if start_ms < market.pricing_ms:
        raise ValueError(f"the swap starts on {terms.dates[0]}, before the pricing date "
                         f"{iso(market.pricing_ms)}; a started swap is not taken yet")
    return terms


def annuity(swap: Any, market: Market) -> float:
    """The value of the fixed leg per unit of rate: notional · Σ accrual ·
    discount factor over the fixed payments (positive; in currency units,
    so a basis point of rate is worth annuity/10,000)."""
    terms = _terms(swap, market)
    pay_ms = as_days(list(terms.dates[1:])).astype("datetime64[ms]").astype(np.int64)
    discount = market.discount((pay_ms - market.pricing_ms) / YEAR_MS)
    return float(terms.notional * np.dot(np.asarray(terms.accruals), discount))


def fair_rate(swap: Any, market: Market) -> float:
    """The fixed rate at which ``swap`` is worth nothing in ``market``: the
    floating leg's value (with its spread) over the :func:`annuity`. The
    floating leg is the swap's value under :class:`tamrix.Fixed` plus (payer)
    or less (receiver) the fixed leg's, so it is projected and discounted as
    :func:`tamrix.price` does."""
    from .models import Fixed
    from .valuation import price
    terms = _terms(swap, market)
    level = annuity(swap, market)
    if not level > 0.0:
        raise ValueError(f"the swap's annuity is {level:g}: no fair rate")
    value = price(swap, market, Fixed()).price
    return terms.fixed_rate + (value if terms.payer else -value) / level
