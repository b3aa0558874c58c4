"""Bond analytics and seasoned bonds against QuantLib's BondFunctions and bond engine."""
import datetime as dt
import pickle

import pytest

import tamrix as tx

ql = pytest.importorskip("QuantLib")

FLAT = 0.0325
QL_DAY_COUNTS = {"30/360": ql.Thirty360(ql.Thirty360.BondBasis), "30E/360": ql.Thirty360(ql.Thirty360.European),
                 "ACT/360": ql.Actual360(), "ACT/365F": ql.Actual365Fixed(),
                 "ACT/ACT ISDA": ql.ActualActual(ql.ActualActual.ISDA)}
QL_ROLLS = {"following": ql.Following, "modified_following": ql.ModifiedFollowing}


def qd(text):
    d = dt.date.fromisoformat(str(text)[:10])
    return ql.Date(d.day, d.month, d.year)


def market(pricing):
    return tx.Market(pricing, "USD", {"USD": tx.ZeroRates.flat(FLAT)})


def quantlib_bond(pricing, issue, maturity, coupon, frequency, day_count, convention, settlement_days, notional):
    """The same bond in QuantLib, on the same flat continuous Actual/365F curve."""
    ql.Settings.instance().evaluationDate = qd(pricing)
    sched = ql.Schedule(qd(issue), qd(maturity), ql.Period(12 // frequency, ql.Months), ql.WeekendsOnly(),
                        QL_ROLLS[convention], QL_ROLLS[convention], ql.DateGeneration.Forward, False)
    bond = ql.FixedRateBond(settlement_days, notional, sched, [coupon], QL_DAY_COUNTS[day_count],
                            QL_ROLLS[convention])
    curve = ql.YieldTermStructureHandle(ql.FlatForward(qd(pricing), FLAT, ql.Actual365Fixed(), ql.Continuous))
    bond.setPricingEngine(ql.DiscountingBondEngine(curve))
    return bond, curve


# seasoned 10-year bonds priced mid-period (2024-05-18 is a Saturday: settlement rolls to Monday)
BONDS = [
    ("2024-05-14", "2019-03-15", "2029-03-15", 0.045, 2, "30/360", "following", 0, 100.0),
    ("2024-05-14", "2019-03-15", "2029-03-15", 0.045, 2, "30/360", "following", 2, 1_000_000.0),
    ("2024-05-18", "2016-08-31", "2026-08-31", 0.0375, 4, "ACT/360", "modified_following", 1, 100.0),
    ("2024-02-07", "2015-10-30", "2025-10-30", 0.052, 1, "ACT/ACT ISDA", "following", 3, 250.0),
    ("2024-09-30", "2021-01-31", "2031-01-31", 0.028, 2, "30E/360", "modified_following", 2, 100.0),
    ("2024-11-12", "2020-06-15", "2030-06-15", 0.061, 12, "ACT/365F", "following", 2, 100.0),
]


@pytest.mark.parametrize("pricing, issue, maturity, coupon, frequency, day_count, convention, days, notional", BONDS)
def test_bond_analytics_match_quantlib(pricing, issue, maturity, coupon, frequency, day_count, convention, days,
                                       notional):
    bond = tx.instruments.fixed_rate_bond(issue, maturity, coupon, frequency, notional, day_count,
                                          convention=convention, settlement_days=days)
    got = tx.bond_analytics(bond, market(pricing))
    reference, curve = quantlib_bond(pricing, issue, maturity, coupon, frequency, day_count, convention, days,
                                     notional)
    settle = reference.settlementDate()
    dc, freq = QL_DAY_COUNTS[day_count], frequency  # a QuantLib Frequency is its number of periods a year
    assert qd(got.settlement_date) == settle
    assert got.accrued == pytest.approx(ql.BondFunctions.accruedAmount(reference, settle), abs=1e-10)
    assert got.accrued > 0.0  # priced mid-period
    assert got.dirty_price == pytest.approx(ql.BondFunctions.dirtyPrice(reference, curve.currentLink(), settle),
                                            abs=1e-10)
    assert got.clean_price == pytest.approx(ql.BondFunctions.cleanPrice(reference, curve.currentLink(), settle),
                                            abs=1e-10)
    # QuantLib's solver stops at its accuracy: ask it for the last digits
    ql_yield = ql.BondFunctions.bondYield(reference, ql.BondPrice(got.clean_price, ql.BondPrice.Clean), dc,
                                          ql.Compounded, freq, settle, 1e-15, 200, 0.05)
    assert got.yield_to_maturity == pytest.approx(ql_yield, abs=1e-12)
    rate = ql.InterestRate(got.yield_to_maturity, dc, ql.Compounded, freq)
    assert got.modified_duration == pytest.approx(
        ql.BondFunctions.duration(reference, rate, ql.Duration.Modified, settle), abs=1e-10)
    assert got.convexity == pytest.approx(ql.BondFunctions.convexity(reference, rate, settle), abs=1e-10)
    assert got.price_from_yield(0.041) == pytest.approx(
        ql.BondFunctions.cleanPrice(reference, ql.InterestRate(0.041, dc, ql.Compounded, freq), settle), abs=1e-10)


@pytest.mark.parametrize("day_count", ["ACT/365F", "ACT/ACT ISDA"])
def test_a_continuous_yield_on_another_day_count_matches_quantlib(day_count):
    pricing, issue, maturity, coupon, frequency, _, convention, days, notional = BONDS[1]
    bond = tx.instruments.fixed_rate_bond(issue, maturity, coupon, frequency, notional, convention=convention,
                                          settlement_days=days)
    got = tx.bond_analytics(bond, market(pricing), yield_compounding="continuous", day_count=day_count)
    reference, _ = quantlib_bond(*BONDS[1])
    settle, dc = reference.settlementDate(), QL_DAY_COUNTS[day_count]
    ql_yield = ql.BondFunctions.bondYield(reference, ql.BondPrice(got.clean_price, ql.BondPrice.Clean), dc,
                                          ql.Continuous, ql.Annual, settle, 1e-15, 200, 0.05)
    assert got.yield_to_maturity == pytest.approx(ql_yield, abs=1e-12)
    rate = ql.InterestRate(got.yield_to_maturity, dc, ql.Continuous, ql.Annual)
    assert got.modified_duration == pytest.approx(
        ql.BondFunctions.duration(reference, rate, ql.Duration.Modified, settle), abs=1e-10)
    assert got.convexity == pytest.approx(ql.BondFunctions.convexity(reference, rate, settle), abs=1e-10)
    assert got.price_from_yield(got.yield_to_maturity) == pytest.approx(got.clean_price, abs=1e-10)


@pytest.mark.parametrize("pricing, issue, maturity, coupon, frequency, day_count, convention, days, notional", BONDS)
def test_a_seasoned_bond_prices_its_flows_after_settlement(pricing, issue, maturity, coupon, frequency, day_count,
                                                           convention, days, notional):
    bond = tx.instruments.fixed_rate_bond(issue, maturity, coupon, frequency, notional, day_count,
                                          convention=convention, settlement_days=days)
    mkt = market(pricing)
    got = tx.price(bond, mkt, tx.Fixed()).price
    reference, curve = quantlib_bond(pricing, issue, maturity, coupon, frequency, day_count, convention, days,
                                     notional)
    # the value at the pricing date of the flows after settlement: QuantLib's dirty price is at settlement
    expected = reference.dirtyPrice() * notional / 100.0 * curve.discount(reference.settlementDate())
    assert got == pytest.approx(expected, abs=1e-10 * notional)
    if days == 0:
        assert got == pytest.approx(reference.NPV(), abs=1e-10 * notional)


def test_flows_on_the_settlement_date_are_left_out():
    # pricing on a coupon date: that coupon is gone, the next period has accrued nothing
    bond = tx.instruments.fixed_rate_bond("2019-03-15", "2029-03-15", 0.045, 2)
    mkt = market("2024-03-15")
    analytics = tx.bond_analytics(bond, mkt)
    assert analytics.accrued == 0.0
    later = [r for r in bond.to_arrow().to_pylist() if r["time"] > dt.datetime(2024, 3, 15)]
    expected = sum(r["quantity"] * mkt.discount((r["time"] - dt.datetime(2024, 3, 15)).days / 365.0) for r in later)
    assert tx.price(bond, mkt, tx.Fixed()).price == pytest.approx(expected, rel=1e-13)
    assert analytics.dirty_price == pytest.approx(expected, rel=1e-13)


def test_a_seasoned_bond_survives_pickling_and_a_change_drops_its_terms():
    bond = tx.instruments.fixed_rate_bond("2019-03-15", "2029-03-15", 0.045, 2, settlement_days=2)
    mkt = market("2024-05-14")
    value = tx.price(bond, mkt, tx.Fixed()).price
    copy = pickle.loads(pickle.dumps(bond))
    assert copy.terms == bond.terms
    assert tx.price(copy, mkt, tx.Fixed()).price == value
    copy.pay("bond", "2030-01-02", 1.0, "USD")  # no longer the bond its terms describe
    assert copy.terms is None
    with pytest.raises(tx.PricingError, match="before the pricing date"):
        tx.price(copy, mkt, tx.Fixed())


def test_bad_input_is_refused():
    mkt = market("2024-05-14")
    swap = tx.instruments.interest_rate_swap("2024-06-17", "2029-06-17", 0.03)
    with pytest.raises(TypeError, match="made by tamrix.instruments.fixed_rate_bond"):
        tx.bond_analytics(swap, mkt)
    bond = tx.instruments.fixed_rate_bond("2019-03-15", "2029-03-15", 0.045, 2)
    with pytest.raises(ValueError, match="yield_compounding"):
        tx.bond_analytics(bond, mkt, yield_compounding="simple")
    with pytest.raises(ValueError, match="unknown day count"):
        tx.bond_analytics(bond, mkt, day_count="ACT/999")
    with pytest.raises(ValueError, match="settlement_days"):
        tx.instruments.fixed_rate_bond("2019-03-15", "2029-03-15", 0.045, 2, settlement_days=-1)
    with pytest.raises(ValueError, match="not after its settlement date"):
        tx.price(bond, market("2029-03-16"), tx.Fixed())
    with pytest.raises(ValueError, match="not after its settlement date"):
        tx.bond_analytics(bond, market("2029-03-16"))


def test_every_entry_point_prices_a_seasoned_bond_as_price_does():
    m = market("2024-05-17")
    bond = tx.instruments.fixed_rate_bond("2019-03-15", "2029-03-15", 0.045, 2, 100.0, settlement_days=2)
    want = tx.price(bond, m, tx.Fixed()).price
    book = {"a": bond, "b": tx.instruments.fixed_rate_bond("2020-01-15", "2027-01-15", 0.03, 1, 100.0)}
    one_table = tx.price_many(book, m, tx.Fixed()).column("price").to_pylist()
    by_workers = tx.price_many(book, m, tx.Fixed(), greeks=True, workers=1).column("price").to_pylist()
    assert one_table[0] == by_workers[0] == want
    assert tx.greeks(bond, m, tx.Fixed()).price == want
    assert tx.ladder(bond, m, tx.Fixed(), scenarios={"rate": [0.0]}).column("price").to_pylist() == [want]
