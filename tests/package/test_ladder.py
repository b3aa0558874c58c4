"""Scenario ladders: each row is the price in its moved market, from one prepared contract."""
import warnings

import pytest

import tamrix as tx
import tamrix.ladders

from .conftest import RATE
from .test_price import american_put

EXPIRY = "2025-01-01"


def test_spot_by_vol_ladder_prices_each_scenario_as_price_does(market):
    call = tx.instruments.european_option("STK", 100.0, EXPIRY, "call")
    model = tx.BlackScholesGrid("STK", 0.2, nodes=200)
    table = tx.ladder(call, market, model, scenarios={"spot": [-0.1, 0.0, 0.1], "vol": [-0.05, 0.05]})
    assert table.schema == tamrix.ladders.LADDER_SCHEMA and table.num_rows == 6
    rows = table.to_pylist()
    assert rows[0]["scenario"] == "spot -0.1, vol -0.05" and rows[5]["scenario"] == "spot +0.1, vol +0.05"
    for row in rows:
        moved = tx.Scenario(row["scenario"], spot=row["spot"], vol=row["vol"], rate=row["rate"])
        assert row["price"] == tx.price(call, *moved.apply(market, model)).price
    prices = table.column("price").to_pylist()
    assert prices[0] < prices[2] < prices[4] and prices[0] < prices[1]  # rising in spot and in vol


def test_monte_carlo_ladder_shares_the_random_numbers(market):
    fwd = tx.Contract().pay("fwd", EXPIRY, 1.0, "STK")
    model = tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 1000, seed=4)
    table = tx.ladder(fwd, market, model, scenarios=[tx.Scenario("base"), tx.Scenario("up", spot=0.01)])
    base, up = table.column("price").to_pylist()
    assert up == pytest.approx(1.01 * base, rel=1e-12)  # the same paths, each 1 % higher


def test_ladder_prepares_and_checks_the_contract_once(market, monkeypatch):
    calls = []
    prepare = tamrix.ladders.prepare
    monkeypatch.setattr(tamrix.ladders, "prepare", lambda *a, **k: calls.append(a) or prepare(*a, **k))
    unreset = american_put(110.0, ["2024-06-01", "2025-01-01"], resets=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tx.ladder(unreset, market, tx.BlackScholesGrid("STK", 0.2, nodes=100), scenarios={"rate": [-1e-4, 0.0, 1e-4]})
    assert len(calls) == 1
    assert sum("never reset" in str(w.message) for w in caught) == 1


@pytest.mark.parametrize("bumps, error, text", [
    ({"spot": [0.1], "volatility": [0.01]}, ValueError, "unknown move 'volatility'"),
    ({}, ValueError, "no moves"),
    ({"spot": []}, ValueError, "non-empty sequence"),
    ([], ValueError, "no scenarios"),
    ([0.01], TypeError, "tamrix.Scenario"),
    ({"spot": [-1.5]}, ValueError, "above -1"),
])
def test_ladder_errors(market, bumps, error, text):
    with pytest.raises(error, match=text):
        tx.ladder(tx.Contract().pay("b", EXPIRY, 1.0, "USD"), market, tx.Fixed(), scenarios=bumps)
