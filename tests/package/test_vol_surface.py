"""Option quotes, SVI slices and the volatility surface built from them."""
import math

import numpy as np
import pyarrow as pa
import pytest

from tamrix.dates import YEAR_MS, to_ms
from tamrix.vol_quotes import forward, read_vol_quotes

from .conftest import PRICING, RATE


def test_quotes_take_the_markets_forward_and_discount(market):
    table = pa.table({"expiry": ["2025-01-01", "6M"], "strike": [100.0, 90.0], "vol": [0.2, 0.25]})
    q = read_vol_quotes(market, "STK", table)
    t = np.array([366, 182]) / 365.0  # 2024 is a leap year; six months from 1 January end on 1 July
    assert np.allclose(q.time, t, rtol=0, atol=1e-15)
    assert np.allclose(q.forward, 100.0 * np.exp(RATE * t), rtol=1e-12)
    assert np.allclose(q.discount, np.exp(-RATE * t), rtol=1e-12)
    assert [(e, list(i)) for e, i in q.groups()] == [(to_ms("2024-07-01"), [1]), (to_ms("2025-01-01"), [0])]
    assert q.table is table
    assert forward(market, "STK", [to_ms(PRICING) + 2 * YEAR_MS]) == pytest.approx(100.0 * math.exp(2 * RATE))


GOOD = {"expiry": "2024-07-01", "strike": 100.0, "vol": 0.2}


@pytest.mark.parametrize("bad, message", [
    ({"expiry": "2023-06-01"}, "row 1, column 'expiry': 2023-06-01 is not after the pricing date"),
    ({"expiry": PRICING}, "row 1, column 'expiry': 2024-01-01 is not after"),
    ({"expiry": "soon"}, "row 1, column 'expiry'"),
    ({"strike": -1.0}, "row 1, column 'strike': -1 is not a positive"),
    ({"strike": None}, "row 1, column 'strike': empty"),
    ({"vol": 0.0}, "row 1, column 'vol': 0 is not a positive"),
    ({"vol": float("nan")}, "row 1, column 'vol': nan is not a positive"),
    ({"vol": 20.0}, "row 1, column 'vol': 20 is 2000% a year"),
    ({"strike": 100.0}, "row 1: a second quote at expiry 2024-07-01 and strike 100"),
    ({"expiry": "20Y"}, "the forwards of 'STK' end at 10 years"),
])
def test_bad_quote_rows_are_named(market, bad, message):
    rows = [dict(GOOD), {**GOOD, "strike": 110.0, **bad}]
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        read_vol_quotes(market, "STK", rows)


@pytest.mark.parametrize("table, message", [
    (pa.table({"expiry": ["1Y"], "vol": [0.2]}), "need the column 'strike'"),
    (pa.table({"expiry": ["1Y"], "strike": [100.0]}), "need a column 'vol' or 'price'"),
    (pa.table({"expiry": ["1Y"], "strike": [100.0], "price": [5.0]}), "need a column 'kind'"),
])
def test_missing_columns_are_named(market, table, message):
    with pytest.raises(ValueError, match=message):
        read_vol_quotes(market, "STK", table)
