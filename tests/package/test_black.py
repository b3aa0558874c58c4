"""Black prices and implied volatilities: round trips over a million random
options, QuantLib's Black formula and implied standard deviation, the
no-arbitrage bounds and broadcasting."""
import math
import warnings

import numpy as np
import pytest

from tamrix.black import black_price, implied_vol


def random_options(n, seed):
    """Moneyness e^±3, expiries from a day to 30 years, vols from 1% to 300%,
    forwards across six orders of magnitude, calls and puts, discounts."""
    rng = np.random.default_rng(seed)
    forward = np.exp(rng.uniform(math.log(1e-2), math.log(1e4), n))
    strike = forward * np.exp(rng.uniform(-3, 3, n))
    expiry = np.exp(rng.uniform(math.log(1 / 365), math.log(30), n))
    vol = np.exp(rng.uniform(math.log(0.01), math.log(3), n))
    discount = rng.uniform(0.2, 1.0, n)
    is_call = rng.uniform(size=n) < 0.5
    return forward, strike, expiry, vol, discount, is_call


def time_value(price, forward, strike, discount, is_call):
    return price / discount - np.maximum(np.where(is_call, forward - strike, strike - forward), 0.0)


def test_round_trip_of_a_million_options():
    f, k, t, v, d, call = random_options(10**6, seed=1)
    kind = np.where(call, "call", "put")
    price = black_price(f, k, t, v, discount=d, kind=kind)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vol = implied_vol(price, f, k, t, discount=d, kind=kind)
    assert not np.isnan(vol).any() and (vol >= 0).all()
    back = black_price(f, k, t, vol, discount=d, kind=kind)
    carries_time_value = time_value(price, f, k, d, call) > 1e-12 * f
    assert carries_time_value.mean() > 0.3  # the rest are worth their intrinsic value to 12 digits
    error = np.abs(back[carries_time_value] / price[carries_time_value] - 1)
    assert error.max() <= 1e-12, f"worst relative price error {error.max():.3g}"


def test_agrees_with_quantlib():
    """QuantLib's Black formula loses digits to cancellation in small time
    values and its solver cannot pin a vol the price hardly depends on, so
    the cases compared carry a time value above 1% (price) or 0.01% (vol) of
    the forward and a price elasticity to the vol above 0.1."""
    ql = pytest.importorskip("QuantLib")
    f, k, t, v, d, call = random_options(1500, seed=2)
    kind = np.where(call, "call", "put")
    price = black_price(f, k, t, v, discount=d, kind=kind)
    vol = implied_vol(price, f, k, t, discount=d, kind=kind)
    tv = time_value(price, f, k, d, call)
    compared_prices = compared_vols = 0
    for i in range(len(f)):
        s = v[i] * math.sqrt(t[i])
        option_type = ql.Option.Call if call[i] else ql.Option.Put
        ql_price = ql.blackFormula(option_type, k[i], f[i], s, d[i])
        if tv[i] > 1e-2 * f[i]:
            assert ql_price == pytest.approx(price[i], rel=1e-13, abs=0)
            compared_prices += 1
        if tv[i] <= 1e-4 * f[i]:
            continue
        d1 = math.log(f[i] / k[i]) / s + s / 2
        elasticity = d[i] * f[i] * math.exp(-d1 * d1 / 2) / math.sqrt(2 * math.pi) * s / price[i]
        if elasticity > 0.1:
            try:
                sd = ql.blackFormulaImpliedStdDev(option_type, k[i], f[i], price[i], d[i], 0.0, 1.1 * s, 1e-15, 1000)
            except RuntimeError:
                continue
            assert sd / math.sqrt(t[i]) == pytest.approx(vol[i], rel=1e-10, abs=0), (f[i], k[i], t[i], v[i], call[i])
            compared_vols += 1
    assert compared_prices > 200 and compared_vols > 200


NaN = math.nan


