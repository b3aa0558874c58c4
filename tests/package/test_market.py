"""Market: pricing date, curves, validation and what the engine sees."""
import datetime as dt
import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import tamrix as tx

from .conftest import PRICING, RATE, df, years


@pytest.mark.parametrize("date", [
    dt.date(2024, 1, 1), dt.datetime(2024, 1, 1), "2024-01-01", "2024-01-01T00:00:00Z",
    np.datetime64("2024-01-01"), pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-01 01:00", tz="Europe/Paris"),
])
def test_pricing_date_forms_agree(date):
    m = tx.Market(date, "USD", {"USD": tx.ZeroRates.flat(RATE)})
    assert m.pricing_ms == 1704067200000
    assert m.pricing_date == "2024-01-01"


def zero_bond_prices(market, dates):
    c = tx.Contract()
    for i, d in enumerate(dates):
        c.pay(f"z{i}", d, 1.0, "USD")
    return [tx.price(c, market, tx.Fixed(), track=f"z{i}").price for i in range(len(dates))]


def test_zero_curve_by_dates_equals_by_year_fractions_and_matches_discount():
    dates = ["2024-07-01", "2025-01-01", "2029-01-01"]
    rates = [0.02, 0.03, 0.045]
    by_dates = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates(dates, rates)})
    by_years = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates([years(d) for d in dates], rates)})
    assert np.array_equal(by_dates.dataset()["ASSETS"]["USD"][1], by_years.dataset()["ASSETS"]["USD"][1])
    # before the first point, between points (r·t linear) and at a point
    probe = ["2024-03-01", "2024-07-01", "2026-06-15", "2029-01-01"]
    engine = zero_bond_prices(by_dates, probe)
    want = [by_dates.discount(years(d)) for d in probe]
    assert engine == pytest.approx(want, rel=1e-12)
    assert want[0] == pytest.approx(math.exp(-0.02 * years(probe[0])), rel=1e-14)
    assert by_dates.discount(np.array([years(d) for d in probe])).tolist() == want
    # after the last point the last rate is held flat, in the engine too
    assert by_dates.discount(6.0) == pytest.approx(math.exp(-0.045 * 6.0), rel=1e-14)
    assert zero_bond_prices(by_dates, ["2030-01-01"])[0] == pytest.approx(by_dates.discount(years("2030-01-01")),
                                                                           rel=1e-12)


def test_flat_shorthands():
    m = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.04), "GLD": tx.Forwards.flat(1900.0)})
    c = tx.Contract().pay("a", "2030-01-01", 2.0, "GLD")
    assert tx.price(c, m, tx.Fixed()).price == pytest.approx(2 * 1900 * math.exp(-0.04 * years("2030-01-01")),
                                                             rel=1e-12)


def test_forwards_after_pricing_date_held_flat_back():
    m = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE),
                                   "STK": tx.Forwards(["2025-01-01", "2026-01-01"], [110.0, 120.0])})
    table = m.dataset()["ASSETS"]["STK"][1]
    assert table[0].tolist() == [0.0, 110.0]
    assert m.spot("STK") == 110.0
    for date in ["2024-01-01", "2024-06-01"]:
        c = tx.Contract().pay("a", date, 1.0, "STK")
        assert tx.price(c, m, tx.Fixed()).price == pytest.approx(110.0 * df(date), rel=1e-12)


BAD = [
    ("empty", tx.ZeroRates([], []), "empty"),
    ("unsorted", tx.ZeroRates([1.0, 0.5], [0.01, 0.02]), "point 1: time 0.5 is not after"),
    ("repeated", tx.ZeroRates(["2025-01-01", "2025-01-01"], [0.01, 0.02]), "point 1"),
    ("nan time", tx.ZeroRates([0.5, float("nan")], [0.01, 0.02]), "point 1: time nan"),
    ("nan rate", tx.ZeroRates([0.5, 1.0], [0.01, float("nan")]), r"point 1 \(t=1\): rate nan"),
    ("nan forward", tx.Forwards([0.5, 1.0], [float("nan"), 1.0]), "point 0"),
    ("zero forward", tx.Forwards([0.5, 1.0], [1.0, 0.0]), "point 1 .*forward 0 is not positive"),
    ("negative forward", tx.Forwards([0.5, 1.0], [-1.0, 1.0]), "point 0 .*not positive"),
    ("length mismatch", tx.Forwards([0.5, 1.0], [1.0]), "2 times but 1 values"),
    ("bad date", tx.Forwards(["2025-13-01"], [1.0]), "point 0"),
    # a zero rate before the pricing date would make today's discount factor other than 1
    ("rate before today", tx.ZeroRates([-1.0, 2.0], [0.01, 0.02]), "point 0: time -1 years is before the pricing"),
    ("rate dated before today", tx.ZeroRates(["2023-06-01", "2025-01-01"], [0.01, 0.02]),
     "point 0: 2023-06-01 is before the pricing date"),
]


@pytest.mark.parametrize("_,curve,match", BAD, ids=[b[0] for b in BAD])
def test_bad_curve_fails_at_construction_naming_asset_and_point(_, curve, match):
    curves = {"USD": tx.ZeroRates.flat(RATE)}
    name = "USD" if isinstance(curve, tx.ZeroRates) else "OIL"
    curves[name] = curve
    with pytest.raises(ValueError, match=f"curve of '{name}'.*{match}" if match != "empty" else f"'{name}' is empty"):
        tx.Market(PRICING, "USD", curves)


