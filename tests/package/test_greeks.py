"""Greeks against analytic Black-Scholes and Hull-White values and QuantLib's FD engine."""
import dataclasses
import math

import numpy as np
import pytest

from black_scholes import bs_greeks

import tamrix as tx
from tamrix.sensitivities import pathwise_delta, three_point
from tamrix.valuation import prepare

from .conftest import PRICING, RATE, years

EXPIRY = "2024-12-31"  # 365 days: T = 1


def black_scholes(kind, s=100.0, k=100.0, r=RATE, vol=0.2, t=1.0):
    return bs_greeks(kind, s, k, r, vol, t)


@pytest.mark.parametrize("kind", ["call", "put"])
def test_grid_greeks_match_black_scholes_on_the_default_grid(market, kind):
    option = tx.instruments.european_option("STK", 100.0, EXPIRY, kind)
    g = tx.greeks(option, market, tx.BlackScholesGrid("STK", 0.2))
    want = black_scholes(kind, t=years(EXPIRY))
    # the default grid (150 nodes a side, daily steps) prices a one-year option to a few 1e-4
    tolerance = {"delta": 1e-4, "gamma": 1e-4, "vega": 1e-3, "theta": 1e-3, "rho": 1e-3, "price": 5e-4}
    for name, tol in tolerance.items():
        assert getattr(g, name) == pytest.approx(want[name], abs=tol), name
    assert g.dv01 == pytest.approx(-want["rho"] * 1e-4, abs=1e-7)
    assert g.steps == {"vol": pytest.approx(0.002), "rate": 1e-4}
    assert g.price == tx.price(option, market, tx.BlackScholesGrid("STK", 0.2)).price
    # theta is the slope through today and the next two lattice times
    assert g.valuation.next_years == pytest.approx(1 / 365)
    assert g.valuation.next2_years == pytest.approx(2 / 365)


@pytest.mark.parametrize("kind", ["call", "put"])
def test_grid_theta_within_1e3_of_black_scholes_at_a_finer_step(market, kind):
    # a finer step than the default keeps theta as accurate
    option = tx.instruments.european_option("STK", 100.0, EXPIRY, kind)
    g = tx.greeks(option, market, tx.BlackScholesGrid("STK", 0.2, timestep=0.0005))
    assert g.theta == pytest.approx(black_scholes(kind)["theta"], abs=1e-3)


@dataclasses.dataclass(frozen=True)
class ConcentratedGrid(tx.BlackScholesGrid):
    """The engine's mesh concentrated around the spot: unevenly spaced nodes."""

    def dataset(self, market, maturity, flags):
        d = super().dataset(market, maturity, flags)
        return {**d, "FD": {**d["FD"], "MESH_CENTER": 0.0, "MESH_DENSITY": 0.1}}


def test_grid_greeks_read_the_reported_nodes_of_an_uneven_mesh(market):
    option = tx.instruments.european_option("STK", 100.0, EXPIRY, "call")
    g = tx.greeks(option, market, ConcentratedGrid("STK", 0.2, nodes=100))
    steps = np.abs(np.diff(np.log(g.valuation.nodes)))
    assert steps.max() / steps.min() > 1.5  # uneven: the nodes are the engine's, not linspace
    want = black_scholes("call")
    assert (g.delta, g.gamma) == (pytest.approx(want["delta"], abs=1e-4), pytest.approx(want["gamma"], abs=1e-4))
    assert g.theta == pytest.approx(want["theta"], abs=5e-3)


def test_american_put_greeks_match_quantlib_fine_grid():
    ql = pytest.importorskip("QuantLib")
    pricing, expiry = "2024-01-15", "2025-01-14"
    market = tx.Market(pricing, "USD", {"USD": tx.ZeroRates.flat(0.06),
                                       "STK": tx.Forwards([0.0, 30.0], [36.0, 36.0 * math.exp(30 * 0.06)])})
    put = tx.instruments.american_option("STK", 40.0, expiry, "put", start=pricing)
    g = tx.greeks(put, market, tx.BlackScholesGrid("STK", 0.2))

    today, end = ql.Date(15, 1, 2024), ql.Date(14, 1, 2025)
    ql.Settings.instance().evaluationDate = today
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, 0.06, ql.Actual365Fixed(), ql.Continuous))
    vol = ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), 0.2, ql.Actual365Fixed()))
    process = ql.BlackScholesProcess(ql.QuoteHandle(ql.SimpleQuote(36.0)), curve, vol)
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, 40.0), ql.AmericanExercise(today, end))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 2000, 2000))
    want = {"price": option.NPV(), "delta": option.delta(), "gamma": option.gamma(), "theta": option.theta()}
    for name, reference in want.items():
        assert getattr(g, name) == pytest.approx(reference, abs=1e-3), name


def test_hull_white_zero_bond_delta_gamma_and_dv01_are_analytic(market):
    # P = A·exp(-B·r) with B = (1 - e^{-aT})/a: dP/dr = -B·P, d²P/dr² = B²·P; with the
    # short rate held, dP/dt = (r - σ²B²/2)·P on a flat curve; a parallel shift of a flat
    # curve moves the price by -T·P; the curve-fitted price ignores σ.
    a, maturity = 0.1, "2029-01-01"
    t = years(maturity)
    bond = tx.Contract().pay("zcb", maturity, 100.0, "USD")
    g = tx.greeks(bond, market, tx.HullWhiteGrid(a, 0.01))
    p = 100.0 * math.exp(-RATE * t)
    b = -math.expm1(-a * t) / a
    assert g.price == pytest.approx(p, rel=1e-5)
    assert g.delta == pytest.approx(-b * p, rel=1e-4)
    assert g.gamma == pytest.approx(b * b * p, rel=1e-3)
    assert g.theta == pytest.approx((RATE - 0.01 ** 2 * b * b / 2) * p, rel=2e-4)
    assert g.rho == pytest.approx(-t * p, rel=1e-5)
    assert g.dv01 == pytest.approx(t * p * 1e-4, rel=1e-5)
    assert abs(g.vega) * 0.01 < 1e-5 * p  # doubling σ moves the price by less than 1e-5 of it


