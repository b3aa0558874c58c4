"""The arithmetic Asian call at a standard error of 1e-3: tamrix's Monte Carlo
with control="auto" (the geometric Asian, priced in closed form, on the same
paths) against QuantLib's Monte Carlo engine with its control variate.

Each side first runs a pilot to learn its error per path, then takes the
paths that bring its standard error to 1e-3; the timed runs are the best of
three. Prints both prices, errors and times, and tamrix's time over
QuantLib's. Run with PYTHONPATH=<build dir>:python.

S = 100, K = 100, r = 5%, no dividend, vol 20%, twelve monthly fixings over a
year from 2024-01-01, paid at the last.
"""
from __future__ import annotations

import math
import time

import QuantLib as ql

import tamrix as tx
from tamrix.instruments import asian_option

TARGET = 1e-3
PILOT = 20_000
RATE, VOL, SPOT, STRIKE = 0.05, 0.2, 100.0, 100.0
FIXINGS = [f"2024-{m:02d}-01" for m in range(2, 13)] + ["2025-01-01"]


def best_of(n, fn):
    best, out = math.inf, None
    for _ in range(n):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def paths_for(error, paths, even=False):
    n = math.ceil(paths * (error / TARGET) ** 2)
    return n + (n % 2) if even else n


def tamrix_side(antithetic):
    market = tx.Market("2024-01-01", "USD", {
        "USD": tx.ZeroRates.flat(RATE),
        "STK": tx.Forwards([0.0, 10.0], [SPOT, SPOT * math.exp(10 * RATE)]),
    })
    option = asian_option("STK", STRIKE, FIXINGS, "call")

    def run(paths, seed=1):
        process = tx.GBM("STK", SPOT, RATE, VOL, antithetic=antithetic)
        return tx.price(option, market, tx.MonteCarlo(process, paths, seed=seed, control="auto"))

    pilot = run(PILOT, seed=99)
    paths = paths_for(pilot.standard_error, PILOT, even=antithetic)
    seconds, v = best_of(3, lambda: run(paths))
    return paths, seconds, v.price, v.standard_error


def quantlib_side():
    today = ql.Date(1, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(SPOT)), ql.YieldTermStructureHandle(ql.FlatForward(today, 0.0, dc)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, dc)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), VOL, dc)))
    dates = [ql.Date(int(d[8:]), int(d[5:7]), int(d[:4])) for d in FIXINGS]
    option = ql.DiscreteAveragingAsianOption(ql.Average.Arithmetic, 0.0, 0, dates,
                                             ql.PlainVanillaPayoff(ql.Option.Call, STRIKE),
                                             ql.EuropeanExercise(dates[-1]))

    def run(paths, seed=1):
        option.setPricingEngine(ql.MCDiscreteArithmeticAPEngine(process, "pseudorandom", requiredSamples=paths,
                                                                controlVariate=True, seed=seed))
        return option.NPV(), option.errorEstimate()

    _, error = run(PILOT, seed=99)
    paths = paths_for(error, PILOT)
    seconds, (price, error) = best_of(3, lambda: run(paths))
    return paths, seconds, price, error


def main():
    ql_paths, ql_seconds, ql_price, ql_error = quantlib_side()
    print(f"QuantLib control variate: {ql_paths:>8} paths  price {ql_price:.5f} ± {ql_error:.2e}  "
          f"{ql_seconds:.3f} s")
    for antithetic in (False, True):
        paths, seconds, price, error = tamrix_side(antithetic)
        label = "tamrix auto, antithetic" if antithetic else "tamrix auto"
        print(f"{label + ':':<26}{paths:>8} paths  price {price:.5f} ± {error:.2e}  {seconds:.3f} s  "
              f"time ratio to QuantLib {seconds / ql_seconds:.2f}")


if __name__ == "__main__":
    main()
