"""Scenario moves of markets, grid models and Monte Carlo processes."""
import math

import numpy as np
import pytest

import tamrix as tx
from tamrix.scenarios import bump_model


def test_market_bump_moves_spot_and_rates_keeping_carry(market):
    up = market.bumped(spot=0.02, rate=0.001)
    assert up.spot("STK") == pytest.approx(102.0, rel=1e-14)
    t = np.array([0.5, 3.0])
    assert np.allclose(up.discount(t), market.discount(t) * np.exp(-0.001 * t), rtol=1e-13)
    fwd = lambda m, t: float(np.exp(np.interp(t, m._tables["STK"][1][:, 0], np.log(m._tables["STK"][1][:, 1]))))
    assert fwd(up, 3.0) == pytest.approx(fwd(market, 3.0) * 1.02 * math.exp(0.003), rel=1e-12)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"spot": -1.0}, ValueError, "above -1"),
    ({"rate": math.nan}, ValueError, "finite"),
    ({"spot": 0.1, "asset": "XYZ"}, ValueError, "no asset 'XYZ'"),
    ({"spot": 0.1, "asset": "USD"}, ValueError, "needs forwards"),
])
def test_market_bump_refuses_bad_moves(market, kwargs, error, text):
    with pytest.raises(error, match=text):
        market.bumped(**kwargs)


def test_scenario_moves_grid_vol_and_process():
    grid = bump_model(tx.BlackScholesGrid("STK", 0.2), vol=0.01)
    assert grid.vol == pytest.approx(0.21)
    mc = bump_model(tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2), 10, seed=1), spot=0.1, vol=0.01, rate=0.01)
    p = mc.process
    assert (p.spot0, p.vol, p.rate) == pytest.approx((110.0, 0.21, 0.06))
    assert bump_model(tx.Fixed(), vol=0.5) == tx.Fixed()


@pytest.mark.parametrize("make, text", [
    (lambda: bump_model(tx.BlackScholesGrid("STK", 0.01), vol=-0.02), "below zero"),
    (lambda: bump_model(tx.MonteCarlo(type("P", (), {"advance": lambda s, t: 1.0,
                                                     "get_value": lambda s, n: None})(), 4), spot=0.1),
     "no bumped"),
    (lambda: tx.Scenario("bad", vol=math.inf), "finite"),
])
def test_scenario_errors_say_what_to_fix(make, text):
    with pytest.raises((ValueError, TypeError), match=text):
        make()


def test_scenario_reprices_like_a_hand_moved_market(market):
    call = tx.instruments.european_option("STK", 100.0, "2025-01-01", "call", currency="USD")
    model = tx.BlackScholesGrid("STK", 0.2, nodes=200)
    s = tx.Scenario("up", spot=0.01, vol=0.02)
    moved = tx.price(call, *s.apply(market, model)).price
    by_hand = tx.price(call, market.bumped(spot=0.01), tx.BlackScholesGrid("STK", 0.22, nodes=200)).price
    assert moved == by_hand
