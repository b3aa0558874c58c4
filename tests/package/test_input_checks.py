"""Typical mistakes get an error or a warning that says what to change, never a silent number."""
import math
import warnings

import pytest

import tamrix as tx

from .conftest import PRICING, RATE


def stk_market(rate=RATE):
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(rate),
                                      "STK": tx.Forwards([0.0, 30.0], [100.0, 100.0 * math.exp(30.0 * rate)])})


def call():
    return tx.instruments.european_option("STK", 100.0, "2025-01-01", kind="call")


MISTAKES = [
    ("a date as an integer", lambda: tx.Market(20240115, "USD", {"USD": tx.ZeroRates.flat(0.03)}), ValueError,
     "2024-01-15"),
    ("a zero rate before the pricing date",
     lambda: tx.Market(PRICING, "USD", {"USD": tx.ZeroRates(["2023-06-01", "2030-01-01"], [0.03, 0.03])}),
     ValueError, "before the pricing date"),
    ("a GBM rate of NaN", lambda: tx.GBM("STK", 100.0, float("nan"), 0.2), ValueError, "rate must be finite"),
    ("a GBM vol of inf", lambda: tx.GBM("STK", 100.0, 0.05, float("inf")), ValueError, "vol must be finite"),
    ("a GBM spot of inf", lambda: tx.GBM("STK", float("inf"), 0.05, 0.2), ValueError, "spot must be finite"),
    ("a GBM on a misspelt asset",
     lambda: tx.price(call(), stk_market(), tx.MonteCarlo(tx.GBM("STKK", 100.0, RATE, 0.2), 1000, seed=1)),
     ValueError, "drives 'STKK', which the contract never reads \\(it reads 'STK'\\)"),
    ("a float seed", lambda: tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 1000, seed=1.5), ValueError,
     "seed must be a whole number"),
    ("a grid too narrow", lambda: tx.price(call(), stk_market(), tx.BlackScholesGrid("STK", 0.2, width=1e-9)),
     ValueError, "at least 0.60. \\(3 standard deviations\\)"),
    ("a grid of one node", lambda: tx.price(call(), stk_market(), tx.BlackScholesGrid("STK", 0.2, nodes=1)),
     ValueError, "at least 5 a side"),
    ("a step past maturity", lambda: tx.price(call(), stk_market(), tx.BlackScholesGrid("STK", 0.2, timestep=10.0)),
     ValueError, "longer than the 1.003 years"),
    ("a grid on the currency", lambda: tx.price(call(), stk_market(), tx.BlackScholesGrid("USD", 0.2)),
     ValueError, "follows 'USD', which is the base currency; give the asset of the contract's option \\('STK'\\)"),
    ("a bond in a currency the market lacks",
     lambda: tx.price(tx.instruments.fixed_rate_bond(PRICING, "2029-01-01", 0.04, 1),
                      tx.Market(PRICING, "EUR", {"EUR": tx.ZeroRates.flat(0.03)}), tx.Fixed()),
     ValueError, "pays in 'USD', for which the market has no curve \\(it has 'EUR'\\).*currency="),
    ("an op that names nothing", lambda: tx.price(tx.Contract()._row("a", "2024-06-01", "*", 1.0, "USD"),
                                                  stk_market(), tx.Fixed()),
     ValueError, "the op '\\*', which is not '\\+', '>' or '<', nor a phrase"),
    ("an expired option on a grid",
     lambda: tx.price(tx.instruments.european_option("STK", 100.0, "2023-06-01", kind="call"), stk_market(),
                      tx.BlackScholesGrid("STK", 0.2)), tx.PricingError, "2023-06-01, before the pricing date"),
]


