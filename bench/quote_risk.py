"""Risk of a 10-year swap to each of 30 quotes (6 deposits, 9 FRAs, 15 swaps
to 30 years; one curve, log-linear discount factors, TARGET calendar).

tamrix: tx.quote_risk under Fixed, analytic (one pricing and the curve's
Jacobian, its inverse kept on the curve), and for reference its own
bump-and-rebuild ladder (±1 bp, two curve solves and two pricings a quote). QuantLib: a PiecewiseLogLinearDiscount on
SimpleQuote helpers, each quote moved 1 bp, the swap's NPV recalculated, the
quote restored. The last lines set quote_risk beside tx.price of the same
swap, on a contract priced before and on a new one (which is read once
first). Figures are medians of interleaved repeats within one run;
the ratios to QuantLib are what to compare.
Run with the package on the path: PYTHONPATH=build/dev:python python3 bench/quote_risk.py
"""
import datetime as dt
import statistics
import sys
import time

import numpy as np
import QuantLib as ql

import tamrix as tx
import tamrix.quote_risk  # noqa: F401
from tamrix.prepared import prepare

qr = sys.modules["tamrix.quote_risk"]
REPEAT = 11
CALLS = {"tamrix quote_risk (analytic)": 50, "tamrix price": 500, "tamrix price, new contract": 20,
         "tamrix quote_risk, new contract": 20}
TODAY = dt.date(2024, 1, 15)
SPOT, END = "2024-01-17", "2034-01-17"
NOTIONAL, FIXED = 1e6, 0.036
QUOTES = ([("deposit", t, r) for t, r in [("1W", 0.0400), ("2W", 0.0399), ("1M", 0.0398), ("2M", 0.0397),
                                           ("3M", 0.0396), ("6M", 0.0395)]]
          + [("fra", t, r) for t, r in [("1x7", 0.0392), ("2x8", 0.0390), ("3x9", 0.0388), ("4x10", 0.0386),
                                         ("5x11", 0.0384), ("6x12", 0.0380), ("9x15", 0.0375), ("12x18", 0.0370),
                                         ("15x21", 0.0369)]]
          + [("swap", f"{y}Y", r) for y, r in zip(list(range(2, 13)) + [15, 20, 25, 30],
                                                   [0.0368, 0.0358, 0.0352, 0.0350, 0.0350, 0.0351, 0.0353, 0.0354,
                                                    0.0355, 0.0356, 0.0357, 0.0360, 0.0358, 0.0355, 0.0352])])


def tamrix_setup():
    curve = tx.bootstrap(TODAY, [{"instrument": i, "tenor": t, "rate": r} for i, t, r in QUOTES], calendar="TARGET")
    market = tx.Market(TODAY, "EUR", {"EUR": curve})
    swap = tx.instruments.interest_rate_swap(SPOT, END, FIXED, 1, NOTIONAL, calendar="TARGET", currency="EUR")
    return curve, market, swap


def quantlib_setup():
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    ql.Settings.instance().evaluationDate = today
    cal, mf = ql.TARGET(), ql.ModifiedFollowing
    handle = ql.RelinkableYieldTermStructureHandle()
    index = ql.IborIndex("IBOR6M", ql.Period("6M"), 2, ql.EURCurrency(), cal, mf, False, ql.Actual360(), handle)
    quotes, helpers = [], []
    for kind, tenor, r in QUOTES:
        q = ql.SimpleQuote(r)
        quotes.append(q)
        h = ql.QuoteHandle(q)
        if kind == "deposit":
            helpers.append(ql.DepositRateHelper(h, ql.Period(tenor), 2, cal, mf, False, ql.Actual360()))
        elif kind == "fra":
            a, b = map(int, tenor.split("x"))
            helpers.append(ql.FraRateHelper(h, a, b, 2, cal, mf, False, ql.Actual360(), ql.Pillar.LastRelevantDate,
                                            ql.Date(), False))
        else:
            own = ql.IborIndex("IBOR6M", ql.Period("6M"), 2, ql.EURCurrency(), cal, mf, False, ql.Actual360())
            helpers.append(ql.SwapRateHelper(h, ql.Period(tenor), cal, ql.Annual, mf,
                                             ql.Thirty360(ql.Thirty360.BondBasis), own))
    curve = ql.PiecewiseLogLinearDiscount(today, helpers, ql.Actual365Fixed())
    handle.linkTo(curve)
    start, end = ql.Date(17, 1, 2024), ql.Date(17, 1, 2034)
    fixed = ql.Schedule(start, end, ql.Period(ql.Annual), cal, mf, mf, ql.DateGeneration.Backward, False)
    floating = ql.Schedule(start, end, ql.Period(ql.Semiannual), cal, mf, mf, ql.DateGeneration.Backward, False)
    swap = ql.VanillaSwap(ql.Swap.Payer, NOTIONAL, fixed, FIXED, ql.Thirty360(ql.Thirty360.BondBasis), floating,
                          index, 0.0, ql.Actual360())
    swap.setPricingEngine(ql.DiscountingSwapEngine(handle))
    return quotes, swap


