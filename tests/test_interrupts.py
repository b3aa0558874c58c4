"""Ctrl-C, SystemExit and signal handlers end any call with their own exception.

Long engine loops check for pending signals; an interruption raised in Python
code that the engine calls (a phrase, advance, get_value, set_stat) is not
wrapped into a RuntimeError.
"""
import _thread
import math
import os
import signal
import threading

import numpy as np
import pyarrow as pa
import pytest

import _tamrix
from timetable import YEAR_MS, Recorder, dataset, events, forward_curve, ms

PRC = ms("2024-01-01")
T1 = PRC + YEAR_MS
LONG_ROWS = 2_000_000  # far more events than the engine walks between two signal checks


def payments(n, unit="EUR", first=None):
    """n payments of 1 at T1 on track "a"; the first row's unit may differ."""
    units = pa.DictionaryArray.from_arrays(
        pa.array(np.r_[0, np.ones(n - 1, np.int64)] if first else np.ones(n, np.int64), pa.int64()),
        pa.array([first or unit, unit]))
    one = lambda texts: pa.DictionaryArray.from_arrays(pa.array(np.zeros(n, np.int64)), pa.array(texts))
    return pa.RecordBatch.from_arrays(
        [pa.array(np.full(n, T1), pa.timestamp("ms")), one(["a"]), one(["+"]), pa.array(np.ones(n)), units],
        names=["time", "track", "op", "quantity", "unit"])


class Interrupter:
    """Interrupts the main thread from another thread once the engine has
    started working (signalled by `started`); the engine must notice."""

    def __init__(self):
        self.started = threading.Event()
        self.cancelled = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        if self.started.wait(60) and not self.cancelled:
            _thread.interrupt_main()

    def phrase(self, xs):
        self.started.set()
        return [1.0]

    def close(self):
        """Makes sure no interruption arrives after the test."""
        self.cancelled = True
        self.started.set()
        self.thread.join()


@pytest.fixture
def interrupter():
    it = Interrupter()
    yield it
    it.close()


def go(fn):
    return {"go": {"type": "phrase", "fn": fn, "inp": []}}


class State:
    """py_state for the long calls. set_stat is a built-in method, so writing
    the statistics runs no Python code that could itself notice the signal:
    statistics found after the call show that the engine finished its work
    without noticing the interruption."""

    def __init__(self, on_call=lambda: None):
        self.stats = {}
        self.set_stat = self.stats.__setitem__
        self.on_call = on_call

    def get_value(self, name, ts=None):
        self.on_call()
        return 1.0

    def advance(self, t):
        return 1.0


def long_fixed(stop):
    ds = dataset(PRC, rate=0.03, FIXED={"FLAGS": 1})
    return lambda state: _tamrix.fixed_price(payments(LONG_ROWS, first="go"), state, ds, go(stop))


def long_backtest_py(stop):
    return lambda state: _tamrix.backtest_py(payments(LONG_ROWS, first="go"), state, go(stop), "EUR")


def long_backtest_csv(stop, tmp_path):
    prices = tmp_path / "prices.csv"
    prices.write_text("time,asset,value\n2024-01-01,EUR,1\n")
    return lambda state: _tamrix.backtest_csv(payments(LONG_ROWS, first="go"), state, str(prices), "EUR", go(stop))


def long_mc(stop):
    # 4,000 references to track "b", whose last-row payment asks get_value
    # (which starts the interruption); the backward pass then folds the
    # references into vectors of 1,000,000 paths.
    ds = dataset(PRC, rate=0.03, MC={"PATHS": 1_000_000, "SEED": 1, "FLAGS": 1})
    rows = [(T1, "a", "+", 1.0, "b")] * 4_000 + [(T1, "b", "+", 1.0, "EUR")]

    def call(state):
        state.on_call = lambda: stop([])
        return _tamrix.mc_price(events(rows), state, ds, {})
    return call


class Vol:
    """A volatility whose reading (inside the call, before the grid walk) starts the interruption."""

    def __init__(self, stop):
        self.stop = stop

    def __float__(self):
        if self.stop:
            self.stop([])
        return 0.2


