"""Heston calibration to a 5 x 9 grid of vanilla quotes (5 expiries, 9 strikes)
against QuantLib: HestonModelHelpers priced by AnalyticHestonEngine (its
default Gauss-Laguerre integration) and calibrated by Levenberg-Marquardt,
against tx.Heston.calibrate, both from the same starting point. The quotes
are Black vols of prices that QuantLib's engine gives for known parameters
(spot 100, flat rate 3 %, flat dividend yield 1 %). Ratios of times within
one run, median of interleaved repeats; then the 45 prices alone, one
vectorised heston_price call against QuantLib's engine option by option.

Run with the package and module as `import tamrix` finds them:
    python3 bench/heston_calibration.py
"""
import math
import statistics
import time

import numpy as np
import QuantLib as ql

import tamrix as tx
from tamrix.black import implied_vol
from tamrix.heston import Heston, heston_price

PRICING, SPOT, RATE, DIVIDEND = "2024-01-02", 100.0, 0.03, 0.01
TRUE = (0.04, 1.5, 0.06, 0.6, -0.7)  # v0, kappa, theta, xi, rho
START = (0.09, 1.0, 0.09, 0.3, -0.3)
MONTHS = (3, 6, 12, 24, 60)
MONEYNESS = (0.7, 0.8, 0.9, 0.95, 1.0, 1.05, 1.1, 1.2, 1.35)
REPEAT = 7
NAMES = ("v0", "kappa", "theta", "xi", "rho")

TODAY = ql.Date(2, 1, 2024)
ql.Settings.instance().evaluationDate = TODAY
DC = ql.Actual365Fixed()
R_TS = ql.YieldTermStructureHandle(ql.FlatForward(TODAY, RATE, DC, ql.Continuous))
Q_TS = ql.YieldTermStructureHandle(ql.FlatForward(TODAY, DIVIDEND, DC, ql.Continuous))
S0 = ql.QuoteHandle(ql.SimpleQuote(SPOT))


def quotes():
    """Vols of QuantLib's prices at the true parameters, strikes at moneyness times the forward."""
    model = ql.HestonModel(ql.HestonProcess(R_TS, Q_TS, S0, *TRUE))
    engine = ql.AnalyticHestonEngine(model, ql.AnalyticHestonEngine.OptimalCV, ql.FourierIntegration.expSinh(1e-14))
    rows = []
    for months in MONTHS:
        expiry = TODAY + ql.Period(months, ql.Months)
        t = DC.yearFraction(TODAY, expiry)
        fwd, df = SPOT * math.exp((RATE - DIVIDEND) * t), math.exp(-RATE * t)
        for m in MONEYNESS:
            strike = round(fwd * m, 4)
            kind = "call" if strike >= fwd else "put"
            option = ql.EuropeanOption(ql.PlainVanillaPayoff(ql.Option.Call if kind == "call" else ql.Option.Put,
                                                             strike), ql.EuropeanExercise(expiry))
            option.setPricingEngine(engine)
            vol = implied_vol(option.NPV(), fwd, strike, t, discount=df, kind=kind)
            rows.append({"expiry": expiry.ISO(), "months": months, "strike": strike, "vol": float(vol)})
    return rows


def quantlib(rows):
    def calibrate():
        model = ql.HestonModel(ql.HestonProcess(R_TS, Q_TS, S0, *START))
        engine = ql.AnalyticHestonEngine(model)
        helpers = []
        for r in rows:
            h = ql.HestonModelHelper(ql.Period(r["months"], ql.Months), ql.NullCalendar(), SPOT, r["strike"],
                                     ql.QuoteHandle(ql.SimpleQuote(r["vol"])), R_TS, Q_TS)
            h.setPricingEngine(engine)
            helpers.append(h)
        model.calibrate(helpers, ql.LevenbergMarquardt(1e-8, 1e-8, 1e-8), ql.EndCriteria(500, 50, 1e-8, 1e-8, 1e-8))
        theta, kappa, xi, rho, v0 = model.params()
        return (v0, kappa, theta, xi, rho), helpers
    return calibrate


def quantlib_vols(helpers):
    out = []
    for h in helpers:
        out.append(h.impliedVolatility(h.modelValue(), 1e-12, 1000, 1e-4, 4.0))
    return np.array(out)


