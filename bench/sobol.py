"""Error against paths: pseudo-random numbers and scrambled Sobol points.

A one-year at-the-money call and an arithmetic Asian call on twelve monthly
fixings, under tamrix.GBM (spot 100, rate 5%, vol 20%). Each count of paths
is priced once with MonteCarlo(scrambles=16): sixteen independent runs of
that many paths. The error of one run is the RMS distance of the sixteen run
means from the reference: Black-Scholes for the call; for the Asian a Sobol
pricing of 16 x 2^18 paths (its own standard error is printed beside it).
The last columns are the ratio pseudo / Sobol at equal paths, and Sobol's
time per pricing over pseudo's (medians of interleaved repeats within this
run; only the ratio means anything on a shared machine).

Run with the module on the path: PYTHONPATH=build/dev:python python3 bench/sobol.py
"""
import math
import statistics
import sys
import time

import numpy as np

import tamrix as tx
from tamrix.dates import YEAR_MS
from tamrix.instruments import asian_option, european_option

PRICING, EXPIRY = "2024-01-01", "2025-01-01"
SPOT, STRIKE, RATE, VOL = 100.0, 100.0, 0.05, 0.2
SCRAMBLES, SEED, REPEAT = 16, 11, 3
PATHS = [2 ** k for k in range(8, 17, 2)]
FIXINGS = [f"2024-{m:02d}-01" for m in range(2, 13)] + [EXPIRY]


def market():
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE),
                                      "STK": tx.Forwards([0.0, 10.0], [SPOT, SPOT * math.exp(10 * RATE)])})


def black_scholes_call(t):
    d1 = (math.log(SPOT / STRIKE) + (RATE + 0.5 * VOL ** 2) * t) / (VOL * math.sqrt(t))
    n = lambda x: 0.5 * math.erfc(-x / math.sqrt(2.0))  # noqa: E731
    return SPOT * n(d1) - STRIKE * math.exp(-RATE * t) * n(d1 - VOL * math.sqrt(t))


def model(numbers, paths, seed=SEED):
    return tx.MonteCarlo(tx.GBM("STK", SPOT, RATE, VOL, numbers=numbers), paths, seed, scrambles=SCRAMBLES)


def run_error(contract, m, numbers, paths, reference):
    v = tx.price(contract, m, model(numbers, paths))
    means = v.pv.reshape(SCRAMBLES, paths).mean(axis=1)
    return math.sqrt(float(np.mean((means - reference) ** 2)))


def seconds(contract, m, numbers, paths):
    t0 = time.perf_counter()
    tx.price(contract, m, model(numbers, paths))
    return time.perf_counter() - t0


def main():
    m = market()
    t = (tx.to_ms(EXPIRY) - tx.to_ms(PRICING)) / YEAR_MS
    cases = [("European call", european_option("STK", STRIKE, EXPIRY, "call"), black_scholes_call(t))]
    asian = asian_option("STK", STRIKE, FIXINGS, "call")
    ref = tx.price(asian, m, model("sobol", 2 ** 18, seed=SEED + 1))
    print(f"Asian reference: {ref.price:.6f} (standard error {ref.standard_error:.1e}, Sobol 16 x 2^18 paths)")
    cases.append(("Asian call, 12 fixings", asian, ref.price))
    for name, contract, reference in cases:
        print(f"\n{name} (reference {reference:.6f}); RMS error of one run of n paths, over {SCRAMBLES} runs")
        print(f"{'paths':>8} {'pseudo':>11} {'sobol':>11} {'pseudo/sobol':>13}")
        for n in PATHS:
            pseudo, sobol = (run_error(contract, m, numbers, n, reference) for numbers in ("pseudo", "sobol"))
            print(f"{n:>8} {pseudo:>11.3e} {sobol:>11.3e} {pseudo / sobol:>13.1f}")
        times = {"pseudo": [], "sobol": []}
        for _ in range(REPEAT):
            for numbers in times:
                times[numbers].append(seconds(contract, m, numbers, PATHS[-1]))
        ratio = statistics.median(times["sobol"]) / statistics.median(times["pseudo"])
        print(f"time of a pricing at {PATHS[-1]} paths x {SCRAMBLES}: sobol / pseudo = {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
