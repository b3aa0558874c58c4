"""Heston: closed-form prices against QuantLib, the QE Monte Carlo process
against them, and calibration back to known parameters."""
import math

import numpy as np
import pytest

import tamrix as tx
from tamrix.black import black_price
from tamrix.heston import Heston, heston_price

from .conftest import PRICING, RATE, years

ql = pytest.importorskip("QuantLib")

CARRY = 0.02
NAMES = ("v0", "kappa", "theta", "xi", "rho")


@pytest.fixture
def market():
    """USD at a flat 5%; STK forwards from 100 whose carry steps from 2% to 4% after two years."""
    return tx.Market(PRICING, "USD", {
        "USD": tx.ZeroRates.flat(RATE),
        "STK": tx.Forwards([0.0, 2.0, 12.0], [100.0, 100.0 * math.exp(2 * CARRY),
                                              100.0 * math.exp(2 * CARRY + 10 * 2 * CARRY)])})


def _ql_prices(params, days, strikes, kinds, spot=100.0, rate=0.03, dividend=0.01):
    """QuantLib's analytic Heston prices, integrated to 1e-14 (exp-sinh, optimal control variate)."""
    today = ql.Date(1, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    r = ql.YieldTermStructureHandle(ql.FlatForward(today, rate, dc))
    q = ql.YieldTermStructureHandle(ql.FlatForward(today, dividend, dc))
    model = ql.HestonModel(ql.HestonProcess(r, q, ql.QuoteHandle(ql.SimpleQuote(spot)), *params))
    engine = ql.AnalyticHestonEngine(model, ql.AnalyticHestonEngine.OptimalCV, ql.FourierIntegration.expSinh(1e-14))
    out = []
    for k, kind in zip(strikes, kinds):
        payoff = ql.PlainVanillaPayoff(ql.Option.Call if kind == "call" else ql.Option.Put, float(k))
        option = ql.EuropeanOption(payoff, ql.EuropeanExercise(today + int(days)))
        option.setPricingEngine(engine)
        out.append(option.NPV())
    return np.array(out)


def _random_set(i):
    """Parameter set i: the Feller condition 2 kappa theta >= xi^2 holds for even i and fails for odd i."""
    rng = np.random.default_rng(100 + i)
    v0, kappa, theta = rng.uniform(0.005, 0.25), rng.uniform(0.3, 6.0), rng.uniform(0.01, 0.2)
    ratio = rng.uniform(0.2, 0.95) if i % 2 == 0 else rng.uniform(1.5, 12.0)  # xi^2 / (2 kappa theta)
    xi = math.sqrt(ratio * 2.0 * kappa * theta)
    rho = rng.uniform(-0.95, 0.6)
    days = int(rng.choice([3, 14, 60, 182, 365, 1095, 3650]))
    return (v0, kappa, theta, xi, rho), days


@pytest.mark.parametrize("i", range(20))
def test_prices_match_quantlib_to_1e8(i):
    params, days = _random_set(i)
    assert (2 * params[1] * params[2] >= params[3] ** 2) == (i % 2 == 0)
    t = days / 365.0
    fwd, df = 100.0 * math.exp(0.02 * t), math.exp(-0.03 * t)
    sd = math.sqrt(max(params[0], params[2]) * t)
    strikes = fwd * np.exp(sd * np.array([-4.0, -2.0, -1.0, 0.0, 0.5, 1.5, 3.0, 5.0]))
    strikes = np.repeat(strikes, 2)
    kinds = np.array(["call", "put"] * 8)
    want = _ql_prices(params, days, strikes, kinds)
    got = heston_price(fwd, strikes, t, *params, discount=df, kind=kinds)
    assert np.max(np.abs(got - want)) < 1e-8


@pytest.mark.parametrize("params", [(0.04, 1.5, 0.04, 0.5, -0.7), (0.3, 0.2, 0.01, 2.5, -0.99),
                                    (0.01, 8.0, 0.2, 0.1, 0.9)])
def test_put_call_parity_and_bounds_over_a_grid(params):
    t = np.array([1.0 / 365, 0.1, 1.0, 10.0])[:, None]
    k = 100.0 * np.exp(np.linspace(-3.0, 3.0, 13)) ** np.sqrt(np.minimum(t, 1.0))
    call = heston_price(100.0, k, t, *params, discount=0.9)
    put = heston_price(100.0, k, t, *params, discount=0.9, kind="put")
    assert call.shape == (4, 13)
    assert np.max(np.abs(call - put - 0.9 * (100.0 - k))) < 1e-10
    # within the prices' accuracy of 1e-8: no call below its intrinsic value, none rising with the strike
    assert np.all(call >= 0.9 * np.maximum(100.0 - k, 0.0) - 1e-8) and np.all(put >= -1e-8)
    assert np.all(np.diff(call, axis=1) <= 1e-8)


def test_zero_vol_of_variance_is_black_on_the_mean_variance_and_zero_expiry_is_intrinsic():
    v0, kappa, theta = 0.09, 2.0, 0.04
    t = np.array([0.02, 1.0, 5.0])
    w = theta * t + (v0 - theta) * (1 - np.exp(-kappa * t)) / kappa
    k = np.array([70.0, 100.0, 140.0])[:, None]
    want = black_price(100.0, k, t, np.sqrt(w / t), discount=0.95)
    assert np.max(np.abs(heston_price(100.0, k, t, v0, kappa, theta, 0.0, -0.5, discount=0.95) - want)) < 1e-10
    assert heston_price(100.0, [90.0, 110.0], 0.0, v0, kappa, theta, 0.5, -0.5, kind="put").tolist() == [0.0, 10.0]


@pytest.mark.parametrize("params,strike,kind", [
    ((0.04, 1.5, 0.04, 0.5, -0.7), 85.0, "put"),
    ((0.04, 1.5, 0.04, 0.5, -0.7), 105.0, "call"),
    ((0.09, 0.6, 0.04, 1.2, -0.9), 120.0, "call"),   # Feller fails: v often near 0
    ((0.02, 3.0, 0.05, 0.3, 0.5), 100.0, "call"),
])
def test_monte_carlo_european_within_three_standard_errors(market, params, strike, kind):
    # a 3-year option: the carry changes on the way, the paths jump from today to expiry in sub-steps
    expiry = "2027-01-01"
    process = Heston("STK", market, *params, steps_per_year=26)
    v = tx.price(tx.instruments.european_option("STK", strike, expiry, kind), market,
                 tx.MonteCarlo(process, 40_000, seed=5))
    pairs = 0.5 * (v.pv[:20_000] + v.pv[20_000:])
    se = pairs.std(ddof=1) / math.sqrt(len(pairs))
    want = process.price(strike, years(expiry), kind)
    assert abs(v.price - want) < 3 * se


def test_paths_keep_the_forward_and_sub_step_the_same_whatever_the_events(market):
    a = Heston("STK", market, 0.09, 0.6, 0.04, 1.2, -0.9, steps_per_year=4)
    b = Heston("STK", market, 0.09, 0.6, 0.04, 1.2, -0.9, steps_per_year=4)
    a.start(20_000, 9)
    b.start(20_000, 9)
    df = a.advance(3.0)  # twelve sub-steps in one call
    dfs = [b.advance(0.25 * j) for j in range(1, 13)]
    assert np.allclose(a.get_value("STK"), b.get_value("STK"), rtol=1e-12)
    assert df == pytest.approx(math.exp(-RATE * 3.0), rel=1e-12) == math.prod(dfs)
    s = a.get_value("STK")
    pairs = 0.5 * (s[:10_000] + s[10_000:])
    forward = 100.0 * math.exp(2 * CARRY + 2 * CARRY)
    assert abs(pairs.mean() - forward) < 3 * pairs.std(ddof=1) / 100.0
    assert a.get_value("USD") is None


def _quote_grid(params):
    """A 5 x 9 grid of QuantLib prices (out of the money) as a quote table of prices."""
    rows = []
    for days in (91, 182, 365, 730, 1826):
        t = days / 365.0
        fwd = 100.0 * math.exp(0.02 * t)
        strikes = fwd * np.array([0.7, 0.8, 0.9, 0.95, 1.0, 1.05, 1.1, 1.2, 1.35])
        kinds = ["call" if k >= fwd else "put" for k in strikes]
        prices = _ql_prices(params, days, strikes, kinds)
        rows += [{"expiry": t, "strike": float(k), "price": float(p), "kind": kind}
                 for k, p, kind in zip(strikes, prices, kinds)]
    return rows


@pytest.mark.parametrize("params,initial", [
    ((0.04, 1.5, 0.06, 0.6, -0.7), (0.1, 1.0, 0.1, 0.3, -0.2)),
    ((0.09, 3.0, 0.03, 0.9, -0.4), None),  # from the default start
    ((0.02, 0.8, 0.05, 0.7, -0.8), {"v0": 0.05, "kappa": 2.0, "theta": 0.02, "xi": 0.3, "rho": 0.0}),  # no Feller
])
def test_calibration_recovers_quantlibs_parameters(params, initial):
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03),
                                        "STK": tx.Forwards([0.0, 6.0], [100.0, 100.0 * math.exp(0.02 * 6.0)])})
    model = Heston.calibrate(market, "STK", _quote_grid(params), initial=initial)
    got = np.array([model.parameters[n] for n in NAMES])
    assert np.max(np.abs(got - params)) < 1e-3
    fit = model.fit
    assert fit.column_names == ["expiry", "strike", "market_vol", "model_vol", "error"] and fit.num_rows == 45
    assert np.max(np.abs(fit.column("error").to_numpy())) < 1e-6


