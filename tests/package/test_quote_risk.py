"""tx.quote_risk: pv01 to each quote of a bootstrapped curve."""
import sys

import numpy as np
import pytest

import tamrix as tx
import tamrix.quote_risk  # noqa: F401  (the module, not the function of the same name)
from tamrix.prepared import prepare

qr = sys.modules["tamrix.quote_risk"]
I = tx.instruments
PRICING = "2024-01-15"
QUOTES = [{"instrument": "deposit", "tenor": "6M", "rate": 0.0395},
          {"instrument": "fra", "tenor": "6x12", "rate": 0.038}, {"instrument": "swap", "tenor": "2Y", "rate": 0.0368}, {"instrument": "swap", "tenor": "5Y", "rate": 0.035},
          {"instrument": "swap", "tenor": "10Y", "rate": 0.0355}]


def several_tracks():
    """A coupon track added into the priced track, then emptied by a reset; another track left out."""
    c = tx.Contract()
    for d in ("2025-01-15", "2026-01-15", "2027-01-15"):
        c.pay("coupons", d, 4.0, "USD")
    c.pay("coupons", "2030-01-15", 104.0, "USD")
    c.add_track("note", "2024-06-17", "coupons", 2.0)
    c.reset("coupons", "2026-06-15")
    c.pay("note", "2028-01-17", -5.0, "USD").pay("note", "2029-03-01", 3.0, "STK")
    c.pay("other", "2031-01-15", 50.0, "USD")
    c.priced_track = "note"
    return c


def floating_leg():
    """Receive floating from spot to 7Y: its notional exchange."""
    return tx.Contract().pay("float", "2024-01-17", 100.0, "USD").pay("float", "2031-01-17", -100.0, "USD")


CONTRACTS = {
    "swap": lambda: I.interest_rate_swap("2024-03-20", "2031-09-20", 0.04, frequency=2),
    "bond": lambda: I.fixed_rate_bond("2024-01-15", "2036-01-15", 0.05, 2),
    "floating leg": floating_leg,
    "several tracks": several_tracks,
}


def market_on(curve):
    return tx.Market(PRICING, "USD", {"USD": curve, "STK": tx.Forwards([0.0, 10.0], [100.0, 150.0])})


def bumped(contract, market, step=1.0, model=None):
    model = model or tx.Fixed()
    return qr._bumped(prepare(contract), market, model, None, "USD", market.curves["USD"], step)


@pytest.mark.parametrize("name", CONTRACTS)
@pytest.mark.parametrize("interpolation,step", [("log_linear_discount", 1.0), ("linear_zero", 1.0),
                                                # Hagan-West forwards are clipped: kinks within 1 bp
                                                ("monotone_convex", 0.01)])
def test_analytic_agrees_with_bump_and_rebuild(name, interpolation, step, monkeypatch):
    contract = CONTRACTS[name]()
    market = market_on(tx.bootstrap(PRICING, QUOTES, interpolation=interpolation))
    want = bumped(contract, market, step)

    def no_repricing(*args, **kwargs):
        raise AssertionError("Fixed repriced instead of taking the analytic figures")
    monkeypatch.setattr(qr, "_bumped", no_repricing)
    table = tx.quote_risk(contract, market, tx.Fixed())
    assert table.column_names == ["curve", "instrument", "tenor", "rate", "pv01"]
    assert table.column("tenor").to_pylist() == [q["tenor"] for q in QUOTES]
    assert set(table.column("curve").to_pylist()) == {"USD"}
    got = table.column("pv01").to_numpy()
    assert np.max(np.abs(want)) > 1e-3
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6 * np.max(np.abs(want)))


