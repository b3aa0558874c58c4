"""Instruments priced by the engine against QuantLib and closed forms."""
import datetime as dt
import math

import numpy as np
import pytest

import tamrix as tx
from black_scholes import bs_call, bs_put, norm_cdf
from tamrix import instruments as ins
from tamrix.daycount import year_fraction
from tamrix.schedules import schedule

ql = pytest.importorskip("QuantLib")

PRICING = "2024-01-15"
QL_ROLLS = {"following": ql.Following, "modified_following": ql.ModifiedFollowing, "unadjusted": ql.Unadjusted}
QL_DAY_COUNTS = {"30/360": ql.Thirty360(ql.Thirty360.BondBasis), "ACT/360": ql.Actual360(),
                 "ACT/ACT ISDA": ql.ActualActual(ql.ActualActual.ISDA)}


def qd(text):
    d = dt.date.fromisoformat(str(text))
    return ql.Date(d.day, d.month, d.year)


@pytest.fixture(autouse=True)
def evaluation_date():
    ql.Settings.instance().evaluationDate = qd(PRICING)


def years(date, origin=PRICING):
    return (np.datetime64(date, "D") - np.datetime64(origin, "D")).astype(np.int64) / 365.0


ZERO_TIMES, ZERO_RATES = [0.0, 1.0, 2.0, 5.0, 10.0, 30.0], [0.030, 0.030, 0.034, 0.037, 0.040, 0.041]


def ql_curve(flat):
    """The engine's discounting in QuantLib: Actual365Fixed, continuous, log-linear discounts."""
    if flat is not None:
        return ql.YieldTermStructureHandle(ql.FlatForward(qd(PRICING), flat, ql.Actual365Fixed(), ql.Continuous))
    dates = [qd(PRICING) + int(365 * t) for t in ZERO_TIMES]
    dfs = [math.exp(-r * t) for t, r in zip(ZERO_TIMES, ZERO_RATES)]
    return ql.YieldTermStructureHandle(ql.DiscountCurve(dates, dfs, ql.Actual365Fixed()))


def market(flat):
    curve = tx.ZeroRates.flat(flat) if flat is not None else tx.ZeroRates(ZERO_TIMES, ZERO_RATES)
    return tx.Market(PRICING, "USD", {"USD": curve})


@pytest.mark.parametrize("issue, maturity, coupon, frequency, day_count, calendars, convention, flat", [
    ("2024-01-15", "2029-01-15", 0.05, 2, "30/360", (None, ql.WeekendsOnly()), "following", 0.04),
    ("2024-01-31", "2034-03-31", 0.0425, 4, "ACT/360", ("TARGET", ql.TARGET()), "modified_following", None),
    ("2024-03-01", "2031-08-29", 0.061, 1, "ACT/ACT ISDA", ("NYSE", ql.UnitedStates(ql.UnitedStates.NYSE)),
     "following", None),
    ("2024-02-10", "2026-02-10", 0.03, 12, "30/360", (None, ql.WeekendsOnly()), "unadjusted", 0.025),
])
def test_fixed_rate_bond_matches_quantlib(issue, maturity, coupon, frequency, day_count, calendars, convention, flat):
    ours, theirs = calendars
    bond = ins.fixed_rate_bond(issue, maturity, coupon, frequency, notional=100.0, day_count=day_count,
                               calendar=ours, convention=convention)
    value = tx.price(bond, market(flat), tx.Fixed()).price
    sched = ql.Schedule(qd(issue), qd(maturity), ql.Period(12 // frequency, ql.Months), theirs,
                        QL_ROLLS[convention], QL_ROLLS[convention], ql.DateGeneration.Forward, False)
    reference = ql.FixedRateBond(0, 100.0, sched, [coupon], QL_DAY_COUNTS[day_count], QL_ROLLS[convention])
    reference.setPricingEngine(ql.DiscountingBondEngine(ql_curve(flat)))
    assert value == pytest.approx(reference.NPV(), rel=1e-10)


@pytest.mark.parametrize("frequency, day_count, flat", [(1, "30/360", 0.04), (4, "ACT/360", None), (2, "30/360", None)])
def test_swap_at_par_is_worth_nothing(frequency, day_count, flat):
    start, maturity, notional = "2025-03-17", "2032-03-17", 1e6
    mkt = market(flat)
    dates = schedule(start, maturity, frequency, convention="modified_following")
    df = np.array([mkt.discount(years(d)) for d in dates])
    annuity = float(np.sum(year_fraction(dates[:-1], dates[1:], day_count) * df[1:]))
    par = (df[0] - df[-1]) / annuity

    def npv(rate, payer):
        swap = ins.interest_rate_swap(start, maturity, rate, frequency, notional, payer, day_count)
        return tx.price(swap, mkt, tx.Fixed()).price

    assert abs(npv(par, True)) < 1e-10 * notional
    assert abs(npv(par, False)) < 1e-10 * notional
    # 1% above par the fixed payer loses 1% of the annuity; the receiver gains it
    assert npv(par + 0.01, True) == pytest.approx(-0.01 * notional * annuity, rel=1e-10)
    assert npv(par + 0.01, False) == pytest.approx(0.01 * notional * annuity, rel=1e-10)


STOCK_PRICING = "2024-01-01"


def stock_market(spot, rate):
    return tx.Market(STOCK_PRICING, "USD", {"USD": tx.ZeroRates.flat(rate),
                                           "STK": tx.Forwards([0.0, 10.0], [spot, spot * math.exp(10.0 * rate)])})


@pytest.mark.parametrize("kind, strike, expiry", [
    ("call", 100.0, "2024-12-31"), ("put", 100.0, "2024-12-31"), ("call", 125.0, "2025-07-01"),
    ("put", 85.0, "2024-07-01"),
])
def test_european_option_matches_black_scholes(kind, strike, expiry):
    t = years(expiry, STOCK_PRICING)
    formula = bs_call if kind == "call" else bs_put
    option = ins.european_option("STK", strike, expiry, kind)
    # a fine grid: the instrument is exact to the grid's error (the default grid's is a few 1e-4)
    value = tx.price(option, stock_market(100.0, 0.05), tx.BlackScholesGrid("STK", 0.2, nodes=500, timestep=t / 1000)).price
    assert value == pytest.approx(formula(100.0, strike, 0.05, 0.2, t), abs=1e-4)


def test_american_put():
    option = ins.american_option("STK", 40.0, "2024-12-31", "put", start=STOCK_PRICING)
    assert option.tracks == ["option", "exercise"]
    value = tx.price(option, stock_market(36.0, 0.06), tx.BlackScholesGrid("STK", 0.2)).price
    assert value == pytest.approx(4.4867, abs=1e-3)


def test_bermudan_option_lies_between_european_and_american():
    mkt, grid = stock_market(36.0, 0.06), tx.BlackScholesGrid("STK", 0.2)
    quarterly = ["2024-04-01", "2024-07-01", "2024-10-01", "2024-12-31"]
    european = tx.price(ins.european_option("STK", 40.0, "2024-12-31", "put"), mkt, grid).price
    single = tx.price(ins.bermudan_option("STK", 40.0, ["2024-12-31"], "put"), mkt, grid).price
    bermudan = tx.price(ins.bermudan_option("STK", 40.0, quarterly, "put"), mkt, grid).price
    american = tx.price(ins.american_option("STK", 40.0, "2024-12-31", "put", start=STOCK_PRICING), mkt, grid).price
    assert single == european
    assert european + 0.1 < bermudan < american - 0.01


def gbm_model(paths=200_000, seed=7):
    return tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2), paths=paths, seed=seed)