def long_grid(stop):
    # About 8,000,000 Crank-Nicolson steps: minutes uninterrupted.
    stk = forward_curve([0.0, 30.0], [100.0, 100.0 * math.exp(0.9)])
    ds = dataset(PRC, base="USD", assets={"STK": stk}, rate=0.03,
                 FD={"N_X": 400, "MAX_X": 1.5, "TIMESTEP": 1 / 400_000, "FLAGS": 1},
                 BS={"VOL": Vol(stop), "ASSET": "STK"})
    rb = events([(PRC + 20 * YEAR_MS, "a", "+", 1.0, "STK")])
    return lambda state: _tamrix.fd_blackscholes_price(rb, state, ds, {})


@pytest.mark.parametrize("make", ["fixed", "backtest_py", "backtest_csv", "mc", "grid"])
def test_ctrl_c_stops_long_engine_work(make, tmp_path, interrupter):
    stop = interrupter.phrase
    call = {"fixed": lambda: long_fixed(stop), "backtest_py": lambda: long_backtest_py(stop),
            "backtest_csv": lambda: long_backtest_csv(stop, tmp_path), "mc": lambda: long_mc(stop),
            "grid": lambda: long_grid(stop)}[make]()
    state = State()
    with pytest.raises(KeyboardInterrupt):
        call(state)
    assert state.stats == {}


class Flags:
    """FLAGS whose reading (inside the call, before the engine starts) starts the interruption."""

    def __init__(self, stop):
        self.stop = stop

    def __index__(self):
        self.stop([])
        return 1


@pytest.mark.parametrize("engine", ["fixed", "mc"])
def test_ctrl_c_stops_setting_up_a_long_forward_walk(interrupter, engine):
    # The first event is before the pricing time: a walk that began would
    # fail at once, so only the set-up before it (one graph slot per event
    # row, seconds for tens of millions) can notice the interruption.
    rows = payments(5 * LONG_ROWS)
    rows = rows.set_column(0, "time", pa.array(np.r_[PRC - 1, np.full(len(rows) - 1, T1)], pa.timestamp("ms")))
    flags = Flags(interrupter.phrase)
    state = State()
    with pytest.raises(KeyboardInterrupt):
        if engine == "fixed":
            _tamrix.fixed_price(rows, state, dataset(PRC, rate=0.03, FIXED={"FLAGS": flags}), {})
        else:
            _tamrix.mc_price(rows, state, dataset(PRC, rate=0.03, MC={"PATHS": 2, "SEED": 1, "FLAGS": flags}), {})
    assert state.stats == {}


def csv_feed(fifo, interrupt, lines, interrupt_after):
    """Writes `lines` ascending observations of asset "X" into the pipe
    `fifo`, calling `interrupt()` once `interrupt_after` are written (before
    the end of the file when that is all of them)."""
    try:
        with open(fifo, "wb") as f:
            f.write(b"time,X\n")
            for k in range(0, lines, 100_000):
                f.write("".join(f"{t},1\n" for t in range(k, k + 100_000)).encode())
                if k + 100_000 == interrupt_after:
                    f.flush()
                    interrupt()
    except BrokenPipeError:  # the reader stopped
        pass


# (lines, interrupted after): 100 MB interrupted after the first 4 MB, so
# while the engine reads; 40 MB interrupted before the end, so pending when
# the parsing starts.
@pytest.mark.parametrize("lines,after", [(12_000_000, 500_000), (4_000_000, 4_000_000)],
                         ids=["while-reading", "while-parsing"])
def test_ctrl_c_stops_loading_a_csv_file(tmp_path, lines, after):
    # The file is a pipe fed by a thread. A payment in the base needs no
    # observation: a load that ran to its end would leave the payment's
    # cashflow in the statistics.
    fifo = tmp_path / "prices.csv"
    os.mkfifo(fifo)
    feeder = threading.Thread(target=csv_feed, args=(fifo, _thread.interrupt_main, lines, after), daemon=True)
    feeder.start()
    state = State()
    try:
        with pytest.raises(KeyboardInterrupt):
            _tamrix.backtest_csv(events([(T1, "a", "+", 1.0, "EUR")]), state, str(fifo), "EUR", {})
    finally:
        feeder.join()
    assert state.stats == {}