@pytest.mark.parametrize("interpolation", ["log_linear_discount", "linear_zero", "monotone_convex"])
@pytest.mark.parametrize("tenor,end", [("5Y", "2029-01-17"), ("10Y", "2034-01-17")])
def test_a_par_swap_moves_only_with_its_own_quote(interpolation, tenor, end):
    curve = tx.bootstrap(PRICING, QUOTES, interpolation=interpolation)
    rate = next(q["rate"] for q in QUOTES if q["tenor"] == tenor)
    notional = 1e6
    # the quote's conventions: spot two days on, annual 30/360 fixed, modified following
    swap = I.interest_rate_swap("2024-01-17", end, rate, 1, notional, day_count="30/360",
                                convention="modified_following")
    market = market_on(curve)
    assert abs(tx.price(swap, market, tx.Fixed()).price) < 1e-8 * notional
    table = tx.quote_risk(swap, market, tx.Fixed())
    pv01 = table.column("pv01").to_numpy()
    own = np.array(table.column("tenor").to_pylist()) == tenor
    assert np.all(np.abs(pv01[~own]) < 1e-10 * notional)
    # paying fixed gains the annuity times 1 bp when the par rate rises
    annuity = sum(a * curve.discount(d) for a, d in [(1.0, f"{y}-01-17") for y in range(2025, int(end[:4]) + 1)])
    assert pv01[own][0] == pytest.approx(notional * annuity * 1e-4, rel=2e-2)


def test_the_quotes_together_are_a_parallel_par_rate_shift():
    """Summed over the quotes, pv01 is the central difference of the curve
    with every quote moved (Curve.shifted); against the zero curve's parallel
    dv01 it has the same sign and nearly the size (a 1 bp rise of annual par
    rates is a little under 1 bp of continuous zero rate)."""
    curve = tx.bootstrap(PRICING, QUOTES)
    market = market_on(curve)
    bond = CONTRACTS["bond"]()
    total = tx.quote_risk(bond, market, tx.Fixed()).column("pv01").to_numpy().sum()
    up, down = (tx.price(bond, market_on(curve.shifted(bp)), tx.Fixed()).price for bp in (1.0, -1.0))
    assert total == pytest.approx((up - down) / 2, rel=1e-6)
    dv01 = tx.greeks(bond, market, tx.Fixed()).dv01  # gain when the zero curve falls 1 bp
    assert total < 0 and 0.9 < -total / dv01 < 1.0


def test_a_grid_model_reprices_on_the_same_layout():
    curve = tx.bootstrap(PRICING, QUOTES)
    market = market_on(curve)
    swaption = I.bermudan_swaption("2025-01-17", "2030-01-17", 0.036)
    model = tx.HullWhiteGrid(0.03, 0.01, nodes=60, timestep=0.05)
    first = tx.quote_risk(swaption, market, model)
    again = tx.quote_risk(swaption, market, model)
    assert first.equals(again)
    pv01 = first.column("pv01").to_numpy()
    assert np.all(np.isfinite(pv01)) and len(pv01) == len(QUOTES)
    # a payer's option gains when the long swap rates rise
    assert pv01[-2] > 0


def test_only_bootstrapped_curves_give_rows():
    ois = tx.bootstrap(PRICING, QUOTES[2:])
    plain = tx.Curve(PRICING, ["2025-01-15", "2030-01-15"], [0.96, 0.83])
    market = tx.Market(PRICING, "USD", {"USD": plain, "EUR": ois})
    table = tx.quote_risk(CONTRACTS["swap"](), market, tx.Fixed())
    assert table.column("curve").to_pylist() == ["EUR"] * 3
    # the USD swap does not read the EUR curve
    assert np.all(table.column("pv01").to_numpy() == 0.0)


@pytest.mark.parametrize("market,model,track,error,match", [
    (tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03)}), tx.Fixed(), None, ValueError,
     "quote risk needs a curve from tamrix.bootstrap"),
    (tx.Market(PRICING, "USD", {"USD": tx.Curve(PRICING, ["2030-01-15"], [0.8])}), tx.Fixed(), None, ValueError,
     "quote risk needs a curve from tamrix.bootstrap"),
    ("market", tx.Fixed(), None, TypeError, "market must be a tamrix.Market"),
    (None, tx.Fixed(), "nothing", ValueError, "nothing"),
    (None, tx.MonteCarlo(tx.GBM("STK", 100.0, 0.03, 0.2), 100), None, ValueError, "seed"),
])
def test_bad_input(market, model, track, error, match):
    market = market_on(tx.bootstrap(PRICING, QUOTES)) if market is None else market
    with pytest.raises(error, match=match):
        tx.quote_risk(CONTRACTS["swap"](), market, model, track=track)


