"""Curves bootstrapped from quotes, against QuantLib's piecewise curves on the same helpers."""
import datetime as dt
import pickle

import numpy as np
import pyarrow as pa
import pytest

import tamrix as tx

ql = pytest.importorskip("QuantLib")

DAY_COUNTS = {"ACT/360": ql.Actual360(), "ACT/365F": ql.Actual365Fixed(),
              "30/360": ql.Thirty360(ql.Thirty360.BondBasis), "30E/360": ql.Thirty360(ql.Thirty360.European)}
FREQUENCIES = {1: ql.Annual, 2: ql.Semiannual, 4: ql.Quarterly, 12: ql.Monthly}
QL_CURVES = {"log_linear_discount": ql.PiecewiseLogLinearDiscount, "linear_zero": ql.PiecewiseLinearZero}
MF = ql.ModifiedFollowing


def quotes(*rows, **common):
    return [dict(instrument=i, tenor=t, rate=r, **common) for i, t, r in rows]


SINGLE = quotes(("deposit", "1W", 0.0300), ("deposit", "1M", 0.0305), ("deposit", "3M", 0.0310),
                ("deposit", "6M", 0.0315), ("fra", "3x9", 0.0320), ("fra", "6x12", 0.0330), ("fra", "12x18", 0.0335),
                ("swap", "2Y", 0.0340), ("swap", "3Y", 0.0350), ("swap", "5Y", 0.0360), ("swap", "7Y", 0.0370),
                ("swap", "10Y", 0.0380), ("swap", "15Y", 0.0385), ("swap", "20Y", 0.0375), ("swap", "30Y", 0.0360))
# every FRA and swap fixes a 6-month index and projects it over the index's own dates
INDEXED = [dict(q, index_tenor="6M") if q["instrument"] != "deposit" else q for q in SINGLE]
# a spot lag of one day, semiannual ACT/365F fixed against 3-month floating
CONVENTIONS = (quotes(("deposit", "1M", 0.030), ("deposit", "3M", 0.031), spot_lag=1, day_count="ACT/365F")
               + quotes(("swap", "1Y", 0.032), ("swap", "2Y", 0.033), ("swap", "5Y", 0.035), ("swap", "10Y", 0.036),
                        spot_lag=1, day_count="ACT/365F", fixed_frequency=2, float_frequency=4))
OIS = quotes(*[("ois", t, r) for t, r in [
    ("1W", 0.0390), ("1M", 0.0388), ("3M", 0.0385), ("6M", 0.0380), ("9M", 0.0375), ("1Y", 0.0370), ("18M", 0.0360),
    ("2Y", 0.0350), ("3Y", 0.0340), ("5Y", 0.0335), ("7Y", 0.0335), ("10Y", 0.0340), ("15Y", 0.0345),
    ("20Y", 0.0345), ("30Y", 0.0340)]])
SIX_MONTH = quotes(("deposit", "6M", 0.0395), ("fra", "1x7", 0.0392), ("fra", "2x8", 0.0390), ("fra", "3x9", 0.0388),
                   ("fra", "6x12", 0.0380), ("fra", "12x18", 0.0370), ("swap", "2Y", 0.0368), ("swap", "3Y", 0.0358),
                   ("swap", "4Y", 0.0352), ("swap", "5Y", 0.0350), ("swap", "7Y", 0.0350), ("swap", "10Y", 0.0355),
                   ("swap", "15Y", 0.0360), ("swap", "20Y", 0.0358), ("swap", "30Y", 0.0352))


def qd(d):
    return ql.Date(d.day, d.month, d.year)


def pyd(d):
    return dt.date(d.year(), d.month(), d.dayOfMonth())


