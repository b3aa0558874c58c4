"""Option quotes, SVI slices and the volatility surface built from them."""
import math

import numpy as np
import pyarrow as pa
import pytest

import tamrix as tx
from tamrix.black import black_price
from tamrix.dates import YEAR_MS, to_ms
from tamrix.svi import SviSlice
from tamrix.vol_quotes import forward, read_vol_quotes
from tamrix.vol_surface import VolSurface

from .conftest import PRICING, RATE, years


def test_quotes_take_the_markets_forward_and_discount(market):
    table = pa.table({"expiry": ["2025-01-01", "6M"], "strike": [100.0, 90.0], "vol": [0.2, 0.25]})
    q = read_vol_quotes(market, "STK", table)
    t = np.array([366, 182]) / 365.0  # 2024 is a leap year; six months from 1 January end on 1 July
    assert np.allclose(q.time, t, rtol=0, atol=1e-15)
    assert np.allclose(q.forward, 100.0 * np.exp(RATE * t), rtol=1e-12)
    assert np.allclose(q.discount, np.exp(-RATE * t), rtol=1e-12)
    assert [(e, list(i)) for e, i in q.groups()] == [(to_ms("2024-07-01"), [1]), (to_ms("2025-01-01"), [0])]
    assert q.table is table
    assert forward(market, "STK", [to_ms(PRICING) + 2 * YEAR_MS]) == pytest.approx(100.0 * math.exp(2 * RATE))


def _producers():
    rows = [{"expiry": "2025-01-01", "strike": 100.0, "vol": 0.2},
            {"expiry": "2024-07-01", "strike": 90.0, "vol": 0.25}]
    out = [("dicts", lambda: rows), ("pyarrow", lambda: pa.Table.from_pylist(rows)),
           ("batch", lambda: pa.RecordBatch.from_pylist(rows))]
    try:
        import pandas as pd
        out.append(("pandas", lambda: pd.DataFrame({"expiry": pd.to_datetime(["2025-01-01", "2024-07-01"]),
                                                    "strike": [100, 90], "vol": [0.2, 0.25]})))
    except ImportError:  # pragma: no cover
        pass
    try:
        import polars as pl
        out.append(("polars", lambda: pl.DataFrame(rows)))
    except ImportError:  # pragma: no cover
        pass
    return out


@pytest.mark.parametrize("name, make", _producers(), ids=[n for n, _ in _producers()])
def test_every_table_form_reads_the_same(market, name, make):
    q = read_vol_quotes(market, "STK", make())
    assert q.expiry_ms.tolist() == [to_ms("2025-01-01"), to_ms("2024-07-01")]
    assert q.strike.tolist() == [100.0, 90.0] and q.vol.tolist() == [0.2, 0.25] and q.row.tolist() == [0, 1]


GOOD = {"expiry": "2024-07-01", "strike": 100.0, "vol": 0.2}


@pytest.mark.parametrize("bad, message", [
    ({"expiry": "2023-06-01"}, "row 1, column 'expiry': 2023-06-01 is not after the pricing date"),
    ({"expiry": PRICING}, "row 1, column 'expiry': 2024-01-01 is not after"),
    ({"expiry": "soon"}, "row 1, column 'expiry'"),
    ({"strike": -1.0}, "row 1, column 'strike': -1 is not a positive"),
    ({"strike": None}, "row 1, column 'strike': empty"),
    ({"vol": 0.0}, "row 1, column 'vol': 0 is not a positive"),
    ({"vol": float("nan")}, "row 1, column 'vol': nan is not a positive"),
    ({"vol": 20.0}, "row 1, column 'vol': 20 is 2000% a year"),
    ({"strike": 100.0}, "row 1: a second quote at expiry 2024-07-01 and strike 100"),
    ({"expiry": "20Y"}, "the forwards of 'STK' end at 10 years"),
])
def test_bad_quote_rows_are_named(market, bad, message):
    rows = [dict(GOOD), {**GOOD, "strike": 110.0, **bad}]
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        read_vol_quotes(market, "STK", rows)


@pytest.mark.parametrize("table, message", [
    (pa.table({"expiry": ["1Y"], "vol": [0.2]}), "need the column 'strike'"),
    (pa.table({"expiry": ["1Y"], "strike": [100.0]}), "need a column 'vol' or 'price'"),
    (pa.table({"expiry": ["1Y"], "strike": [100.0], "price": [5.0]}), "need a column 'kind'"),
])
def test_missing_columns_are_named(market, table, message):
    with pytest.raises(ValueError, match=message):
        read_vol_quotes(market, "STK", table)