@pytest.mark.parametrize("kwargs,match", [
    ({"v0": -0.01}, "v0"), ({"kappa": 0.0}, "kappa"), ({"theta": -1e-3}, "theta"), ({"xi": -0.1}, "xi"),
    ({"rho": 1.01}, "rho"), ({"v0": math.nan}, "v0 must be finite"), ({"xi": math.inf}, "xi must be finite"),
])
def test_bad_parameters_are_refused(market, kwargs, match):
    params = dict(v0=0.04, kappa=1.5, theta=0.04, xi=0.5, rho=-0.7)
    params.update(kwargs)
    with pytest.raises(ValueError, match=match):
        Heston("STK", market, **params)
    with pytest.raises(ValueError, match=match):
        heston_price(100.0, 100.0, 1.0, *params.values())


@pytest.mark.parametrize("make,error,match", [
    (lambda m: Heston("USD", m, 0.04, 1.5, 0.04, 0.5, -0.7), ValueError, "ZeroRates curve"),
    (lambda m: Heston("XYZ", m, 0.04, 1.5, 0.04, 0.5, -0.7), ValueError, "no asset 'XYZ'"),
    (lambda m: Heston("STK", m, 0.04, 1.5, 0.04, 0.5, -0.7, steps_per_year=0), ValueError, "steps_per_year"),
    (lambda m: heston_price(100.0, -1.0, 1.0, 0.04, 1.5, 0.04, 0.5, -0.7), ValueError, "positive"),
    (lambda m: heston_price(100.0, 100.0, 1.0, 0.04, 1.5, 0.04, 0.5, -0.7, kind="straddle"), ValueError, "kind"),
    (lambda m: Heston.calibrate(m, "STK", [{"expiry": "1Y", "strike": 100.0, "vol": 0.2}]), ValueError,
     "at least 5 quotes"),
])
def test_bad_input_gets_a_clear_error(market, make, error, match):
    with pytest.raises(error, match=match):
        make(market)


def test_paths_past_the_forward_curve_are_refused(market):
    process = Heston("STK", market, 0.04, 1.5, 0.04, 0.5, -0.7)
    process.start(4, 1)
    with pytest.raises(ValueError, match="end at 12 years"):
        process.advance(13.0)


def test_a_pickled_process_draws_the_same_paths(market):
    import pickle
    process = Heston("STK", market, 0.04, 1.5, 0.04, 0.5, -0.7)
    contract = tx.instruments.european_option("STK", 100.0, "2025-01-01", "call")
    copy = pickle.loads(pickle.dumps(process))
    a, b = (tx.price(contract, market, tx.MonteCarlo(p, 1000, seed=3)) for p in (process, copy))
    assert np.array_equal(a.pv, b.pv)