@pytest.mark.parametrize("price, forward, strike, expiry, discount, kind, vol", [
    (9.0, 110, 100, 1, 0.9, "call", 0.0),              # at the discounted intrinsic
    (6 * 0.37, 103, 97, 1, 0.37, "call", 0.0),         # that, divided by the discount, just below
    (0.0, 100, 110, 1, 1.0, "call", 0.0),              # worthless out of the money
    (99.0, 110, 100, 1, 0.9, "call", math.inf),        # at the discounted forward
    (90.0, 110, 100, 1, 0.9, "put", math.inf),         # at the discounted strike
    (8.99, 110, 100, 1, 0.9, "call", NaN),             # below intrinsic
    (-1e-9, 100, 110, 1, 1.0, "put", NaN),             # negative
    (100.5, 110, 100, 1, 1.0, "put", NaN),             # above the strike
    (5.0, 100, 100, 0, 1.0, "call", NaN),              # time value with no time
    (5.0, -100, 100, 1, 1.0, "call", NaN),             # negative forward
    (5.0, 100, 0, 1, 1.0, "put", NaN),                 # zero strike
    (5.0, 100, 100, -0.5, 1.0, "call", NaN),           # negative expiry
    (5.0, 100, 100, 1, math.inf, "call", NaN),         # infinite discount
    (NaN, 100, 100, 1, 1.0, "call", NaN),              # not a number
])
def test_bounds_and_invalid_inputs(price, forward, strike, expiry, discount, kind, vol):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = implied_vol(price, forward, strike, expiry, discount=discount, kind=kind)
    assert got == vol or (math.isnan(vol) and math.isnan(got))
    assert len(caught) == math.isnan(vol)


def test_one_warning_counts_the_nan_vols():
    price = np.array([[5.0, 200.0, 8.0], [-1.0, 7.0, 150.0]])
    with pytest.warns(RuntimeWarning, match="^3 of 6 prices") as caught:
        vol = implied_vol(price, 100.0, 100.0, 1.0)
    assert len(caught) == 1
    np.testing.assert_array_equal(np.isnan(vol), [[False, True, False], [True, False, True]])


@pytest.mark.parametrize("forward, strike, expiry, vol, kind, shape", [
    (100.0, 110.0, 1.0, 0.2, "call", ()),
    (100.0, [90.0, 110.0], 1.0, 0.2, "put", (2,)),
    (np.array([[100.0], [120.0]]), [90.0, 100.0, 110.0], 1.0, 0.2, "call", (2, 3)),
    (100.0, 100.0, np.array([0.5, 1.0, 2.0]).reshape(3, 1, 1), [0.1, 0.3], ["call", "put"], (3, 1, 2)),
    (100.0, np.zeros((0, 2)) + 100, 1.0, 0.2, "call", (0, 2)),
])
def test_broadcasting(forward, strike, expiry, vol, kind, shape):
    price = black_price(forward, strike, expiry, vol, discount=0.8, kind=kind)
    back = implied_vol(price, forward, strike, expiry, discount=0.8, kind=kind)
    if shape == ():
        assert type(price) is float and type(back) is float
    assert np.shape(price) == shape and np.shape(back) == shape
    args = np.broadcast_arrays(forward, strike, expiry, vol, np.asarray(kind))
    for f, k, t, v, c in zip(*(a.reshape(-1) for a in args)):
        assert black_price(float(f), float(k), float(t), float(v), discount=0.8, kind=str(c)) in np.ravel(price)
    np.testing.assert_allclose(back, np.broadcast_to(vol, shape), rtol=1e-12)


@pytest.mark.parametrize("call, error, match", [
    (lambda: implied_vol(5.0, 100, 100, 1.0, kind="Call"), ValueError, "kind must be 'call' or 'put'"),
    (lambda: black_price(100, 100, 1.0, 0.2, kind=["call", "straddle"]), ValueError, "'straddle'"),
    (lambda: implied_vol("5", 100, 100, 1.0), TypeError, "price must be real numbers"),
    (lambda: black_price(100, [90, 100], 1.0, [0.1, 0.2, 0.3]), ValueError, "do not broadcast"),
])
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()
