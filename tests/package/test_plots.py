"""Plots draw what the valuation holds and return their Axes."""
import sys

import numpy as np
import pytest

import tamrix as tx

from .conftest import RATE

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

EXPIRY = "2025-01-01"


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_pv_profile_draws_node_values_and_payoff(market):
    v = tx.price(tx.instruments.european_option("STK", 100.0, EXPIRY, "put"), market, tx.BlackScholesGrid("STK", 0.2))
    ax = tx.plots.pv_profile(v, payoff=lambda s: np.maximum(100.0 - s, 0.0))
    value, payoff = ax.get_lines()
    x, y = value.get_data()
    assert np.array_equal(y, v.pv[np.isin(v.nodes, x)]) and x.min() < 100.0 < x.max()
    assert np.array_equal(payoff.get_ydata(), np.maximum(100.0 - x, 0.0))
    with pytest.raises(ValueError, match="3 values for 301 nodes"):
        tx.plots.pv_profile(v, payoff=np.zeros(3))


def test_boundary_plot_follows_the_table(market):
    put = tx.instruments.american_option("STK", 110.0, EXPIRY, "put", exercise_steps=12, start="2024-01-01")
    v = tx.price(put, market, tx.BlackScholesGrid("STK", 0.2, nodes=200))
    ax = tx.plots.exercise_boundary(v)
    [line] = ax.get_lines()
    assert np.allclose(line.get_ydata(), v.exercise_boundary().column("critical").to_numpy())


def test_cashflow_ladder_has_amount_and_present_value_bars(market):
    bond = tx.instruments.fixed_rate_bond("2024-01-01", "2027-01-01", 0.05, 1, currency="USD")
    v = tx.price(bond, market, tx.Fixed())
    ax = tx.plots.cashflow_ladder(v)
    heights = [p.get_height() for p in ax.patches]
    assert heights[:3] == pytest.approx(v.cashflows.column("amount").to_pylist())
    assert heights[3:] == pytest.approx(v.cashflows.column("present_value").to_pylist())


def test_path_values_histogram_counts_every_path(market):
    v = tx.price(tx.instruments.european_option("STK", 100.0, EXPIRY, "call"), market,
                 tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 500, seed=2))
    ax = tx.plots.path_values(v, bins=20)
    assert sum(p.get_height() for p in ax.patches) == 500
    assert ax.get_lines()[0].get_xdata()[0] == pytest.approx(v.price)


@pytest.mark.parametrize("plot, model, text", [
    (tx.plots.cashflow_ladder, tx.BlackScholesGrid("STK", 0.2), "no cashflows"),
    (tx.plots.path_values, tx.BlackScholesGrid("STK", 0.2), "needs a Monte Carlo valuation"),
    (tx.plots.pv_profile, tx.Fixed(), "needs a grid valuation"),
])
def test_plots_refuse_valuations_without_their_data(market, plot, model, text):
    v = tx.price(tx.instruments.european_option("STK", 100.0, EXPIRY, "call"), market, model)
    with pytest.raises(ValueError, match=text):
        plot(v)


def test_missing_matplotlib_says_how_to_get_it(market, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    v = tx.price(tx.Contract().pay("b", EXPIRY, 1.0, "USD"), market, tx.Fixed())
    with pytest.raises(ImportError, match=r"pip install matplotlib \(or tamrix\[plot\]\)"):
        tx.plots.cashflow_ladder(v)


def test_curves_draws_zero_and_forward_rates_in_percent():
    curve = tx.bootstrap("2024-01-15", [{"instrument": "deposit", "tenor": "6M", "rate": 0.04},
                                        {"instrument": "swap", "tenor": "5Y", "rate": 0.035}])
    ax = tx.plots.curves({"EUR": curve}, years=5.0, step_days=30)
    zero, forward = ax.get_lines()
    days = np.datetime64("2024-01-15") + np.arange(30, 5 * 365 + 1, 30).astype("timedelta64[D]")
    np.testing.assert_allclose(zero.get_ydata(), 100.0 * curve.zero_rate(days))
    np.testing.assert_allclose(zero.get_xdata(), np.arange(30, 5 * 365 + 1, 30) / 365.0)
    assert forward.get_linestyle() == "--" and [t.get_text() for t in ax.get_legend().get_texts()] == [
        "EUR zero", "EUR forward"]
    with pytest.raises(TypeError, match="a tamrix.Curve or a mapping"):
        tx.plots.curves([curve])
