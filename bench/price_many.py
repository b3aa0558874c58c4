"""price_many: scaling from one worker process to two, and the costs per contract
behind the capacity plan in docs/portfolios.md.

- Scaling: 200 American puts (strikes 70 to 130, 100 exercise dates) on a
  Black-Scholes grid, priced with 1 worker and with 2, interleaved; the ratio
  of wall times (target >= 1.8 on 2 cores) and whether the prices of every run
  are identical. Wall times include starting the workers. The time of one
  pricing inside the workers and how busy they were tell a machine whose
  cores are taken by other work (pricings slow down) from workers left idle;
  after each run, a pure-Python loop in one process and in two at once says
  how many cores the machine had free for two processes (2.00 when idle).
- Costs per contract, for a 10-year semi-annual bond (Fixed), the American put (grid)
  and a European call by Monte Carlo (10,000 paths): pickled size and pickling
  time (what the caller sends), pricing time in this process, and the result
  table's bytes per row in memory and in Parquet; the caller's CPU per
  (contract, scenario) pair on a 10,000 x 10 run of bonds.

Run with the module on the path: PYTHONPATH=build/dev:python python3 bench/price_many.py [repeats]
"""
import io
import math
import multiprocessing
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import pyarrow.parquet as pq

import tamrix as tx
from tamrix.pickling import dumps
from tamrix.runners import default_workers

MARKET = tx.Market("2024-01-01", "USD", {"USD": tx.ZeroRates.flat(0.05),
                                         "STK": tx.Forwards([0.0, 10.0], [100.0, 100.0 * math.exp(0.5)])})
GRID = tx.BlackScholesGrid("STK", 0.2)


def puts(n=200):
    return {f"put{k:03d}": tx.instruments.american_option("STK", 70.0 + 60.0 * k / (n - 1), "2025-01-01", "put",
                                                          start="2024-01-01", exercise_steps=100)
            for k in range(n)}


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def _spin(n):
    t0 = time.perf_counter()
    total = 0
    for i in range(n):
        total += i
    return time.perf_counter() - t0


def free_cores():
    """What two processes get out of this machine now: 2 x (one loop alone) /
    (the same loop in two processes at once); 2.0 on two idle cores."""
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        list(pool.map(_spin, [1000] * 2))
        alone = _spin(10**7)
        together = max(pool.map(_spin, [10**7] * 2))
    return 2 * alone / together


def scaling(repeats):
    book = puts()
    print(f"Scaling: {len(book)} American puts on a Black-Scholes grid; wall seconds (workers started each run),")
    print("ms per pricing inside the workers, and busy: the workers' pricing time over workers x wall")
    print(f"{'run':>4}{'1 worker':>10}{'ms':>7}{'busy':>6}{'2 workers':>11}{'ms':>7}{'busy':>6}{'ratio':>8}")
    ratios, prices = [], []
    for r in range(repeats):
        line = f"{r + 1:>4}"
        walls = []
        for workers in (1, 2):
            wall, result = timed(lambda: tx.price_many(book, MARKET, GRID, workers=workers, progress=False))
            busy = sum(result.column("seconds").to_pylist())
            width = 10 if workers == 1 else 11
            line += f"{wall:>{width}.2f}{1e3 * busy / len(result):>7.1f}{busy / (workers * wall):>6.2f}"
            walls.append(wall)
            prices.append(result.column("price"))
        ratios.append(walls[0] / walls[1])
        print(f"{line}{ratios[-1]:>8.2f}   (machine: {free_cores():.2f} cores free for two processes)")
    errors = sum(p.null_count for p in prices)
    same = all(p.equals(prices[0]) for p in prices)
    print(f"median ratio {statistics.median(ratios):.2f} (target >= 1.8 on 2 cores); "
          f"prices identical across runs: {same}; errors: {errors}")


def per_contract_costs():
    call = tx.instruments.european_option("STK", 100.0, "2025-01-01", "call", currency="USD")
    cases = [
        ("bond, Fixed", tx.instruments.fixed_rate_bond("2024-01-01", "2034-01-01", 0.04, 2, currency="USD"),
         tx.Fixed()),
        ("American put, grid", puts(2)["put000"], GRID),
        ("European call, MC 10k", call, tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2), 10_000, seed=1)),
    ]
    print("\nCosts per contract (this process; medians of repeats)")
    print(f"{'contract':<24}{'rows':>6}{'pickle B':>10}{'pickle us':>11}{'price ms':>10}")
    for name, contract, model in cases:
        tx.price(contract, MARKET, model)
        pickle_s = statistics.median(timed(lambda: dumps(contract))[0] for _ in range(50))
        n = 5 if isinstance(model, tx.BlackScholesGrid) else 50
        price_s = statistics.median(timed(lambda: tx.price(contract, MARKET, model))[0] for _ in range(n))
        print(f"{name:<24}{len(contract):>6}{len(dumps(contract)):>10}{pickle_s * 1e6:>11.0f}{price_s * 1e3:>10.2f}")

    # the caller's own work per pair: pickling chunks, collecting results, building the table
    bond = cases[0][1]
    scenarios = [tx.Scenario(f"rate{k:+03d}bp", rate=k * 1e-4) for k in range(-5, 5)]
    book = {f"BOOK-{k:07d}": bond for k in range(10_000)}
    cpu0, wall0 = time.process_time(), time.perf_counter()
    result = tx.price_many(book, MARKET, tx.Fixed(), scenarios=scenarios, progress=False)
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    sink = io.BytesIO()
    pq.write_table(result, sink)
    errors = len(result) - result.column("error").null_count
    print(f"\n10,000 bonds x 10 scenarios on {default_workers()} workers: {wall:.1f} s wall, "
          f"{1e6 * cpu / len(result):.1f} us of the caller's CPU per pair, errors: {errors}")
    print(f"result: {len(result)} rows, {result.nbytes / len(result):.0f} bytes per row in memory, "
          f"{len(sink.getvalue()) / len(result):.1f} in Parquet")


if __name__ == "__main__":
    scaling(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
    per_contract_costs()