def test_pathwise_delta_is_the_estimator_on_the_same_random_numbers(market):
    paths, seed, t = 20_000, 3, years(EXPIRY)
    call = tx.instruments.european_option("STK", 100.0, EXPIRY, "call")
    g = tx.greeks(call, market, tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), paths, seed))
    # the same draws by hand: one step to expiry
    z = np.random.default_rng(seed).standard_normal(paths)
    s_t = 100.0 * np.exp((RATE - 0.02) * t + 0.2 * math.sqrt(t) * z)
    per_path = math.exp(-RATE * t) * s_t / 100.0 * (s_t > 100.0)
    assert g.pathwise_delta == pytest.approx(float(per_path.mean()), rel=1e-8)
    se = per_path.std(ddof=1) / math.sqrt(paths)
    assert abs(g.pathwise_delta - black_scholes("call", t=t)["delta"]) < 4 * se
    # the bumped delta on the same numbers lies close to it; vega and rho too
    assert g.delta == pytest.approx(g.pathwise_delta, abs=5e-3)
    want = black_scholes("call", t=t)
    assert g.vega == pytest.approx(want["vega"], rel=0.03)
    assert g.rho == pytest.approx(want["rho"], rel=0.03)
    assert g.theta is None


@pytest.mark.parametrize("contract", [
    tx.instruments.digital_option("STK", 100.0, EXPIRY, "call"),
    tx.instruments.american_option("STK", 100.0, EXPIRY, "put", exercise_steps=4, start=PRICING),
], ids=["digital", "american"])
def test_pathwise_delta_refuses_jumps_and_early_exercise(market, contract):
    model = tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 1000, seed=1)
    g = tx.greeks(contract, market, model)
    assert g.pathwise_delta is None and math.isfinite(g.delta)
    with pytest.raises(ValueError, match="without phrases or weights"):
        pathwise_delta(prepare(contract), market, model, tx.price(contract, market, model))


def test_monte_carlo_bumps_widen_where_regression_decides_early_exercise(market):
    american = tx.instruments.american_option("STK", 100.0, EXPIRY, "put", exercise_steps=4, start=PRICING)
    g = tx.greeks(american, market, tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 1000, seed=1))
    assert g.steps == {"spot": 0.05, "vol": 0.02, "rate": 5e-3}


@pytest.mark.parametrize("model, kwargs, error, text", [
    (tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 100), {}, ValueError, "give the model a seed"),
    (tx.BlackScholesGrid("STK", 0.2), {"steps": {"volatility": 0.01}}, ValueError, "unknown step 'volatility'"),
    (tx.BlackScholesGrid("STK", 0.2), {"steps": {"vol": 0.0}}, ValueError, "positive number"),
    (tx.BlackScholesGrid("STK", 0.2), {"steps": {"rate": math.nan}}, ValueError, "positive number"),
    (tx.BlackScholesGrid("STK", 0.2), {"steps": [0.01]}, TypeError, "steps maps"),
    ("grid", {}, TypeError, "model must be"),
])
def test_greeks_errors(market, model, kwargs, error, text):
    call = tx.instruments.european_option("STK", 100.0, EXPIRY, "call")
    with pytest.raises(error, match=text):
        tx.greeks(call, market, model, **kwargs)


def test_fixed_model_gives_rho_and_spot_delta_of_a_forward(market):
    forward = tx.Contract().pay("fwd", EXPIRY, 1.0, "STK").pay("fwd", EXPIRY, -100.0, "USD")
    g = tx.greeks(forward, market, tx.Fixed(), asset="STK")
    t = years(EXPIRY)
    assert g.delta == pytest.approx(1.0, rel=1e-9)
    assert g.gamma == pytest.approx(0.0, abs=1e-6)
    assert g.rho == pytest.approx(100.0 * t * math.exp(-RATE * t), rel=1e-6)
    assert g.vega is None and g.theta is None


def test_a_vol_below_its_bump_takes_a_one_sided_vega(market):
    fwd = tx.instruments.european_option("STK", 100.0, EXPIRY, "call")
    model = tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.004), 2000, seed=9)
    g = tx.greeks(fwd, market, model)
    up = tx.price(fwd, *tx.Scenario("up", vol=0.01).apply(market, model)).price
    assert g.steps["vol"] == 0.01 and g.vega == pytest.approx((up - g.price) / 0.01, rel=1e-12)


def test_three_point_derivatives_are_exact_for_a_parabola_on_uneven_nodes():
    rng = np.random.default_rng(0)
    nodes = np.sort(np.cumsum(rng.uniform(0.5, 2.0, 12)))[::-1]  # descending, like a grid
    values = 3.0 - 2.0 * nodes + 0.25 * nodes ** 2
    at = float(nodes[5] + 0.3 * (nodes[4] - nodes[5]))
    v, d1, d2 = three_point(nodes, values, at)
    assert (v, d1, d2) == pytest.approx((3.0 - 2.0 * at + 0.25 * at * at, -2.0 + 0.5 * at, 0.5), rel=1e-12)
    with pytest.raises(ValueError, match="outside the grid"):
        three_point(nodes, values, float(nodes[0] + 1.0))
