"""Hull-White calibrated to European swaptions, and the grid with a vol by time."""

import dataclasses
import math

import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import ndtr

import tamrix as tx
from tamrix.calibration import _Book, _decay, read_swaptions, variance

PRICING = "2024-01-03"


def convexity(a, times, vols, t):
    """C(t), the convexity term of the shift: per piece [u0, u1) of constant vol,
    vol^2 (g(t - u0)^2 - g(t - u1)^2) / 2 with g = (1 - e^{-a s}) / a."""
    edges = [0.0] + [min(x, t) for x in times] + [t]
    return sum(v * v * (_decay(a, t - u0) ** 2 - _decay(a, t - u1) ** 2) / 2.0
               for v, u0, u1 in zip(vols, edges[:-1], edges[1:]) if u1 > u0)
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
    ([COTERMINAL[0], {**COTERMINAL[1], "vol": 0.002}], {}, "expiring 2026-01-05 into 8Y is cheaper than the model"),
    ([COTERMINAL[0], {**COTERMINAL[1], "vol": 5.0}], {}, "no vol up to 10 reprices the swaption expiring 2026-01-05"),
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


def jamshidian(s, a, times, vols):
    """The swaption as zero-bond puts with the convexity term C written into
    the bonds and the rate level x* found by bisection: (x*, C, price)."""
    coupons = s.strike * s.accrual
    coupons[-1] += 1.0
    b = _decay(a, s.pay - s.expiry)
    v, c = variance(a, times, vols, s.expiry), convexity(a, times, vols, s.expiry)
    level = s.df_pay / s.df_expiry * np.exp(-b * c - 0.5 * b * b * v)
    x = brentq(lambda x: coupons @ (level * np.exp(-b * x)) - 1.0, -1.0, 1.0, xtol=1e-16, rtol=1e-15)
    strikes = level * np.exp(-b * x) * s.df_expiry
    sd = b * math.sqrt(v)
    h = np.log(s.df_pay / strikes) / sd + sd / 2.0
    return x, c, coupons @ (strikes * ndtr(-h + sd) - s.df_pay * ndtr(-h))


@pytest.mark.parametrize("a,moneyness", [(0.03, 0.0), (0.03, 0.01), (-0.02, -0.01), (0.2, 0.004), (0.03, -0.05)])
def test_the_price_depends_on_the_vol_only_through_the_variance_at_expiry(market, a, moneyness):
    s = read_swaptions(market, [{"expiry": "3Y", "tenor": "7Y", "vol": 0.01}])[0][0]
    s = dataclasses.replace(s, strike=s.forward + moneyness)
    times = [1.0, 2.0]
    vols = [0.006, 0.014, 0.009]
    x, c, want = jamshidian(s, a, times, vols)
    v = variance(a, times, vols, s.expiry)
    # C drops out of the strikes: Newton's root is brentq's x* shifted by C
    assert _Book([s]).at(a).root(np.array([v]))[0] - c == pytest.approx(x, abs=1e-14)
    assert s.model_price(a, times, vols) == pytest.approx(want, rel=1e-12)
    # another vol path to the same V(T0), with another C, gives the same price
    w = [variance(a, [s.expiry / 2.0], unit, s.expiry) for unit in ([1.0, 0.0], [0.0, 1.0])]
    late = math.sqrt((v - 0.004 ** 2 * w[0]) / w[1])
    assert abs(convexity(a, [s.expiry / 2.0], [0.004, late], s.expiry) - c) > 1e-3 * c
    assert s.model_price(a, [s.expiry / 2.0], [0.004, late]) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("pricing,expiry,tenor", [
    ("2024-01-31", "1M", "18M"),      # month end, onto a leap day
    ("2024-01-31", "2Y", "7Y"),       # a Saturday expiry rolled back into its month
    ("2024-03-29", "2026-05-31", "13M"),
    ("2024-01-03", "10D", "30Y"),
])
def test_the_swaps_dates_and_accruals_follow_the_schedule(pricing, expiry, tenor):
    market = tx.Market(pricing, "USD", {"USD": tx.ZeroRates.flat(0.03)})
    s = read_swaptions(market, [{"expiry": expiry, "tenor": tenor, "vol": 0.01}])[0][0]
    months = int(tenor[:-1]) * (12 if tenor[-1] == "Y" else 1)
    end = tx.schedules.add_months(s.expiry_date, np.array([months]), False)[0]
    dates = tx.schedules.schedule(s.expiry_date, end, 1, None, "modified_following")
    assert dates[0] == s.expiry_date
    years = (dates.astype("datetime64[ms]").astype(np.int64) - market.pricing_ms) / tx.dates.YEAR_MS
    assert np.array_equal(s.pay, years[1:])
    assert np.array_equal(s.accrual, tx.daycount.year_fraction(dates[:-1], dates[1:], "30/360"))
    assert np.array_equal(s.df_pay, market.discount(years[1:]))


def test_each_row_keeps_its_own_strike_and_vol_type(market):
    quotes = [COTERMINAL[0], {**COTERMINAL[1], "vol": 0.25, "vol_type": "lognormal", "strike": 0.05}]
    items, _, types = read_swaptions(market, quotes)
    assert items[1].strike == 0.05 and types == ["normal", "lognormal"]


