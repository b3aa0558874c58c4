"""_tamrix.TimeTable: an event batch and its expressions read once and priced many
times, by every function that takes events_rb, with the results of the batch itself."""
import gc
import math
import pickle
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _tamrix
from fd_options import american_put_rows
from gbm import GBM
from mc_options import asian_call
from timetable import YEAR_MS, Recorder, dataset, events, forward_curve, ms

PRC = ms("2024-01-01")
CSV = "time,asset,value\n2024-01-02,ACME,50\n2024-03-01,ACME,52\n"


class History(Recorder):
    def get_value(self, name, ts):
        return 50.0 + ts / 1e10


def cashflows(state):
    return {track: batch.to_pydict() for track, batch in state.stat("CASHFLOW").items()}


def halve(xs):
    return [xs[0] / 2]


def fixed(rate):
    rows = [(PRC + k * YEAR_MS // 4, "a", "+", 1.0, "half") for k in range(1, 9)]
    exprs = {"half": {"type": "phrase", "fn": halve, "inp": ["EUR"]}}
    return rows, exprs, lambda ev, ex: _tamrix.fixed_price(ev, Recorder(), dataset(PRC, rate=rate), ex)


def monte_carlo(seed):
    rows, exprs = asian_call(100.0, 1.0, 12)
    ds = GBM(100.0, 0.05, 0.2, 2_000, seed).market(PRC)
    return rows, exprs, lambda ev, ex: _tamrix.mc_price(ev, GBM(100.0, 0.05, 0.2, 2_000, seed), ds, ex)


def black_scholes(spot):
    stk = forward_curve([0.0, 10.0], [spot, spot * math.exp(0.6)])
    ds = dataset(PRC, base="USD", assets={"STK": stk}, rate=0.06,
                 FD={"N_X": 60, "MAX_X": 1.5, "TIMESTEP": 1 / 50}, BS={"VOL": 0.2, "ASSET": "STK"})
    return american_put_rows(40.0, 10, YEAR_MS // 10), {}, \
        lambda ev, ex: _tamrix.fd_blackscholes_price(ev, Recorder(), ds, ex)


def hull_white(rate):
    ds = dataset(PRC, base="USD", rate=rate, FD={"N_X": 60, "MAX_X": 0.2, "TIMESTEP": 1 / 50},
                 HW={"MEANREV": 0.05, "VOL": 0.01})
    rows = [(PRC + YEAR_MS, "zcb", "+", 1.0, "USD")]
    return rows, {}, lambda ev, ex: _tamrix.fd_hullwhite_price(ev, Recorder(), ds, ex)


def backtest_py(_):
    rows = [(ms("2024-01-02"), "a", "+", 1.0, "half"), (ms("2024-03-01"), "a", "+", 1.0, "ACME")]
    exprs = {"half": {"type": "phrase", "fn": halve, "inp": ["ACME"]}}

    def run(ev, ex):
        state = History()
        _tamrix.backtest_py(ev, state, ex, "EUR")
        return cashflows(state)
    return rows, exprs, run


def backtest_csv(tmp_path):
    path = tmp_path / "h.csv"
    path.write_text(CSV)
    rows = [(ms("2024-01-02"), "a", "+", 1.0, "ACME"), (ms("2024-03-01"), "a", "+", 2.0, "ACME")]

    def run(ev, ex):
        state = Recorder()
        _tamrix.backtest_csv(ev, state, str(path), "EUR", ex)
        return cashflows(state)
    return rows, {}, run


CASES = {
    "fixed": (fixed, 0.02), "mc": (monte_carlo, 7), "black_scholes": (black_scholes, 38.0),
    "hull_white": (hull_white, 0.03), "backtest_py": (backtest_py, None), "backtest_csv": (backtest_csv, "tmp"),
}


@pytest.mark.parametrize("name", CASES)
def test_a_table_gives_the_batch_results_call_after_call(name, tmp_path):
    make, arg = CASES[name]
    rows, exprs, run = make(tmp_path if arg == "tmp" else arg)
    table = _tamrix.TimeTable(events(rows), exprs)
    expected = run(events(rows), exprs)
    assert [run(table, {}) for _ in range(3)] == [expected] * 3
    assert len(table) == len(rows)
    assert repr(table) == f"<_tamrix.TimeTable: {len(rows)} events>"


def test_one_table_under_many_markets_and_threads():
    rows, exprs, _ = fixed(0.0)
    table = _tamrix.TimeTable(events(rows), exprs)
    rates = np.linspace(0.0, 0.05, 12)
    price = lambda rb, ex, r: _tamrix.fixed_price(rb, Recorder(), dataset(PRC, rate=r), ex)  # noqa: E731
    expected = [price(events(rows), exprs, r) for r in rates]
    with ThreadPoolExecutor(max_workers=3) as pool:
        assert list(pool.map(lambda r: price(table, {}, r), rates)) == expected


@pytest.mark.parametrize("events_rb, exprs, error, text", [
    ("not a batch", {}, TypeError, "Expected instance of pyarrow.lib.RecordBatch, got builtins.str"),
    ("not a batch", [], TypeError, "Expected instance of pyarrow.lib.RecordBatch, got builtins.str"),
    (events([(PRC, "a", "+", 1.0, "EUR")]), [], TypeError, "'list' object cannot be converted to 'PyDict'"),
    (events([(PRC, "a", "+", 1.0, "x")]), {"x": {"type": "sum", "fn": halve, "inp": []}}, RuntimeError,
     "Invalid value 'sum' for key 'type'"),
])
def test_building_fails_as_a_pricing_call_would(events_rb, exprs, error, text):
    with pytest.raises(error) as built:
        _tamrix.TimeTable(events_rb, exprs)
    assert text in str(built.value)
    with pytest.raises(error) as priced:
        _tamrix.fixed_price(events_rb, Recorder(), dataset(PRC), exprs)
    assert str(priced.value) == str(built.value)


def test_expressions_belong_to_the_table():
    rows, exprs, _ = fixed(0.01)
    table = _tamrix.TimeTable(events(rows), exprs)
    with pytest.raises(ValueError, match="expressions must be empty when events_rb is a TimeTable"):
        _tamrix.fixed_price(table, Recorder(), dataset(PRC), exprs)
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(table)


def test_a_cycle_through_a_phrase_is_collected():
    class Marker:
        pass

    def build():
        marker = Marker()
        holder = {}
        exprs = {"p": {"type": "phrase", "fn": lambda xs, m=marker, h=holder: [h["table"] and 1.0], "inp": []}}
        holder["table"] = _tamrix.TimeTable(events([(PRC, "a", "+", 1.0, "p")]), exprs)
        assert _tamrix.fixed_price(holder["table"], Recorder(), dataset(PRC), {}) == 1.0
        return weakref.ref(marker)

    alive = build()
    gc.collect()
    assert alive() is None