def test_an_index_curve_gives_rows_and_moves_the_coupons():
    """A note paying an index projected on its own curve, discounted on the
    base curve: rows for both curves; the index rows add up to the index
    curve's parallel par-rate shift."""
    ois = tx.bootstrap(PRICING, [dict(q, instrument="ois") for q in QUOTES[2:]])
    six = tx.bootstrap(PRICING, QUOTES, discount=ois)
    market = tx.Market(PRICING, "USD", {"USD": ois}, indices={"IBOR6M": six})
    note = I.floating_rate_note("2024-01-17", "2031-01-17", "IBOR6M", notional=1e6)
    table = tx.quote_risk(note, market, tx.Fixed())
    assert table.column("curve").to_pylist() == ["USD"] * 3 + ["IBOR6M"] * 5
    index = table.column("pv01").to_numpy()[3:]
    up, down = (tx.price(note, tx.Market(PRICING, "USD", {"USD": ois}, indices={"IBOR6M": six.shifted(bp)}),
                         tx.Fixed()).price for bp in (1.0, -1.0))
    assert index.sum() == pytest.approx((up - down) / 2, rel=1e-6)
    assert index.sum() > 0


@pytest.mark.parametrize("interpolation", ["log_linear_discount", "linear_zero"])
@pytest.mark.parametrize("count", [1, 2, len(QUOTES)])
def test_log_discount_slopes_are_the_interpolations_derivatives(interpolation, count):
    """The slopes in the pillars' ln DF, at the start, on and between pillars
    and past the last one, against central differences of the interpolation
    (linear in the pillars' ln DF, so exact up to rounding)."""
    from tamrix.curve import log_discounts
    curve = tx.bootstrap(PRICING, QUOTES[:count], interpolation=interpolation)
    T, Y = curve._T, curve._Y
    t = np.r_[0.0, T[1:], 0.5 * (T[:-1] + T[1:]), T[-1] + [0.5, 7.0]]
    h = 1e-6
    want = np.column_stack([(log_discounts(interpolation, T, Y + h * e, t)
                             - log_discounts(interpolation, T, Y - h * e, t)) / (2 * h)
                            for e in np.eye(len(Y))[1:]])
    np.testing.assert_allclose(qr.log_discount_slopes(curve, t), want, rtol=0, atol=1e-8)


def test_a_moved_discount_quote_solves_the_projection_curve_again():
    pricing = "2024-01-15"
    ois_quotes = [{"instrument": "ois", "tenor": t, "rate": r} for t, r in [("1Y", 0.037), ("2Y", 0.035), ("5Y", 0.0335)]]
    six_quotes = [{"instrument": "deposit", "tenor": "6M", "rate": 0.0395},
                  {"instrument": "swap", "tenor": "2Y", "rate": 0.0368}, {"instrument": "swap", "tenor": "5Y", "rate": 0.035}]
    ois = tx.bootstrap(pricing, ois_quotes)
    six = tx.bootstrap(pricing, six_quotes, discount=ois)
    market = tx.Market(pricing, "EUR", {"EUR": ois}, indices={"E6M": six}, fixings={"E6M": {"2023-11-15": 0.039}})
    # a seasoned indexed swap: its fixing must survive the rebuilt markets
    swap = tx.instruments.interest_rate_swap("2023-11-15", "2028-11-15", 0.035, 1, 100.0, True, currency="EUR",
                                             index="E6M")
    risk = tx.quote_risk(swap, market, tx.Fixed()).to_pylist()

    def price(moved_ois):  # the dual-curve setup rebuilt by hand
        o = tx.bootstrap(pricing, moved_ois)
        m = tx.Market(pricing, "EUR", {"EUR": o}, indices={"E6M": tx.bootstrap(pricing, six_quotes, discount=o)},
                      fixings={"E6M": {"2023-11-15": 0.039}})
        return tx.price(swap, m, tx.Fixed()).price
    for k in range(len(ois_quotes)):
        up, down = ([{**q, "rate": q["rate"] + (s if i == k else 0.0)} for i, q in enumerate(ois_quotes)]
                    for s in (1e-4, -1e-4))
        assert risk[k]["curve"] == "EUR"
        assert risk[k]["pv01"] == pytest.approx(0.5 * (price(up) - price(down)), rel=1e-6, abs=1e-9)
