"""American puts under local volatility: tamrix's Black-Scholes grid on a
VolSurface against QuantLib's FdBlackScholesVanillaEngine(localVol=True).

The surface is an arbitrage-free SSVI surface (20% at the money, skewed),
quoted at 11 strikes on 5 expiries to two years and fitted by
tx.VolSurface.fit. QuantLib gets the same surface as a BlackVarianceSurface
(bicubic in variance) on a dense grid of the fitted surface's vols, from
which it takes its own local vol.

For each engine and put, the grids run coarse to fine, doubling nodes and
steps together; the reference is the engine's own finest price. A grid
counts at a tolerance only when it is stable: it and its next finer grid in
nodes, in steps and in both are all within the tolerance of the reference.
The row gives the time of the coarsest such grid; the last column the
ratio tamrix / QuantLib. The two references differ by the models' own
gap (QuantLib's local vol comes from an interpolated price surface), which
is printed beside them.

Run with the package on the path: PYTHONPATH=build/dev:python python3 bench/local_vol_grid.py
"""
import datetime as dt
import math
import statistics
import time
import warnings

import numpy as np
import QuantLib as ql

import tamrix as tx

TODAY, EXPIRY = dt.date(2024, 1, 1), dt.date(2025, 1, 1)
RATE, SPOT = 0.03, 100.0
STRIKES = (90.0, 100.0, 110.0)
TOLERANCE = 1e-3
QUOTE_EXPIRIES = ["2024-04-01", "2024-07-01", "2025-01-01", "2025-07-01", "2026-01-01"]
# (nodes a side, steps a year) for tamrix; (space points, time steps a year) for QuantLib
TAMRIX_GRIDS = [(n, s) for n in (25, 50, 100, 200, 400, 800) for s in (25, 50, 100, 200, 400, 800)]
QL_GRIDS = [(n, s) for n in (50, 100, 200, 400) for s in (25, 50, 100, 200)]


def ssvi_vol(t, k, rho=-0.5, eta=1.0):
    """Implied vol of Gatheral and Jacquier's SSVI at ATM total variance 0.04 t."""
    theta = 0.04 * t
    phi = eta / math.sqrt(theta * (1.0 + theta))
    w = theta / 2.0 * (1.0 + rho * phi * k + math.sqrt((phi * k + rho) ** 2 + 1.0 - rho * rho))
    return math.sqrt(w / t)


def market_and_surface():
    market = tx.Market(TODAY, "USD", {"USD": tx.ZeroRates.flat(RATE),
                                      "STK": tx.Forwards([0.0, 10.0], [SPOT, SPOT * math.exp(10.0 * RATE)])})
    rows = []
    for e in QUOTE_EXPIRIES:
        t = (dt.date.fromisoformat(e) - TODAY).days / 365.0
        forward = SPOT * math.exp(RATE * t)
        for strike in np.linspace(60.0, 150.0, 11) * math.sqrt(1.0 + t):
            rows.append({"expiry": e, "strike": float(strike), "vol": ssvi_vol(t, math.log(strike / forward))})
    return market, tx.VolSurface.fit(market, "STK", rows)


def quantlib_process(surface):
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    dates = [today + int(d) for d in np.unique(np.round(np.linspace(1.0, 2.2 * 365, 80)))]
    times = np.array([dc.yearFraction(today, d) for d in dates])
    strikes = SPOT * np.exp(np.linspace(-2.0, 2.0, 160))
    vols = np.asarray(surface.vol(times[None, :], strikes[:, None]))
    matrix = ql.Matrix(len(strikes), len(dates))
    for i in range(len(strikes)):
        for j in range(len(dates)):
            matrix[i][j] = float(vols[i, j])
    black = ql.BlackVarianceSurface(today, ql.NullCalendar(), dates, [float(k) for k in strikes], matrix, dc)
    black.setInterpolation("bicubic")
    black.enableExtrapolation()
    flat = lambda r: ql.YieldTermStructureHandle(ql.FlatForward(today, r, dc, ql.Continuous))
    return today, ql.BlackScholesMertonProcess(ql.QuoteHandle(ql.SimpleQuote(SPOT)), flat(0.0), flat(RATE),
                                               ql.BlackVolTermStructureHandle(black))


