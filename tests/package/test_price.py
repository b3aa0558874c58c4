"""price() and Valuation under the fixed model and the grids; grid settings and warnings."""
import math
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from black_scholes import bs_put

import tamrix as tx

from .conftest import PRICING, RATE, df, years

COUPONS = ["2024-07-01", "2025-01-01", "2025-07-01"]


def bond():
    """Semi-annual 2 USD coupons, 100 at the end, and 1 STK on a second track."""
    c = tx.Contract()
    for d in reversed(COUPONS):
        c.pay("bond", d, 2.0, "USD")
    c.pay("bond", COUPONS[-1], 100.0, "USD")
    return c.pay("stock", "2024-04-01", 1.0, "STK")


def test_fixed_valuation_fields(market):
    v = tx.price(bond(), market, tx.Fixed())
    want = sum(2.0 * df(d) for d in COUPONS) + 100.0 * df(COUPONS[-1])
    assert v.price == pytest.approx(want, rel=1e-13)
    assert v.track == "bond" and v.pv.tolist() == [v.price] and v.nodes is None and v.settings == {}
    cf = v.cashflows
    assert cf.schema == tx.valuation.CASHFLOW_SCHEMA
    assert [tx.iso(t) for t in cf.column("date").cast(pa.int64()).to_pylist()] == \
        ["2024-04-01", "2024-07-01", "2025-01-01", "2025-07-01", "2025-07-01"]
    assert cf.column("track").to_pylist() == ["stock", "bond", "bond", "bond", "bond"]
    assert cf.column("asset").to_pylist() == ["STK", "USD", "USD", "USD", "USD"]
    bond_rows = pa.compute.equal(cf.column("track"), "bond")
    assert sorted(cf.filter(bond_rows).column("amount").to_pylist()) == pytest.approx([2.0, 2.0, 2.0, 100.0])
    assert sum(cf.filter(bond_rows).column("present_value").to_pylist()) == pytest.approx(v.price, rel=1e-13)
    stock = cf.filter(pa.compute.invert(bond_rows)).to_pylist()[0]
    assert stock["amount"] == pytest.approx(100.0 * math.exp(RATE * years("2024-04-01")), rel=1e-12)
    frame = v.to_pandas()
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == cf.column_names and len(frame) == 5


def test_fixed_prices_other_tracks_on_request(market):
    assert tx.price(bond(), market, tx.Fixed(), track="stock").price == pytest.approx(100.0, rel=1e-12)


def test_price_argument_errors(market):
    with pytest.raises(TypeError, match="market must be a tamrix.Market"):
        tx.price(bond(), market.dataset(), tx.Fixed())
    with pytest.raises(TypeError, match="model must be Fixed, MonteCarlo"):
        tx.price(bond(), market, "fixed")
    with pytest.raises(ValueError, match="no events"):
        tx.price(tx.Contract(), market, tx.Fixed())


def european(kind, strike=100.0, date="2025-01-01"):
    """At ``date`` the holder takes the better of nothing and the payoff track."""
    sign = 1.0 if kind == "call" else -1.0
    return (tx.Contract().holder_choice("opt", date, "ex")
            .pay("ex", date, sign, "STK").pay("ex", date, -sign * strike, "USD"))


def american_put(strike, dates, resets=True):
    c = tx.Contract()
    for i, d in enumerate(dates):
        c.holder_choice("opt", d, "ex").pay("ex", d, strike, "USD").pay("ex", d, -1.0, "STK")
        if resets and i < len(dates) - 1:
            c.reset("ex", d)
    return c


def test_black_scholes_grid_european_put(market):
    t = years("2025-01-01")
    v = tx.price(european("put"), market, tx.BlackScholesGrid("STK", 0.2))
    assert v.price == pytest.approx(bs_put(100.0, 100.0, RATE, 0.2, t), abs=2e-3)
    s = v.settings
    assert s == {"nodes": 150, "width": pytest.approx(5 * 0.2 * math.sqrt(t)), "timestep": 1 / 365,
                 "density": 0.1, "concentrate_at": "today's level", "damping_steps": 0}
    assert v.nodes.shape == v.pv.shape == (301,)
    assert v.nodes[150] == pytest.approx(100.0) and v.nodes[0] > v.nodes[-1]
    assert v.pv[150] == v.price
    # each node's value is the put at that node's spot (away from the grid's edges)
    inner = slice(90, 211, 15)
    want = [bs_put(s, 100.0, RATE, 0.2, t) for s in v.nodes[inner]]
    assert v.pv[inner] == pytest.approx(want, abs=2e-3)
    assert v.cashflows.num_rows == 0
    assert any(len(flags) for flags in v.choices.values())



@pytest.mark.parametrize("options", [{"density": None}, {"concentrate_at": 100.0, "density": 0.05},
                                     {"concentrate_at": 120.0}, {"damping_steps": 2}],
                         ids=["even", "dense_at_strike", "off_centre", "damped"])
def test_grid_mesh_options_price_the_same_put(market, options):
    t = years("2025-01-01")
    v = tx.price(european("put"), market, tx.BlackScholesGrid("STK", 0.2, nodes=300, **options))
    assert v.price == pytest.approx(bs_put(100.0, 100.0, RATE, 0.2, t), abs=2e-3)
    assert v.nodes[300] == pytest.approx(100.0) and np.all(np.diff(v.nodes) < 0)