@pytest.mark.parametrize("_,make,error,words", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_a_mistake_says_what_to_change(_, make, error, words):
    with pytest.raises(error, match=words):
        make()


@pytest.mark.parametrize("process,words", [
    (tx.GBM("STK", 101.0, RATE, 0.2), "starts 'STK' at 101, the market at 100"),
    (tx.GBM("STK", 100.0, 0.03, 0.2), "rate 0.03 differs from the market's zero rate 0.05"),
])
def test_a_gbm_that_disagrees_with_the_market_warns(process, words):
    with pytest.warns(UserWarning, match=words):
        tx.price(call(), stk_market(), tx.MonteCarlo(process, 1000, seed=1))


def test_a_process_from_the_market_draws_gbms_paths_without_a_word():
    market = stk_market()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        from_market = tx.price(call(), market, tx.MonteCarlo(tx.GBM.from_market(market, "STK", 0.2), 4000, seed=5))
        plain = tx.price(call(), market, tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 4000, seed=5))
    assert from_market.price == pytest.approx(plain.price, rel=1e-12)


@pytest.mark.parametrize("amount", [float("nan"), float("inf")])
def test_a_non_finite_amount_warns(amount):
    bond = tx.Contract().pay("a", "2025-01-01", amount, "USD")
    with pytest.warns(UserWarning, match=f"quantity of {amount} at row 0 \\(track 'a', 2025-01-01\\).*finite amount"):
        tx.price(bond, stk_market(), tx.Fixed())


@pytest.mark.parametrize("history,words", [
    ({"time": ["2024-01-01", None, "2024-01-03"], "STK": [1.0, 2.0, 3.0]}, "1 missing times \\(NaT\\), the first at row 1"),
    ({"time": ["2024-01-01", "2024-01-03"], "STK": [1.0, float("inf")]}, "column 'STK' row 1: inf is not a price"),
])
def test_a_bad_history_is_refused(history, words):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({**history, "time": pd.to_datetime(history["time"])})
    with pytest.raises(ValueError, match=words):
        tx.backtest(tx.Contract().pay("a", "2024-02-01", 1.0, "STK"), frame, "USD")


def test_a_history_given_as_columns_by_name_is_read():
    pd = pytest.importorskip("pandas")
    flows = tx.backtest(tx.Contract().pay("a", "2024-02-01", 2.0, "STK"),
                        {"time": pd.to_datetime(["2024-01-01", "2024-01-31"]), "STK": [1.0, 3.0]}, "USD")
    assert flows.column("amount").to_pylist() == [6.0]


@pytest.mark.parametrize("make,words", [
    (lambda: tx.instruments.fixed_rate_bond(PRICING, "2029-01-01", 4, 1), "coupon 4 is 400% a year"),
    (lambda: tx.instruments.interest_rate_swap(PRICING, "2029-01-01", 3.5), "fixed_rate 3.5 is 350% a year"),
    (lambda: tx.GBM("STK", 100.0, RATE, 20.0), "vol 20 is 2000% a year"),
])
def test_a_rate_written_in_percent_warns(make, words):
    with pytest.warns(UserWarning, match=words):
        make()


def test_a_nan_coupon_is_refused():
    with pytest.raises(ValueError, match="coupon must be a finite number, got nan"):
        tx.instruments.fixed_rate_bond(PRICING, "2029-01-01", float("nan"), 1)


def test_a_grid_reaches_where_a_high_carry_takes_the_spot():
    # the forward doubles in five years while the vol is 6%: a grid of 5 standard deviations about
    # today's spot ends before the forward, and priced this put below zero
    carry, vol = 0.1484375, 0.0625
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.0),
                                        "STK": tx.Forwards([0.0, 30.0], [5.0, 5.0 * math.exp(30.0 * carry)])})
    put = tx.instruments.european_option("STK", 10.0, "2029-01-01", kind="put")
    years = (tx.to_ms("2029-01-01") - tx.to_ms(PRICING)) / tx.dates.YEAR_MS
    want = tx.black_price(5.0 * math.exp(carry * years), 10.0, years, vol, kind="put")
    assert tx.price(put, market, tx.BlackScholesGrid("STK", vol)).price == pytest.approx(want, rel=3e-3)
