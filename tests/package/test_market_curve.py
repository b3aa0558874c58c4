"""A bootstrapped tamrix.Curve as a market's discount curve."""
import numpy as np
import pytest

import tamrix as tx

PRICING = "2024-01-15"
QUOTES = [{"instrument": "deposit", "tenor": "6M", "rate": 0.0395}, {"instrument": "fra", "tenor": "6x12", "rate": 0.038},
          {"instrument": "swap", "tenor": "2Y", "rate": 0.0368}, {"instrument": "swap", "tenor": "5Y", "rate": 0.035},
          {"instrument": "swap", "tenor": "10Y", "rate": 0.0355}]
DATES = np.array(["2024-03-01", "2024-07-17", "2025-01-15", "2026-06-30", "2029-01-17", "2033-12-30", "2034-01-17",
                  "2040-05-05"], dtype="datetime64[D]")


@pytest.mark.parametrize("interpolation,tolerance", [
    ("log_linear_discount", 1e-14), ("linear_zero", 1e-9), ("monotone_convex", 1e-9)])
def test_the_engine_discounts_on_the_curve(interpolation, tolerance):
    curve = tx.bootstrap(PRICING, QUOTES, interpolation=interpolation)
    market = tx.Market(PRICING, "USD", {"USD": curve})
    want = curve.discount(DATES)  # the last date lies after the last pillar: the curve's own extrapolation
    years = (DATES - np.datetime64(PRICING)).astype(np.int64) / 365.0
    np.testing.assert_allclose(market.discount(years), want, rtol=tolerance, atol=0)
    # a payment on each date, priced by the engine under Fixed
    contract = tx.Contract()
    for d in DATES:
        contract.pay("leg", str(d), 1.0, "USD")
    assert tx.price(contract, market, tx.Fixed()).price == pytest.approx(want.sum(), rel=tolerance)


def test_a_curve_for_another_date_is_refused():
    curve = tx.bootstrap(PRICING, QUOTES)
    with pytest.raises(ValueError, match="built for the pricing date 2024-01-15, the market prices at 2024-01-16"):
        tx.Market("2024-01-16", "USD", {"USD": curve})


def test_a_shifted_market_moves_the_curves_zero_rates():
    curve = tx.bootstrap(PRICING, QUOTES)
    market = tx.Market(PRICING, "USD", {"USD": curve})
    t = np.array([0.5, 3.0, 12.0])
    np.testing.assert_allclose(market.shifted(10.0).discount(t), market.discount(t) * np.exp(-0.001 * t), rtol=1e-13)
