"""Hull-White calibration to 10 co-terminal European swaptions (normal vols, a flat
3 % curve) against QuantLib: SwaptionHelpers with the Jamshidian engine, calibrated
by Levenberg-Marquardt. Ratios of times within one run, median of interleaved repeats.

1. One vol with the mean reversion given: tx.HullWhiteGrid.calibrate(vol="constant")
   against QuantLib's HullWhite.calibrate with the mean reversion fixed. The vols
   found are printed side by side.
2. A vol by expiry that reprices each swaption exactly (tamrix's default,
   vol="piecewise"), against the same QuantLib calibration (QuantLib's HullWhite
   takes one vol; its piecewise Gaussian model would be slower still).

Run with the package and module as `import tamrix` finds them:
    python3 bench/hw_calibration.py
"""
import statistics
import time

import QuantLib as ql

import tamrix as tx

PRICING, RATE, A = "2024-01-03", 0.03, 0.03
VOLS = [0.0090, 0.0094, 0.0097, 0.0100, 0.0101, 0.0100, 0.0098, 0.0096, 0.0094, 0.0092]
QUOTES = [{"expiry": f"{k}Y", "tenor": f"{11 - k}Y", "vol": v} for k, v in zip(range(1, 11), VOLS)]
REPEAT = 9


def quantlib():
    today = ql.Date(3, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, ql.Actual365Fixed(), ql.Continuous))
    index = ql.IborIndex("IDX", ql.Period(6, ql.Months), 0, ql.USDCurrency(), ql.WeekendsOnly(), ql.ModifiedFollowing,
                         False, ql.Actual360(), curve)

    def calibrate():
        helpers = [ql.SwaptionHelper(ql.Period(int(q["expiry"][:-1]), ql.Years),
                                     ql.Period(int(q["tenor"][:-1]), ql.Years), ql.QuoteHandle(ql.SimpleQuote(q["vol"])),
                                     index, ql.Period(1, ql.Years), ql.Thirty360(ql.Thirty360.BondBasis),
                                     ql.Actual360(), curve, ql.BlackCalibrationHelper.RelativePriceError,
                                     ql.nullDouble(), 1.0, ql.Normal) for q in QUOTES]
        model = ql.HullWhite(curve, A, 0.01)
        engine = ql.JamshidianSwaptionEngine(model)
        for h in helpers:
            h.setPricingEngine(engine)
        model.calibrate(helpers, ql.LevenbergMarquardt(), ql.EndCriteria(10000, 100, 1e-12, 1e-12, 1e-12),
                        ql.NoConstraint(), [], [True, False])
        return model.params()[1]
    return calibrate


def timed(fns):
    times = [[] for _ in fns]
    for i in range(REPEAT):
        for k in [(i + j) % len(fns) for j in range(len(fns))]:
            t0 = time.perf_counter()
            fns[k]()
            times[k].append(time.perf_counter() - t0)
    return times


def main():
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE)})
    ql_fn = quantlib()

    def constant():
        return tx.HullWhiteGrid.calibrate(market, QUOTES, mean_reversion=A, vol="constant")

    def piecewise():
        return tx.HullWhiteGrid.calibrate(market, QUOTES, mean_reversion=A)
    ours, theirs = constant().vol, ql_fn()
    fit = piecewise().calibration.to_pydict()
    times = timed([constant, piecewise, ql_fn])
    med = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(t, times[2])) for t in times[:2]]
    print(f"QuantLib {ql.__version__}; 10 co-terminal swaptions 1Y x 10Y to 10Y x 1Y, mean reversion {A}")
    print(f"1. one vol:        tamrix {med[0] * 1e3:.2f} ms, QuantLib {med[2] * 1e3:.2f} ms, ratio {ratios[0]:.2f} "
          f"(target <= 1); vols {ours:.10f} / {theirs:.10f} (difference {ours - theirs:+.1e})")
    worst = max(abs(e) / p for e, p in zip(fit["error"], fit["market_price"]))
    print(f"2. vol by expiry:  tamrix {med[1] * 1e3:.2f} ms, ratio to QuantLib's one-vol fit {ratios[1]:.2f} "
          f"(target <= 1); every swaption repriced to {worst:.1e} relative")


if __name__ == "__main__":
    main()