# ---- the surface ---------------------------------------------------------------------------------------------

EXPIRIES = ["2024-04-01", "2024-07-01", "2025-01-01", "2026-01-01"]


def ssvi(theta, rho=-0.5, eta=1.0):
    """Gatheral and Jacquier's SSVI slice at ATM total variance theta (free of
    static arbitrage for eta (1 + |rho|) <= 2) as raw SVI."""
    phi = eta / math.sqrt(theta * (1.0 + theta))
    return SviSlice(theta / 2 * (1 - rho ** 2), theta * phi / 2, rho, -rho / phi, math.sqrt(1 - rho ** 2) / phi)


def true_w(T, k):
    return ssvi(0.04 * T).w(k)


def svi_quotes(market, form="vol"):
    """Quotes of an arbitrage-free SSVI surface (20% at the money), 11 strikes per expiry."""
    rows = []
    for e in EXPIRIES:
        T = years(e)
        F, D = 100.0 * math.exp(RATE * T), math.exp(-RATE * T)
        for K in np.linspace(70.0, 140.0, 11) * math.sqrt(1 + T):
            vol = math.sqrt(true_w(T, math.log(K / F)) / T)
            if form == "vol":
                rows.append({"expiry": e, "strike": float(K), "vol": vol})
            else:
                kind = "call" if K >= F else "put"
                rows.append({"expiry": e, "strike": float(K), "kind": kind,
                             "price": black_price(F, K, T, vol, discount=D, kind=kind)})
    return rows


@pytest.fixture(scope="module")
def stk_market():
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE),
                                      "STK": tx.Forwards([0.0, 10.0], [100.0, 100.0 * math.exp(10 * RATE)])})


@pytest.fixture(scope="module")
def svi_surface(stk_market):
    return VolSurface.fit(stk_market, "STK", svi_quotes(stk_market))


@pytest.mark.parametrize("form", ["vol", "price"])
def test_an_svi_surface_is_fitted_back(stk_market, form):
    surface = VolSurface.fit(stk_market, "STK", svi_quotes(stk_market, form))
    assert max(surface.fit_report().column("max_error").to_pylist()) < 1e-4  # vol points: 1e-6 in vol
    # between the quotes too: the slices themselves are found again
    for e in EXPIRIES:
        T = years(e)
        K = np.linspace(60.0, 180.0, 37)
        k = np.log(K / (100.0 * math.exp(RATE * T)))
        assert np.max(np.abs(surface.vol(e, K) - np.sqrt(true_w(T, k) / T))) < 1e-6
        assert surface.atm_vol(T) == pytest.approx(math.sqrt(true_w(T, 0.0) / T), abs=1e-6)
    assert surface.arbitrage().num_rows == 0


def convex_calls(surface, expiry, forward, strikes):
    """The smallest second difference and the largest first difference of
    call prices at evenly spaced strikes."""
    T = years(expiry)
    c = black_price(forward, strikes, T, surface.vol(expiry, strikes))
    return np.min(c[:-2] - 2 * c[1:-1] + c[2:]), np.max(np.diff(c))


def test_butterfly_arbitrage_in_the_quotes_is_reported_and_fitted_away(stk_market):
    # a slice with a negative density for k between about 0.65 and 1.25
    bad = SviSlice(-0.0410, 0.1331, 0.3060, 0.3586, 0.4153)
    F = 100.0 * math.exp(RATE * years("2025-01-01"))
    T = years("2025-01-01")
    k = np.linspace(-1.0, 1.0, 13)
    quotes = pa.table({"expiry": ["2025-01-01"] * len(k), "strike": F * np.exp(k), "vol": np.sqrt(bad.w(k) / T)})
    surface = VolSurface.fit(stk_market, "STK", quotes)
    found = surface.arbitrage().to_pylist()
    assert found and {r["source"] for r in found} == {"quotes"}
    butterflies = [r["strike"] for r in found if r["kind"] == "butterfly"]
    assert butterflies and all(F * math.exp(0.6) < K < F * math.exp(1.3) for K in butterflies)
    assert surface.fit_report().column("rmse").to_pylist()[0] < 1.0  # vol points
    convexity, slope = convex_calls(surface, "2025-01-01", F, np.linspace(F * math.exp(-2.0), F * math.exp(2.5), 4001))
    assert convexity > -1e-12 and slope < 1e-12


