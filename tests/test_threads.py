"""The engine releases the interpreter lock while it works: other threads run,
and prices computed in threads are bit-identical to those computed one by one."""
import math
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import _tamrix
from fd_options import american_put_rows
from gbm import GBM
from mc_options import asian_call
from timetable import YEAR_MS, Recorder, dataset, events, forward_curve, ms

PRC = ms("2024-01-01")


def grid_put(spot):
    stk = forward_curve([0.0, 10.0], [spot, spot * math.exp(0.6)])
    ds = dataset(PRC, base="USD", assets={"STK": stk}, rate=0.06,
                 FD={"N_X": 200, "MAX_X": 1.5, "TIMESTEP": 1 / 365}, BS={"VOL": 0.2, "ASSET": "STK"})
    rb = events(american_put_rows(40.0, 50, int(YEAR_MS / 50)))
    return lambda: _tamrix.fd_blackscholes_price(rb, Recorder(), ds, {})


def mc_asian(seed):
    rows, exprs = asian_call(100.0, 1.0, 12)
    model = GBM(100.0, 0.05, 0.2, 20_000, seed)
    ds = model.market(PRC)
    rb = events(rows)
    return lambda: _tamrix.mc_price(rb, GBM(100.0, 0.05, 0.2, 20_000, seed), ds, exprs)


def fixed_with_phrase(rate):
    rows = [(PRC + k * YEAR_MS // 4, "a", "+", 1.0, "half") for k in range(1, 200)]
    exprs = {"half": {"type": "phrase", "fn": lambda xs: [xs[0] / 2], "inp": ["EUR"]}}
    rb = events(rows)
    return lambda: _tamrix.fixed_price(rb, Recorder(), dataset(PRC, rate=rate), exprs)


def test_prices_in_threads_are_bit_identical_to_sequential():
    calls = [grid_put(36.0), grid_put(40.0), mc_asian(1), mc_asian(2), fixed_with_phrase(0.01),
             fixed_with_phrase(0.02)]
    sequential = [call() for call in calls]
    with ThreadPoolExecutor(max_workers=3) as pool:
        for _ in range(3):
            assert list(pool.map(lambda c: c(), calls)) == sequential


def test_other_threads_run_during_a_long_grid_call():
    ticks = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    stk = forward_curve([0.0, 10.0], [100.0, 100.0])
    ds = dataset(PRC, base="USD", assets={"STK": stk},
                 FD={"N_X": 400, "MAX_X": 1.5, "TIMESTEP": 1 / 20_000}, BS={"VOL": 0.2, "ASSET": "STK"})
    rb = events([(PRC + YEAR_MS, "a", "+", 1.0, "STK")])
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        before = len(ticks)
        _tamrix.fd_blackscholes_price(rb, Recorder(), ds, {})
        during = len(ticks) - before  # read before this thread can give the lock away
    finally:
        stop.set()
        thread.join()
    assert during > 0
