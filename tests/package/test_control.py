"""Control variates: the arithmetic Asian against QuantLib's control-variate
engine, the basket against its own plain estimate, a contract controlling
itself, and the arguments refused."""
import math

import pytest
import QuantLib as ql
from black_scholes import bs_call

import tamrix as tx
from tamrix import mc_errors
from tamrix.instruments import asian_option
from tamrix.multi_gbm import MultiGBM
from tamrix.structured import basket_option
from tamrix.vol_surface import VolSurface

from .conftest import PRICING, RATE, years
from .test_price import european

FIXINGS = [f"2024-{m:02d}-01" for m in range(2, 13)] + ["2025-01-01"]
PATHS = 20_000


def quantlib_asian(kind, strike, vol, paths=None):
    """(price, error) of QuantLib's Monte Carlo with its control variate, or with
    ``paths=None`` the analytic price of the geometric Asian on the same fixings."""
    today = ql.Date(1, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(100.0)), ql.YieldTermStructureHandle(ql.FlatForward(today, 0.0, dc)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, dc)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), vol, dc)))
    dates = [ql.Date(int(d[8:]), int(d[5:7]), int(d[:4])) for d in FIXINGS]
    payoff = ql.PlainVanillaPayoff(ql.Option.Call if kind == "call" else ql.Option.Put, strike)
    exercise = ql.EuropeanExercise(dates[-1])
    if paths is None:
        option = ql.DiscreteAveragingAsianOption(ql.Average.Geometric, 1.0, 0, dates, payoff, exercise)
        option.setPricingEngine(ql.AnalyticDiscreteGeometricAveragePriceAsianEngine(process))
        return option.NPV(), 0.0
    option = ql.DiscreteAveragingAsianOption(ql.Average.Arithmetic, 0.0, 0, dates, payoff, exercise)
    option.setPricingEngine(ql.MCDiscreteArithmeticAPEngine(process, "pseudorandom", requiredSamples=paths,
                                                            controlVariate=True, seed=7))
    return option.NPV(), option.errorEstimate()


@pytest.mark.parametrize("kind, strike, process, scrambles, gain", [
    ("call", 100.0, lambda m: tx.GBM("STK", 100.0, RATE, 0.2), None, 10),
    ("put", 105.0, lambda m: tx.GBM("STK", 100.0, RATE, 0.2, antithetic=True), None, 10),
    ("call", 90.0, lambda m: tx.LocalVol("STK", VolSurface.flat(0.2), m), None, 10),
    # scrambled Sobol runs leave less to gain: their plain error is already small
    ("call", 100.0, lambda m: tx.GBM("STK", 100.0, RATE, 0.2, numbers="sobol"), 16, 4),
], ids=["GBM-call", "GBM-antithetic-put", "flat-LocalVol-call", "Sobol-scrambles-call"])
def test_asian_under_auto_agrees_with_quantlib(market, kind, strike, process, scrambles, gain):
    paths = PATHS if scrambles is None else 1024
    v = tx.price(asian_option("STK", strike, FIXINGS, kind), market,
                 tx.MonteCarlo(process(market), paths, seed=11, control="auto", scrambles=scrambles))
    # the geometric twin's closed form is QuantLib's analytic geometric Asian
    assert v.control.control_price == pytest.approx(quantlib_asian(kind, strike, 0.2)[0], rel=1e-9)
    want, error = quantlib_asian(kind, strike, 0.2, PATHS)
    assert abs(v.price - want) < 3 * math.hypot(v.standard_error, error)
    assert v.standard_error <= v.control.uncontrolled_standard_error / gain
    assert v.control.uncontrolled_price == pytest.approx(v.pv.mean(), rel=1e-12)
    assert 0.9 < v.control.beta < 1.1


