"""The optional grid numerics: a concentrated mesh, damping steps, midpoint
convexity on Hull-White, and the grid statistics."""
import math

import numpy as np
import pytest

import _tamrix
from black_scholes import bs_put
from timetable import YEAR_MS, Recorder, dataset, events, forward_curve, ms

PRC = ms("2024-01-01")
S, K, R, VOL = 36.0, 40.0, 0.06, 0.2


def put_rows(maturity=PRC + YEAR_MS):
    return events([(maturity, "opt", ">", 1.0, "ex"), (maturity, "ex", "+", K, "USD"),
                   (maturity, "ex", "+", -1.0, "STK")])


def bs_ds(n_x, steps=200, **fd):
    stk = forward_curve([0.0, 10.0], [S, S * math.exp(10.0 * R)])
    return dataset(PRC, base="USD", assets={"STK": stk}, rate=R,
                   FD={"N_X": n_x, "MAX_X": 5 * VOL, "TIMESTEP": 1.0 / steps, **fd}, BS={"VOL": VOL, "ASSET": "STK"})


def bs_price(rb, ds, state=None):
    return _tamrix.fd_blackscholes_price(rb, state or Recorder(), ds, {})


@pytest.mark.parametrize("fd", [{"MESH_CENTER": math.log(K / S)}, {"MESH_CENTER": 0.0, "MESH_DENSITY": 0.05},
                                {"MESH_CENTER": math.log(K / S), "DAMPING_STEPS": 2}],
                         ids=["at_strike", "at_spot_dense", "damped"])
def test_concentrated_mesh_converges_to_black_scholes_at_second_order(fd):
    want = bs_put(S, K, R, VOL, 1.0)
    errors = [abs(bs_price(put_rows(), bs_ds(n_x, steps=2000, **fd)) - want) for n_x in (50, 100, 400)]
    assert errors[2] < 1e-5
    # halving the spacing quarters the error (allow for the time error's floor)
    assert errors[0] / errors[1] > 3.0


def test_concentrated_mesh_agrees_with_the_uniform_one_on_fine_grids():
    uniform = bs_price(put_rows(), bs_ds(800, steps=1000))
    concentrated = bs_price(put_rows(), bs_ds(800, steps=1000, MESH_CENTER=math.log(K / S)))
    assert concentrated == pytest.approx(uniform, abs=2e-5)


def hw_zero_bond(convexity, steps):
    """A 5y zero-coupon bond on a flat 4% curve: the grid must give back exp(-0.2)."""
    ds = dataset(PRC, base="USD", rate=0.04, FD={"N_X": 200, "MAX_X": 0.08, "TIMESTEP": 1.0 / steps},
                 HW={"MEANREV": 0.05, "VOL": 0.01, "CONVEXITY": convexity})
    return _tamrix.fd_hullwhite_price(events([(PRC + 5 * YEAR_MS, "b", "+", 1.0, "USD")]), Recorder(), ds, {})


def test_midpoint_convexity_is_second_order_in_time():
    err = {c: [abs(hw_zero_bond(c, n) - math.exp(-0.2)) for n in (2, 8)] for c in ("start", "midpoint")}
    assert 3.0 < err["start"][0] / err["start"][1] < 6.0  # first order: 4x for 4x the steps
    assert err["midpoint"][0] / err["midpoint"][1] > 12.0  # second order: 16x
    assert err["midpoint"][1] < err["start"][1] / 50


def test_unknown_convexity_rule_is_refused():
    ds = dataset(PRC, base="USD", rate=0.04, FD={"N_X": 10, "MAX_X": 0.1, "TIMESTEP": 0.1},
                 HW={"MEANREV": 0.05, "VOL": 0.01, "CONVEXITY": "end"})
    with pytest.raises(RuntimeError, match="Invalid value 'end' for key 'CONVEXITY'"):
        _tamrix.fd_hullwhite_price(events([(PRC + YEAR_MS, "b", "+", 1.0, "USD")]), Recorder(), ds, {})


@pytest.mark.parametrize("fd", [{}, {"MESH_CENTER": 0.1}], ids=["uniform", "concentrated"])
def test_grid_stats_report_the_mesh_and_the_next_step_without_changing_the_price(fd):
    plain = bs_price(put_rows(), bs_ds(50, steps=100, **fd))
    state = Recorder()
    priced = bs_price(put_rows(), bs_ds(50, steps=100, GRID_STATS=True, **fd), state)
    assert priced == plain
    grid, pv, ts = state.stat("GRID"), state.stat("PV_NEXT"), state.stat("PV_NEXT_TS")
    assert grid.shape == pv.shape == (101,)
    assert grid[50] == pytest.approx(math.log(S), abs=1e-14)
    assert np.all(np.diff(grid) < 0)
    step = YEAR_MS // 100
    assert PRC + step / 2 <= ts < PRC + 3 * step / 2
    # one step later the put is worth about its value less theta * dt
    assert pv[50] == pytest.approx(priced, abs=0.01)
    pv2, ts2 = state.stat("PV_NEXT2"), state.stat("PV_NEXT2_TS")
    assert ts2 == ts + step and pv2.shape == (101,)
    # the put's value rises toward the past: today > one step later > two steps later at the spot
    assert priced > pv[50] > pv2[50]
    assert [k for k, _ in state.stats if k.startswith(("GRID", "PV_NEXT"))] == \
        ["GRID", "PV_NEXT", "PV_NEXT_TS", "PV_NEXT2", "PV_NEXT2_TS"]