def quantlib_ladder(quotes, swap):
    base = swap.NPV()
    out = []
    for q in quotes:
        r = q.value()
        q.setValue(r + 1e-4)
        out.append(swap.NPV() - base)
        q.setValue(r)
    return np.array(out)


def timed(fn, calls=1):
    """Seconds a call, over ``calls`` calls in a row (a call of microseconds timed once is mostly noise)."""
    t0 = time.perf_counter()
    for _ in range(calls):
        out = fn()
    return (time.perf_counter() - t0) / calls, out


def new_swap():
    return tx.instruments.interest_rate_swap(SPOT, END, FIXED, 1, NOTIONAL, calendar="TARGET", currency="EUR")


def main():
    curve, market, swap = tamrix_setup()
    ql_quotes, ql_swap = quantlib_setup()
    prepared = prepare(swap)
    cases = {
        "tamrix quote_risk (analytic)": lambda: tx.quote_risk(swap, market, tx.Fixed()).column("pv01").to_numpy(),
        "tamrix bump and rebuild, +-1 bp": lambda: qr._bumped(prepared, market, tx.Fixed(), None, "EUR", curve),
        "QuantLib bump and rebuild, +1 bp": lambda: quantlib_ladder(ql_quotes, ql_swap),
        "tamrix price": lambda: tx.price(swap, market, tx.Fixed()).price,
        "tamrix price, new contract": lambda: tx.price(new_swap(), market, tx.Fixed()).price,
        "tamrix quote_risk, new contract": lambda: tx.quote_risk(new_swap(), market, tx.Fixed()),
    }
    results = {name: fn() for name, fn in cases.items()}  # warm up
    times = {name: [] for name in cases}
    for _ in range(REPEAT):
        for name, fn in cases.items():
            times[name].append(timed(fn, CALLS.get(name, 1))[0])
    medians = {name: statistics.median(t) for name, t in times.items()}
    analytic, bumped, ladder = list(results.values())[:3]
    scale = np.max(np.abs(ladder))
    print(f"10Y payer swap, notional {NOTIONAL:g}, on a {len(QUOTES)}-quote curve; median of {REPEAT} interleaved "
          f"repeats")
    print(f"  tamrix analytic vs its bump and rebuild: largest gap {np.max(np.abs(analytic - bumped)) / scale:.1e} "
          f"of the largest pv01")
    print(f"  tamrix analytic vs QuantLib's one-sided ladder: largest gap "
          f"{np.max(np.abs(analytic - ladder)) / scale:.1e} of the largest pv01 ({scale:.2f})")
    base = medians["QuantLib bump and rebuild, +1 bp"]
    for name, t in list(medians.items())[:3]:
        print(f"  {name}: {t * 1e3:.2f} ms, {t / base:.3f}x QuantLib")
    same = medians["tamrix quote_risk (analytic)"] / medians["tamrix price"]
    new = medians["tamrix quote_risk, new contract"] / medians["tamrix price, new contract"]
    print(f"  quote_risk / price: {same:.1f}x on a contract priced before "
          f"({medians['tamrix price'] * 1e6:.1f} us a price), {new:.2f}x on a new contract "
          f"({medians['tamrix price, new contract'] * 1e6:.0f} us a price)")


if __name__ == "__main__":
    main()
