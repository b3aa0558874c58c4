"""Time to build a dual curve from 30 quotes: 15 OIS quotes, then 15 six-month
quotes (a deposit, FRAs and swaps) projected on the second curve and discounted
on the first, against QuantLib's PiecewiseYieldCurve on the same helpers.

Each repeat builds both curves from the quote rows (QuantLib: helpers, curves and
one discount factor, which runs its bootstrap) on the TARGET calendar; the
figures are medians of interleaved repeats (in shuffled order) within one run, and the ratio
tamrix / QuantLib is what to compare. tamrix is timed twice: with the calendar
as the code "TARGET" (read from the holidays package on the first build, then
cached) and as a numpy.busdaycalendar made once.
Run with the package on the path: PYTHONPATH=build/dev:python python3 bench/curve_build.py
"""
import datetime as dt
import random
import statistics
import time

import numpy as np
import QuantLib as ql

import tamrix as tx
from tamrix.schedules import business_calendar

REPEAT = 21
TODAY = dt.date(2024, 1, 15)
OIS = [("ois", t, r) for t, r in [
    ("1W", 0.0390), ("1M", 0.0388), ("3M", 0.0385), ("6M", 0.0380), ("9M", 0.0375), ("1Y", 0.0370), ("18M", 0.0360),
    ("2Y", 0.0350), ("3Y", 0.0340), ("5Y", 0.0335), ("7Y", 0.0335), ("10Y", 0.0340), ("15Y", 0.0345),
    ("20Y", 0.0345), ("30Y", 0.0340)]]
SIX = [("deposit", "6M", 0.0395), ("fra", "1x7", 0.0392), ("fra", "2x8", 0.0390), ("fra", "3x9", 0.0388),
       ("fra", "6x12", 0.0380), ("fra", "12x18", 0.0370), ("swap", "2Y", 0.0368), ("swap", "3Y", 0.0358),
       ("swap", "4Y", 0.0352), ("swap", "5Y", 0.0350), ("swap", "7Y", 0.0350), ("swap", "10Y", 0.0355),
       ("swap", "15Y", 0.0360), ("swap", "20Y", 0.0358), ("swap", "30Y", 0.0352)]
QL_CURVES = {"log_linear_discount": ql.PiecewiseLogLinearDiscount, "linear_zero": ql.PiecewiseLinearZero}


def rows(quotes):
    return [{"instrument": i, "tenor": t, "rate": r} for i, t, r in quotes]


def tamrix_build(interpolation, calendar):
    ois = tx.bootstrap(TODAY, rows(OIS), interpolation=interpolation, calendar=calendar)
    return tx.bootstrap(TODAY, rows(SIX), interpolation=interpolation, calendar=calendar, discount=ois)


def quantlib_build(interpolation):
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    cal, mf = ql.TARGET(), ql.ModifiedFollowing
    on = ql.OvernightIndex("ON", 0, ql.EURCurrency(), cal, ql.Actual360())
    ois_helpers = [ql.OISRateHelper(2, ql.Period(t), r, on, ql.YieldTermStructureHandle(), False, 0, ql.Following,
                                    ql.Annual, cal, ql.Period(0, ql.Days), 0.0, ql.Pillar.LastRelevantDate, ql.Date(),
                                    ql.RateAveraging.Compound, False) for _, t, r in OIS]
    ois = QL_CURVES[interpolation](today, ois_helpers, ql.Actual365Fixed())
    handle = ql.YieldTermStructureHandle(ois)
    index = ql.IborIndex("IBOR6M", ql.Period("6M"), 2, ql.EURCurrency(), cal, mf, False, ql.Actual360())
    helpers = []
    for kind, tenor, r in SIX:
        if kind == "deposit":
            helpers.append(ql.DepositRateHelper(r, ql.Period(tenor), 2, cal, mf, False, ql.Actual360()))
        elif kind == "fra":
            a, b = map(int, tenor.split("x"))
            helpers.append(ql.FraRateHelper(r, a, b, 2, cal, mf, False, ql.Actual360(), ql.Pillar.LastRelevantDate,
                                            ql.Date(), False))
        else:
            helpers.append(ql.SwapRateHelper(r, ql.Period(tenor), cal, ql.Annual, mf,
                                             ql.Thirty360(ql.Thirty360.BondBasis), index, ql.QuoteHandle(),
                                             ql.Period(0, ql.Days), handle))
    six = QL_CURVES[interpolation](today, helpers, ql.Actual365Fixed())
    six.discount(today + 365)
    return six


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    shuffle = random.Random(7).shuffle
    ql.Settings.instance().evaluationDate = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    year = TODAY.year
    prebuilt = business_calendar("TARGET", year - 1, year + 33)
    runs = {}
    for interpolation in ("log_linear_discount", "linear_zero", "monotone_convex"):
        cases = {"tamrix, calendar 'TARGET'": lambda: tamrix_build(interpolation, "TARGET"),
                 "tamrix, busdaycalendar": lambda: tamrix_build(interpolation, prebuilt)}
        # QuantLib's log-linear curve is the yardstick for the Hagan-West curve
        ql_kind = interpolation if interpolation in QL_CURVES else "log_linear_discount"
        cases["QuantLib"] = lambda: quantlib_build(ql_kind)
        for fn in cases.values():
            fn()  # warm up: imports, the holidays package's tables
        times = {name: [] for name in cases}
        names = list(cases)
        for _ in range(REPEAT):  # a new order each repeat, so no case always runs right after QuantLib's
            shuffle(names)
            for name in names:
                times[name].append(timed(cases[name]))
        runs[interpolation] = {name: statistics.median(t) for name, t in times.items()}
    check = tamrix_build("log_linear_discount", prebuilt)
    ql_curve = quantlib_build("log_linear_discount")
    dates = [TODAY + dt.timedelta(days=int(d)) for d in np.linspace(0, 30 * 365, 40)]
    gap = max(abs(check.discount(d) - ql_curve.discount(ql.Date(d.day, d.month, d.year))) for d in dates)
    print(f"30-quote dual curve (15 OIS, then 15 six-month), median of {REPEAT} interleaved repeats; "
          f"largest discount factor gap to QuantLib {gap:.1e}")
    for interpolation, medians in runs.items():
        base = medians["QuantLib"]
        versus = "QuantLib" if interpolation in QL_CURVES else "QuantLib log-linear"
        print(f"  {interpolation}: {versus} {base * 1e3:.2f} ms")
        for name, t in medians.items():
            if name != "QuantLib":
                print(f"    {name}: {t * 1e3:.2f} ms, {t / base:.2f}x")


if __name__ == "__main__":
    main()