def test_total_variance_never_decreases_with_expiry(stk_market):
    # (expiry, vol at 100, smile's scale): the second expiry's total variance lies below the first's
    smile = np.array([0.06, 0.02, 0.0, 0.01, 0.03])
    rows = [{"expiry": e, "strike": K, "vol": v}
            for e, atm, scale in [("2024-07-01", 0.30, 1.0), ("2024-08-01", 0.24, 2.0), ("2025-01-01", 0.22, 1.0)]
            for K, v in zip([70.0, 85.0, 100.0, 115.0, 130.0], atm + scale * smile)]
    surface = VolSurface.fit(stk_market, "STK", rows)
    found = surface.arbitrage().to_pylist()
    assert {(r["source"], r["kind"]) for r in found} == {("quotes", "calendar")}
    t = np.linspace(0.0, 3.0, 301)[:, None]
    k = np.linspace(-1.5, 1.5, 121)[None, :]
    F = 100.0 * np.exp(RATE * t)
    w = surface.total_variance(t, F * np.exp(k))
    assert np.all(np.diff(w, axis=0) >= -1e-15)  # k moves by roundings of the forward


def test_a_flat_surface_is_the_constant_exactly():
    flat = VolSurface.flat(0.2)
    t = np.array([0.0, 0.1, 1.0, 30.0])[:, None]
    s = np.array([1.0, 100.0, 1e6])
    assert np.all(flat.local_vol(t, s) == 0.2) and flat.local_vol(t, s).shape == (4, 3)
    assert flat.vol(1.0, 100.0) == 0.2 and np.all(flat.vol(["2025-01-01", "2026-01-01"], [90.0, 110.0]) == 0.2)
    assert np.all(flat.total_variance(t, s) == 0.2 ** 2 * t)
    assert flat.shifted(0.01).vol(2.0, 50.0) == 0.2 + 0.01
    assert flat.flat_vol == 0.2 and flat.max_vol(1.0, 3.0) == 0.2 and len(flat.expiry_times) == 0


def dupire(surface, T, x, h_t=1e-5, h_x=1e-3):
    """Local vol from call prices by finite differences: c(T, x) = E[(S_T/F_T - x)+]
    has dc/dT = sigma(T, x F_T)^2 x^2 d2c/dx2 / 2."""
    F = lambda t: 100.0 * np.exp(RATE * t)  # noqa: E731

    def c(t, xx):
        return black_price(1.0, xx, t, surface.vol(t, xx * F(t)))

    dc_dt = (c(T + h_t, x) - c(T - h_t, x)) / (2 * h_t)
    d2c = (c(T, x * (1 + h_x)) - 2 * c(T, x) + c(T, x * (1 - h_x))) / (x * h_x) ** 2
    return np.sqrt(2 * dc_dt / (x * x * d2c))


def test_local_vol_of_an_svi_surface_is_dupires(svi_surface):
    T = np.array([0.1, 0.35, 0.75, 1.5, 2.5])[:, None]  # before, between and after the expiries
    x = np.linspace(0.75, 1.3, 12)[None, :]
    lv = svi_surface.local_vol(T, x * 100.0 * np.exp(RATE * T))
    assert lv.shape == (5, 12)
    assert np.allclose(lv, dupire(svi_surface, T, x), rtol=2e-4)


GRID_EXPIRIES = ["2024-07-01", "2025-01-01"]
GRID_STRIKES = [80.0, 100.0, 120.0]
GRID_VOLS = [[0.25, 0.20, 0.22], [0.23, 0.19, 0.21]]


def grid_w(i, k):
    """Row i of the grid: total variance linear in k between its strikes, flat beyond."""
    T = years(GRID_EXPIRIES[i])
    nodes = np.log(np.array(GRID_STRIKES) / (100.0 * math.exp(RATE * T)))
    return np.interp(k, nodes, np.array(GRID_VOLS[i]) ** 2 * T)


T0, T1 = years(GRID_EXPIRIES[0]), years(GRID_EXPIRIES[1])


