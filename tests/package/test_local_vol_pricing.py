"""Pricing under a volatility surface: the Black-Scholes grid on its local
vol, against the surface's own vols, QuantLib's local-vol engine and the
constant vol; vega by quote."""
import math
import warnings

import numpy as np
import pytest

import tamrix as tx
from tamrix.black import implied_vol

from .conftest import PRICING, RATE, years
from .test_vol_surface import ssvi

EXPIRIES = ["2024-04-01", "2024-07-01", "2025-01-01", "2026-01-01", "2027-01-01"]


@pytest.fixture(scope="module")
def stk():
    """A skewed SSVI surface (20 % at the money) quoted at 11 strikes on 5 expiries to three years."""
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE),
                                        "STK": tx.Forwards([0.0, 10.0], [100.0, 100.0 * math.exp(10 * RATE)])})
    rows = []
    for e in EXPIRIES:
        t = years(e)
        f = 100.0 * math.exp(RATE * t)
        for strike in f * np.exp(np.linspace(-0.8, 0.6, 11) * math.sqrt(t)):
            rows.append({"expiry": e, "strike": float(strike),
                         "vol": math.sqrt(ssvi(0.04 * t).w(math.log(strike / f)) / t)})
    return market, tx.VolSurface.fit(market, "STK", rows)


FINE = {"nodes": 400, "timestep": 1 / 730}


@pytest.mark.parametrize("expiry", ["2024-04-01", "2025-01-01", "2027-01-01"])
@pytest.mark.parametrize("moneyness", [0.7, 1.0, 1.3])
def test_europeans_on_the_local_vol_grid_reprice_the_surface(stk, expiry, moneyness):
    market, surface = stk
    t = years(expiry)
    f = 100.0 * math.exp(RATE * t)
    strike, kind = moneyness * f, "put" if moneyness < 1 else "call"
    option = tx.instruments.european_option("STK", strike, expiry, kind=kind)
    value = tx.price(option, market, tx.BlackScholesGrid("STK", surface, **FINE)).price
    vol = implied_vol(value, f, strike, t, discount=math.exp(-RATE * t), kind=kind)
    assert vol == pytest.approx(float(surface.vol(expiry, strike)), abs=5e-4)


@pytest.mark.parametrize("strike", [90.0, 110.0])
def test_an_american_put_agrees_with_quantlibs_local_vol_engine(stk, strike):
    ql = pytest.importorskip("QuantLib")
    market, surface = stk
    today = ql.Date(1, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    # the surface handed over as Black vols on a dense grid, bicubic in variance
    dates = [today + d for d in range(7, 2 * 365, 14)]
    times = np.array([dc.yearFraction(today, d) for d in dates])
    strikes = 100.0 * np.exp(np.linspace(-1.5, 1.5, 100))
    vols = np.asarray(surface.vol(times[None, :], strikes[:, None]))
    matrix = ql.Matrix(len(strikes), len(dates))
    for i, j in np.ndindex(vols.shape):
        matrix[i][j] = float(vols[i, j])
    black = ql.BlackVarianceSurface(today, ql.NullCalendar(), dates, [float(k) for k in strikes], matrix, dc)
    black.setInterpolation("bicubic")
    black.enableExtrapolation()
    flat = lambda r: ql.YieldTermStructureHandle(ql.FlatForward(today, r, dc, ql.Continuous))
    process = ql.BlackScholesMertonProcess(ql.QuoteHandle(ql.SimpleQuote(100.0)), flat(0.0), flat(RATE),
                                           ql.BlackVolTermStructureHandle(black))
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, strike),
                              ql.AmericanExercise(today, ql.Date(1, 1, 2025)))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 200, 200, 0, ql.FdmSchemeDesc.Douglas(), True,
                                                           0.2))
    put = tx.instruments.american_option("STK", strike, "2025-01-01", kind="put", start=PRICING)
    assert tx.price(put, market, tx.BlackScholesGrid("STK", surface)).price == pytest.approx(option.NPV(), rel=2e-3)


def test_a_flat_surface_gives_the_constant_vols_numbers(stk):
    market, _ = stk
    put = tx.instruments.american_option("STK", 95.0, "2024-10-01", kind="put", start=PRICING)
    on_surface = tx.greeks(put, market, tx.BlackScholesGrid("STK", tx.VolSurface.flat(0.2)))
    assert on_surface == tx.greeks(put, market, tx.BlackScholesGrid("STK", 0.2))


def test_vega_by_quote_adds_up_to_the_parallel_vega(stk):
    market, surface = stk
    put = tx.instruments.american_option("STK", 95.0, "2024-10-01", kind="put", start=PRICING)
    model = tx.BlackScholesGrid("STK", surface)
    buckets = tx.vega_buckets(put, market, model)
    assert buckets.column_names == ["expiry", "strike", "vol", "vega"]
    assert buckets.num_rows == surface.quotes.num_rows
    vega = buckets.column("vega").to_numpy()
    # quotes beyond the put's expiry do not move it; the parallel vega is per unit of vol
    assert np.all(vega[np.asarray(buckets.column("expiry").to_pylist()) > np.datetime64("2025-01-01")] == 0.0)
    assert vega.sum() == pytest.approx(tx.greeks(put, market, model).vega * 0.01, rel=2e-2)


def test_vega_by_quote_needs_a_fitted_surface(stk):
    market, _ = stk
    put = tx.instruments.european_option("STK", 100.0, "2025-01-01", kind="put")
    with pytest.raises(ValueError, match="needs a model on a tamrix.VolSurface"):
        tx.vega_buckets(put, market, tx.BlackScholesGrid("STK", 0.2))
    with pytest.raises(ValueError, match="needs a model on a tamrix.VolSurface"):
        tx.vega_buckets(put, market, tx.BlackScholesGrid("STK", tx.VolSurface.flat(0.2)))


def test_a_quote_response_moves_its_quote_alone_and_linearly(stk):
    _, surface = stk
    points = surface.quote_points
    row = 27  # an inner quote of the third expiry
    expiry, strike = points["expiry"][row].as_py().isoformat(), points["strike"].to_numpy()
    same = points["expiry"].to_numpy() == points["expiry"].to_numpy()[row]
    base = np.asarray(surface.vol(expiry, strike[same]))
    for h in (1e-4, 1e-2):
        moved = surface.quote_response(row, h)
        change = np.asarray(moved.vol(expiry, strike[same])) - base
        want = np.where(np.flatnonzero(same) == row, h, 0.0)
        np.testing.assert_allclose(change, want, atol=1e-13)
        # other expiries are held
        assert moved.vol(EXPIRIES[1], 100.0) == surface.vol(EXPIRIES[1], 100.0)
    between = 0.5 * (strike[row] + strike[row + 1])
    step = [float(surface.quote_response(row, h).vol(expiry, between)) - float(surface.vol(expiry, between))
            for h in (1e-3, 2e-3)]
    assert step[1] == pytest.approx(2 * step[0], rel=1e-9)
