"""The recorded cashflows of a contract add up to its price under the fixed
model, whatever mix of payments, track references, resets, choices and
weights made it, NaN and infinite amounts included."""
import math
import warnings

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import tamrix as tx

PRICING = "2024-01-01"
DATES = ["2024-01-01", "2024-07-01", "2025-01-01", "2026-01-01"]
LAST = "2027-01-01"
TRACKS = ["a", "b", "c"]
MARKET = tx.Market(PRICING, "USD", {
    "USD": tx.ZeroRates.flat(0.03),
    "STK": tx.Forwards([0.0, 10.0], [50.0, 60.0]),
    "W": tx.Forwards([0.0, 10.0], [0.25, 0.75]),  # a weight between 0 and 1 at every date
})

# Mostly ordinary amounts; ties (whole numbers, zero) and non-finite ones now and then.
amounts = st.one_of(st.floats(-100.0, 100.0), st.integers(-3, 3).map(float),
                    st.sampled_from([math.nan, math.inf, -math.inf]))
row = st.tuples(st.sampled_from(["pay", "weighted", "add", "reset", ">", "<"]), st.sampled_from(TRACKS),
                st.sampled_from(DATES), st.sampled_from(TRACKS), amounts, st.sampled_from(["USD", "STK"]))


def build(events):
    """A Contract of the events; every track gets a payment after all of them,
    so that each track a row refers to holds a value there ("a", the first, is
    priced)."""
    contract = tx.Contract()
    for track in TRACKS:
        contract.pay(track, LAST, 1.0, "USD")
    for op, track, date, other, amount, asset in events:
        if op == "pay":
            contract.pay(track, date, amount, asset)
        elif op == "weighted":
            contract.pay(track, date, amount, asset, weight="W")
        elif op == "add":
            contract.add_track(track, date, other, amount)
        elif op == "reset":
            contract.reset(track, date)
        elif op == ">":
            contract.holder_choice(track, date, other)
        else:
            contract.issuer_choice(track, date, other)
    return contract


def priced_cashflows(valuation):
    flows = valuation.cashflows
    return [pv for track, pv in zip(flows.column("track").to_pylist(), flows.column("present_value").to_pylist())
            if track == valuation.track]


# The rule tested: the present values of the priced track's cashflows sum to
# the price; NaN exactly when the price is NaN, the same infinity when it is
# infinite, and otherwise within 1e-12 of the larger of |price| and the sum of
# the cashflows' sizes (the sum runs in another order than the engine's fold,
# so cancelling terms leave rounding of the terms' size, not the price's).
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(row, min_size=1, max_size=14))
def test_cashflows_add_up_to_the_price(events):
    contract = build(events)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # chosen tracks without resets warn
        valuation = tx.price(contract, MARKET, tx.Fixed())
    mine = priced_cashflows(valuation)
    total = math.fsum(mine) if all(math.isfinite(v) for v in mine) else sum(mine)
    price = valuation.price
    event("NaN price" if math.isnan(price) else "infinite price" if math.isinf(price) else "finite price")
    assert math.isnan(price) == math.isnan(total), (price, mine)
    if math.isnan(price):
        return
    if math.isinf(price) or math.isinf(total):
        assert price == total, (price, mine)
        return
    scale = max(abs(price), math.fsum(abs(v) for v in mine))
    assert abs(total - price) <= 1e-12 * scale, (price, total, mine)


# "a" holds `held` and chooses (">") against "b", which holds `value`: a NaN
# held value stays, a NaN value is never taken, and the choice's record, the
# value and the cashflows say the same.
@pytest.mark.parametrize("held,value,taken", [
    (math.nan, 2.0, False), (3.0, math.nan, False), (math.nan, math.nan, False),
    (-math.inf, 2.0, True), (1.0, 2.0, True), (2.0, 2.0, False),
])
def test_a_choice_with_nan_keeps_the_held_value(held, value, taken):
    contract = (tx.Contract().holder_choice("a", DATES[1], "b").pay("a", DATES[2], held, "USD")
                .pay("b", DATES[2], value, "USD"))
    valuation = tx.price(contract, MARKET, tx.Fixed())
    df = MARKET.discount(1.0 + 1.0 / 365.0)  # 2025-01-01 is 366 days on
    want = (value if taken else held) * df
    assert valuation.choices[0][0].tolist() == [int(taken)]
    flows = priced_cashflows(valuation)
    if math.isnan(want):
        assert math.isnan(valuation.price) and math.isnan(sum(flows))
    else:
        assert valuation.price == pytest.approx(want, rel=1e-12)
        assert math.fsum(flows) == pytest.approx(want, rel=1e-12)
