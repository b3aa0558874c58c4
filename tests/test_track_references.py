"""A track reference contributes quantity x the referenced track's present value
in every model, so one event table means the same thing everywhere."""
import math

import numpy as np
import pytest

import _tamrix
from timetable import YEAR_MS, Recorder, dataset, events, forward_curve, ms

PRC = ms("2024-01-01")
T1, T2 = PRC + YEAR_MS, PRC + 2 * YEAR_MS
DF2 = math.exp(-0.05 * 2)


class Flat(Recorder):
    """A Monte Carlo model and history without randomness: every asset from the market."""

    def advance(self, t):
        return None

    def get_value(self, name, ts=None):
        return None if ts is None else 1.0


# The grid discounts through its Crank-Nicolson steps: exact to about 1e-6.
TOL = {"fixed": 1e-12, "mc": 1e-12, "grid": 1e-5, "hull-white": 1e-5}


def price(model, rows):
    rb = events(rows)
    ds = dataset(PRC, base="USD", rate=0.05, assets={"STK": forward_curve([0.0, 10.0], [1.0, 1.0])},
                 FIXED={}, MC={"PATHS": 3, "SEED": 1},
                 FD={"N_X": 20, "MAX_X": 0.5, "TIMESTEP": 0.25}, BS={"VOL": 0.2, "ASSET": "STK"},
                 HW={"MEANREV": 0.1, "VOL": 0.0})
    if model == "fixed":
        return _tamrix.fixed_price(rb, Recorder(), ds, {})
    if model == "mc":
        return _tamrix.mc_price(rb, Flat(), ds, {})
    if model == "hull-white":
        return _tamrix.fd_hullwhite_price(rb, Recorder(), ds, {})
    return _tamrix.fd_blackscholes_price(rb, Recorder(), ds, {})


@pytest.mark.parametrize("model", ["fixed", "mc", "grid", "hull-white"])
@pytest.mark.parametrize("quantity", [1.0, 2.0, -0.5, 0.0])
def test_a_reference_is_scaled_by_its_quantity(model, quantity):
    rows = [(T1, "a", "+", quantity, "b"), (T2, "b", "+", 3.0, "USD")]
    assert price(model, rows) == pytest.approx(quantity * 3.0 * DF2, rel=TOL[model], abs=1e-12)


@pytest.mark.parametrize("model", ["fixed", "mc", "grid", "hull-white"])
def test_a_reset_row_empties_the_track(model):
    # "b" pays 3 at T2, is emptied at T1 and paid 1 at T1: only the 1 remains.
    rows = [(T1, "b", "+", 1.0, "USD"), (T1, "b", "+", -1.0, "b"), (T2, "b", "+", 3.0, "USD")]
    assert price(model, rows) == pytest.approx(math.exp(-0.05), rel=TOL[model])


def test_backtest_cashflow_of_a_scaled_reference():
    rows = [(T1, "a", "+", -2.0, "b"), (T2, "b", "+", 3.0, "USD")]
    state = Flat()
    _tamrix.backtest_py(events(rows), state, {}, "USD")
    by_track = {k: dict(zip(rb.column("index").to_pylist(), rb.column("value").to_pylist()))
                for k, rb in state.stat("CASHFLOW").items()}
    assert by_track[1] == {1: 3.0}