def helper(q, calendar, discount=ql.YieldTermStructureHandle()):
    """QuantLib's helper for one quote, on the conventions tamrix reads from it."""
    lag, rate, tenor = q.get("spot_lag", 2), q["rate"], q["tenor"]
    if q["instrument"] == "deposit":
        return ql.DepositRateHelper(rate, ql.Period(tenor), lag, calendar, MF, False,
                                    DAY_COUNTS[q.get("day_count", "ACT/360")])
    if q["instrument"] == "fra":
        start, end = map(int, tenor.split("x"))
        return ql.FraRateHelper(rate, start, end, lag, calendar, MF, False, DAY_COUNTS[q.get("day_count", "ACT/360")],
                                ql.Pillar.LastRelevantDate, ql.Date(), "index_tenor" in q)
    if q["instrument"] == "ois":
        index = ql.OvernightIndex("ON", 0, ql.EURCurrency(), calendar, ql.Actual360())
        return ql.OISRateHelper(lag, ql.Period(tenor), rate, index, discount, False, 0, ql.Following, ql.Annual,
                                calendar, ql.Period(0, ql.Days), 0.0, ql.Pillar.LastRelevantDate, ql.Date(),
                                ql.RateAveraging.Compound, False)
    months = 12 // q.get("float_frequency", 2)
    index = ql.IborIndex("IBOR", ql.Period(months, ql.Months), lag, ql.EURCurrency(), calendar, MF, False,
                         ql.Actual360())
    return ql.SwapRateHelper(rate, ql.Period(tenor), calendar, FREQUENCIES[q.get("fixed_frequency", 1)], MF,
                             DAY_COUNTS[q.get("day_count", "30/360")], index, ql.QuoteHandle(), ql.Period(0, ql.Days),
                             discount, lag, ql.Pillar.LastRelevantDate, ql.Date(), False, "index_tenor" in q)


def ql_curve(today, rows, interpolation, calendar, discount=None):
    ql.Settings.instance().evaluationDate = qd(today)
    handle = ql.YieldTermStructureHandle(discount) if discount is not None else ql.YieldTermStructureHandle()
    helpers = [helper(q, calendar, handle) for q in rows]
    curve = QL_CURVES[interpolation](qd(today), helpers, ql.Actual365Fixed())
    curve.enableExtrapolation()
    return curve, helpers


def ql_calendar(name):
    return ql.TARGET() if name == "TARGET" else ql.WeekendsOnly()


def assert_same_curve(curve, ql_curve_):
    """Same pillars, and discount factors within 1e-10 at 50 dates to the last pillar."""
    assert curve.pillars.column("date").to_pylist() == [pyd(d) for d in ql_curve_.dates()[1:]]
    today = dt.date.fromisoformat(curve.pricing_date)
    last = pyd(ql_curve_.dates()[-1])
    dates = [today + dt.timedelta(days=int(k)) for k in np.linspace(0, (last - today).days, 50)]
    expected = np.array([ql_curve_.discount(qd(d)) for d in dates])
    np.testing.assert_allclose(curve.discount(dates), expected, rtol=0, atol=1e-10)


# Christmas on TARGET moves the spot date; a pricing date two days before a month's end puts spot on the 31st.
DAYS = [(dt.date(2024, 1, 15), "TARGET"), (dt.date(2024, 1, 29), None), (dt.date(2023, 12, 21), "TARGET"),
        (dt.date(2023, 12, 21), None)]


@pytest.mark.parametrize("interpolation", list(QL_CURVES))
@pytest.mark.parametrize("rows", [SINGLE, INDEXED, CONVENTIONS], ids=["par", "indexed", "conventions"])
@pytest.mark.parametrize("today,calendar", DAYS)
def test_single_curve_matches_quantlib(today, calendar, rows, interpolation):
    expected, _ = ql_curve(today, rows, interpolation, ql_calendar(calendar))
    assert_same_curve(tx.bootstrap(today, rows, interpolation=interpolation, calendar=calendar), expected)


@pytest.mark.parametrize("interpolation", list(QL_CURVES))
@pytest.mark.parametrize("today,calendar", DAYS)
def test_ois_and_dual_curve_match_quantlib(today, calendar, interpolation):
    cal = ql_calendar(calendar)
    ql_ois, _ = ql_curve(today, OIS, interpolation, cal)
    ois = tx.bootstrap(today, OIS, interpolation=interpolation, calendar=calendar)
    assert_same_curve(ois, ql_ois)
    ql_six, _ = ql_curve(today, SIX_MONTH, interpolation, cal, discount=ql_ois)
    six = tx.bootstrap(today, SIX_MONTH, interpolation=interpolation, calendar=calendar, discount=ois)
    assert_same_curve(six, ql_six)


def model_rate(h, projection, discount):
    """A quote's rate on the curves, from the dates of QuantLib's instrument."""
    if isinstance(h, (ql.DepositRateHelper, ql.FraRateHelper)):
        return projection.forward_rate(pyd(h.earliestDate()), pyd(h.maturityDate()))
    swap = h.swap()
    fixed = [ql.as_fixed_rate_coupon(c) for c in swap.fixedLeg()]
    annuity = sum(c.accrualPeriod() * discount.discount(pyd(c.date())) for c in fixed)
    if isinstance(h, ql.OISRateHelper):
        legs = [ql.as_floating_rate_coupon(c) for c in swap.overnightLeg()]
        flt = sum((projection.discount(pyd(c.accrualStartDate())) / projection.discount(pyd(c.accrualEndDate())) - 1)
                  * discount.discount(pyd(c.date())) for c in legs)
    else:
        legs = [ql.as_floating_rate_coupon(c) for c in swap.floatingLeg()]
        flt = sum(c.accrualPeriod() * projection.forward_rate(pyd(c.accrualStartDate()), pyd(c.accrualEndDate()))
                  * discount.discount(pyd(c.date())) for c in legs)
    return flt / annuity


