"""Standard errors and confidence intervals of Monte Carlo prices and Greeks."""
import numpy as np
import pytest
from black_scholes import bs_call

import tamrix as tx
from tamrix.multi_gbm import MultiGBM
from tamrix.vol_surface import VolSurface

from .conftest import RATE, years
from .test_price import european

T = "2025-01-01"


def gbm_mc(seed, antithetic, paths=2000):
    return tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2, antithetic=antithetic), paths, seed)


@pytest.mark.parametrize("antithetic", [False, True])
def test_reported_error_matches_the_spread_over_seeds_and_the_interval_covers(market, antithetic):
    runs = [tx.price(european("call"), market, gbm_mc(seed, antithetic)) for seed in range(200)]
    prices = np.array([v.price for v in runs])
    errors = np.array([v.standard_error for v in runs])
    assert np.mean(errors) == pytest.approx(np.std(prices, ddof=1), rel=0.15)
    want = bs_call(100.0, 100.0, RATE, 0.2, years(T))
    intervals = np.array([v.confidence_interval() for v in runs])
    covered = np.mean((intervals[:, 0] <= want) & (want <= intervals[:, 1]))
    assert 0.88 <= covered <= 0.99
    low, high = runs[0].confidence_interval(0.99)
    assert high - low == pytest.approx(2 * 2.5758293 * errors[0], rel=1e-6)


@pytest.mark.parametrize("process", [
    lambda m: tx.GBM("STK", 100.0, RATE, 0.2, antithetic=True),
    lambda m: tx.Heston("STK", m, 0.04, 1.0, 0.04, 0.0, -0.5),  # xi = 0: a deterministic variance
    lambda m: tx.LocalVol("STK", VolSurface.flat(0.2), m),
    lambda m: MultiGBM(m, ["STK"], [0.2], [[1.0]]),
], ids=["GBM", "Heston", "LocalVol", "MultiGBM"])
def test_antithetic_error_is_taken_over_pairs(market, process):
    # the log of the spot is linear in the draws, so each mirrored pair averages to the same number:
    # no error left, while the single paths spread by the vol
    log_spot = tx.Contract().phrase("log", lambda xs: [np.log(xs[0] / 100.0)], ["STK"]).pay("f", T, 1.0, "log")
    v = tx.price(log_spot, market, tx.MonteCarlo(process(market), 2000, 3))
    assert v.pv.std() > 0.15
    assert v.standard_error < 1e-12
    low, high = v.confidence_interval()
    assert low == pytest.approx(v.price, abs=1e-12) and high == pytest.approx(v.price, abs=1e-12)


@pytest.mark.parametrize("antithetic", [False, True])
def test_greeks_errors_match_the_spread_over_seeds(market, antithetic):
    runs = [tx.greeks(european("call"), market, gbm_mc(seed, antithetic)) for seed in range(50)]
    for key in ("delta", "vega"):
        figures = np.array([getattr(g, key) for g in runs])
        errors = np.array([g.standard_errors[key] for g in runs])
        assert np.mean(errors) == pytest.approx(np.std(figures, ddof=1), rel=0.25), key
    assert set(runs[0].standard_errors) >= {"price", "delta", "gamma", "vega", "rho"}
    assert runs[0].standard_errors["price"] == runs[0].valuation.standard_error


@pytest.mark.parametrize("model", [tx.Fixed(), tx.BlackScholesGrid("STK", 0.2)])
def test_models_without_random_numbers_have_no_error(market, model):
    v = tx.price(european("call"), market, model)
    assert v.standard_error is None
    with pytest.raises(ValueError, match="no sampling error"):
        v.confidence_interval()
    assert tx.greeks(european("call"), market, model, asset="STK").standard_errors == {}


@pytest.mark.parametrize("level", [0.0, 1.0, 95, "0.95", None])
def test_interval_level_must_lie_between_0_and_1(market, level):
    v = tx.price(european("call"), market, gbm_mc(1, False))
    with pytest.raises(ValueError, match="level must be a number strictly between 0 and 1"):
        v.confidence_interval(level)
