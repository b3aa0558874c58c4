"""Floating legs projected on an index curve and discounted on the currency's curve."""
import numpy as np
import pyarrow as pa
import pytest

import tamrix as tx

PRICING = "2024-01-15"
OIS = [("1M", 0.0388), ("6M", 0.038), ("1Y", 0.037), ("2Y", 0.035), ("5Y", 0.0335), ("10Y", 0.034)]
SIX = [("deposit", "6M", 0.0395), ("fra", "6x12", 0.038), ("swap", "2Y", 0.0368), ("swap", "5Y", 0.035),
       ("swap", "10Y", 0.0355)]


@pytest.fixture(scope="module")
def curves():
    ois = tx.bootstrap(PRICING, [{"instrument": "ois", "tenor": t, "rate": r} for t, r in OIS])
    six = tx.bootstrap(PRICING, [{"instrument": i, "tenor": t, "rate": r} for i, t, r in SIX], discount=ois)
    return ois, six


@pytest.fixture(scope="module")
def market(curves):
    ois, six = curves
    return tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"EURIBOR6M": six})


def quantlib_swap(curves, payer, rate, spread, notional, start=None, end=None, fixing=None):
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(15, 1, 2024)
    ql.Settings.instance().evaluationDate = today

    def handle(curve):  # the same discount factors, log-linear between pillars, as QuantLib's DiscountCurve
        dates = [today] + [ql.Date(d.day, d.month, d.year) for d in curve.pillars.column("date").to_pylist()]
        return ql.YieldTermStructureHandle(ql.DiscountCurve(dates, [1.0] + curve.pillars.column("discount").to_pylist(),
                                                            ql.Actual365Fixed()))
    ois, six = (handle(c) for c in curves)
    cal = ql.WeekendsOnly()
    index = ql.IborIndex("E6M", ql.Period(6, ql.Months), 0, ql.EURCurrency(), cal, ql.ModifiedFollowing, False,
                         ql.Actual360(), six)
    start, end = start or ql.Date(20, 3, 2024), end or ql.Date(20, 3, 2031)
    if fixing is not None:
        index.addFixing(*fixing, True)

    def sched(months):
        return ql.Schedule(start, end, ql.Period(months, ql.Months), cal, ql.ModifiedFollowing, ql.ModifiedFollowing,
                           ql.DateGeneration.Forward, False)
    swap = ql.VanillaSwap(ql.VanillaSwap.Payer if payer else ql.VanillaSwap.Receiver, notional, sched(12), rate,
                          ql.Thirty360(ql.Thirty360.BondBasis), sched(6), index, spread, ql.Actual360())
    swap.setPricingEngine(ql.DiscountingSwapEngine(ois))
    return swap


@pytest.mark.parametrize("payer,rate,spread", [(True, 0.0342, 0.0), (False, 0.0342, 0.001), (True, 0.03, -0.0025)])
def test_a_dual_curve_swap_matches_quantlib(market, curves, payer, rate, spread):
    notional = 1_000_000.0
    swap = tx.instruments.interest_rate_swap("2024-03-20", "2031-03-20", rate, 1, notional, payer, currency="EUR",
                                             index="EURIBOR6M", spread=spread)
    ql_swap = quantlib_swap(curves, payer, rate, spread, notional)
    assert tx.price(swap, market, tx.Fixed()).price == pytest.approx(ql_swap.NPV(), abs=1e-8 * notional)


def test_a_note_on_the_discount_curve_is_worth_par_at_issue(curves):
    ois, _ = curves
    market = tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"OIS6M": ois})
    note = tx.instruments.floating_rate_note("2024-03-20", "2029-03-20", "OIS6M", 2, 0.0, 100.0, currency="EUR")
    assert tx.price(note, market, tx.Fixed()).price == pytest.approx(100.0 * ois.discount("2024-03-20"), rel=1e-13)


def test_the_hull_white_grid_holds_the_basis_fixed(market):
    swap = tx.instruments.interest_rate_swap("2024-03-20", "2031-03-20", 0.0342, 1, 100.0, True, currency="EUR",
                                             index="EURIBOR6M")
    fixed = tx.price(swap, market, tx.Fixed()).price
    grid = tx.price(swap, market, tx.HullWhiteGrid(0.03, 0.01)).price
    assert grid == pytest.approx(fixed, abs=2e-6 * 100.0)


def test_a_book_of_floating_swaps_goes_as_one_table(market):
    book = {f"s{k}": tx.instruments.interest_rate_swap("2024-03-20", f"{2026 + k}-03-20", 0.034, 1, 100.0, True,
                                                       currency="EUR", index="EURIBOR6M") for k in range(4)}
    result = tx.price_many(book, market, tx.Fixed())
    assert result.column("price").to_pylist() == [tx.price(c, market, tx.Fixed()).price for c in book.values()]


@pytest.mark.parametrize("make,error", [
    (lambda m: tx.instruments.interest_rate_swap("2024-03-20", "2026-03-20", 0.03, index="OTHER", currency="EUR"),
     "use the index 'OTHER'; the market's indices are 'EURIBOR6M'"),
    (lambda m: tx.instruments.floating_rate_note("2023-09-20", "2026-03-20", "EURIBOR6M"),
     "no fixing of 'EURIBOR6M' on 2023-09-20"),
])
def test_coupons_the_market_cannot_project_are_refused(market, make, error):
    with pytest.raises(ValueError, match=error):
        tx.price(make(market), market, tx.Fixed())