@pytest.mark.parametrize("curves,error,match", [
    ({"EUR": tx.ZeroRates.flat(0.01)}, ValueError, "no curve for the base currency 'USD'"),
    ({"USD": tx.Forwards.flat(1.0)}, ValueError, "needs a ZeroRates curve"),
    ({"USD": tx.ZeroRates.flat(0.01), "STK": 100.0}, TypeError, "curve of 'STK' is a float"),
])
def test_market_structure_errors(curves, error, match):
    with pytest.raises(error, match=match):
        tx.Market(PRICING, "USD", curves)


def test_shifted_moves_the_base_curve_only():
    m = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates([1.0, 5.0], [0.02, 0.03]), "STK": tx.Forwards.flat(50.0)})
    up = m.shifted(100)
    assert up.discount(3.0) == pytest.approx(m.discount(3.0) * math.exp(-0.01 * 3.0), rel=1e-12)
    assert up.spot("STK") == 50.0 and up.pricing_ms == m.pricing_ms


def test_rates_written_in_percent_warn():
    with pytest.warns(UserWarning, match=r"point 1: rate 3.5 is 350% a year; rates are decimals") as caught:
        tx.Market(PRICING, "USD", {"USD": tx.ZeroRates([1.0, 2.0], [0.5, 3.5])})
    assert caught[0].filename == __file__


STEEP = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates([0.5, 2.0], [0.02, 0.04])})


@pytest.mark.parametrize("t,want", [
    (0.25, math.exp(-0.02 * 0.25)),  # before the first point: its rate held flat
    (-0.25, math.exp(0.02 * 0.25)),
    (1, math.exp(-(0.01 + 0.07 / 1.5 * 0.5))),  # r·t linear between points
    (np.float32(2.0), math.exp(-0.08)),
    (3.0, math.exp(-0.12)),  # the last rate held flat after the last point
    ([0.5, 3.0], [math.exp(-0.01), math.exp(-0.12)]),
    (np.array([[0.0, 0.5], [2.0, 3.0]]), [[1.0, math.exp(-0.01)], [math.exp(-0.08), math.exp(-0.12)]]),
    (np.linspace(0.0, 3.0, 7)[::3], [1.0, math.exp(-(0.01 + 0.07 / 1.5)), math.exp(-0.12)]),
    (np.array([]), []),
], ids=["before first", "before pricing date", "between", "float32 at a point", "after last", "list",
        "2-d", "strided", "empty"])
def test_discount_numbers_and_arrays(t, want):
    got = STEEP.discount(t)
    if np.ndim(t) == 0:
        assert type(got) is float
    else:
        assert isinstance(got, np.ndarray) and got.shape == np.shape(t)
    np.testing.assert_allclose(got, want, rtol=1e-14)


@pytest.mark.parametrize("market,t,match", [
    (STEEP, 1000.5, "the curve of 'USD' ends at 1000 years; no discount factor at 1000.5"),
    (STEEP, [1.0, 2000.0], "ends at 1000 years; no discount factor at 2000"),
    (tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03)}), -0.5,
     "the curve of 'USD' starts at 0 years; no discount factor at -0.5"),
    (STEEP, float("nan"), "no discount factor of 'USD' at nan"),
    (STEEP, [0.5, float("inf")], "no discount factor of 'USD' at inf"),
])
def test_discount_outside_the_curve_is_a_value_error(market, t, match):
    with pytest.raises(ValueError, match=match):
        market.discount(t)


def test_dataset_is_built_once_and_cannot_be_corrupted():
    m = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03), "STK": tx.Forwards.flat(100.0)})
    first = m.dataset()
    first["FIXED"] = {}
    first["ASSETS"]["GBP"] = first["ASSETS"].pop("USD")
    with pytest.raises(ValueError, match="read-only"):
        first["ASSETS"]["STK"][1][0, 1] = 1.0
    with pytest.raises(ValueError):
        first["ASSETS"]["STK"][1].setflags(write=True)
    again = m.dataset()
    assert sorted(again) == ["ASSETS", "BASE", "PRICING_TS"] and sorted(again["ASSETS"]) == ["STK", "USD"]
    assert again["ASSETS"]["STK"][1][0, 1] == 100.0
    for name, value in [("base", "GBP"), ("pricing_ms", 0), ("curves", {})]:
        with pytest.raises(AttributeError):
            setattr(m, name, value)
    with pytest.raises(TypeError):
        m.curves["USD"] = tx.ZeroRates.flat(0.5)
    assert m.discount(1.0) == pytest.approx(math.exp(-0.03), rel=1e-15)


def test_market_survives_pickling():
    m = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates([0.5, 2.0], [0.02, 0.04]), "STK": tx.Forwards.flat(100.0)})
    back = pickle.loads(pickle.dumps(m))
    assert back.discount(1.5) == m.discount(1.5) and back.spot("STK") == 100.0 and back.base == "USD"
    with pytest.raises(ValueError, match="read-only"):
        back.dataset()["ASSETS"]["USD"][1][0, 1] = 1.0


def test_spot_of_forwards_starting_before_the_pricing_date():
    # ln F linear through the pricing date: the geometric mean of 100 and 121
    m = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE), "STK": tx.Forwards([-1.0, 1.0], [100.0, 121.0])})
    assert m.spot("STK") == pytest.approx(110.0, rel=1e-14)


def test_events_past_a_curves_last_point_warn_once_per_market():
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates([1.0, 10.0], [0.03, 0.035])})
    long_bond = tx.instruments.fixed_rate_bond(PRICING, "2044-01-01", 0.04, 1, currency="USD")
    with pytest.warns(UserWarning, match=r"until 2044-01-01, after the last point of the curve of 'USD'"):
        tx.price(long_bond, market, tx.Fixed())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tx.price(long_bond, market, tx.Fixed())  # said once for this market
        tx.price(tx.instruments.fixed_rate_bond(PRICING, "2030-01-01", 0.04, 1, currency="USD"), market, tx.Fixed())
