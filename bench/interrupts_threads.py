"""Ctrl-C latency, other threads during a long call, and two pricing threads.

- Interrupt latency: an 801-node Black-Scholes grid with 20,000 steps is
  interrupted (as Ctrl-C does) at a random moment; the time from the signal to
  the KeyboardInterrupt is measured.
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
import pathlib
import random
import statistics
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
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


def interrupt_latency():
    call = grid_call(20_000)
    full = timed(call)
    latencies = []
    for _ in range(REPEAT):
        sent = []

        def fire():
            time.sleep(random.uniform(0.05, 0.5) * full)
            sent.append(time.perf_counter())
            _thread.interrupt_main()

        thread = threading.Thread(target=fire)
        thread.start()
        try:
            call()
            time.sleep(full)  # the signal arrived after the call: wait for it here
        except KeyboardInterrupt:
            latencies.append(time.perf_counter() - sent[0])
        thread.join()
    print("Ctrl-C during an 801-node grid of 20,000 steps "
          f"({full:.2f} s uninterrupted, {len(latencies)} of {REPEAT} interrupted inside the call)")
    print(f"  signal to KeyboardInterrupt: median {statistics.median(latencies) * 1e3:.1f} ms, "
          f"max {max(latencies) * 1e3:.1f} ms (target: under 200 ms)")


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
    heartbeat_gap()
    two_threads()
    signal_check_cost()