def test_basket_under_auto_agrees_with_its_plain_estimate():
    market = tx.Market(PRICING, "USD", {
        "USD": tx.ZeroRates([0.0, 1.0, 3.0], [0.02, 0.025, 0.03]),
        "A": tx.Forwards([0.0, 1.0, 3.0], [100.0, 101.5, 104.0]),
        "B": tx.Forwards([0.0, 2.0], [105.0, 104.0]),
        "C": tx.Forwards([0.0, 10.0], [95.0, 95.0 * math.exp(0.3)]),
    })
    process = MultiGBM(market, ["A", "B", "C"], [0.2, 0.3, 0.25],
                       [[1.0, 0.5, 0.2], [0.5, 1.0, -0.3], [0.2, -0.3, 1.0]])
    basket = basket_option(["A", "B", "C"], [0.5, 0.3, 0.2], 100.0, "2025-07-01")
    v = tx.price(basket, market, tx.MonteCarlo(process, PATHS, seed=5, control="auto"))
    c = v.control
    plain = tx.price(basket, market, tx.MonteCarlo(process, PATHS, seed=5))
    assert plain.price == pytest.approx(c.uncontrolled_price, rel=1e-12)  # the same paths
    assert abs(v.price - plain.price) < 3 * plain.standard_error
    assert v.standard_error < plain.standard_error / 4
    # the geometric basket's closed form: its Monte Carlo mean on these paths agrees
    twin_error = mc_errors.standard_error(c.pv, True)
    assert abs(c.control_mean - c.control_price) < 4 * twin_error


@pytest.mark.parametrize("option, factor", [
    (asian_option("STK", 100.0, ["2025-01-01"], "call"), 1.0),
    (basket_option(["STK"], [2.0], 200.0, "2025-01-01"), 2.0),  # 2 x (S - 100)+
], ids=["one-fixing-asian", "one-asset-basket"])
def test_a_twin_that_is_a_european_call_has_its_black_scholes_price(market, option, factor):
    v = tx.price(option, market, tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 1000, seed=2, control="auto"))
    want = factor * bs_call(100.0, 100.0, RATE, 0.2, years("2025-01-01"))
    assert v.control.control_price == pytest.approx(want, rel=1e-12)
    assert v.price == pytest.approx(want, rel=1e-12)  # the twin is the option itself


def test_a_contract_controlling_itself_gives_the_exact_price(market):
    call = european("call")
    exact = bs_call(100.0, 100.0, RATE, 0.2, years("2025-01-01"))
    v = tx.price(call, market, tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 4000, seed=3, control=(call, exact)))
    assert v.price == pytest.approx(exact, abs=1e-12)
    assert v.standard_error < 1e-12
    assert v.control.beta == pytest.approx(1.0, abs=1e-12)
    assert v.control.uncontrolled_standard_error > 0.1


class NoRestart:
    def advance(self, t):
        return 1.0

    def get_value(self, name):
        return None


def call_on(date):
    return european("call", date=date)


@pytest.mark.parametrize("control, process, contract, message", [
    ("manual", None, None, "control must be 'auto' or a pair"),
    ((european("call"),), None, None, "control must be 'auto' or a pair"),
    ((european("call"), float("nan")), None, None, "finite number"),
    ((european("call"), "9.0"), None, None, "finite number"),
    (("a contract", 9.0), None, None, "must be a contract"),
    ((european("call"), 9.0), NoRestart(), None, "start\\(paths, seed\\)"),
    ("auto", None, european("call"), "asian_option"),
    ("auto", "heston", None, "not under Heston"),
    ("auto", None, basket_option(["STK"], [-1.0], -100.0, "2025-01-01", "call"), "every weight positive"),
    ("auto", None, asian_option("STK", 100.0, FIXINGS, "call", currency="STK"), "base currency"),
    ((call_on("2024-07-01"), 5.0), None, None, "event dates differ"),
], ids=["word", "one-item", "nan-price", "text-price", "not-a-contract", "no-start", "auto-unknown",
        "auto-heston", "auto-spread", "auto-currency", "other-dates"])
def test_bad_controls_are_refused(market, control, process, contract, message):
    if process is None:
        process = tx.GBM("STK", 100.0, RATE, 0.2)
    elif process == "heston":
        process = tx.Heston("STK", market, 0.04, 1.0, 0.04, 0.3, -0.5)
    contract = asian_option("STK", 100.0, FIXINGS, "call") if contract is None else contract
    with pytest.raises(ValueError, match=message):
        tx.price(contract, market, tx.MonteCarlo(process, 1000, seed=1, control=control))
