"""Random inputs to the six module functions.

Whatever the event table, dataset, expressions and Python objects, a call returns a price
(finite unless an input holds a non-finite or huge number) or None, or raises TypeError,
RuntimeError, MemoryError, ValueError or OSError with a message. It never crashes, raises
an internal error or leaves an error pending (which CPython reports as SystemError).

TAMRIX_FUZZ_EXAMPLES sets the number of examples per test (default 200).
"""
import math
import os

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _tamrix
import fuzz_strategies as fz
from timetable import YEAR_MS, Recorder, events

settings.register_profile(
    "tamrix-fuzz", max_examples=int(os.environ.get("TAMRIX_FUZZ_EXAMPLES", "200")), deadline=None,
    derandomize=True, database=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
FUZZ = settings.get_profile("tamrix-fuzz")

DOCUMENTED = (TypeError, RuntimeError, MemoryError, ValueError, OSError)
PRICING = ["fixed_price", "mc_price", "fd_blackscholes_price", "fd_hullwhite_price"]


def call(fn, *args, own=()):
    """(result, None) or (None, exception) of a call that kept to the module's contract;
    `own` are exceptions the test's own callbacks raise, which may come back unchanged."""
    try:
        return fn(*args), None
    except DOCUMENTED as e:
        assert str(e), f"{fn.__name__} raised {type(e).__name__} without a message"
        return None, e
    except KeyboardInterrupt:
        raise
    except BaseException as e:
        if any(e is o for o in own):
            return None, e
        pytest.fail(f"{fn.__name__} raised {type(e).__module__}.{type(e).__qualname__}: {e}")


def same(x, y):
    return x == y or (math.isnan(x) and math.isnan(y))


def check_price(price, sc):
    assert type(price) is float
    assert math.isfinite(price) or sc.reasons, f"price {price} though no input is non-finite or huge"


def check_pv(stats, price, centre):
    """PV_VEC, when recorded, holds the value of track 0 from which the price is read."""
    pv = dict(stats or []).get("PV_VEC")
    if pv is not None:
        assert isinstance(pv, np.ndarray) and pv.dtype == np.float64 and pv.ndim == 1
        assert same(centre(pv), price), (pv, price)


def check_cashflows(stats, sc, rows):
    """One CASHFLOW statistic: per track a batch of (event row, cashflow)."""
    assert [key for key, _ in stats] == ["CASHFLOW"]
    for track, rb in stats[0][1].items():
        assert type(track) is int and type(rb) is pa.RecordBatch
        assert rb.schema.names == ["index", "value"]
        assert rb.schema.types == [pa.uint64(), pa.float64()] and rb.num_rows > 0
        index = rb.column("index").to_pylist()
        assert len(set(index)) == len(index) and all(i < rows for i in index), index
        values = rb.column("value").to_numpy()
        assert np.all(np.isfinite(values)) or sc.reasons, values


# Deterministic expressions and a plain market for comparing encodings of one contract.
EXPRS = {
    "p": {"type": "phrase", "fn": lambda xs: [xs[0] * 0.5], "inp": ["USD"]},
    "q": {"type": "phrase", "fn": lambda xs: [0.25], "inp": []},
    "snp": {"type": "snapper", "fn": lambda xs: [xs[0], 2.0], "inp": ["STK"], "out": ["s1", "s2"]},
}
CURVES = {
    "EUR": ("ZERO_RATES", np.array([[0.5, 0.03], [5.0, 0.035]])),
    "USD": ("FORWARDS", np.array([[0.0, 1.1], [5.0, 1.2]])),
    "STK": ("FORWARDS", np.array([[0.0, 100.0], [5.0, 120.0]])),
    "W": ("FORWARDS", np.array([[0.0, 0.3], [5.0, 0.7]])),
}
MARKET = {"BASE": "EUR", "PRICING_TS": fz.PRC, "ASSETS": CURVES}


def outcome(table):
    """Price and every statistic of fixed_price, as comparable text; or the error."""
    state = Recorder()
    value, error = call(_tamrix.fixed_price, table, state, {**MARKET, "FIXED": {"FLAGS": 15}}, EXPRS)
    if error is not None:
        return type(error), str(error)

    def text(stat):
        if isinstance(stat, dict):
            return {k: text(v) for k, v in stat.items()}
        return repr(stat.tolist())
    return repr(value), [(key, text(stat)) for key, stat in state.stats]


@FUZZ
@given(data=st.data())
def test_encoding_does_not_change_the_valuation(data):
    sc = fz.Scenario(data)
    rows = fz.contract(sc, "forward")
    reference = outcome(events(rows))
    assert outcome(fz.equivalent_table(sc, rows)) == reference


class HistorySource(Recorder):
    def get_value(self, name, ts):
        return 101.5


class PathModel(Recorder):
    def advance(self, t):
        return 0.99

    def get_value(self, name):
        return None


def plain_arguments(name, table):
    """Arguments under which only the event table can go wrong (the grid step is one
    saturated lattice step, so that any event times are cheap)."""
    grid = {**MARKET, "FD": {"N_X": 3, "MAX_X": 1.0, "TIMESTEP": 1e12},
            "BS": {"VOL": 0.2, "ASSET": "STK"}, "HW": {"MEANREV": 0.1, "VOL": 0.01}}
    return {
        "fixed_price": (table, Recorder(), MARKET, EXPRS),
        "mc_price": (table, PathModel(), {**MARKET, "MC": {"PATHS": 2, "SEED": 1}}, EXPRS),
        "fd_blackscholes_price": (table, Recorder(), grid, {}),
        "fd_hullwhite_price": (table, Recorder(), grid, {}),
        "backtest_py": (table, HistorySource(), EXPRS, "EUR"),
        "backtest_csv": (table, Recorder(), "/nonexistent/prices.csv", "EUR", EXPRS),
    }[name]


@FUZZ
@given(data=st.data())
def test_malformed_event_tables_are_refused_cleanly(data):
    sc = fz.Scenario(data)
    rows = fz.contract(sc, "forward", max_rows=4)
    name = sc.pick(PRICING + ["backtest_py", "backtest_csv"], "function")
    kind = sc.pick(["hand-made", "pyarrow", "producer", "columns"], "table", weights=[4, 1, 1, 1])
    hand_made, own = None, ()
    if kind == "hand-made":
        hand_made = fz.HandMade(sc, fz.encode(rows))
        fz.mutate(sc, hand_made)
        live = hand_made.live()
        table = hand_made.producer()
    elif kind == "pyarrow":
        table = fz.lying_pyarrow(sc, rows)
    elif kind == "producer":
        table, own = fz.odd_producer(sc, rows)
    else:
        table = fz.odd_columns(sc, rows)
    _, error = call(getattr(_tamrix, name), *plain_arguments(name, table), own=own)
    if hand_made is not None:
        # What was handed over alive is released once, through the parent only.
        assert hand_made.releases() == tuple(int(x) for x in live)
        assert hand_made.child_releases() == 0


@pytest.mark.parametrize("name", ["fixed_price", "mc_price"])
@FUZZ
@given(data=st.data())
def test_forward_pricing(name, data):
    sc = fz.Scenario(data)
    table = fz.equivalent_table(sc, fz.contract(sc, "forward"), hand_made=0)
    if name == "fixed_price":
        dataset, paths = fz.fixed_dataset(sc), 1
        state = fz.Model()
        stats = fz.stats_sink(sc, state)
    else:
        dataset, paths = fz.mc_dataset(sc)
        state, stats = fz.mc_model(sc, paths)
    price, error = call(getattr(_tamrix, name), table, state, dataset, fz.expressions(sc, paths))
    if error is not None:
        return
    check_price(price, sc)
    if name == "fixed_price":
        check_pv(stats, price, lambda pv: pv[0] if len(pv) == 1 else math.nan)
        return
    pv = dict(stats or []).get("PV_VEC")
    if pv is not None:
        section = dataset.get("MC")
        if isinstance(section, dict) and type(section.get("PATHS")) is int:
            assert len(pv) == section["PATHS"]
        if np.all(np.isfinite(pv)) and math.isfinite(price):
            assert price == pytest.approx(pv.mean(), rel=1e-12, abs=1e-12 * np.abs(pv).max())


@pytest.mark.parametrize("name", ["fd_blackscholes_price", "fd_hullwhite_price"])
@FUZZ
@given(data=st.data())
def test_grid_pricing(name, data):
    sc = fz.Scenario(data)
    rows = fz.contract(sc, "grid")
    table = fz.equivalent_table(sc, rows, hand_made=0)
    dataset = fz.grid_dataset(sc, "bs" if name == "fd_blackscholes_price" else "hw")
    state = fz.Model()
    stats = fz.stats_sink(sc, state)
    exprs = fz.expressions(sc, 1) if sc.rarely(10, "expressions?") else {}
    price, error = call(getattr(_tamrix, name), table, state, dataset, exprs)
    if error is None:
        check_price(price, sc)
        # the price is the centre node of 2 N_X + 1
        check_pv(stats, price, lambda pv: pv[len(pv) // 2] if len(pv) % 2 else math.nan)


@pytest.fixture(scope="module")
def csv_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("prices")


@pytest.mark.parametrize("name", ["backtest_py", "backtest_csv"])
@FUZZ
@given(data=st.data())
def test_backtests(name, csv_dir, data):
    sc = fz.Scenario(data)
    rows = fz.contract(sc, "history")
    table = fz.equivalent_table(sc, rows, hand_made=0)
    if name == "backtest_py":
        state, stats = fz.history_source(sc)
    else:
        path = fz.csv_file(sc, csv_dir)
        state = fz.Model()
        stats = fz.stats_sink(sc, state)
    exprs = fz.expressions(sc, 1)
    base = sc.pick(["EUR", "ACME", "USD", "", "\ud800"], "base", weights=[20, 2, 1, 1, 1])
    args = (table, state, exprs, base) if name == "backtest_py" else (table, state, path, base, exprs)
    result, error = call(getattr(_tamrix, name), *args)
    if error is None:
        assert result is None
        if stats is not None:
            check_cashflows(stats, sc, len(rows))




ONE_EVENT = [(fz.PRC + YEAR_MS, "a", "+", 1.0, "EUR")]


@pytest.mark.parametrize("name,section,key,size,named", [
    ("mc_price", "MC", "PATHS", 2**40, [2**40]),
    ("mc_price", "MC", "PATHS", 2**64 - 1, [2**64 - 1]),
    ("fd_blackscholes_price", "FD", "N_X", 2**59, [2**59, 2**60 + 1]),
    ("fd_hullwhite_price", "FD", "N_X", 2**59, [2**59, 2**60 + 1]),
])
def test_sizes_too_large_to_allocate(name, section, key, size, named):
    dataset = {**MARKET, "MC": {"PATHS": 2, "SEED": 1}, "FD": {"N_X": 3, "MAX_X": 1.0, "TIMESTEP": 0.5},
               "BS": {"VOL": 0.2, "ASSET": "STK"}, "HW": {"MEANREV": 0.1, "VOL": 0.01}}
    dataset[section] = {**dataset[section], key: size}
    with pytest.raises(MemoryError) as info:
        getattr(_tamrix, name)(events(ONE_EVENT), PathModel(), dataset, {})
    assert any(str(n) in str(info.value) for n in named), repr(str(info.value))


@pytest.mark.parametrize("dataset", [{}, MARKET], ids=["dataset-error", "model-error"])
def test_python_release_callback_with_an_error_pending(dataset):
    released = []
    table = fz.python_release(events([]), released)  # no rows, so no track 0
    with pytest.raises(RuntimeError):
        _tamrix.fixed_price(table, Recorder(), dataset, {})
    assert released == [1]
