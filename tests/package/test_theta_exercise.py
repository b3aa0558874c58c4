"""Theta of an American put across its exercise boundary, against QuantLib's
finite-difference engine. Where the put is exercised now and at every nearby
date it is worth K - S throughout, so its theta is 0."""
import math

import pytest

import tamrix as tx

ql = pytest.importorskip("QuantLib")

SPOT, RATE, VOL = 36.0, 0.06, 0.2
PRICING, EXPIRY = "2024-01-01", "2024-12-31"  # 365 days: T = 1


@pytest.fixture(scope="module")
def market():
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE),
                                     "STK": tx.Forwards([0.0, 10.0], [SPOT, SPOT * math.exp(10 * RATE)])})


def quantlib_theta(strike: float) -> float:
    """QuantLib's theta of the same put: American exercise, Crank-Nicolson,
    4000 time steps and 2001 spot nodes (at 1000 steps its theta within a
    few nodes of the boundary still moves by 7e-3)."""
    today = ql.Date(1, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, ql.Actual365Fixed(), ql.Continuous))
    vol = ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), VOL, ql.Actual365Fixed()))
    process = ql.BlackScholesProcess(ql.QuoteHandle(ql.SimpleQuote(SPOT)), curve, vol)
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, strike), ql.AmericanExercise(today, today + 365))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 4000, 2001, 0, ql.FdmSchemeDesc.CrankNicolson()))
    return option.theta()


# Tolerance against QuantLib, 2e-3: its theta is the one-sided difference to
# its value 0.99/365 of a year later, which errs by about half the second time
# derivative times that step (8.4e-4 at K = 36, where its grids agree to 2e-6),
# and within a few nodes of the boundary its figure moves by up to 6e-4 between
# grids of 4000 and 8000 steps. The package's theta is second order in its
# 0.001 step (one per exercise date); 500 nodes a side resolve it next to the
# boundary, where the default 150 err by about 2e-3. In the exercise region both are 0; there the package's three
# values are exactly K - S at every node, so its theta is 0 up to rounding.
# The boundary today lies at a spot of 36.15 for K = 43.8 and 35.84 for 43.4.
@pytest.mark.parametrize("strike,exercised", [
    (60.0, True), (50.0, True), (46.0, True),  # deep in the exercise region
    (43.8, True),                              # just inside it
    (43.4, False),                             # just outside
    (43.0, False), (40.0, False), (36.0, False), (30.0, False),  # continuation
])
def test_american_put_theta_across_the_exercise_boundary(market, strike, exercised):
    put = tx.instruments.american_option("STK", strike, EXPIRY, "put", start=PRICING)
    g = tx.greeks(put, market, tx.BlackScholesGrid("STK", VOL, nodes=500))
    reference = quantlib_theta(strike)
    assert g.theta == pytest.approx(reference, abs=2e-3)
    if exercised:
        assert g.price == pytest.approx(strike - SPOT, abs=1e-9)
        assert abs(g.theta) < 1e-9
        assert abs(reference) < 1e-4
    else:
        assert g.price > strike - SPOT + 1e-3
        assert g.theta < -0.01
