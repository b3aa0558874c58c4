"""Early exercise under Monte Carlo: choices decided by regression on the state
at the choice's time ("EXERCISE": "regression"), and the foresight warning of
the path-by-path rule."""
import warnings

import numpy as np
import pytest

import _tamrix
from fd_options import bs_market
from gbm import GBM
from timetable import YEAR_MS, Recorder, events, ms

PRC = ms("2024-01-01")


def at(k, n):
    return PRC + round(k * YEAR_MS / n)


def reset_rows(n, strike=40.0):
    """An exercise track refilled at each of n dates and emptied after each but the last."""
    rows = []
    for k in range(1, n + 1):
        rows += [(at(k, n), "opt", ">", 1.0, "ex"), (at(k, n), "ex", "+", strike, "USD"),
                 (at(k, n), "ex", "+", -1.0, "STK")]
        if k < n:
            rows.append((at(k, n), "ex", "+", -1.0, "ex"))
    return rows


def per_date_rows(n, strike=40.0):
    """One exercise track per date."""
    rows = []
    for k in range(1, n + 1):
        ex = f"ex{k}"
        rows += [(at(k, n), "opt", ">", 1.0, ex), (at(k, n), ex, "+", strike, "USD"), (at(k, n), ex, "+", -1.0, "STK")]
    return rows


def mc(rows, exercise, paths=100_000, seed=1, **mc_keys):
    """A put on GBM paths: S=36, r=6%, vol 20%."""
    model = GBM(36.0, 0.06, 0.2, paths, seed)
    ds = model.market(PRC)
    ds["MC"].update(EXERCISE=exercise, **mc_keys)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return _tamrix.mc_price(events(rows), model, ds, {})


@pytest.mark.parametrize("dates,reference", [(12, 4.4502), (50, 4.472)], ids=["bermudan-12", "american-50"])
def test_regression_exercise_matches_the_reference(dates, reference):
    # 12 monthly dates: the grid value; 50 dates a year: the published least-squares value.
    assert mc(reset_rows(dates), "regression") == pytest.approx(reference, abs=0.03)


def test_the_reset_row_form_and_the_per_date_form_agree():
    assert mc(reset_rows(12), "regression") == pytest.approx(mc(per_date_rows(12), "regression"), rel=1e-12)


def test_no_early_date_is_the_european_value_of_either_rule():
    assert mc(reset_rows(1), "regression") == mc(reset_rows(1), "pathwise")


def test_named_regressors_equal_the_default_and_snaps_may_serve():
    default = mc(reset_rows(12), "regression", paths=20_000)
    assert mc(reset_rows(12), "regression", paths=20_000, REGRESSORS=["STK"]) == default
    # a snap as the state: the same spot, remembered by a snapper at every date
    rows = []
    for row in reset_rows(12):
        if row[2] == ">":
            rows.append((row[0], "opt", "+", 1.0, "keep"))
        rows.append(row)
    model = GBM(36.0, 0.06, 0.2, 20_000, 1)
    ds = model.market(PRC)
    ds["MC"].update(EXERCISE="regression", REGRESSORS=["s"])
    exprs = {"keep": {"type": "snapper", "fn": lambda xs: [xs[0]], "inp": ["STK"], "out": ["s"]}}
    assert _tamrix.mc_price(events(rows), model, ds, exprs) == pytest.approx(default, rel=1e-12)


def test_choices_record_the_decisions_and_a_dead_regression_continues():
    model = GBM(36.0, 0.06, 0.2, 1000, 3)
    ds = model.market(PRC, flags=2)
    ds["MC"]["EXERCISE"] = "regression"
    _tamrix.mc_price(events(reset_rows(4)), model, ds, {})
    choices = model.stats["CHOICES"]
    assert len(choices) == 4
    for by_track in choices.values():
        (flags,) = by_track.values()
        assert flags.dtype == np.uint64 and set(np.unique(flags)) <= {0, 1}
    # a put no path is ever in the money for: nothing live, nothing exercised, no NaN
    assert mc(reset_rows(12, strike=1.0), "regression", paths=1000) == 0.0


def test_path_by_path_choices_before_the_last_date_warn_once():
    model = GBM(36.0, 0.06, 0.2, 100, 1)
    ds = model.market(PRC)
    with pytest.warns(RuntimeWarning, match='perfect foresight.*"EXERCISE"') as caught:
        _tamrix.mc_price(events(reset_rows(4)), model, ds, {})
    assert len([w for w in caught if w.category is RuntimeWarning]) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _tamrix.mc_price(events(reset_rows(1)), GBM(36.0, 0.06, 0.2, 100, 1), ds, {})
        ds["MC"]["EXERCISE"] = "regression"
        _tamrix.mc_price(events(reset_rows(4)), GBM(36.0, 0.06, 0.2, 100, 1), ds, {})


@pytest.mark.parametrize("key,value,message", [
    ("EXERCISE", "lsm", "Invalid value 'lsm' for key 'EXERCISE'"),
    ("EXERCISE", 1, "Error in value of EXERCISE, likely incorrect type."),
    ("REGRESSORS", "STK", "Error in value of REGRESSORS, likely incorrect type."),
    ("BASIS_DEGREE", 9, "Invalid value '9' for key 'BASIS_DEGREE'"),
    ("BASIS_DEGREE", -1, "Error in value of BASIS_DEGREE, likely incorrect type."),
])
def test_exercise_keys_are_checked(key, value, message):
    model = GBM(36.0, 0.06, 0.2, 10, 1)
    ds = model.market(PRC)
    ds["MC"][key] = value
    with pytest.raises(RuntimeError) as err:
        _tamrix.mc_price(events(reset_rows(2)), model, ds, {})
    assert str(err.value).startswith("Error while parsing Dataset, caused by\n" + message)


def test_reset_row_and_per_date_forms_agree_on_the_grid_and_the_fixed_model():
    ds = bs_market(36.0, 0.06, 0.2, 1 / 365)
    grid = [_tamrix.fd_blackscholes_price(events(rows), Recorder(), ds, {})
            for rows in (reset_rows(12), per_date_rows(12))]
    assert grid[0] == pytest.approx(grid[1], rel=1e-12)
    fixed = [_tamrix.fixed_price(events(rows), Recorder(), {**ds, "FIXED": {}}, {})
             for rows in (reset_rows(12), per_date_rows(12))]
    assert fixed[0] == pytest.approx(fixed[1], rel=1e-12)