def pricing(rows):
    """The 45 prices at the true parameters: one vectorised call against QuantLib's engine, option by option."""
    t = np.array([DC.yearFraction(TODAY, TODAY + ql.Period(r["months"], ql.Months)) for r in rows])
    k = np.array([r["strike"] for r in rows])
    f, d = SPOT * np.exp((RATE - DIVIDEND) * t), np.exp(-RATE * t)
    kinds = np.where(k >= f, "call", "put")

    def ours():
        return heston_price(f, k, t, *TRUE, discount=d, kind=kinds)
    model = ql.HestonModel(ql.HestonProcess(R_TS, Q_TS, S0, *TRUE))
    engine = ql.AnalyticHestonEngine(model)
    options = []
    for r, kind in zip(rows, kinds):
        option = ql.EuropeanOption(ql.PlainVanillaPayoff(ql.Option.Call if kind == "call" else ql.Option.Put,
                                                         r["strike"]),
                                   ql.EuropeanExercise(TODAY + ql.Period(r["months"], ql.Months)))
        option.setPricingEngine(engine)
        options.append(option)

    def theirs():
        for o in options:
            o.recalculate()
        return np.array([o.NPV() for o in options])
    return ours, theirs


def main():
    rows = quotes()
    horizon = MONTHS[-1] / 12.0 + 1.0
    market = tx.Market(PRICING, "USD", {
        "USD": tx.ZeroRates.flat(RATE),
        "STK": tx.Forwards([0.0, horizon], [SPOT, SPOT * math.exp((RATE - DIVIDEND) * horizon)])})
    table = [{"expiry": r["expiry"], "strike": r["strike"], "vol": r["vol"]} for r in rows]

    def ours():
        return Heston.calibrate(market, "STK", table, initial=START)
    ql_fn = quantlib(rows)
    mine = ours()
    theirs, helpers = ql_fn()
    times = {"tamrix": [], "QuantLib": []}
    for i in range(REPEAT):
        for name, fn in ([("tamrix", ours), ("QuantLib", ql_fn)] if i % 2 == 0 else
                         [("QuantLib", ql_fn), ("tamrix", ours)]):
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    ratio = statistics.median(a / b for a, b in zip(times["tamrix"], times["QuantLib"]))
    price_ours, price_theirs = pricing(rows)
    gap = float(np.max(np.abs(price_ours() - price_theirs())))
    price_times = {"tamrix": [], "QuantLib": []}
    for _ in range(REPEAT):
        for name, fn in (("tamrix", price_ours), ("QuantLib", price_theirs)):
            t0 = time.perf_counter()
            for _ in range(20):
                fn()
            price_times[name].append((time.perf_counter() - t0) / 20)
    price_ratio = statistics.median(a / b for a, b in zip(price_times["tamrix"], price_times["QuantLib"]))
    market_vols = np.array([r["vol"] for r in rows])
    fit = mine.fit.to_pydict()
    ql_err = quantlib_vols(helpers) - market_vols
    print(f"QuantLib {ql.__version__}; {len(MONTHS)} expiries x {len(MONEYNESS)} strikes, quotes from "
          f"{dict(zip(NAMES, TRUE))}, both from {dict(zip(NAMES, START))}")
    print(f"time: tamrix {statistics.median(times['tamrix']) * 1e3:.1f} ms, QuantLib "
          f"{statistics.median(times['QuantLib']) * 1e3:.1f} ms, ratio {ratio:.2f} (target <= 1)")
    print(f"the 45 prices alone: tamrix {statistics.median(price_times['tamrix']) * 1e3:.2f} ms (one call), QuantLib "
          f"{statistics.median(price_times['QuantLib']) * 1e3:.2f} ms (default engine), ratio {price_ratio:.2f}; "
          f"largest difference {gap:.1e}")
    print(f"{'':8}{'true':>12}{'tamrix':>14}{'QuantLib':>14}")
    for name, a, b, c in zip(NAMES, TRUE, (mine.parameters[n] for n in NAMES), theirs):
        print(f"{name:8}{a:>12.6f}{b:>14.8f}{c:>14.8f}")
    print(f"fit in vols: tamrix rms {math.sqrt(np.mean(np.square(fit['error']))):.2e} max "
          f"{np.max(np.abs(fit['error'])):.2e}; QuantLib rms {math.sqrt(np.mean(np.square(ql_err))):.2e} max "
          f"{np.max(np.abs(ql_err)):.2e}")


if __name__ == "__main__":
    main()
