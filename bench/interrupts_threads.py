"""Ctrl-C latency, other threads during a long call, and two pricing threads.

- Interrupt latency: an 801-node Black-Scholes grid with 20,000 steps is
  interrupted (as Ctrl-C does) at a random moment; the time from the signal to
  the KeyboardInterrupt is measured. The same for fixed_price on 30 million
  events (whose event graph takes seconds to set up) and for backtest_csv
  reading a 125 MB file.
- Heartbeat: a thread that wakes every 10 ms runs beside a long grid call; its
  largest gap between two wake-ups is printed.
- Two threads: two grid contracts priced in two threads against the same two
  calls one after the other (a ratio above 1 is a speed-up; 2 cores).
- Signal checks: the same grid priced on the main thread (where the engine
  checks for signals now and then) and on another thread (where no handler can
  run, so it does not check).

Ratios within one run, medians of interleaved repeats. Run with the module on
the path, e.g. PYTHONPATH=build/dev python3 bench/interrupts_threads.py
"""
import _thread
import math
import os
import pathlib
import random
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

import _tamrix  # noqa: E402
from timetable import YEAR_MS, Recorder, dataset, events, forward_curve, ms  # noqa: E402

PRICING = ms("2024-01-01")
REPEAT = 7


def grid_call(steps, n_x=400, spot=100.0):
    stk = forward_curve([0.0, 5.0], [spot, spot * math.exp(0.25)])
    ds = dataset(PRICING, base="USD", rate=0.05, assets={"STK": stk},
                 FD={"N_X": n_x, "MAX_X": 1.5, "TIMESTEP": 1 / steps}, BS={"VOL": 0.2, "ASSET": "STK"})
    t = PRICING + YEAR_MS
    rb = events([(t, "opt", ">", 1.0, "pay"), (t, "pay", "+", -spot, "USD"), (t, "pay", "+", 1.0, "STK")])
    return lambda: _tamrix.fd_blackscholes_price(rb, Recorder(), ds, {})


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def latencies_of(call, full, repeat=REPEAT, window=(0.05, 0.5)):
    """Delays from a Ctrl-C at a random moment of `call` (which takes `full`
    seconds; the moment a uniform fraction of it within `window`) to its
    KeyboardInterrupt, for the calls it reached."""
    latencies = []
    for _ in range(repeat):
        sent = []

        def fire():
            time.sleep(random.uniform(*window) * full)
            sent.append(time.perf_counter())
            _thread.interrupt_main()

        thread = threading.Thread(target=fire)
        thread.start()
        returned = False
        try:
            call()
            returned = True
            time.sleep(full)  # the signal arrives after the call: wait for it here
        except KeyboardInterrupt:
            if not returned:
                latencies.append(time.perf_counter() - sent[0])
        thread.join()
    return latencies


def report_latencies(what, full, latencies, repeat=REPEAT):
    print(f"Ctrl-C during {what} ({full:.2f} s uninterrupted, {len(latencies)} of {repeat} interrupted inside the call)")
    print(f"  signal to KeyboardInterrupt: median {statistics.median(latencies) * 1e3:.1f} ms, "
          f"max {max(latencies) * 1e3:.1f} ms (target: under 200 ms)")


def interrupt_latency():
    call = grid_call(20_000)
    full = timed(call)
    report_latencies("an 801-node grid of 20,000 steps", full, latencies_of(call, full))


def payments(n):
    """n payments of 1 EUR on one track a year after pricing."""
    one = lambda text: pa.DictionaryArray.from_arrays(pa.array(np.zeros(n, np.int64)), pa.array([text]))  # noqa: E731
    return pa.RecordBatch.from_arrays(
        [pa.array(np.full(n, PRICING + YEAR_MS), pa.timestamp("ms")), one("a"), one("+"), pa.array(np.ones(n)),
         one("EUR")], names=["time", "track", "op", "quantity", "unit"])


def fixed_setup_latency(n=30_000_000, repeat=5):
    rb = payments(n)
    ds = dataset(PRICING, rate=0.03)
    call = lambda: _tamrix.fixed_price(rb, Recorder(), ds, {})  # noqa: E731
    timed(call)  # the first call of a process is the slowest
    full = timed(call)
    # early in the call: setting up the event graph takes about half of it
    report_latencies(f"the first half of fixed_price on {n:,} events", full,
                     latencies_of(call, full, repeat, window=(0.02, 0.5)), repeat)


def csv_read_latency(size=125_000_000, repeat=5):
    lines_per_block = 100_000
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "prices.csv")
        with open(path, "w") as f:
            f.write("time,asset,value\n")
            k = 0
            while f.tell() < size:
                f.write("".join(f"{1_700_000_000_000 + 60_000 * t},STK,{100 + t % 997 / 8}\n"
                                for t in range(k, k + lines_per_block)))
                k += lines_per_block
        rb = payments(1)
        call = lambda: _tamrix.backtest_csv(rb, Recorder(), path, "EUR", {})  # noqa: E731
        full = timed(call)
        report_latencies(f"backtest_csv reading a {os.path.getsize(path) / 1e6:.0f} MB file", full,
                         latencies_of(call, full, repeat), repeat)


def heartbeat_gap():
    call = grid_call(60_000)
    gaps, stop = [], threading.Event()

    def beat():
        last = time.perf_counter()
        while not stop.wait(0.01):
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    thread = threading.Thread(target=beat)
    thread.start()
    took = timed(call)
    stop.set()
    thread.join()
    print(f"10 ms heartbeat thread beside a {took:.1f} s grid call: largest gap {max(gaps) * 1e3:.1f} ms, "
          f"{len(gaps)} beats (target: no gap above 100 ms)")


def in_threads(*calls):
    threads = [threading.Thread(target=c) for c in calls]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def two_threads():
    a, b = grid_call(5_000, spot=100.0), grid_call(5_000, spot=90.0)
    ratios = []
    for _ in range(REPEAT):
        seq = timed(lambda: (a(), b()))
        par = in_threads(a, b)
        ratios.append(seq / par)
    print(f"Two grid contracts (801 nodes x 5,000 steps) in two threads: "
          f"{statistics.median(ratios):.2f}x the speed of one after the other "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f}; target at least 1.7x on 2 cores)")


def signal_check_cost():
    call = grid_call(5_000)
    ratios = []
    for _ in range(REPEAT):
        main = timed(call)
        other = in_threads(call)
        ratios.append(main / other)
    print(f"Signal checks: main-thread time / other-thread time = {statistics.median(ratios):.3f} "
          f"(min {min(ratios):.3f}, max {max(ratios):.3f})")


if __name__ == "__main__":
    interrupt_latency()
    fixed_setup_latency()
    csv_read_latency()
    heartbeat_gap()
    two_threads()
    signal_check_cost()
