"""Exercise boundaries read from the grid's choices, against QuantLib's American put."""
import datetime as dt
import math

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import tamrix as tx
from tamrix.boundary import BOUNDARY_SCHEMA

from .conftest import RATE

PRICING, EXPIRY = "2024-01-15", "2025-01-14"


def put_market():
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.06),
                                     "STK": tx.Forwards([0.0, 30.0], [36.0, 36.0 * math.exp(30 * 0.06)])})


def at(table, date):
    rows = table.filter(pc.equal(table.column("date"), pa.scalar(tx.to_ms(date), pa.timestamp("ms", tz="UTC"))))
    assert rows.num_rows == 1
    return rows.to_pylist()[0]


def spacing(nodes, levels):
    """The distance between the two nodes around each level (levels lie midway)."""
    x = np.sort(nodes)
    i = np.clip(np.searchsorted(x, levels), 1, len(x) - 1)
    return x[i] - x[i - 1]


def quantlib_critical_spot(ql, start, tol=1e-6):
    """The largest spot where QuantLib's FD American put (K=40, 6%, 20%) is worth
    no more than exercising it (within tol), by bisection."""
    d = dt.date.fromisoformat(start)
    today = ql.Date(d.day, d.month, d.year)
    ql.Settings.instance().evaluationDate = today
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, 0.06, ql.Actual365Fixed(), ql.Continuous))
    vol = ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), 0.2, ql.Actual365Fixed()))
    spot = ql.SimpleQuote(36.0)
    put = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, 40.0), ql.AmericanExercise(today, ql.Date(14, 1, 2025)))
    put.setPricingEngine(ql.FdBlackScholesVanillaEngine(
        ql.BlackScholesProcess(ql.QuoteHandle(spot), curve, vol), 800, 1600))
    low, high = 25.0, 40.0
    while high - low > 1e-3:
        mid = 0.5 * (low + high)
        spot.setValue(mid)
        low, high = (low, mid) if put.NPV() - (40.0 - mid) > tol else (mid, high)
    return 0.5 * (low + high)


@pytest.fixture(scope="module")
def american_put():
    """An American put (K=40, S=36, 6 %, vol 20 %, 1 year), exercisable every 6 hours
    so that every midnight is an exercise time, on the default grid."""
    put = tx.instruments.american_option("STK", 40.0, EXPIRY, "put", exercise_steps=4 * 365, start=PRICING)
    return put, tx.price(put, put_market(), tx.BlackScholesGrid("STK", 0.2))


def test_american_put_boundary_matches_a_fine_grid_at_every_date_to_one_node(american_put):
    put, v = american_put
    boundary = v.exercise_boundary()
    assert boundary.schema == BOUNDARY_SCHEMA
    assert boundary.num_rows == 4 * 365 + 1
    assert set(boundary.column("exercise").to_pylist()) == {"below"}
    assert set(boundary.column("track").to_pylist()) == {"option"}
    fine = tx.price(put, put_market(), tx.BlackScholesGrid("STK", 0.2, nodes=2000, timestep=1 / 4000))
    critical = boundary.column("critical").to_numpy()
    reference = fine.exercise_boundary().column("critical").to_numpy()
    assert np.all(np.abs(critical - reference) <= spacing(v.nodes, critical))
    # a put's critical spot rises towards the strike as expiry nears, give or take a node
    highest = np.maximum.accumulate(critical)
    assert np.all(highest - critical <= 1.01 * spacing(v.nodes, highest))  # midway points of uneven nodes
    assert critical[-1] == pytest.approx(40.0, abs=spacing(v.nodes, 40.0))


def test_american_put_boundary_matches_quantlib(american_put):
    # QuantLib's critical spot, found where its price leaves the exercise value, is itself
    # uncertain by a few hundredths: it moves by 0.02 to 0.07 between its 800 x 1600 and
    # 1600 x 3200 grids. So the check is to the node spacing of an evenly spaced default
    # grid (the spot times e^(width/nodes) - 1), not to a mesh concentrated finer than that.
    ql = pytest.importorskip("QuantLib")
    _, v = american_put
    boundary = v.exercise_boundary()
    even = math.expm1(v.settings["width"] / v.settings["nodes"])
    for date in ("2024-01-15", "2024-07-15", "2024-12-01"):
        critical = at(boundary, date)["critical"]
        assert abs(critical - quantlib_critical_spot(ql, date)) <= critical * even, date


@pytest.mark.parametrize("kind, side", [("call", "above"), ("put", "below")])
def test_european_boundary_is_the_strike_within_half_a_node(market, kind, side):
    v = tx.price(tx.instruments.european_option("STK", 100.0, "2025-01-01", kind), market,
                 tx.BlackScholesGrid("STK", 0.2))
    [row] = v.exercise_boundary().to_pylist()
    below, above = np.max(v.nodes[v.nodes < 100.0]), np.min(v.nodes[v.nodes > 100.0])
    assert below < row["critical"] < above and row["exercise"] == side
    assert tx.iso(tx.to_ms(row["date"])) == "2025-01-01"


@pytest.mark.parametrize("amount, side", [(1.0, "everywhere"), (-1.0, "never")])
def test_a_choice_that_never_switches_has_no_critical_level(market, amount, side):
    sure = tx.Contract().holder_choice("opt", "2025-01-01", "ex").pay("ex", "2025-01-01", amount, "USD")
    [row] = tx.price(sure, market, tx.BlackScholesGrid("STK", 0.2, nodes=50)).exercise_boundary().to_pylist()
    assert row["critical"] is None and row["exercise"] == side and row["track"] == "opt"


def test_hull_white_levels_are_short_rates_at_each_date(market):
    # on a flat curve the short rate of the centre node is r + σ²/(2a²)·(1 - e^{-at})²
    a, vol = 0.05, 0.01
    model = tx.HullWhiteGrid(a, vol)
    for t in (0.0, 1.0, 4.0):
        centre = model.node_values(np.zeros(1), market, t)[0]
        assert centre == pytest.approx(RATE + vol ** 2 / (2 * a * a) * (1 - math.exp(-a * t)) ** 2, abs=1e-9)
    # a callable bond is called where rates are low
    call_dates = ["2025-01-01", "2026-01-01", "2027-01-01"]
    bond = tx.instruments.callable_bond("2024-01-01", "2028-01-01", 0.06, 1, call_dates, currency="USD")
    boundary = tx.price(bond, market, model).exercise_boundary()
    assert boundary.column("exercise").to_pylist() == ["below"] * 3
    assert [tx.iso(tx.to_ms(d)) for d in boundary.column("date").to_pylist()] == call_dates
    assert all(0.0 < c < 0.2 for c in boundary.column("critical").to_pylist())


@pytest.mark.parametrize("make, text", [
    (lambda m: tx.price(tx.instruments.european_option("STK", 100.0, "2025-01-01", "call"), m,
                        tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 10, seed=1)), "needs a valuation on"),
    (lambda m: tx.price(tx.Contract().pay("b", "2025-01-01", 1.0, "USD"), m, tx.BlackScholesGrid("STK", 0.2)),
     "has no choices"),
])
def test_boundary_errors(market, make, text):
    with pytest.raises(ValueError, match=text):
        make(market).exercise_boundary()
