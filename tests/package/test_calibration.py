"""Hull-White calibrated to European swaptions, and the grid with a vol by time."""

import numpy as np
import pytest
from scipy.optimize import brentq

import tamrix as tx
from tamrix.calibration import read_swaptions

PRICING = "2024-01-03"
COTERMINAL = [{"expiry": f"{k}Y", "tenor": f"{10 - k}Y", "vol": v}
              for k, v in zip(range(1, 6), [0.0090, 0.0095, 0.0100, 0.0098, 0.0093])]


@pytest.fixture(scope="module")
def market():
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates([1.0, 5.0, 10.0, 20.0], [0.03, 0.035, 0.04, 0.041])})


def european(market, swaption, notional=1.0):
    """The swaption as the grid prices it: a bermudan_swaption exercisable once."""
    end = np.datetime64(market.pricing_ms + round(swaption.pay[-1] * tx.dates.YEAR_MS), "ms").astype("datetime64[D]")
    return tx.instruments.bermudan_swaption(swaption.expiry_date, end, swaption.strike, 1, notional, True,
                                            exercise_dates=[swaption.expiry_date])


def test_a_piecewise_vol_reprices_every_swaption_in_closed_form_and_on_the_grid(market):
    model = tx.HullWhiteGrid.calibrate(market, COTERMINAL, mean_reversion=0.03)
    fit = model.calibration.to_pydict()
    assert fit["tenor"] == ["9Y", "8Y", "7Y", "6Y", "5Y"]
    assert max(abs(e) / p for e, p in zip(fit["error"], fit["market_price"])) < 1e-8
    # one piece per expiry, changing at the expiries
    items, _, _ = read_swaptions(market, COTERMINAL)
    assert len(model.vol) == 5 and model.vol_times == tuple(tx.dates.to_ms(s.expiry_date) for s in items[:-1])
    assert len(set(model.vol)) == 5
    # the grid, with the vol by time, prices the swaptions the closed form was fitted to
    fine = tx.HullWhiteGrid(model.mean_reversion, model.vol, vol_times=model.vol_times, nodes=400, timestep=0.01)
    for s, want in zip(items, fit["market_price"]):
        assert tx.price(european(market, s), market, fine).price == pytest.approx(want, rel=5e-5)


def implied_normal_vol(swaption, price):
    return brentq(lambda v: swaption.market_price(v, "normal") - price, 1e-6, 0.1, xtol=1e-15)


def test_constant_fit_recovers_the_model_that_made_the_prices(market):
    quotes = [{"expiry": f"{e}Y", "tenor": f"{t}Y", "vol": 0.01} for e in (1, 2, 5) for t in (2, 5, 10)]
    items, _, _ = read_swaptions(market, quotes)
    for q, s in zip(sorted(quotes, key=lambda q: int(q["expiry"][:-1])), items):
        q["vol"] = implied_normal_vol(s, s.model_price(0.05, [], [0.012]))
    model = tx.HullWhiteGrid.calibrate(market, quotes, vol="constant")
    assert model.mean_reversion == pytest.approx(0.05, abs=1e-8) and model.vol == pytest.approx(0.012, abs=1e-10)
    given = tx.HullWhiteGrid.calibrate(market, quotes, mean_reversion=0.05, vol="constant")
    assert given.mean_reversion == 0.05 and given.vol == pytest.approx(0.012, abs=1e-10)


def test_constant_vol_agrees_with_quantlib():
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(3, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, 0.03, ql.Actual365Fixed(), ql.Continuous))
    # an index without fixing days on a weekends-only calendar: the float leg is the notional exchange
    index = ql.IborIndex("IDX", ql.Period(6, ql.Months), 0, ql.USDCurrency(), ql.WeekendsOnly(), ql.ModifiedFollowing,
                         False, ql.Actual360(), curve)
    helpers = [ql.SwaptionHelper(ql.Period(int(q["expiry"][:-1]), ql.Years), ql.Period(int(q["tenor"][:-1]), ql.Years),
                                 ql.QuoteHandle(ql.SimpleQuote(q["vol"])), index, ql.Period(1, ql.Years),
                                 ql.Thirty360(ql.Thirty360.BondBasis), ql.Actual360(), curve,
                                 ql.BlackCalibrationHelper.RelativePriceError, ql.nullDouble(), 1.0, ql.Normal)
               for q in COTERMINAL]
    model = ql.HullWhite(curve, 0.03, 0.01)
    for h in helpers:
        h.setPricingEngine(ql.JamshidianSwaptionEngine(model))
    model.calibrate(helpers, ql.LevenbergMarquardt(), ql.EndCriteria(10000, 100, 1e-14, 1e-14, 1e-14),
                    ql.NoConstraint(), [], [True, False])
    ours = tx.HullWhiteGrid.calibrate(tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03)}), COTERMINAL,
                                      mean_reversion=0.03, vol="constant")
    assert ours.calibration.column("market_price").to_pylist() == pytest.approx(
        [h.marketValue() for h in helpers], rel=1e-12)
    assert ours.vol == pytest.approx(model.params()[1], abs=1e-8)