@pytest.mark.parametrize("kind", ["call", "put"])
def test_digital_option(kind):
    payout, strike, t = 10.0, 105.0, 1.0
    option = ins.digital_option("STK", strike, "2024-12-31", kind, payout)
    d2 = (math.log(100.0 / strike) + (0.05 - 0.02) * t) / (0.2 * math.sqrt(t))
    exact = payout * math.exp(-0.05 * t) * norm_cdf(d2 if kind == "call" else -d2)
    mc = tx.price(option, stock_market(100.0, 0.05), gbm_model())
    stderr = mc.pv.std(ddof=1) / math.sqrt(len(mc.pv))
    assert abs(mc.price - exact) < 4 * stderr
    # at the forward (105.13 > 105) only the call pays
    fixed = tx.price(option, stock_market(100.0, 0.05), tx.Fixed()).price
    assert fixed == pytest.approx(payout * math.exp(-0.05 * t) if kind == "call" else 0.0, abs=1e-12)


def test_asian_option_on_forwards_averages_them():
    fixings = [f"2024-{m:02d}-15" for m in range(1, 13)]
    mkt = stock_market(100.0, 0.05)
    forwards = np.array([100.0 * math.exp(0.05 * years(d, STOCK_PRICING)) for d in fixings])
    for kind, sign in (("call", 1.0), ("put", -1.0)):
        value = tx.price(ins.asian_option("STK", 101.0, fixings, kind), mkt, tx.Fixed()).price
        expected = max(sign * (forwards.mean() - 101.0), 0.0) * mkt.discount(years(fixings[-1], STOCK_PRICING))
        assert value == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_asian_option_with_one_fixing_is_european():
    mkt = stock_market(100.0, 0.05)
    asian = tx.price(ins.asian_option("STK", 100.0, ["2024-12-31"], "call"), mkt, gbm_model(20_000)).price
    european = tx.price(ins.european_option("STK", 100.0, "2024-12-31", "call"), mkt, gbm_model(20_000)).price
    assert asian == pytest.approx(european, rel=1e-12)


