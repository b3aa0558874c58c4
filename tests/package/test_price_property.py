"""For random markets, contracts and models within the documented ranges, a
price is a finite number within the bounds no-arbitrage gives, or an error:
never NaN, ±inf or a number outside the bounds."""
import math
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tamrix as tx

PRICING = "2024-01-01"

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


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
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
    if call:
        assert value <= spot * (1.0 if american else math.exp((carry if kind != "mc" else rate) * years)
                                * discount) + slack
    else:
        assert value <= strike * (1.0 if american else discount) + slack


@settings(max_examples=40, deadline=None)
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
