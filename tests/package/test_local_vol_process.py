"""LocalVol: Monte Carlo under a vol surface's local vol, on the market's forwards."""
import math
import warnings

import numpy as np
import pytest

import tamrix as tx
from tamrix.black import black_price
from tamrix.local_vol import LocalVol
from tamrix.vol_surface import VolSurface

from .conftest import PRICING, RATE, years

EXPIRY = "2025-07-01"


@pytest.fixture
def market():
    """USD at a flat 5%; STK forwards from 100 whose carry steps from 1% to 4% after one year."""
    return tx.Market(PRICING, "USD", {
        "USD": tx.ZeroRates.flat(RATE),
        "STK": tx.Forwards([0.0, 1.0, 6.0], [100.0, 100.0 * math.exp(0.01), 100.0 * math.exp(0.01 + 5 * 0.04)])})


def _skew(market):
    """A grid surface with a skew that flattens with time."""
    return VolSurface.from_grid(market, "STK", ["2024-04-01", "2025-01-01", "2026-01-01"],
                                [60.0, 80.0, 100.0, 120.0, 150.0],
                                [[0.40, 0.30, 0.22, 0.19, 0.18], [0.32, 0.26, 0.21, 0.19, 0.185],
                                 [0.28, 0.24, 0.21, 0.195, 0.19]])


def _forward(market, t):
    return float(tx.price(tx.Contract().pay("f", t, 1.0, "STK"), market, tx.Fixed()).price) / market.discount(
        years(t))


def _mean_and_se(pv, antithetic=True):
    x = 0.5 * (pv[:len(pv) // 2] + pv[len(pv) // 2:]) if antithetic else pv
    return float(x.mean()), float(x.std(ddof=1) / math.sqrt(len(x)))


@pytest.mark.parametrize("strike,kind", [(80.0, "put"), (100.0, "call"), (125.0, "call")])
def test_flat_surface_prices_black_scholes_within_three_standard_errors(market, strike, kind):
    process = LocalVol("STK", VolSurface.flat(0.25), market)
    v = tx.price(tx.instruments.european_option("STK", strike, EXPIRY, kind), market,
                 tx.MonteCarlo(process, 40_000, seed=2))
    t = years(EXPIRY)
    want = black_price(_forward(market, EXPIRY), strike, t, 0.25, discount=market.discount(t), kind=kind)
    mean, se = _mean_and_se(v.pv)
    assert mean == pytest.approx(v.price, rel=1e-12)
    assert abs(v.price - want) < 3 * se


def test_flat_surface_draws_the_paths_of_gbm(market):
    flat = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE),
                                      "STK": tx.Forwards([0.0, 10.0], [100.0, 100.0 * math.exp(10 * 0.03)])})
    contract = tx.instruments.asian_option("STK", 100.0, [f"2024-{m:02d}-01" for m in range(2, 13)], "call", "USD")
    ours = tx.price(contract, flat, tx.MonteCarlo(LocalVol("STK", VolSurface.flat(0.2), flat), 2000, seed=4))
    gbm = tx.price(contract, flat, tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2, 0.02, antithetic=True), 2000,
                                                 seed=4))
    assert np.allclose(ours.pv, gbm.pv, rtol=1e-11, atol=1e-12)


def test_skewed_surface_keeps_the_forward_and_steps_alike_whatever_the_events(market):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a local vol clipped where the grid surface leaves it undefined
        a = LocalVol("STK", _skew(market), market, steps_per_year=12)
        b = LocalVol("STK", _skew(market), market, steps_per_year=12)
        a.start(20_000, 6)
        b.start(20_000, 6)
        df = a.advance(2.0)  # 24 sub-steps in one call
        dfs = [b.advance(j / 12.0) for j in range(1, 25)]
    assert np.allclose(a.get_value("STK"), b.get_value("STK"), rtol=1e-12)
    assert df == pytest.approx(math.exp(-2.0 * RATE), rel=1e-12) == math.prod(dfs)
    mean, se = _mean_and_se(a.get_value("STK"))
    assert abs(mean - 100.0 * math.exp(0.01 + 0.04)) < 3 * se
    assert a.get_value("USD") is None


def test_svi_surface_reprices_its_own_vanillas(market):
    # Dupire's local vol of a fitted surface gives back the surface's own prices
    t = years("2025-01-01")
    fwd = _forward(market, "2025-01-01")
    quotes = [{"expiry": e, "strike": k, "vol": 0.2 + 0.15 * math.log(100.0 / k) ** 2 - 0.1 * math.log(k / 100.0)}
              for e in ("2024-07-01", "2025-01-01", "2025-07-01") for k in (70.0, 85.0, 100.0, 115.0, 130.0)]
    surface = VolSurface.fit(market, "STK", quotes)
    process = LocalVol("STK", surface, market, steps_per_year=100)
    for strike, kind in ((85.0, "put"), (115.0, "call")):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a few paths far in the wings take clipped local vols
            option = tx.instruments.european_option("STK", strike, "2025-01-01", kind)
            v = tx.price(option, market, tx.MonteCarlo(process, 40_000, seed=8))
            on_grid = tx.price(option, market, tx.BlackScholesGrid("STK", surface)).price
        want = black_price(fwd, strike, t, float(surface.vol(t, strike)), discount=market.discount(t), kind=kind)
        mean, se = _mean_and_se(v.pv)
        assert abs(v.price - want) < 3 * se
        assert abs(v.price - on_grid) < 3 * se


@pytest.mark.parametrize("make,error,match", [
    (lambda m: LocalVol("STK", object(), m), TypeError, r"local_vol\(time, spot\)"),
    (lambda m: LocalVol("USD", VolSurface.flat(0.2), m), ValueError, "ZeroRates curve"),
    (lambda m: LocalVol("XYZ", VolSurface.flat(0.2), m), ValueError, "no asset 'XYZ'"),
    (lambda m: LocalVol("OTHER", _skew(m), m), ValueError, "surface is of 'STK'"),
    (lambda m: LocalVol("STK", VolSurface.flat(0.2), m, steps_per_year=-1), ValueError, "steps_per_year"),
    (lambda m: tx.price(tx.instruments.european_option("STK", 100.0, EXPIRY, "call"), m,
                        tx.MonteCarlo(LocalVol("STK", VolSurface.flat(0.2), m), 9, seed=1)),
     ValueError, "even number of paths"),
])
def test_bad_input_gets_a_clear_error(market, make, error, match):
    with pytest.raises(error, match=match):
        make(market)


def test_a_pickled_process_draws_the_same_paths(market):
    import pickle
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        process = LocalVol("STK", _skew(market), market, steps_per_year=50)
        contract = tx.instruments.european_option("STK", 100.0, EXPIRY, "call")
        copy = pickle.loads(pickle.dumps(process))
        a, b = (tx.price(contract, market, tx.MonteCarlo(p, 1000, seed=3)) for p in (process, copy))
    assert np.array_equal(a.pv, b.pv)