def test_lognormal_vols_and_strikes_reprice_too(market):
    items, _, _ = read_swaptions(market, COTERMINAL[:3])
    quotes = [{**q, "vol": 0.25, "vol_type": "lognormal", "strike": s.forward + 0.005}
              for q, s in zip(COTERMINAL[:3], items)]
    model = tx.HullWhiteGrid.calibrate(market, quotes, mean_reversion=0.01)
    fit = model.calibration.to_pydict()
    assert max(abs(e) / p for e, p in zip(fit["error"], fit["market_price"])) < 1e-8


@pytest.mark.parametrize("swaptions,options,error", [
    ([{"expiry": "1Y", "vol": 0.01}], {}, "needs the columns 'expiry', 'tenor' and 'vol'"),
    ([], {}, "the swaption table is empty"),
    ([{**COTERMINAL[0], "vol_type": "black"}], {}, "vol_type must be 'normal' or 'lognormal'"),
    ([{**COTERMINAL[0], "vol": -0.01}], {}, "vol must be a positive number"),
    ([{**COTERMINAL[0], "tenor": "2W"}], {}, "a swap's tenor is in months or years"),
    ([{**COTERMINAL[0], "expiry": "2023-06-01"}], {}, "is not after the pricing date"),
    (COTERMINAL, {"mean_reversion": None}, "give mean_reversion="),
    (COTERMINAL + [{**COTERMINAL[0], "tenor": "5Y"}], {}, "one swaption per expiry"),
    (COTERMINAL[:3], {"vol": "constant", "mean_reversion": None}, "at least 4 swaptions"),
    (COTERMINAL, {"vol": "flat"}, "vol must be 'piecewise' or 'constant'"),
])
def test_bad_calibration_requests_are_refused(market, swaptions, options, error):
    with pytest.raises(ValueError, match=error):
        tx.HullWhiteGrid.calibrate(market, swaptions, **{"mean_reversion": 0.03, **options})


@pytest.mark.parametrize("vol,times,error", [
    ([0.01, 0.02], ["2025-01-01", "2026-01-01"], "one vol more than vol_times"),
    ([0.01, 0.02, 0.01], ["2026-01-01", "2025-01-01"], "increasing"),
    ([0.01, -0.02, 0.01], ["2025-01-01", "2026-01-01"], "not negative"),
    ([0.01, 0.02], None, "vol must be finite and not negative"),
])
def test_a_vol_by_time_is_checked(vol, times, error):
    with pytest.raises(ValueError, match=error):
        tx.HullWhiteGrid(0.03, vol, vol_times=times)


def test_pieces_before_the_pricing_date_are_left_out(market):
    grid = tx.HullWhiteGrid(0.03, [0.005, 0.01, 0.02], vol_times=["2023-06-01", "2025-01-03"])
    bond = tx.instruments.fixed_rate_bond(PRICING, "2030-01-03", 0.04, 1)
    hw = grid.dataset(market, tx.prepared.prepare(bond), tx.model.Stat.NONE)["HW"]
    assert hw["VOLS"] == [0.01, 0.02] and hw["VOL_TIMES"] == [pytest.approx(366 / 365)]
    later = tx.HullWhiteGrid(0.03, [0.005, 0.01], vol_times=["2023-06-01"]).dataset(
        market, tx.prepared.prepare(bond), tx.model.Stat.NONE)["HW"]
    assert later["VOL"] == 0.01 and "VOLS" not in later
    # and the zero bonds still price on the curve
    assert tx.price(bond, market, grid).price == pytest.approx(tx.price(bond, market, tx.Fixed()).price, rel=1e-6)