@pytest.mark.parametrize("t, k, expected", [
    (T0, math.log(80.0 / (100.0 * math.exp(RATE * T0))), 0.25 ** 2 * T0),  # a node
    (T1, math.log(120.0 / (100.0 * math.exp(RATE * T1))), 0.21 ** 2 * T1),
    (T0, 0.0, grid_w(0, 0.0)),  # between strikes: linear in k
    ((T0 + T1) / 2, -0.05, (grid_w(0, -0.05) + grid_w(1, -0.05)) / 2),  # between expiries: linear in time
    (0.75 * T0 + 0.25 * T1, 0.1, 0.75 * grid_w(0, 0.1) + 0.25 * grid_w(1, 0.1)),
    (T1, 2.0, 0.21 ** 2 * T1),  # beyond the last strike: flat
    (T0 / 4, -0.1, grid_w(0, -0.1) / 4),  # before the first expiry: the first vol at the same k
    (2 * T1, 0.05, 2 * grid_w(1, 0.05)),  # after the last: the last vol at the same k
])
def test_a_grid_is_bilinear_in_total_variance(stk_market, t, k, expected):
    surface = VolSurface.from_grid(stk_market, "STK", GRID_EXPIRIES, GRID_STRIKES, GRID_VOLS)
    strike = 100.0 * math.exp(RATE * t + k)
    assert surface.total_variance(t, strike) == pytest.approx(expected, rel=1e-13)
    assert surface.vol(t, strike) == pytest.approx(math.sqrt(expected / t), rel=1e-13)


def test_quote_bumps_move_their_expiry_and_later_ones(stk_market, svi_surface):
    row = 16  # the second expiry's sixth strike
    bumped = svi_surface.bumped_quote(row, 0.01)
    q = read_vol_quotes(stk_market, "STK", svi_surface.quotes)
    first, second = (q.expiry_ms == to_ms(EXPIRIES[0])), (q.expiry_ms == to_ms(EXPIRIES[1]))
    before = svi_surface.vol(q.time, q.strike)
    after = bumped.vol(q.time, q.strike)
    assert np.array_equal(after[first], before[first])
    assert 0.002 < after[row] - before[row] < 0.01 and np.max(np.abs(after[second] - before[second])) < 0.01
    moved = bumped.quotes.column("vol").to_numpy() - svi_surface.quotes.column("vol").to_numpy()
    assert moved[row] == pytest.approx(0.01) and np.count_nonzero(moved) == 1
    grid = VolSurface.from_grid(stk_market, "STK", GRID_EXPIRIES, GRID_STRIKES, GRID_VOLS)
    nodes = lambda surface: np.array([surface.vol(e, GRID_STRIKES) for e in GRID_EXPIRIES])  # noqa: E731
    assert np.allclose(nodes(grid.bumped_quote(4, 0.02)) - nodes(grid), [[0, 0, 0], [0, 0.02, 0]], rtol=0, atol=1e-14)
    assert np.allclose(nodes(grid.shifted(0.01)) - nodes(grid), 0.01, rtol=0, atol=1e-14)
    with pytest.raises(ValueError, match="row must be a quote's row number, 0 to 43"):
        svi_surface.bumped_quote(44, 0.01)


def test_local_vol_where_undefined_takes_the_implied_vol_with_one_warning(stk_market):
    # total variance falls from the first expiry to the second: no local vol between them
    surface = VolSurface.from_grid(stk_market, "STK", GRID_EXPIRIES, GRID_STRIKES, [[0.3] * 3, [0.1] * 3])
    t = np.linspace(T0 + 0.01, T1 - 0.01, 5)[:, None]
    s = np.array([90.0, 100.0, 110.0, 120.0])
    with pytest.warns(UserWarning) as caught:
        lv = surface.local_vol(t, s)
    assert len(caught) == 1 and "at 20 of 20 points" in str(caught[0].message)
    assert np.allclose(lv, surface.vol(np.broadcast_to(t, lv.shape), np.broadcast_to(s, lv.shape)), rtol=1e-14)


def test_plots_draw_the_smiles_and_the_local_vol(svi_surface):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    try:
        ax = tx.plots.smile(svi_surface)
        lines = ax.get_lines()
        assert len(lines) == 2 * len(EXPIRIES)
        q = read_vol_quotes(svi_surface._market, "STK", svi_surface.quotes)
        for (_, idx), fitted, quoted in zip(q.groups(), lines[::2], lines[1::2]):
            assert np.allclose(quoted.get_ydata(), 100.0 * q.vol[idx])
            x = fitted.get_xdata()
            assert np.array_equal(fitted.get_ydata(), 100.0 * svi_surface.vol(q.time[idx[0]], x))
        spots = np.array([80.0, 100.0, 125.0])
        ax = tx.plots.local_vol(svi_surface, years=2.0, spots=spots, steps=8)
        [mesh] = ax.collections
        t = np.linspace(0.25, 2.0, 8)
        drawn = np.asarray(mesh.get_array()).reshape(3, 8)
        assert np.allclose(drawn, 100.0 * svi_surface.local_vol(t[:, None], spots).T)
        with pytest.raises(ValueError, match="a flat surface has no quotes"):
            tx.plots.smile(VolSurface.flat(0.2))
    finally:
        plt.close("all")