@pytest.mark.parametrize("interpolation", tx.curve.INTERPOLATIONS)
def test_every_quote_reprices(interpolation):
    today, cal = dt.date(2024, 1, 29), ql.WeekendsOnly()
    single = tx.bootstrap(today, SINGLE + quotes(("ois", "40Y", 0.035)), interpolation=interpolation)
    ois = tx.bootstrap(today, OIS, interpolation=interpolation)
    six = tx.bootstrap(today, SIX_MONTH, interpolation=interpolation, discount=ois)
    for rows, projection, discount in [(SINGLE + quotes(("ois", "40Y", 0.035)), single, single),
                                       (OIS, ois, ois), (SIX_MONTH, six, ois)]:
        _, helpers = ql_curve(today, rows, "log_linear_discount", cal)
        for q, h in zip(rows, helpers):
            assert model_rate(h, projection, discount) == pytest.approx(q["rate"], abs=1e-12, rel=0), q


def daily_forwards(curve):
    start = np.datetime64(curve.pricing_date)
    days = np.arange(start, np.datetime64(curve.pillars.column("date")[-1].as_py()) + 1)
    pillars = curve.pillars.column("date").to_numpy().astype("datetime64[D]")
    jumps = np.abs(curve.forward_rate(pillars, pillars + 1) - curve.forward_rate(pillars - 1, pillars))
    return curve.forward_rate(days[:-1], days[1:]), jumps


def test_monotone_convex_keeps_forwards_positive_and_continuous():
    # zero rates falling from 5% at 10 years to under 3% at 30: still positive forwards between them
    rows = quotes(("deposit", "6M", 0.05), ("swap", "1Y", 0.05), ("swap", "10Y", 0.05), ("swap", "30Y", 0.028))
    linear, linear_jumps = daily_forwards(tx.bootstrap("2024-01-15", rows, interpolation="linear_zero"))
    convex, convex_jumps = daily_forwards(tx.bootstrap("2024-01-15", rows, interpolation="monotone_convex"))
    assert linear.min() < -0.01 and linear_jumps.max() > 0.01
    assert convex.min() > 0 and convex_jumps.max() < 5e-4


BAD = [
    ([{"instrument": "bond", "tenor": "5Y", "rate": 0.03}], r"quote row 0 \(bond '5Y'\): unknown instrument"),
    ([{"instrument": None, "tenor": "5Y", "rate": 0.03}], r"quote row 0: 'instrument' is empty"),
    (SINGLE[:2] + [{"instrument": "swap", "tenor": "5Q", "rate": 0.03}], r"quote row 2 \(swap '5Q'\): tenor '5Q'"),
    ([{"instrument": "deposit", "tenor": "0M", "rate": 0.03}], r"quote row 0 \(deposit '0M'\): tenor '0M' is zero"),
    ([{"instrument": "fra", "tenor": "6x3", "rate": 0.03}], r"quote row 0 \(fra '6x3'\): the FRA ends 3 months"),
    ([{"instrument": "fra", "tenor": "6M", "rate": 0.03}], r"quote row 0 \(fra '6M'\): a FRA's tenor is 'AxB'"),
    (SINGLE[:3] + [{"instrument": "swap", "tenor": "3M", "rate": 0.03}],
     r"quote row 3 \(swap '3M'\) and quote row 2 \(deposit '3M'\) both end on"),
    ([{"instrument": "deposit", "tenor": "3M", "rate": float("nan")}], r"quote row 0 \(deposit '3M'\): rate nan"),
    ([{"instrument": "deposit", "tenor": "3M", "rate": None}], r"quote row 0 \(deposit '3M'\): rate None"),
    ([{"instrument": "deposit", "tenor": "3M"}], r"no column 'rate'"),
    ([{"instrument": "swap", "tenor": "5Y", "rate": 0.03, "day_count": "ACT/999"}], r"quote row 0 .*'ACT/999'"),
    ([{"instrument": "swap", "tenor": "5Y", "rate": 0.03, "fixed_frequency": 5}],
     r"quote row 0 \(swap '5Y'\): 'fixed_frequency' .* one of"),
    ([{"instrument": "deposit", "tenor": "3M", "rate": 0.03, "spot_lag": -1}], r"quote row 0 .*'spot_lag'"),
    ([{"instrument": "fra", "tenor": "3x9", "rate": 0.03, "index_tenor": "3M"}], r"quote row 0 .*not the FRA's 6"),
    # a simple rate of -2000% a year needs a negative discount factor
    (SINGLE[:1] + [{"instrument": "deposit", "tenor": "1M", "rate": -20.0}], r"quote row 1 \(deposit '1M'\) stays"),
    ([], r"no rows"),
]


