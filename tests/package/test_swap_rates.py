"""Fair rates and annuities of swaps against QuantLib's VanillaSwap."""
import pytest

import tamrix as tx

from .test_floating import PRICING, curves  # noqa: F401  (the dual curves as a fixture)

ql = pytest.importorskip("QuantLib")


def quantlib_swap(discount, projection, payer, rate, spread, notional, fixed_months):
    """The swap in QuantLib on the same discount factors (log-linear between pillars)."""
    today = ql.Date(15, 1, 2024)
    ql.Settings.instance().evaluationDate = today

    def handle(curve):
        dates = [today] + [ql.Date(d.day, d.month, d.year) for d in curve.pillars.column("date").to_pylist()]
        return ql.YieldTermStructureHandle(ql.DiscountCurve(dates, [1.0] + curve.pillars.column("discount").to_pylist(),
                                                            ql.Actual365Fixed()))
    cal = ql.WeekendsOnly()
    index = ql.IborIndex("E6M", ql.Period(6, ql.Months), 0, ql.EURCurrency(), cal, ql.ModifiedFollowing, False,
                         ql.Actual360(), handle(projection))
    start, end = ql.Date(20, 3, 2024), ql.Date(20, 3, 2031)

    def sched(months):
        return ql.Schedule(start, end, ql.Period(months, ql.Months), cal, ql.ModifiedFollowing, ql.ModifiedFollowing,
                           ql.DateGeneration.Forward, False)
    swap = ql.VanillaSwap(ql.VanillaSwap.Payer if payer else ql.VanillaSwap.Receiver, notional, sched(fixed_months),
                          rate, ql.Thirty360(ql.Thirty360.BondBasis), sched(6), index, spread, ql.Actual360())
    swap.setPricingEngine(ql.DiscountingSwapEngine(handle(discount)))
    return swap


@pytest.mark.parametrize("indexed, payer, rate, spread, frequency", [
    (True, True, 0.0342, 0.0, 1), (True, False, 0.0342, 0.001, 1), (True, True, 0.03, -0.0025, 2),
    (False, True, 0.0342, 0.0, 1), (False, False, 0.05, 0.0, 2),
])
def test_fair_rate_and_annuity_match_quantlib(curves, indexed, payer, rate, spread, frequency):
    ois, six = curves
    notional = 1_000_000.0
    # without an index the floating leg is the notional exchange: an index projected on the discount curve
    market = tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"EURIBOR6M": six} if indexed else None)
    swap = tx.instruments.interest_rate_swap("2024-03-20", "2031-03-20", rate, frequency, notional, payer,
                                             currency="EUR", index="EURIBOR6M" if indexed else None, spread=spread)
    reference = quantlib_swap(ois, six if indexed else ois, payer, rate, spread, notional, 12 // frequency)
    assert tx.fair_rate(swap, market) == pytest.approx(reference.fairRate(), abs=1e-10)
    assert tx.annuity(swap, market) == pytest.approx(abs(reference.fixedLegBPS()) / 1e-4, rel=1e-12)


def test_at_its_fair_rate_a_swap_is_worth_nothing(curves):
    ois, six = curves
    market = tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"EURIBOR6M": six})
    args = ("2024-07-22", "2034-07-20", 0.02, 2, 5e6, False)
    fair = tx.fair_rate(tx.instruments.interest_rate_swap(*args, currency="EUR", index="EURIBOR6M", spread=0.002),
                        market)
    at_par = tx.instruments.interest_rate_swap(*args[:2], fair, *args[3:], currency="EUR", index="EURIBOR6M",
                                               spread=0.002)
    assert tx.price(at_par, market, tx.Fixed()).price == pytest.approx(0.0, abs=1e-9 * 5e6)


def test_bad_input_is_refused(curves):
    ois, _ = curves
    market = tx.Market(PRICING, "EUR", {"EUR": ois})
    bond = tx.instruments.fixed_rate_bond("2024-03-20", "2029-03-20", 0.04, 1, currency="EUR")
    with pytest.raises(TypeError, match="made by tamrix.instruments.interest_rate_swap"):
        tx.fair_rate(bond, market)
    with pytest.raises(ValueError, match="before the pricing date"):
        tx.annuity(tx.instruments.interest_rate_swap("2023-03-20", "2029-03-20", 0.03, currency="EUR"), market)
    with pytest.raises(ValueError, match="base currency is 'EUR'"):
        tx.fair_rate(tx.instruments.interest_rate_swap("2024-03-20", "2029-03-20", 0.03, currency="USD"), market)