@pytest.mark.parametrize("fd", [{"MESH_CENTER": 0.0, "MESH_DENSITY": 1e-310}, {"MESH_CENTER": 1e300}],
                         ids=["density_too_small", "centre_too_far"])
def test_meshes_beyond_double_precision_are_refused(fd):
    with pytest.raises(RuntimeError, match="Cannot build a grid with MESH_CENTER = .*not finite and distinct"):
        bs_price(put_rows(), bs_ds(50, **fd))


def test_grid_stats_are_off_by_default():
    state = Recorder()
    bs_price(put_rows(), bs_ds(10), state)
    assert not {"GRID", "PV_NEXT", "PV_NEXT_TS", "PV_NEXT2", "PV_NEXT2_TS"} & {k for k, _ in state.stats}


# ---- phrases on grids ----

def payoff(inputs):
    s, = inputs
    return [np.maximum(K - s, 0.0)]


@pytest.mark.parametrize("fd", [{}, {"MESH_CENTER": 0.1}], ids=["uniform", "concentrated"])
def test_phrase_payoff_on_the_black_scholes_grid_equals_choice_rows(fd):
    t = PRC + YEAR_MS
    by_rows = bs_price(put_rows(), bs_ds(100, **fd))
    expressions = {"put": {"type": "phrase", "fn": payoff, "inp": ["STK"]}}
    by_phrase = _tamrix.fd_blackscholes_price(events([(t, "opt", "+", 1.0, "put")]), Recorder(), bs_ds(100, **fd),
                                              expressions)
    assert by_phrase == pytest.approx(by_rows, abs=1e-12)


def test_phrase_inputs_are_node_arrays_of_assets_tracks_and_phrases():
    seen = []

    def spy(inputs):
        seen.append([np.asarray(x).copy() for x in inputs])
        return [inputs[0] * inputs[1] + inputs[2]]

    t = PRC + YEAR_MS
    expressions = {"spy": {"type": "phrase", "fn": spy, "inp": ["STK", "USD", "twice"]},
                   "twice": {"type": "phrase", "fn": lambda inputs: [2.0 * inputs[0]], "inp": ["held"]}}
    rows = [(t, "opt", "+", 3.0, "spy"), (t, "held", "+", 5.0, "USD")]
    state = Recorder()
    ds = bs_ds(20, FLAGS=1)
    price = _tamrix.fd_blackscholes_price(events(rows), state, ds, expressions)
    stk, usd, twice = seen[0]
    assert stk.shape == usd.shape == twice.shape == (41,)
    assert stk[20] == pytest.approx(S) and np.all(usd == 1.0) and np.all(twice == 10.0)
    # 3 * (S_T + 10) discounted: the forward of S plus the discounted 30
    assert price == pytest.approx(3.0 * (S + 10.0 * math.exp(-R)), rel=1e-4)


def test_phrase_over_a_swap_track_on_the_hull_white_grid_equals_a_choice():
    t = [PRC + k * YEAR_MS for k in range(1, 4)]
    swap = [(t[0], "swap", "+", -1.0, "USD"), (t[1], "swap", "+", 0.03, "USD"), (t[2], "swap", "+", 1.03, "USD")]
    ds = dataset(PRC, base="USD", rate=0.03, FD={"N_X": 100, "MAX_X": 0.06, "TIMESTEP": 1 / 52},
                 HW={"MEANREV": 0.05, "VOL": 0.01})
    choice = _tamrix.fd_hullwhite_price(events([(t[0], "opt", ">", 1.0, "swap")] + swap), Recorder(), ds, {})
    expressions = {"exercise": {"type": "phrase", "fn": lambda inputs: [np.maximum(inputs[0], 0.0)], "inp": ["swap"]}}
    phrase = _tamrix.fd_hullwhite_price(events([(t[0], "opt", "+", 1.0, "exercise")] + swap), Recorder(), ds,
                                        expressions)
    assert phrase == pytest.approx(choice, abs=1e-12)
    assert phrase > 0.003


def test_phrase_output_of_the_wrong_length_is_an_event_error():
    expressions = {"bad": {"type": "phrase", "fn": lambda inputs: [np.ones(3)], "inp": ["STK"]}}
    with pytest.raises(RuntimeError, match="Value vector of length 3 does not fit 21 grid nodes"):
        _tamrix.fd_blackscholes_price(events([(PRC + YEAR_MS, "opt", "+", 1.0, "bad")]), Recorder(), bs_ds(10),
                                      expressions)