class Raiser(Recorder):
    """A py_state and phrase that raise `exc` from the hook named `where`."""

    def __init__(self, where, exc):
        super().__init__()
        self.where, self.exc = where, exc

    def _maybe(self, where):
        if self.where == where:
            raise self.exc

    def phrase(self, xs):
        self._maybe("phrase")
        return [1.0]

    def advance(self, t):
        self._maybe("advance")
        return 1.0

    def get_value(self, name, ts=None):
        self._maybe("get_value")
        return np.ones(4) if ts is None else 1.0

    def set_stat(self, key, value):
        self._maybe("set_stat")
        super().set_stat(key, value)


def run_with(function, state):
    rows = [(T1, "a", "+", 1.0, "p"), (T1, "a", "+", 1.0, "STK")]
    exprs = {"p": {"type": "phrase", "fn": state.phrase, "inp": []}}
    stk = forward_curve([0.0, 10.0], [100.0, 100.0])
    ds = dataset(PRC, rate=0.03, assets={"STK": stk}, FIXED={"FLAGS": 1}, MC={"PATHS": 4, "SEED": 1, "FLAGS": 1})
    if function == "fixed_price":
        return _tamrix.fixed_price(events(rows), state, ds, exprs)
    if function == "mc_price":
        return _tamrix.mc_price(events(rows), state, ds, exprs)
    return _tamrix.backtest_py(events(rows), state, exprs, "EUR")


HOOKS = [("fixed_price", "phrase"), ("fixed_price", "set_stat"), ("mc_price", "phrase"), ("mc_price", "advance"),
         ("mc_price", "get_value"), ("mc_price", "set_stat"), ("backtest_py", "phrase"),
         ("backtest_py", "get_value"), ("backtest_py", "set_stat")]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("function,where", HOOKS, ids=[f"{f}-{w}" for f, w in HOOKS])
def test_interruptions_raised_in_callbacks_propagate_unchanged(function, where, exc_type):
    exc = exc_type("from " + where)
    with pytest.raises(exc_type) as caught:
        run_with(function, Raiser(where, exc))
    assert caught.value is exc


@pytest.mark.parametrize("function,where", [h for h in HOOKS if h[1] != "set_stat"],
                         ids=[f"{f}-{w}" for f, w in HOOKS if w != "set_stat"])
def test_other_exceptions_in_callbacks_still_become_runtime_errors(function, where):
    with pytest.raises(RuntimeError, match=f"ValueError: from {where}"):
        run_with(function, Raiser(where, ValueError("from " + where)))


def test_a_set_stat_failure_is_still_discarded():
    assert run_with("fixed_price", Raiser("set_stat", ValueError("ignored"))) == pytest.approx(101 * math.exp(-0.03))


def test_a_signal_handler_exception_ends_a_grid_call_as_raised():
    class Alarm(Exception):
        pass

    def handler(signum, frame):
        raise Alarm("time is up")

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        state = State()
        with pytest.raises(Alarm, match="time is up"):
            long_grid(None)(state)
        assert state.stats == {}
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_interruption_in_a_nested_call_ends_both_calls():
    inner_rows = events([(T1, "b", "+", 1.0, "q")])

    def inner(xs):
        raise KeyboardInterrupt("inner")

    def outer(xs):
        _tamrix.fixed_price(inner_rows, Recorder(), dataset(PRC), {"q": {"type": "phrase", "fn": inner, "inp": []}})
        return [1.0]

    state = Recorder()
    with pytest.raises(KeyboardInterrupt, match="inner"):
        _tamrix.fixed_price(events([(T1, "a", "+", 1.0, "p")]), state, dataset(PRC, FIXED={"FLAGS": 1}),
                            {"p": {"type": "phrase", "fn": outer, "inp": []}})
    assert state.stats == []