def test_a_bermudan_on_the_calibrated_grid_agrees_with_quantlib_gsr():
    ql = pytest.importorskip("QuantLib")
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03)})
    model = tx.HullWhiteGrid.calibrate(market, COTERMINAL, mean_reversion=0.03, nodes=400, timestep=0.01)
    items, _, _ = read_swaptions(market, COTERMINAL)
    first = items[0]
    end = tx.schedules.add_months(first.expiry_date, np.array([108]), False)[0]
    ours = tx.price(tx.instruments.bermudan_swaption(first.expiry_date, end, first.strike, 1, 1.0, True),
                    market, model).price

    def day(d):
        y, m, dd = str(d).split("-")
        return ql.Date(int(dd), int(m), int(y))
    today = ql.Date(3, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, 0.03, ql.Actual365Fixed(), ql.Continuous))
    index = ql.IborIndex("IDX", ql.Period(6, ql.Months), 0, ql.USDCurrency(), ql.WeekendsOnly(), ql.ModifiedFollowing,
                         False, ql.Actual360(), curve)
    fixed, floating = (ql.Schedule(day(first.expiry_date), day(end), ql.Period(months, ql.Months), ql.WeekendsOnly(),
                                   ql.ModifiedFollowing, ql.ModifiedFollowing, ql.DateGeneration.Forward, False)
                       for months in (12, 6))
    swap = ql.VanillaSwap(ql.Swap.Payer, 1.0, fixed, first.strike, ql.Thirty360(ql.Thirty360.BondBasis), floating,
                          index, 0.0, ql.Actual360())
    # the same vol steps: model.vol[k] up to the k-th expiry
    quotes = [ql.QuoteHandle(ql.SimpleQuote(v)) for v in model.vol]
    gsr = ql.Gsr(curve, [day(s.expiry_date) for s in items[:-1]], quotes, [ql.QuoteHandle(ql.SimpleQuote(0.03))], 60.0)
    bermudan = ql.Swaption(swap, ql.BermudanExercise(list(fixed)[:-1]))
    bermudan.setPricingEngine(ql.Gaussian1dSwaptionEngine(gsr, 256, 7.0, True, False, curve))
    assert [day(d) for d in tx.schedules.schedule(first.expiry_date, end, 1, None, "modified_following")] == list(fixed)
    assert ours == pytest.approx(bermudan.NPV(), rel=2e-4)


def test_swaptions_on_a_projected_index_calibrate_and_price_on_the_grid():
    pricing = "2024-01-15"
    ois = tx.bootstrap(pricing, [{"instrument": "ois", "tenor": t, "rate": r}
                                 for t, r in [("1Y", 0.037), ("2Y", 0.035), ("5Y", 0.0335), ("10Y", 0.034)]])
    six = tx.bootstrap(pricing, [{"instrument": "deposit", "tenor": "6M", "rate": 0.0395},
                                 {"instrument": "swap", "tenor": "2Y", "rate": 0.0368},
                                 {"instrument": "swap", "tenor": "5Y", "rate": 0.035},
                                 {"instrument": "swap", "tenor": "10Y", "rate": 0.0355}], discount=ois)
    market = tx.Market(pricing, "EUR", {"EUR": ois}, indices={"E6M": six})
    quotes = [{"expiry": f"{k}Y", "tenor": f"{8 - k}Y", "vol": 0.0095} for k in (1, 2, 3)]
    items, _, _ = read_swaptions(market, quotes, "E6M")
    for s in items:  # at the money is the swap's fair rate on the two curves
        end = np.datetime64(market.pricing_ms + round(s.pay[-1] * tx.dates.YEAR_MS), "ms").astype("datetime64[D]")
        swap = tx.instruments.interest_rate_swap(s.expiry_date, end, 0.03, 1, 1.0, True, currency="EUR", index="E6M")
        assert s.strike == pytest.approx(tx.fair_rate(swap, market), abs=1e-13)
    model = tx.HullWhiteGrid.calibrate(market, quotes, mean_reversion=0.03, index="E6M")
    fit = model.calibration.to_pydict()
    assert max(abs(e) / p for e, p in zip(fit["error"], fit["market_price"])) < 1e-10
    # the calibrated grid prices each European on the index as the closed form did
    fine = tx.HullWhiteGrid(model.mean_reversion, model.vol, vol_times=model.vol_times, nodes=400, timestep=0.01)
    for s, want in zip(items, fit["market_price"]):
        end = np.datetime64(market.pricing_ms + round(s.pay[-1] * tx.dates.YEAR_MS), "ms").astype("datetime64[D]")
        european = tx.instruments.bermudan_swaption(s.expiry_date, end, s.strike, 1, 1.0, True, currency="EUR",
                                                    exercise_dates=[s.expiry_date], index="E6M")
        assert tx.price(european, market, fine).price == pytest.approx(want, rel=5e-5)
    with pytest.raises(ValueError, match="index 'X' is not one of the market's indices"):
        tx.HullWhiteGrid.calibrate(market, quotes, mean_reversion=0.03, index="X")
