"""Common instruments through the tamrix package, each beside a reference value.

References: closed forms where they exist, otherwise QuantLib's finite-difference
engines on fine grids when QuantLib is installed (it is only a reference here).
"""
import datetime as dt
import math

import numpy as np

import tamrix as tx
from black_scholes import bs_call, norm_cdf
from tamrix import instruments as ins

try:
    import QuantLib as ql
except ImportError:  # the references that need it are left out
    ql = None

PRICING = "2024-01-15"


def qd(text):
    d = dt.date.fromisoformat(text)
    return ql.Date(d.day, d.month, d.year)


def stock_market(spot, rate):
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(rate),
                                     "STK": tx.Forwards([0.0, 30.0], [spot, spot * math.exp(30.0 * rate)])})


def bond_row():
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03)})
    bond = ins.fixed_rate_bond(PRICING, "2029-01-15", 0.04, 1, convention="unadjusted")
    cf = tx.price(bond, market, tx.Fixed()).cashflows
    days = (cf.column("date").to_numpy().astype("datetime64[D]") - np.datetime64(PRICING)).astype(float)
    reference = float(np.sum(cf.column("amount").to_numpy() * np.exp(-0.03 * days / 365.0)))
    return ("5y 4% annual bond, 30/360", "Fixed", tx.price(bond, market, tx.Fixed()).price, reference,
            "its cashflows discounted at 3%")


def swap_row():
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03)})
    dates = tx.schedule(PRICING, "2029-01-15", 1, convention="unadjusted")
    t = (dates - np.datetime64(PRICING)).astype(float) / 365.0
    accrual = tx.daycount.year_fraction(dates[:-1], dates[1:], "30/360")
    df = np.exp(-0.03 * t)
    par = (df[0] - df[-1]) / np.sum(accrual * df[1:])
    swap = ins.interest_rate_swap(PRICING, "2029-01-15", par, 1, convention="unadjusted")
    return ("5y payer swap at the par rate", "Fixed", tx.price(swap, market, tx.Fixed()).price, 0.0, "par swap")


def european_row():
    option = ins.european_option("STK", 100.0, "2025-01-14", "call")
    value = tx.price(option, stock_market(100.0, 0.05), tx.BlackScholesGrid("STK", 0.2)).price
    return ("European call S=K=100, 20%, 1y", "BlackScholesGrid", value, bs_call(100, 100, 0.05, 0.2, 1.0),
            "Black-Scholes formula")


def american_row():
    option = ins.american_option("STK", 40.0, "2025-01-14", "put", start=PRICING)
    value = tx.price(option, stock_market(36.0, 0.06), tx.BlackScholesGrid("STK", 0.2)).price
    reference, source = None, ""
    if ql:
        ql.Settings.instance().evaluationDate = qd(PRICING)
        curve = ql.YieldTermStructureHandle(ql.FlatForward(qd(PRICING), 0.06, ql.Actual365Fixed(), ql.Continuous))
        vol = ql.BlackVolTermStructureHandle(ql.BlackConstantVol(qd(PRICING), ql.NullCalendar(), 0.2,
                                                                 ql.Actual365Fixed()))
        process = ql.BlackScholesProcess(ql.QuoteHandle(ql.SimpleQuote(36.0)), curve, vol)
        put = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, 40.0),
                               ql.AmericanExercise(qd(PRICING), qd("2025-01-14")))
        put.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 2000, 2000))
        reference, source = put.NPV(), "QuantLib FD engine, 2000 x 2000"
    return ("American put K=40 S=36, 20%, 1y", "BlackScholesGrid", value, reference, source)


def american_mc_row():
    option = ins.american_option("STK", 40.0, "2025-01-14", "put", exercise_steps=50, start=PRICING)
    model = tx.MonteCarlo(tx.GBM("STK", 36.0, 0.06, 0.2), 100_000, seed=11)
    value = tx.price(option, stock_market(36.0, 0.06), model).price
    return ("American put, 50 dates, regression", "MonteCarlo 100k", value, 4.472,
            "Longstaff-Schwartz (2001) least squares")


def swaption_row():
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.04)})
    start, end = "2025-01-15", "2030-01-15"
    swaption = ins.bermudan_swaption(start, end, 0.04, 1, 100.0, True, convention="unadjusted")
    value = tx.price(swaption, market, tx.HullWhiteGrid(0.05, 0.01)).price
    reference, source = None, ""
    if ql:
        ql.Settings.instance().evaluationDate = qd(PRICING)
        curve = ql.YieldTermStructureHandle(ql.FlatForward(qd(PRICING), 0.04, ql.Actual365Fixed(), ql.Continuous))
        index = ql.IborIndex("IDX", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.NullCalendar(), ql.Unadjusted,
                             False, ql.Actual365Fixed(), curve)
        sched = ql.Schedule(qd(start), qd(end), ql.Period(1, ql.Years), ql.NullCalendar(), ql.Unadjusted,
                            ql.Unadjusted, ql.DateGeneration.Forward, False)
        swap = ql.VanillaSwap(ql.VanillaSwap.Payer, 100.0, sched, 0.04, ql.Thirty360(ql.Thirty360.BondBasis), sched,
                              index, 0.0, ql.Actual365Fixed())
        option = ql.Swaption(swap, ql.BermudanExercise(list(sched)[:-1]))
        option.setPricingEngine(ql.FdHullWhiteSwaptionEngine(ql.HullWhite(curve, 0.05, 0.01), 2000, 800, 0, 1e-7))
        reference, source = option.NPV(), "QuantLib FD Hull-White, 2000 x 800"
    return ("Bermudan payer swaption 1y into 5y, 4%", "HullWhiteGrid", value, reference, source)


def digital_row():
    option = ins.digital_option("STK", 100.0, "2025-01-14", "call", payout=10.0)
    model = tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2, antithetic=True), 200_000, seed=7)
    value = tx.price(option, stock_market(100.0, 0.05), model).price
    d2 = (math.log(1.0) + (0.05 - 0.02)) / 0.2
    return ("Digital call paying 10, S=K=100", "MonteCarlo 200k", value, 10.0 * math.exp(-0.05) * norm_cdf(d2),
            "closed form")


def main():
    print("The tamrix package: instruments and their references")
    print(f"{'instrument':<40}{'model':<18}{'price':>12}{'reference':>12}{'difference':>12}  source")
    for build in (bond_row, swap_row, european_row, american_row, american_mc_row, swaption_row, digital_row):
        name, model, value, reference, source = build()
        ref = f"{reference:12.6f}" if reference is not None else f"{'':>12}"
        diff = f"{value - reference:12.2e}" if reference is not None else f"{'':>12}"
        print(f"{name:<40}{model:<18}{value:12.6f}{ref}{diff}  {source}")


if __name__ == "__main__":
    main()