@pytest.mark.parametrize("rows,message", BAD)
def test_quotes_that_cannot_be_solved_name_the_row(rows, message):
    table = pa.Table.from_pylist(rows) if rows else pa.table({c: pa.array([], pa.string())
                                                                for c in ("instrument", "tenor", "rate")})
    with pytest.raises(ValueError, match=message):
        tx.bootstrap("2024-01-15", table)


@pytest.mark.parametrize("kind", ["pyarrow", "batch", "pandas", "polars"])
def test_any_arrow_table_reads_like_a_list_of_dicts(kind):
    rows = CONVENTIONS[:3] + SINGLE[8:]
    table = pa.table({k: [r.get(k) for r in rows] for k in dict.fromkeys(k for r in rows for k in r)})
    table = {"pyarrow": lambda: table, "batch": lambda: table.to_batches()[0], "pandas": lambda: table.to_pandas(),
             "polars": lambda: pytest.importorskip("polars").from_arrow(table)}[kind]()
    assert tx.bootstrap("2024-01-15", table).pillars.equals(tx.bootstrap("2024-01-15", rows).pillars)


def test_shifted_moves_every_quote_and_the_curve_reads_dates_in_any_shape():
    ois = tx.bootstrap("2024-01-29", OIS)
    six = tx.bootstrap("2024-01-29", SIX_MONTH, discount=ois, interpolation="monotone_convex")
    up = pickle.loads(pickle.dumps(six)).shifted(1.0)
    assert up.pillars.column("rate").to_pylist() == pytest.approx([q + 1e-4 for q in six.pillars.column("rate")
                                                                   .to_pylist()], abs=1e-15)
    _, helpers = ql_curve(dt.date(2024, 1, 29), SIX_MONTH, "log_linear_discount", ql.WeekendsOnly())
    for q, h in zip(SIX_MONTH, helpers):
        assert model_rate(h, up, ois) == pytest.approx(q["rate"] + 1e-4, abs=1e-12, rel=0)
    dates = np.array(["2025-03-03", "2031-07-15", "2060-01-01", "2024-01-29"], dtype="datetime64[D]").reshape(2, 2)
    assert six.discount(dates).shape == (2, 2) and isinstance(six.discount("2030-01-01"), float)
    assert six.discount("2024-01-29") == 1.0
    assert six.zero_rate(dates)[1, 1] == pytest.approx(six.zero_rate("2024-01-30"), abs=2e-4)
    assert six.forward_rate("2030-01-02", "2030-07-02") == pytest.approx(
        (six.discount("2030-01-02") / six.discount("2030-07-02") - 1) * 360 / 181, abs=1e-15)
    with pytest.raises(ValueError, match="before the curve's pricing date"):
        six.discount(["2030-01-01", "2023-12-31"])


@pytest.mark.parametrize("interpolation", tx.curve.INTERPOLATIONS)
def test_a_curve_from_discount_factors_hits_them_and_cannot_be_shifted(interpolation):
    dates = ["2024-02-15", "2025-01-15", "2029-01-15", "2034-01-16"]
    curve = tx.Curve("2024-01-15", dates, [0.997, 0.96, 0.8, 0.7], interpolation=interpolation)
    np.testing.assert_allclose(curve.discount(dates), [0.997, 0.96, 0.8, 0.7], rtol=1e-14)
    # after the last pillar the forward there is held flat
    tail = curve.forward_rate(["2034-01-16", "2040-01-16"], ["2034-01-17", "2040-01-17"], "ACT/365F")
    assert tail[1] == pytest.approx(tail[0], abs=1e-6)
    with pytest.raises(ValueError, match="made from discount factors"):
        curve.shifted(1.0)
    with pytest.raises(ValueError, match="not after the previous date"):
        tx.Curve("2024-01-15", ["2025-01-15", "2025-01-15"], [0.96, 0.95])


