"""Speed of a worst-of autocallable under Monte Carlo, against NumPy.

A 5-year note on three correlated assets (tamrix.multi_gbm.MultiGBM), observed
quarterly, the process stepping daily (steps_per_year=252) and, for a second
figure, in one step from one observation to the next. tamrix prices the
contract of tamrix.instruments.autocallable; the NumPy pricer drives a process
made the same way with the same seed, so both see the same paths, and writes
the term sheet out by hand. Each figure is a median of interleaved repeats
within one run (wall-clock and the calling thread's CPU time); absolute times
on a shared machine are noise, the ratios are what to compare (target <= 1.2).
The engine keeps each date's payments per path for its backward pass, memory
that NumPy's running sum does not need: the minor page faults of one pricing
show what that costs where the process's own work is small.

Run with the module on the path: PYTHONPATH=build/dev:python python3 bench/autocallable.py
"""
import math
import resource
import statistics
import time

import numpy as np

import tamrix as tx
from tamrix.dates import YEAR_MS
from tamrix.multi_gbm import MultiGBM

PRICING = "2024-01-02"
ASSETS = ["AAA", "BBB", "CCC"]
SPOTS, CARRY = [100.0, 50.0, 250.0], [0.01, 0.02, 0.0]  # dividend yields
VOLS = [0.25, 0.3, 0.2]
CORR = [[1.0, 0.6, 0.4], [0.6, 1.0, 0.5], [0.4, 0.5, 1.0]]
RATE, PATHS, SEED, REPEAT = 0.03, 100_000, 2024, 5
DATES = [f"{2024 + (3 * q + 3) // 12}-{(3 * q + 3) % 12 + 1:02d}-02" for q in range(20)]  # quarterly to 2029-01-02
TERMS = dict(autocall_barrier=1.0, coupon=0.02, coupon_barrier=0.7, protection_barrier=0.6, notional=100.0,
             memory=True, protection="maturity")


def market():
    horizon = 30.0
    curves = {"USD": tx.ZeroRates.flat(RATE)}
    for a, s, q in zip(ASSETS, SPOTS, CARRY):
        curves[a] = tx.Forwards([0.0, horizon], [s, s * math.exp((RATE - q) * horizon)])
    return tx.Market(PRICING, "USD", curves)


def process(m, steps_per_year):
    return MultiGBM(m, ASSETS, VOLS, CORR, steps_per_year=steps_per_year)


def numpy_price(p):
    """The note on the paths of p, from the term sheet."""
    p.start(PATHS, SEED)
    times = [(tx.to_ms(d) - tx.to_ms(PRICING)) / YEAR_MS for d in DATES]
    level = [p.get_value(a).copy() for a in ASSETS]  # struck at the pricing date (the process moves in place)
    alive = np.ones(PATHS, dtype=bool)
    owed = np.zeros(PATHS)
    notional, coupon = TERMS["notional"], TERMS["coupon"]
    discount, pv = 1.0, np.zeros(PATHS)
    for k, t in enumerate(times):
        discount = discount * p.advance(t)
        worst = np.minimum(np.minimum(p.get_value(ASSETS[0]) / level[0], p.get_value(ASSETS[1]) / level[1]),
                           p.get_value(ASSETS[2]) / level[2])
        owed = owed + coupon
        called = alive & (worst >= TERMS["autocall_barrier"])
        paid = alive & (called | (worst >= TERMS["coupon_barrier"]))
        amount = np.where(paid, owed, 0.0) + called
        owed = np.where(paid, 0.0, owed)
        alive = alive & ~called
        if k == len(times) - 1:
            amount = amount + alive * np.where(worst < TERMS["protection_barrier"], np.minimum(worst, 1.0), 1.0)
        pv += discount * (notional * amount)
    return pv.mean(), pv


def main():
    m = market()
    note = tx.instruments.autocallable(ASSETS, DATES, currency="USD", start=PRICING, **TERMS)
    print(f"worst-of autocallable on {len(ASSETS)} assets, {len(DATES)} quarterly observations over 5 years, "
          f"{PATHS:,} paths; tamrix.price / NumPy pricer on the same paths (median of {REPEAT} interleaved repeats)")
    print(f"{'process steps':>22}{'tamrix s':>10}{'numpy s':>10}{'ratio':>8}{'cpu ratio':>11}"
          f"{'tamrix price':>16}{'numpy price':>16}{'difference':>12}{'std error':>11}")
    for label, steps in (("252 a year (daily)", 252), ("one per observation", None)):
        model = tx.MonteCarlo(process(m, steps), PATHS, seed=SEED)
        ref = process(m, steps)
        v = tx.price(note, m, model)  # the contract read once, as a second pricing finds it
        n_price, n_pv = numpy_price(ref)
        walls, cpus, t_e, t_n = [], [], [], []
        for k in range(REPEAT):
            wall, cpu = {}, {}
            runs = (("tamrix", lambda: tx.price(note, m, model)), ("numpy", lambda: numpy_price(ref)))
            for which, fn in (runs if k % 2 == 0 else runs[::-1]):
                t0, c0 = time.perf_counter(), time.thread_time()
                fn()
                wall[which], cpu[which] = time.perf_counter() - t0, time.thread_time() - c0
            t_e.append(wall["tamrix"])
            t_n.append(wall["numpy"])
            walls.append(wall["tamrix"] / wall["numpy"])
            cpus.append(cpu["tamrix"] / cpu["numpy"])
        pairs = 0.5 * (v.pv[:PATHS // 2] + v.pv[PATHS // 2:])
        se = pairs.std(ddof=1) / math.sqrt(len(pairs))
        print(f"{label:>22}{statistics.median(t_e):>10.3f}{statistics.median(t_n):>10.3f}"
              f"{statistics.median(walls):>8.2f}{statistics.median(cpus):>11.2f}{v.price:>16.10f}{n_price:>16.10f}"
              f"{v.price - n_price:>12.1e}{se:>11.4f}")
        faults = {}
        for which, fn in (("tamrix", lambda: tx.price(note, m, model)), ("numpy", lambda: numpy_price(ref))):
            f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            fn()
            faults[which] = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
        print(f"{'':>22}largest difference of one path's value: {np.max(np.abs(v.pv - n_pv)):.1e}; minor page "
              f"faults of one pricing: tamrix {faults['tamrix']:,}, NumPy {faults['numpy']:,}")


if __name__ == "__main__":
    main()
