"""A Hull-White grid with a piecewise-constant volatility ("VOLS" by "VOL_TIMES")."""
import math

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.stats import norm

import _tamrix
from timetable import YEAR_MS, Recorder, dataset, events, ms

PRC = ms("2024-01-01")
RATE, A = 0.04, 0.05
TIMES, VOLS = [0.5, 1.0, 1.5], [0.008, 0.012, 0.01, 0.015]


def at(years):
    return PRC + round(years * YEAR_MS)


def sigma(u):
    return VOLS[int(np.searchsorted(TIMES, u, side="right"))]


def hw(n_x=400, steps=100, **hw_keys):
    keys = {"MEANREV": A, "VOL_TIMES": TIMES, "VOLS": VOLS, "CONVEXITY": "midpoint", **hw_keys}
    return dataset(PRC, base="USD", rate=RATE, FD={"N_X": n_x, "MAX_X": 0.2, "TIMESTEP": 1.0 / steps},
                   HW={k: v for k, v in keys.items() if v is not None})


def price(rows, ds):
    return _tamrix.fd_hullwhite_price(events(rows), Recorder(), ds, {})


def bond_option(expiry, maturity, strike):
    """A call on the zero bond maturing at `maturity`, struck at `strike`, exercised at `expiry`."""
    return [(at(expiry), "opt", ">", 1.0, "ex"), (at(expiry), "ex", "+", 1.0, "bond"),
            (at(expiry), "ex", "+", -strike, "USD"), (at(maturity), "bond", "+", 1.0, "USD")]


def bond_option_formula(expiry, maturity, strike):
    """The closed form with a time-dependent vol: the bond's log-price variance at the expiry is
    B(T, S)^2 times the integral of sigma(u)^2 e^{-2a(T-u)} over [0, T]."""
    b = -math.expm1(-A * (maturity - expiry)) / A
    pieces = [(lo, min(hi, expiry)) for lo, hi in zip([0.0] + TIMES, TIMES + [math.inf]) if lo < expiry]
    var = sum(quad(lambda u: sigma(u) ** 2 * math.exp(-2 * A * (expiry - u)), lo, hi)[0] for lo, hi in pieces)
    sd = b * math.sqrt(var)
    p_t, p_s = math.exp(-RATE * expiry), math.exp(-RATE * maturity)
    h = math.log(p_s / (strike * p_t)) / sd + sd / 2
    return p_s * norm.cdf(h) - strike * p_t * norm.cdf(h - sd)


@pytest.mark.parametrize("years", [0.7, 2.0, 5.0])
def test_the_shift_fits_the_curve_with_a_piecewise_vol(years):
    # the convexity term carries the vol's history: a zero bond prices at its discount factor
    got = price([(at(years), "b", "+", 1.0, "USD")], hw(n_x=200, steps=50))
    assert got == pytest.approx(math.exp(-RATE * (at(years) - PRC) / YEAR_MS), rel=2e-8)


@pytest.mark.parametrize("expiry,maturity,strike", [(2.0, 5.0, 0.89), (1.25, 3.0, 0.93), (0.75, 10.0, 0.65)])
def test_a_bond_option_matches_the_closed_form(expiry, maturity, strike):
    got = price(bond_option(expiry, maturity, strike), hw())
    expiry_y, maturity_y = ((at(x) - PRC) / YEAR_MS for x in (expiry, maturity))
    want = bond_option_formula(expiry_y, maturity_y, strike)
    assert got == pytest.approx(want, rel=1e-4)  # the grid's own error, 3e-5 at most here
    # and differs from the constant vols it is made of by far more than that
    for vol in (VOLS[0], VOLS[-1]):
        flat = price(bond_option(expiry, maturity, strike), hw(VOL=vol, VOLS=None, VOL_TIMES=None))
        assert abs(flat - want) > 50 * abs(got - want)


def test_equal_pieces_are_the_constant_vol():
    rows = bond_option(2.0, 5.0, 0.89)
    flat = price(rows, hw(VOL=0.01, VOLS=None, VOL_TIMES=None))
    assert price(rows, hw(VOLS=[0.01] * 4)) == pytest.approx(flat, rel=1e-13)


def test_the_shift_the_package_reads_follows_the_pieces():
    ds = hw(steps=365, CONVEXITY="start")
    t = np.array([0.25, 0.75, 1.2, 3.0])
    step = 1.0 / 365

    def convexity(x):
        return quad(lambda u: sigma(u) ** 2 * math.exp(-A * (x - u)) * -math.expm1(-A * (x - u)) / A, 0.0, x,
                    points=[p for p in TIMES if p < x])[0]
    want = [RATE + convexity(x) for x in t]
    np.testing.assert_allclose(_tamrix.hull_white_shift(ds, t), want, rtol=0, atol=1e-12 + step * 1e-9)


@pytest.mark.parametrize("keys,message", [
    ({"VOL_TIMES": None}, '"VOLS" and "VOL_TIMES" go together'),
    ({"VOLS": None, "VOL_TIMES": [1.0], "VOL": 0.01}, '"VOLS" and "VOL_TIMES" go together'),
    ({"VOL": 0.01}, 'give "VOL" (one volatility) or "VOLS" (by time), not both'),
    ({"VOLS": [0.01, 0.02]}, '"VOLS" needs one entry more than "VOL_TIMES"'),
    ({"VOL_TIMES": [0.5, 0.5, 1.5]}, "Invalid value '0.5' for key 'VOL_TIMES'"),
    ({"VOL_TIMES": [0.0, 1.0, 1.5]}, "Invalid value '0' for key 'VOL_TIMES'"),
    ({"VOL_TIMES": [0.5, math.nan, 1.5]}, "Invalid value 'NaN' for key 'VOL_TIMES'"),
    ({"VOLS": [0.01, -0.01, 0.01, 0.01]}, "Invalid value '-0.01' for key 'VOLS'"),
    ({"VOLS": [0.01, math.inf, 0.01, 0.01]}, "Invalid value 'inf' for key 'VOLS'"),
    ({"VOLS": "0.01"}, "Error in value of VOLS"),
    ({"VOLS": [0.01, "x", 0.01, 0.01]}, "Error in value of VOLS"),
    ({"VOLS": None, "VOL_TIMES": None}, "missing key 'VOL'"),
])
def test_bad_piecewise_vols_are_refused(keys, message):
    with pytest.raises(_tamrix.DatasetError, match=message.replace("(", r"\(").replace(")", r"\)")):
        price([(at(1.0), "b", "+", 1.0, "USD")], hw(**keys))
