"""Small markets and contracts shared by the package tests."""
import math

import pytest

import tamrix as tx
from tamrix.dates import YEAR_MS

PRICING = "2024-01-01"
RATE = 0.05


def years(date) -> float:
    """Year fraction of a date from PRICING, on the engine's 365-day axis."""
    return (tx.to_ms(date) - tx.to_ms(PRICING)) / YEAR_MS


def df(date, rate=RATE) -> float:
    return math.exp(-rate * years(date))


@pytest.fixture
def market():
    """USD at a flat 5%; STK forwards growing at 5% from 100."""
    return tx.Market(PRICING, "USD", {
        "USD": tx.ZeroRates.flat(RATE),
        "STK": tx.Forwards([0.0, 10.0], [100.0, 100.0 * math.exp(10 * RATE)]),
    })
