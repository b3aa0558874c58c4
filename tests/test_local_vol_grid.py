"""The Black-Scholes grid with a local volatility table ("LOCAL_VOLS" by
"LOCAL_VOL_TIMES" and "LOCAL_VOL_SPOTS")."""
import math

import numpy as np
import pytest

import _tamrix
from black_scholes import bs_call, bs_put
from timetable import YEAR_MS, Recorder, dataset, events, forward_curve, ms

PRC = ms("2024-01-01")
SPOT, RATE, STRIKE = 100.0, 0.03, 100.0


def grid_dataset(bs, n_x=300, max_x=1.5, timestep=1 / 365):
    stk = forward_curve([0.0, 10.0], [SPOT, SPOT * math.exp(10.0 * RATE)])
    return dataset(PRC, base="USD", assets={"STK": stk}, rate=RATE,
                   FD={"N_X": n_x, "MAX_X": max_x, "TIMESTEP": timestep}, BS={"ASSET": "STK", **bs})


def option(years, call, strike=STRIKE):
    sign = 1.0 if call else -1.0
    t = PRC + int(years * YEAR_MS)
    return events([(t, "opt", ">", 1.0, "pay"), (t, "pay", "+", -sign * strike, "USD"), (t, "pay", "+", sign, "STK")])


def price(rows, bs, **grid):
    return _tamrix.fd_blackscholes_price(rows, Recorder(), grid_dataset(bs, **grid), {})


def table(times, spots, vol):
    """vol(t, S) on the rectangle, time major."""
    t, s = np.meshgrid(times, spots, indexing="ij")
    return {"LOCAL_VOL_TIMES": list(map(float, times)), "LOCAL_VOL_SPOTS": list(map(float, spots)),
            "LOCAL_VOLS": list(np.broadcast_to(vol(t, s), t.shape).ravel().astype(float))}


SPOTS = np.exp(np.linspace(-2.0, 2.0, 81)) * SPOT


@pytest.mark.parametrize("call", [True, False], ids=["call", "put"])
def test_a_constant_table_prices_as_the_constant_vol(call):
    rows = option(1.0, call)
    local = price(rows, table([0.0, 2.0], SPOTS, lambda t, s: 0.25 + 0 * s))
    flat = price(rows, {"VOL": 0.25})
    want = (bs_call if call else bs_put)(SPOT, STRIKE, RATE, 0.25, 1.0)
    assert local == pytest.approx(flat, abs=2e-4)
    assert local == pytest.approx(want, abs=2e-3)


def test_a_vol_by_time_prices_with_its_mean_variance():
    # variance linear in time between the table's times: sigma^2(t) = 0.04 + 0.05 t
    times = np.linspace(0.0, 2.0, 5)
    rows = option(2.0, True)
    got = price(rows, table(times, SPOTS, lambda t, s: np.sqrt(0.04 + 0.05 * t) + 0 * s))
    mean_vol = math.sqrt(0.04 + 0.05 * 1.0)
    assert got == pytest.approx(bs_call(SPOT, STRIKE, RATE, mean_vol, 2.0), rel=5e-4)


def test_a_time_given_twice_is_a_jump_the_walk_steps_onto():
    # 10% until half a year (a time between two lattice steps), 30% after: the mean variance is exact
    jump = 0.5 + 0.3 / 365
    bs = {"LOCAL_VOL_TIMES": [0.0, jump, jump, 2.0], "LOCAL_VOL_SPOTS": [100.0],
          "LOCAL_VOLS": [0.1, 0.1, 0.3, 0.3]}
    got = price(option(1.0, True), bs, timestep=1 / 52)
    want = bs_call(SPOT, STRIKE, RATE, math.sqrt(0.01 * jump + 0.09 * (1.0 - jump)), 1.0)
    assert got == pytest.approx(want, rel=5e-4)


def test_a_high_vol_at_the_grids_edge_does_not_leak_in():
    # a vol rising to 300% toward low spots: the edge rows drop the vol's whole term (zero on values
    # linear in the spot), so that how far the grid reaches does not move the price
    steep = table([0.0], SPOTS, lambda t, s: np.clip(0.2 + 0.05 * (80.0 - s), 0.2, 3.0))
    rows = option(1.0, False, 85.0)
    prices = [price(rows, steep, n_x=n_x, max_x=max_x) for n_x, max_x in ((300, 1.5), (400, 2.0), (500, 2.5))]
    assert max(prices) - min(prices) < 2e-3 * prices[0]


def test_a_skew_moves_the_price_the_way_it_should():
    # a vol falling with the spot's level: out-of-the-money puts dearer than under the vol at the money
    skew = table([0.0], SPOTS, lambda t, s: 0.2 * (s / SPOT) ** -0.5)
    flat = {"VOL": 0.2}
    low_put, high_call = option(1.0, False, 80.0), option(1.0, True, 120.0)
    assert price(low_put, skew) > price(low_put, flat) * 1.2
    assert price(high_call, skew) < price(high_call, flat)


@pytest.mark.parametrize("change,message", [
    ({"LOCAL_VOL_SPOTS": None}, "go together"),
    ({"VOL": 0.2}, "not both"),
    ({"LOCAL_VOLS": [0.2] * 5}, "one vol per time and spot"),
    ({"LOCAL_VOL_TIMES": [1.0, 0.5]}, "LOCAL_VOL_TIMES"),
    ({"LOCAL_VOL_TIMES": [-1.0, 1.0]}, "LOCAL_VOL_TIMES"),
    ({"LOCAL_VOL_SPOTS": [0.0, 100.0, 200.0]}, "LOCAL_VOL_SPOTS"),
    ({"LOCAL_VOL_SPOTS": [50.0, float("nan"), 200.0]}, "LOCAL_VOL_SPOTS"),
    ({"LOCAL_VOLS": [0.2, 0.2, -0.1, 0.2, 0.2, 0.2]}, "LOCAL_VOLS"),
    ({"LOCAL_VOLS": [0.2, 0.2, float("inf"), 0.2, 0.2, 0.2]}, "LOCAL_VOLS"),
    ({"LOCAL_VOL_TIMES": []}, "need an entry"),
    ({"LOCAL_VOL_TIMES": [0.5, 0.5, 0.5], "LOCAL_VOLS": [0.2] * 9}, "LOCAL_VOL_TIMES"),
])
def test_bad_tables_are_refused(change, message):
    bs = {"LOCAL_VOL_TIMES": [0.0, 1.0], "LOCAL_VOL_SPOTS": [50.0, 100.0, 200.0], "LOCAL_VOLS": [0.2] * 6}
    bs.update(change)
    bs = {k: v for k, v in bs.items() if v is not None}
    with pytest.raises(_tamrix.DatasetError, match=message):
        price(option(1.0, True), bs)