def test_index_curves_are_checked(curves):
    ois, six = curves
    with pytest.raises(TypeError, match="a projection curve is a tamrix.Curve"):
        tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"X": tx.ZeroRates.flat(0.03)})
    with pytest.raises(ValueError, match="was built for the pricing date 2024-01-15"):
        tx.Market("2024-01-16", "EUR", {"EUR": tx.ZeroRates.flat(0.03)}, indices={"X": six})
    with pytest.raises(ValueError, match="index must be the name"):
        tx.instruments.interest_rate_swap("2024-03-20", "2026-03-20", 0.03, index="")


def test_a_swaption_on_an_index_projecting_the_discount_curve_is_the_plain_one(curves):
    ois, _ = curves
    market = tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"OIS6M": ois})
    grid = tx.HullWhiteGrid(0.03, 0.01)
    plain = tx.instruments.bermudan_swaption("2025-01-15", "2032-01-15", 0.034, currency="EUR")
    indexed = tx.instruments.bermudan_swaption("2025-01-15", "2032-01-15", 0.034, currency="EUR", index="OIS6M")
    # the same value; the floating coupons' dates add lattice times, hence not to the last digit
    assert tx.price(indexed, market, grid).price == pytest.approx(tx.price(plain, market, grid).price, rel=1e-6)


@pytest.mark.parametrize("payer", [True, False])
def test_without_vol_a_dual_curve_swaption_is_worth_its_swap_or_nothing(market, payer):
    # one exercise date: the option on the forward-starting swap, which the Fixed model values
    args = ("2026-03-20", "2031-03-20", 0.0342, 1, 100.0, payer)
    swaption = tx.instruments.bermudan_swaption(*args, exercise_dates=["2026-03-20"], currency="EUR",
                                                index="EURIBOR6M")
    swap = tx.price(tx.instruments.interest_rate_swap(*args, currency="EUR", index="EURIBOR6M"), market,
                    tx.Fixed()).price
    got = tx.price(swaption, market, tx.HullWhiteGrid(0.03, 1e-6)).price
    assert got == pytest.approx(max(swap, 0.0), abs=1e-5)


def test_exercise_dates_must_start_floating_periods():
    with pytest.raises(ValueError, match="does not start a floating period"):
        tx.instruments.bermudan_swaption("2025-01-15", "2030-01-15", 0.03, 2, index="EURIBOR6M", float_frequency=1)


SEASONED_FIXING = 0.0391  # the coupon from 2023-09-20 to 2024-03-20 fixed before the pricing date


@pytest.mark.parametrize("payer,spread", [(True, 0.0), (False, 0.0015)])
def test_a_seasoned_swap_takes_its_fixing_as_quantlib_does(curves, payer, spread):
    ql = pytest.importorskip("QuantLib")
    ois, six = curves
    market = tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"EURIBOR6M": six},
                       fixings={"EURIBOR6M": {"2023-09-20": SEASONED_FIXING}})
    notional = 1_000_000.0
    swap = tx.instruments.interest_rate_swap("2023-09-20", "2030-09-20", 0.0342, 1, notional, payer, currency="EUR",
                                             index="EURIBOR6M", spread=spread)
    ql_swap = quantlib_swap(curves, payer, 0.0342, spread, notional, start=ql.Date(20, 9, 2023),
                            end=ql.Date(20, 9, 2030), fixing=(ql.Date(20, 9, 2023), SEASONED_FIXING))
    assert tx.price(swap, market, tx.Fixed()).price == pytest.approx(ql_swap.NPV(), abs=1e-8 * notional)


def test_a_seasoned_note_needs_its_fixing(curves):
    ois, six = curves
    note = tx.instruments.floating_rate_note("2023-09-20", "2028-09-20", "EURIBOR6M", 2, 0.0, 100.0, currency="EUR")
    bare = tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"EURIBOR6M": six})
    with pytest.raises(ValueError, match="no fixing of 'EURIBOR6M' on 2023-09-20"):
        tx.price(note, bare, tx.Fixed())
    fixed = tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"EURIBOR6M": six},
                      fixings={"EURIBOR6M": pa.table({"date": ["2023-09-20"], "rate": [SEASONED_FIXING]})})
    # the fixed coupon is a known amount at its end; the rest as a new note from then
    accrual = (np.datetime64("2024-03-20") - np.datetime64("2023-09-20")).astype(int) / 360.0
    rest = tx.price(tx.instruments.floating_rate_note("2024-03-20", "2028-09-20", "EURIBOR6M", 2, 0.0, 100.0,
                                                      currency="EUR"), fixed, tx.Fixed()).price
    want = rest + 100.0 * SEASONED_FIXING * accrual * ois.discount("2024-03-20")
    assert tx.price(note, fixed, tx.Fixed()).price == pytest.approx(want, rel=1e-12)
    # a started swap written without an index cannot hold its fixing: it says how to write it
    plain = tx.instruments.interest_rate_swap("2023-09-20", "2030-09-20", 0.0342, 1, 1e6, currency="EUR")
    with pytest.raises(ValueError, match=r"started on 2023-09-20, before the pricing date .*index="):
        tx.price(plain, bare, tx.Fixed())