def ql_swaption(payer, strike, a, sigma, curve):
    start, end = qd("2025-01-15"), qd("2030-01-15")
    index = ql.IborIndex("IDX", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.NullCalendar(), ql.Unadjusted,
                         False, ql.Actual365Fixed(), curve)
    sched = ql.Schedule(start, end, ql.Period(1, ql.Years), ql.NullCalendar(), ql.Unadjusted, ql.Unadjusted,
                        ql.DateGeneration.Forward, False)
    swap = ql.VanillaSwap(ql.VanillaSwap.Payer if payer else ql.VanillaSwap.Receiver, 100.0, sched, strike,
                          ql.Thirty360(ql.Thirty360.BondBasis), sched, index, 0.0, ql.Actual365Fixed())
    swaption = ql.Swaption(swap, ql.BermudanExercise(list(sched)[:-1]))
    swaption.setPricingEngine(ql.FdHullWhiteSwaptionEngine(ql.HullWhite(curve, a, sigma), 2000, 800, 0, 1e-7))
    return swaption.NPV()


@pytest.mark.parametrize("payer", [True, False])
@pytest.mark.parametrize("strike", [0.0408, 0.035, 0.045])
def test_bermudan_swaption_matches_quantlib(payer, strike):
    swaption = ins.bermudan_swaption("2025-01-15", "2030-01-15", strike, 1, 100.0, payer, convention="unadjusted")
    value = tx.price(swaption, market(0.04), tx.HullWhiteGrid(0.05, 0.01)).price
    assert value == pytest.approx(ql_swaption(payer, strike, 0.05, 0.01, ql_curve(0.04)), rel=1e-3)


def test_callable_bond_is_bond_less_receiver_swaption():
    mkt, grid = market(None), tx.HullWhiteGrid(0.05, 0.01)
    calls = ["2026-01-15", "2027-01-15", "2028-01-15"]
    terms = ("2024-01-15", "2029-01-15", 0.045, 1)
    callable_ = tx.price(ins.callable_bond(*terms, calls, convention="unadjusted"), mkt, grid).price
    straight = tx.price(ins.fixed_rate_bond(*terms, convention="unadjusted"), mkt, grid).price
    option = tx.price(ins.bermudan_swaption(*terms, payer=False, exercise_dates=calls, convention="unadjusted"),
                      mkt, grid).price
    assert option > 0.5
    assert callable_ == pytest.approx(straight - option, abs=1e-10)
    assert straight == pytest.approx(tx.price(ins.fixed_rate_bond(*terms, convention="unadjusted"), mkt,
                                              tx.Fixed()).price, rel=1e-5)


@pytest.mark.parametrize("build, message", [
    (lambda: ins.european_option("STK", 100.0, "2025-01-01", "straddle"), "kind"),
    (lambda: ins.european_option("STK", -1.0, "2025-01-01", "call"), "strike"),
    (lambda: ins.american_option("STK", 100.0, "2024-01-01", "put", start="2025-01-01"), "after start"),
    (lambda: ins.american_option("STK", 100.0, "2025-01-01", "put", exercise_steps=0, start=STOCK_PRICING), "exercise_steps"),
    (lambda: ins.bermudan_option("STK", 100.0, [], "put"), "at least one"),
    (lambda: ins.asian_option("STK", 100.0, [], "call"), "at least one"),
    (lambda: ins.american_option("STK", 100.0, "2025-01-01", "put"), "give start"),
    (lambda: ins.european_option("STK", 100.0, "2025-01-01", "call", start="2025-02-01"), "before its start"),
    (lambda: ins.bermudan_option("STK", 100.0, ["2024-06-01"], "put", start="2024-07-01"), "before its start"),
    (lambda: ins.asian_option("STK", 100.0, ["2024-06-01"], "call", start="2024-07-01"), "before its start"),
    (lambda: ins.digital_option("STK", 100.0, "2024-06-01", "call", start="2024-07-01"), "before its start"),
    (lambda: ins.bermudan_swaption("2025-01-15", "2030-01-15", 0.04, exercise_dates=["2025-06-15"]),
     "not among"),
    (lambda: ins.bermudan_swaption("2025-01-15", "2030-01-15", 0.04, exercise_dates=[]), "at least one"),
    (lambda: ins.callable_bond("2024-01-15", "2029-01-15", 0.04, 1, ["2029-01-15"]), "not among"),
    (lambda: ins.fixed_rate_bond("2024-01-15", "2029-01-15", 0.04, 1, day_count="ACT/999"), "day count"),
])
def test_bad_terms_raise(build, message):
    with pytest.raises(ValueError, match=message):
        build()


@pytest.mark.parametrize("build, former", [
    (lambda **k: ins.european_option("STK", 100.0, "2025-01-01", **k), "call"),
    (lambda **k: ins.american_option("STK", 100.0, "2025-01-01", start=STOCK_PRICING, exercise_steps=4, **k), "put"),
    (lambda **k: ins.bermudan_option("STK", 100.0, ["2024-06-01", "2025-01-01"], **k), "put"),
    (lambda **k: ins.digital_option("STK", 100.0, "2025-01-01", **k), "call"),
    (lambda **k: ins.asian_option("STK", 100.0, ["2024-06-01", "2025-01-01"], **k), "call"),
])
def test_an_option_without_kind_warns_and_keeps_its_former_default(build, former):
    with pytest.warns(DeprecationWarning, match=f"kind={former!r}"):
        implicit = build()
    assert implicit.to_arrow().equals(build(kind=former).to_arrow())
