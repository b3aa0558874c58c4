"""For random markets, contracts and models within the documented ranges, a
price is a finite number within the bounds no-arbitrage gives, or an error:
never NaN, ±inf or a number outside the bounds.

A fixed budget of examples, the same every run; TAMRIX_FUZZ_EXAMPLES raises it
(and draws other examples)."""
import math
import os
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tamrix as tx

PRICING = "2024-01-01"
EXAMPLES = os.environ.get("TAMRIX_FUZZ_EXAMPLES")
BUDGET = settings(max_examples=int(EXAMPLES or 60), derandomize=EXAMPLES is None, database=None, deadline=None,
                  suppress_health_check=[HealthCheck.too_slow])

rates = st.floats(-0.02, 0.15)
vols = st.floats(0.05, 0.8)
spots = st.floats(5.0, 500.0)
moneyness = st.floats(0.5, 2.0)
expiries = st.sampled_from(["2024-02-01", "2024-07-01", "2025-01-01", "2026-06-30", "2029-01-01"])
models = st.sampled_from(["fixed", "grid", "mc"])


def market(rate, spot, carry):
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(rate),
                                      "STK": tx.Forwards([0.0, 30.0], [spot, spot * math.exp(30.0 * carry)])})


def model(kind, vol, rate, spot):
    if kind == "fixed":
        return tx.Fixed()
    if kind == "grid":
        return tx.BlackScholesGrid("STK", vol)
    return tx.MonteCarlo(tx.GBM("STK", spot, rate, vol), 2000, seed=3)


@BUDGET
@given(rate=rates, carry=rates, vol=vols, spot=spots, m=moneyness, expiry=expiries, kind=models,
       call=st.booleans(), american=st.booleans())
def test_an_option_prices_within_its_bounds_or_raises(rate, carry, vol, spot, m, expiry, kind, call, american):
    mkt = market(rate, spot, carry if kind != "mc" else rate)
    strike = m * spot
    if american and kind != "fixed":
        option = tx.instruments.american_option("STK", strike, expiry, kind="call" if call else "put", start=PRICING)
    else:
        option = tx.instruments.european_option("STK", strike, expiry, kind="call" if call else "put")
    years = (tx.to_ms(expiry) - tx.to_ms(PRICING)) / tx.dates.YEAR_MS
    discount = math.exp(-rate * years)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            value = tx.price(option, mkt, model(kind, vol, rate, spot)).price
        except (ValueError, tx.PricingError):
            return
    assert math.isfinite(value)
    slack = 1e-6 * spot + (0.05 * spot if kind == "mc" else 1e-3 * spot)  # sampling and grid error
    assert value >= -slack
    american = american and kind != "fixed"  # Fixed prices the European
    growth = (carry if kind != "mc" else rate) - rate  # of the spot in discounted terms
    if call:  # worth at most the spot carried to the best exercise time
        assert value <= spot * max(1.0, math.exp(growth * years)) + slack
    else:
        assert value <= strike * (1.0 if american else discount) + slack


@BUDGET
@given(rate=rates, coupon=st.floats(0.0, 0.12), years=st.integers(1, 30), frequency=st.sampled_from([1, 2, 4, 12]))
def test_a_bond_prices_between_its_discounted_flows(rate, coupon, years, frequency):
    mkt = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(rate)})
    maturity = f"{2024 + years}-01-01"
    bond = tx.instruments.fixed_rate_bond(PRICING, maturity, coupon, frequency)
    value = tx.price(bond, mkt, tx.Fixed()).price
    total = tx.price(bond, tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.0)}), tx.Fixed()).price
    last = (tx.to_ms(maturity) - tx.to_ms(PRICING)) / tx.dates.YEAR_MS + 7.0 / 365.0  # dates may roll to a business day
    low = total * math.exp(-max(rate, 0.0) * last)
    high = total * math.exp(-min(rate, 0.0) * last)
    assert math.isfinite(value) and low * (1 - 1e-9) <= value <= high * (1 + 1e-9) + 1e-9