@pytest.mark.parametrize("make, text", [
    (lambda: tx.BlackScholesGrid("STK", 0.2, density=0.0), "density must be positive"),
    (lambda: tx.BlackScholesGrid("STK", 0.2, concentrate_at=-5.0), "spot level and must be positive"),
    (lambda: tx.BlackScholesGrid("STK", 0.2, damping_steps=-1), "damping_steps"),
    (lambda: tx.HullWhiteGrid(0.05, 0.01, convexity="end"), "'midpoint' or 'start'"),
    (lambda: tx.HullWhiteGrid(0.05, 0.01, concentrate_at=math.nan), "finite"),
])
def test_grid_numerics_options_say_what_is_wrong(make, text):
    with pytest.raises(ValueError, match=text):
        make()

def test_american_put_on_grid_is_worth_more_than_european(market):
    dates = [f"2024-{m:02d}-01" for m in range(2, 13)] + ["2025-01-01"]
    model = tx.BlackScholesGrid("STK", 0.2, nodes=200, timestep=1 / 365)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        american = tx.price(american_put(110.0, dates), market, model).price
    european_put = tx.price(european("put", 110.0), market, model).price
    assert american > european_put + 0.1
    # and never below immediate exercise
    assert american >= 10.0


def test_american_choice_without_resets_warns(market):
    dates = ["2024-06-01", "2024-09-01", "2025-01-01"]
    with pytest.warns(UserWarning, match="track 'ex' is chosen at 3 dates but never reset") as caught:
        tx.price(american_put(110.0, dates, resets=False), market, tx.BlackScholesGrid("STK", 0.2))
    assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tx.price(american_put(110.0, dates[:1], resets=False), market, tx.BlackScholesGrid("STK", 0.2))


def test_early_choices_under_monte_carlo_use_regression_unless_told(market):
    dates = ["2024-06-01", "2025-01-01"]
    model = tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 2000, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        early = tx.price(american_put(110.0, dates), market, model)
        european = tx.price(american_put(110.0, dates[1:]), market, model)
    assert early.settings["exercise"] == "regression" and european.settings["exercise"] == "pathwise"
    told = tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 2000, seed=1, exercise="pathwise")
    with pytest.warns(RuntimeWarning, match="perfect foresight"):
        foresight = tx.price(american_put(110.0, dates), market, told)
    assert foresight.price > early.price


def test_hull_white_grid_straight_bond_matches_curve(market):
    c = tx.Contract()
    for d in reversed(COUPONS):
        c.pay("bond", d, 2.0, "USD")
    c.pay("bond", COUPONS[-1], 100.0, "USD")
    v = tx.price(c, market, tx.HullWhiteGrid(0.05, 0.01))
    assert v.price == pytest.approx(tx.price(c, market, tx.Fixed()).price, rel=1e-4)
    assert v.settings["nodes"] == 200 and v.nodes.shape == (401,)
    assert v.nodes[200] == pytest.approx(RATE, abs=1e-9)
    assert v.settings["width"] == pytest.approx(5 * tx.HullWhiteGrid(0.05, 0.01).rate_sd(years(COUPONS[-1])))


@pytest.mark.parametrize("model,warns", [
    (tx.BlackScholesGrid("STK", 0.2, width=0.5), True),     # 2.5 sd
    (tx.BlackScholesGrid("STK", 0.2, width=3.2), True),     # 16 sd
    (tx.BlackScholesGrid("STK", 0.2, width=1.0), False),    # 5 sd
    (tx.BlackScholesGrid("STK", 0.2), False),
    (tx.HullWhiteGrid(0.0, 0.01, width=0.02), True),        # 2 sd
    (tx.HullWhiteGrid(0.0, 0.01, width=0.2), True),         # 20 sd
    (tx.HullWhiteGrid(0.0, 0.01, width=0.05), False),
])
def test_grid_width_warning(market, model, warns):
    c = tx.Contract().pay("a", tx.to_ms(PRICING) + tx.dates.YEAR_MS, 1.0, "USD")  # maturity of one year
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        v = tx.price(c, market, model)
    mine = [w for w in caught if "half-width" in str(w.message)]
    assert len(mine) == (1 if warns else 0)
    if warns:
        assert mine[0].filename == __file__
    if model.width is not None:
        assert v.settings["width"] == model.width


@pytest.mark.parametrize("make,match", [
    (lambda: tx.BlackScholesGrid("STK", -0.1), "vol must be finite"),
    (lambda: tx.BlackScholesGrid("STK", float("nan")), "vol must be finite"),
    (lambda: tx.HullWhiteGrid(0.05, -0.01), "vol must be finite and not negative"),
    (lambda: tx.HullWhiteGrid(0.05, float("nan")), "vol must be finite"),
    (lambda: tx.HullWhiteGrid(float("nan"), 0.01), "mean_reversion must be finite"),
])
def test_grid_parameter_errors(make, match):
    with pytest.raises(ValueError, match=match):
        make()


@pytest.mark.parametrize("model,match", [
    (tx.BlackScholesGrid("STK", 0.2, width=-1.0), "width must be positive"),
    (tx.BlackScholesGrid("STK", 0.2, nodes=0), "nodes must be at least 5 a side"),
    (tx.HullWhiteGrid(0.05, 0.01, timestep=0.0), "timestep must be positive"),
])
def test_grid_settings_errors(market, model, match):
    with pytest.raises(ValueError, match=match):
        tx.price(european("call"), market, model)


@pytest.mark.parametrize("make,match", [
    (lambda: tx.BlackScholesGrid("STK", 20.0), "vol 20 is 2000% a year"),
    (lambda: tx.GBM("STK", 100.0, RATE, 20.0), "vol 20 is 2000% a year"),
    (lambda: tx.HullWhiteGrid(0.05, 1.0), "vol 1 is 100% a year"),
])
def test_vol_written_in_percent_warns(make, match):
    with pytest.warns(UserWarning, match=match) as caught:
        make()
    assert caught[0].filename == __file__