# conventions the QuantLib comparisons above leave out: business-day tenors, no spot lag, an OIS with its own
# floating frequency, broken tenors, a swap projecting a 1-month index monthly, ACT/ACT and 30E/360 legs
ODD = (quotes(("deposit", "1D", 0.029), spot_lag=1) + quotes(("deposit", "2W", 0.0295), spot_lag=0)
       + quotes(("ois", "3M", 0.030), ("ois", "20M", 0.031), fixed_frequency=2, float_frequency=4, spot_lag=0)
       + quotes(("fra", "9x12", 0.031), index_tenor="3M")
       + quotes(("swap", "13M", 0.033), fixed_frequency=4, float_frequency=12, index_tenor="2M")
       + quotes(("swap", "7Y", 0.034), day_count="30E/360", fixed_frequency=12, float_frequency=12,
                float_day_count="ACT/365F", index_tenor="1M")
       + quotes(("swap", "10Y", 0.035), day_count="ACT/ACT ISDA", fixed_frequency=3, float_frequency=6, spot_lag=3))


@pytest.mark.parametrize("today", [dt.date(2024, 2, 29), dt.date(2023, 12, 29), dt.date(2025, 8, 30)])
def test_the_legs_of_all_quotes_at_once_are_each_quotes_own(today):
    from tamrix.quotes import all_legs, legs, read_quotes
    from tamrix.schedules import business_calendar
    cal = business_calendar("TARGET", today.year - 1, today.year + 12)
    rows = read_quotes(ODD + SIX_MONTH + OIS[9:])
    together = all_legs(rows, np.datetime64(today), cal)
    for i, q in enumerate(rows):
        one = legs(q, np.datetime64(today), cal)
        f, x = together.float_owner == i, together.fixed_owner == i
        for field, pick in [("starts", f), ("ends", f), ("weights", f), ("float_pay", f), ("accruals", x),
                            ("fixed_pay", x)]:
            np.testing.assert_array_equal(getattr(together, field)[pick], getattr(one, field), err_msg=q.name)
        for single in (True, False):
            assert together.pillars(len(rows), single)[i] == one.pillar(single)


@pytest.mark.parametrize("interpolation", tx.curve.INTERPOLATIONS)
def test_the_rate_jacobian_kept_on_the_curve_is_the_one_taken_afresh(interpolation):
    from tamrix.bootstrap import rate_jacobian
    ois = tx.bootstrap("2024-01-15", OIS, interpolation=interpolation, calendar="TARGET")
    six = tx.bootstrap("2024-01-15", SIX_MONTH, interpolation=interpolation, calendar="TARGET", discount=ois)
    for curve in (ois, six):
        quotes_kept, kept = rate_jacobian(curve)
        kept[0, 0] += 1.0  # the caller's copy, not the curve's
        again = pickle.loads(pickle.dumps(curve))
        again._rate_jacobian = None
        quotes_fresh, fresh = rate_jacobian(again)
        assert [q.row for q in quotes_kept] == [q.row for q in quotes_fresh]
        np.testing.assert_array_equal(rate_jacobian(curve)[1], fresh)
        np.testing.assert_array_equal(rate_jacobian(pickle.loads(pickle.dumps(curve)))[1], fresh)


@pytest.mark.parametrize("interpolation", tx.curve.INTERPOLATIONS)
def test_log_discounts_of_several_curves_at_once_are_each_curves_own(interpolation):
    from tamrix.curve import log_discounts
    T = np.r_[0.0, 0.02, 0.5, 1.0, 3.0, 10.0, 30.0]
    # rising, falling, kinked and flat forwards, and a single-pillar curve's two nodes
    Y = -np.cumsum(np.diff(T) * np.array([[0.03, 0.031, 0.035, 0.04, 0.038, 0.036],
                                         [0.05, 0.045, 0.03, 0.02, 0.025, 0.01],
                                         [0.01, 0.06, -0.002, 0.03, 0.03, 0.045],
                                         [0.03, 0.03, 0.03, 0.03, 0.03, 0.03]]), axis=1)
    Y = np.c_[np.zeros(4), Y]
    t = np.r_[0.0, T, 0.3, 2.2, 17.0, 30.5, 45.0]
    np.testing.assert_array_equal(log_discounts(interpolation, T, Y, t),
                                  [log_discounts(interpolation, T, y, t) for y in Y])
    # flat forwards stay flat
    np.testing.assert_allclose(log_discounts(interpolation, T, Y[3], t), -0.03 * t, rtol=1e-14, atol=0)
    np.testing.assert_array_equal(log_discounts(interpolation, T[:2], Y[:, :2], t),
                                  [log_discounts(interpolation, T[:2], y, t) for y in Y[:, :2]])