def timed(fn, repeat=3):
    times, value = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - t0)
    return value, statistics.median(times)


def tamrix_prices(market, surface, strike):
    put = tx.instruments.american_option("STK", strike, EXPIRY.isoformat(), kind="put", start=TODAY.isoformat())
    out = {}
    for nodes, per_year in TAMRIX_GRIDS:
        # a new model each time: its local vol table is made in the timing, as on a first pricing
        out[(nodes, per_year)] = timed(lambda: tx.price(put, market, tx.BlackScholesGrid(
            "STK", surface, nodes=nodes, timestep=1.0 / per_year)).price)
    return out


def quantlib_prices(today, process, strike):
    expiry = ql.Date(EXPIRY.day, EXPIRY.month, EXPIRY.year)
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, strike), ql.AmericanExercise(today, expiry))
    out = {}
    for points, per_year in QL_GRIDS:
        steps = max(1, round(per_year * (expiry - today) / 365.0))
        option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, steps, points, 0, ql.FdmSchemeDesc.Douglas(),
                                                               True, 0.2))
        out[(points, per_year)] = timed(option.NPV, repeat=1)
    return out


def stable(prices, reference, grid, nodes_axis, steps_axis):
    """The grid and its next finer in nodes, in steps and in both, all within tolerance."""
    n, s = grid
    finer_n = [x for x in nodes_axis if x > n]
    finer_s = [x for x in steps_axis if x > s]
    if not finer_n or not finer_s:
        return False
    neighbours = [(n, s), (finer_n[0], s), (n, finer_s[0]), (finer_n[0], finer_s[0])]
    return all(abs(prices[g][0] / reference - 1.0) <= TOLERANCE for g in neighbours)


def coarsest(prices, grids):
    nodes_axis = sorted({g[0] for g in grids})
    steps_axis = sorted({g[1] for g in grids})
    reference = prices[(nodes_axis[-1], steps_axis[-1])][0]
    ok = [g for g in grids if stable(prices, reference, g, nodes_axis, steps_axis)]
    if not ok:
        return None, reference
    best = min(ok, key=lambda g: prices[g][1])
    return (best, prices[best][0], prices[best][1]), reference


def main():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        market, surface = market_and_surface()
        today, process = quantlib_process(surface)
        print(f"American puts, S={SPOT:g}, r={RATE:.0%}, one year, SSVI surface fitted from "
              f"{surface.quotes.num_rows} quotes; stable grids at {TOLERANCE:g} relative")
        ratios = []
        for strike in STRIKES:
            ours, ours_ref = coarsest(tamrix_prices(market, surface, strike), TAMRIX_GRIDS)
            theirs, theirs_ref = coarsest(quantlib_prices(today, process, strike), QL_GRIDS)
            line = f"  K={strike:g}: references tamrix {ours_ref:.5f}, QuantLib {theirs_ref:.5f} " \
                   f"(gap {ours_ref / theirs_ref - 1.0:+.1e})"
            if ours is None or theirs is None:
                print(line + "; no stable grid found")
                continue
            ratios.append(ours[2] / theirs[2])
            print(line)
            print(f"    tamrix {ours[0][0]} nodes a side, {ours[0][1]} steps a year: {ours[1]:.5f} in "
                  f"{ours[2] * 1e3:.1f} ms; QuantLib {theirs[0][0]} points, {theirs[0][1]} steps a year: "
                  f"{theirs[1]:.5f} in {theirs[2] * 1e3:.1f} ms; ratio {ratios[-1]:.3f}")
        if ratios:
            print(f"  tamrix / QuantLib at {TOLERANCE:g}: {min(ratios):.3f}-{max(ratios):.3f}")


if __name__ == "__main__":
    main()
