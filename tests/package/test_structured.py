"""Several correlated assets under Monte Carlo (MultiGBM) and the structured
products on them: rainbow and basket options against QuantLib, the
autocallable against a plain replay of its term sheet on the same paths."""
import math
import pickle

import numpy as np
import pytest

import tamrix as tx
from tamrix.multi_gbm import MultiGBM
from tamrix.structured import autocallable, basket_option, best_of_option, worst_of_option

from .conftest import PRICING, years

EXPIRY = "2025-07-01"
VOLS = [0.2, 0.3, 0.25]
CORR = [[1.0, 0.5, 0.2], [0.5, 1.0, -0.3], [0.2, -0.3, 1.0]]


@pytest.fixture
def market():
    """USD on a rising zero curve; A, B, C with forwards of different carry,
    bent between their points; EUR an asset worth about 1.1 USD."""
    return tx.Market(PRICING, "USD", {
        "USD": tx.ZeroRates([0.0, 1.0, 3.0, 10.0], [0.02, 0.025, 0.03, 0.03]),
        "A": tx.Forwards([0.0, 1.0, 3.0, 10.0], [100.0, 101.5, 104.0, 112.0]),
        "B": tx.Forwards([0.0, 2.0, 10.0], [105.0, 104.0, 102.0]),
        "C": tx.Forwards([0.0, 10.0], [95.0, 95.0 * math.exp(0.3)]),
        "EUR": tx.Forwards([0.0, 10.0], [1.1, 1.0]),
    })


def standard_error(pv, antithetic=True):
    """Of the mean of per-path values; antithetic pairs (path i and i + n/2) count as one draw."""
    if antithetic:
        half = len(pv) // 2
        pv = 0.5 * (pv[:half] + pv[half:])
    return pv.std(ddof=1) / math.sqrt(len(pv))


# ---- QuantLib, with each asset's carry and the rate read from the market at the expiry ----

def ql_processes(ql, market, assets, vols, spots, t):
    today = ql.Date(1, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    r = -math.log(market.discount(t)) / t
    flat = lambda rate: ql.YieldTermStructureHandle(ql.FlatForward(today, rate, dc))  # noqa: E731
    out = []
    for asset, vol, spot in zip(assets, vols, spots):
        q = r - math.log(market.forward(asset, t) / market.spot(asset)) / t
        out.append(ql.BlackScholesMertonProcess(
            ql.QuoteHandle(ql.SimpleQuote(spot)), flat(q), flat(r),
            ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), vol, dc))))
    return out, ql.EuropeanExercise(ql.Date(1, 7, 2025))


@pytest.mark.parametrize("best,kind,rho,initial", [
    (False, "call", 0.4, None),          # levels snapped at the start: the spots 100 and 105
    (True, "call", -0.3, None),
    (False, "put", 0.7, [90.0, 110.0]),  # levels given
])
def test_two_asset_min_and_max_options_match_stulz(market, best, kind, rho, initial):
    ql = pytest.importorskip("QuantLib")
    strike, notional = 0.95, 100.0
    make = best_of_option if best else worst_of_option
    option = make(["A", "B"], strike, EXPIRY, kind, start=None if initial else PRICING, initial=initial,
                  notional=notional)
    process = MultiGBM(market, ["A", "B"], VOLS[:2], [[1.0, rho], [rho, 1.0]])
    v = tx.price(option, market, tx.MonteCarlo(process, 200_000, seed=3))
    # min(S_A / L_A, S_B / L_B) x notional is the option on the minimum of two assets worth notional today
    levels = initial or [market.spot("A"), market.spot("B")]
    spots = [market.spot(a) * notional / level for a, level in zip("AB", levels)]
    processes, exercise = ql_processes(ql, market, "AB", VOLS[:2], spots, years(EXPIRY))
    payoff = (ql.MaxBasketPayoff if best else ql.MinBasketPayoff)(
        ql.PlainVanillaPayoff(ql.Option.Call if kind == "call" else ql.Option.Put, strike * notional))
    want = ql.BasketOption(payoff, exercise)
    want.setPricingEngine(ql.StulzEngine(*processes, rho))
    se = standard_error(v.pv)
    assert abs(v.price - want.NPV()) < 3 * se, (v.price, want.NPV(), se)
    assert se < 0.01 * want.NPV()


@pytest.mark.parametrize("weights,kind,strike", [
    ([0.5, 0.3, 0.2], "call", 100.0),
    ([0.5, 0.3, 0.2], "put", 95.0),
    ([0.0, 1.0, 0.0], "call", 110.0),  # B alone: Black's formula
])
def test_three_asset_basket_matches_quantlib(market, weights, kind, strike):
    ql = pytest.importorskip("QuantLib")
    process = MultiGBM(market, ["A", "B", "C"], VOLS, CORR)
    v = tx.price(basket_option(["A", "B", "C"], weights, strike, EXPIRY, kind), market,
                 tx.MonteCarlo(process, 200_000, seed=5))
    t = years(EXPIRY)
    option_type = ql.Option.Call if kind == "call" else ql.Option.Put
    if weights.count(0.0) == 2:
        want = ql.blackFormula(option_type, strike, market.forward("B", t), VOLS[1] * math.sqrt(t),
                               market.discount(t))
    else:
        processes, exercise = ql_processes(ql, market, "ABC", VOLS, [market.spot(a) for a in "ABC"], t)
        option = ql.BasketOption(ql.AverageBasketPayoff(ql.PlainVanillaPayoff(option_type, strike), weights),
                                 exercise)
        option.setPricingEngine(ql.ChoiBasketEngine(processes, ql.Matrix(CORR), 10.0))  # accurate to ~1e-8
        want = option.NPV()
    se = standard_error(v.pv)
    assert abs(v.price - want) < 3 * se, (v.price, want, se)


# ---- the autocallable against its term sheet, path by path ----

class Recorder:
    """Passes a process through, keeping every time, step discount and spot it hands out."""

    def __init__(self, process, assets):
        self.process, self.assets = process, assets

    def start(self, paths, seed):
        self.process.start(paths, seed)
        self.times, self.discounts = [0.0], [1.0]
        self.spots = [{a: np.array(self.process.get_value(a)) for a in self.assets}]

    def advance(self, t):
        d = self.process.advance(t)
        self.times.append(t)
        self.discounts.append(d)
        self.spots.append({a: np.array(self.process.get_value(a)) for a in self.assets})
        return d

    def get_value(self, name):
        return self.process.get_value(name)


def replay(terms, rec, market, currency):
    """Each path's payment at each observation date, one path and one date at a
    time, straight from the term sheet; and the count of each kind of event."""
    assets, dates = terms["assets"], terms["dates"]
    ts = [years(d) for d in dates]
    assert rec.times == [0.0] + ts  # the process moved from one observation to the next
    n = len(dates)
    per_date = lambda key: np.broadcast_to(np.asarray(terms[key], dtype=float), (n,))  # noqa: E731
    ac, cpn, cb = per_date("autocall"), per_date("coupon"), per_date("coupon_barrier")
    paths = len(rec.spots[0][assets[0]])
    pay = np.zeros((paths, n))
    seen = dict.fromkeys(["called", "called below the coupon barrier", "coupon", "memory", "missed", "loss",
                          "breached, back at par"], 0)
    for p in range(paths):
        level = terms["initial"] or [rec.spots[0][a][p] for a in assets]
        owed, breached = 0.0, False
        for k in range(n):
            worst = min(rec.spots[k + 1][a][p] / level[i] for i, a in enumerate(assets))
            owed = owed + cpn[k] if terms["memory"] else cpn[k]
            if terms["protection"] == "continuous":
                breached = breached or worst < terms["protection_barrier"]
            else:
                breached = worst < terms["protection_barrier"]
            amount = 0.0
            if worst >= ac[k]:
                amount = terms["notional"] * (1.0 + owed)
                seen["called"] += 1
                seen["called below the coupon barrier"] += worst < cb[k]
            else:
                if worst >= cb[k]:
                    amount = terms["notional"] * owed
                    seen["coupon"] += 1
                    seen["memory"] += owed > cpn[k]
                    owed = 0.0
                else:
                    seen["missed"] += 1
                if k == n - 1:
                    amount += terms["notional"] * (min(worst, 1.0) if breached else 1.0)
                    seen["loss"] += breached and worst < 1.0
                    seen["breached, back at par"] += breached and worst >= 1.0
            pay[p, k] = amount * market.forward(currency, ts[k])
            if worst >= ac[k]:
                break
    return pay, np.cumprod(rec.discounts[1:]), seen


QUARTERS = ["2024-04-01", "2024-07-01", "2024-10-01", "2025-01-01", "2025-04-01", "2025-07-01",
            "2025-10-01", "2026-01-01"]
AUTOCALLS = [
    # three assets, memory, protection observed at maturity, struck at the pricing date
    dict(assets=["A", "B", "C"], dates=QUARTERS, autocall=1.0, coupon=0.02, coupon_barrier=0.8,
         protection_barrier=0.6, notional=100.0, memory=True, protection="maturity", initial=None,
         shows=["called", "coupon", "memory", "missed", "loss"]),
    # two assets struck already, no memory, step-down autocall (below the coupon barrier at the end) and
    # coupons by date, protection at every date
    dict(assets=["B", "A"], dates=QUARTERS[1::2], autocall=[1.05, 1.0, 0.95, 0.9], coupon=[0.03, 0.03, 0.04, 0.05],
         coupon_barrier=0.95, protection_barrier=0.7, notional=1000.0, memory=False, protection="continuous",
         initial=[110.0, 95.0], shows=["called", "called below the coupon barrier", "coupon", "missed", "loss"]),
    # one asset, memory, protection at every date, an autocall barrier above the initial level
    dict(assets=["A"], dates=QUARTERS, autocall=1.1, coupon=0.02, coupon_barrier=0.9, protection_barrier=0.8,
         notional=100.0, memory=True, protection="continuous", initial=None,
         shows=["called", "coupon", "memory", "missed", "loss", "breached, back at par"]),
]


@pytest.mark.parametrize("case,process,currency", [
    (0, "multi", "USD"),
    (1, "multi", "EUR"),  # paid in another currency: its forward at each date
    (2, "multi", "USD"),
    (2, "gbm", "USD"),    # the same under GBM
])
def test_autocallable_pays_its_term_sheet_on_every_path(market, case, process, currency):
    terms = dict(AUTOCALLS[case])
    if process == "gbm":
        inner = tx.GBM("A", 100.0, 0.03, 0.3, antithetic=True)
    else:
        n = len(terms["assets"])
        inner = MultiGBM(market, terms["assets"], [0.3] * n, np.full((n, n), 0.6) + 0.4 * np.eye(n))
    rec = Recorder(inner, terms["assets"])
    note = autocallable(terms["assets"], terms["dates"], terms["autocall"], terms["coupon"],
                        terms["coupon_barrier"], terms["protection_barrier"], terms["notional"], terms["memory"],
                        terms["protection"], currency, start=None if terms["initial"] else PRICING,
                        initial=terms["initial"])
    note = pickle.loads(pickle.dumps(note))  # as it travels to worker processes
    v = tx.price(note, market, tx.MonteCarlo(rec, 2000, seed=11))
    pay, discount, seen = replay(terms, rec, market, currency)
    assert all(seen[event] for event in terms["shows"]), seen  # the paths take every branch of the case
    np.testing.assert_allclose(v.pv, pay @ discount, rtol=1e-12, atol=1e-12 * terms["notional"])
    cf = v.cashflows  # a second engine call on the same seed
    pv_by_date = (pay * discount).mean(axis=0)
    np.testing.assert_allclose(cf.column("present_value").to_numpy(), pv_by_date, rtol=1e-12)
    assert cf.column("date").cast("int64").to_pylist() == [tx.to_ms(d) for d in terms["dates"]]
    assert cf.column("track").to_pylist() == ["autocallable"] * len(terms["dates"])
    assert sum(cf.column("present_value").to_pylist()) == pytest.approx(v.price, rel=1e-12)


# ---- the process itself ----

@pytest.mark.parametrize("steps_per_year,antithetic", [(None, False), (4, True)])
def test_multi_gbm_keeps_forwards_vols_and_correlations(market, steps_per_year, antithetic):
    p = MultiGBM(market, ["A", "B", "C"], VOLS, CORR, antithetic=antithetic, steps_per_year=steps_per_year)
    p.start(100_000, 17)
    discount = 1.0
    for t in (0.3, 1.0, 2.5):
        discount *= p.advance(t)
        assert discount == pytest.approx(market.discount(t), rel=1e-13)
        for i, a in enumerate("ABC"):
            ratio = p.get_value(a) / market.forward(a, t)
            assert abs(ratio.mean() - 1.0) < 4 * standard_error(ratio, antithetic)
    t = 2.5
    w = np.array([np.log(p.get_value(a) / market.forward(a, t)) + 0.5 * v * v * t for a, v in zip("ABC", VOLS)])
    np.testing.assert_allclose(np.corrcoef(w), CORR, atol=0.012)
    np.testing.assert_allclose(w.std(axis=1), np.array(VOLS) * math.sqrt(t), rtol=0.01)
    assert p.get_value("USD") is None and p.get_value("EUR") is None


def test_assets_correlated_one_move_together(market):
    # singular but positive semi-definite: no Cholesky factor, an eigen factor
    corr = [[1.0, 1.0, 0.0], [1.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    p = MultiGBM(market, ["A", "B", "C"], VOLS, corr)
    p.start(1000, 2)
    p.advance(1.5)
    w = [np.log(p.get_value(a) / market.forward(a, 1.5)) / v + 0.5 * v * 1.5 for a, v in zip("ABC", VOLS)]
    np.testing.assert_allclose(w[0], w[1], rtol=0, atol=1e-12)
    assert abs(np.corrcoef(w[0], w[2])[0, 1]) < 0.1


def test_scenarios_and_pickling_keep_the_draws(market):
    p = MultiGBM(market, ["A", "B"], VOLS[:2], [[1.0, 0.5], [0.5, 1.0]])

    def spots(process, t=1.0):
        process.start(10, 4)
        d = process.advance(t)
        return d, process.get_value("A"), process.get_value("B")

    d, a, b = spots(p)
    d2, a2, b2 = spots(pickle.loads(pickle.dumps(p)))
    assert d == d2 and np.array_equal(a, a2) and np.array_equal(b, b2)
    d2, a2, b2 = spots(p.bumped(spot=0.1, asset="B"))
    assert d2 == d and np.array_equal(a2, a) and np.allclose(b2, 1.1 * b, rtol=1e-14)
    d2, a2, b2 = spots(p.bumped(spot=0.1, asset="C"))  # not one of its assets
    assert np.array_equal(a2, a) and np.array_equal(b2, b)
    moved = p.bumped(vol=0.05, asset="A")
    assert moved.vols.tolist() == [0.25, 0.3] and p.bumped(vol=-0.25).vols.tolist() == pytest.approx([0.0, 0.05])
    d2, a2, b2 = spots(p.bumped(rate=0.01))
    assert d2 == pytest.approx(d * math.exp(-0.01), rel=1e-12)
    assert np.allclose(a2, a * math.exp(0.01), rtol=1e-12)  # forwards keep their carry over the rate


def test_a_matrix_that_is_not_a_correlation_names_its_smallest_eigenvalue(market):
    corr = [[1.0, 0.9, 0.9], [0.9, 1.0, -0.9], [0.9, -0.9, 1.0]]
    smallest = np.linalg.eigvalsh(corr)[0]
    with pytest.raises(ValueError, match=f"smallest eigenvalue is {smallest:.6g}"):
        MultiGBM(market, ["A", "B", "C"], VOLS, corr)


@pytest.mark.parametrize("change,match", [
    (dict(assets="A"), "pass \\['A'\\] for one"),
    (dict(assets=["A", "A"]), "'A' appear more than once"),
    (dict(assets=["A", "X"]), "no asset 'X'"),
    (dict(assets=["A", "USD"]), "base currency"),
    (dict(vols=[0.2, -0.1]), "the vol of 'B' is -0.1"),
    (dict(vols=[0.2, float("nan")]), "the vol of 'B' is nan"),
    (dict(vols=[0.2]), "vols must be 2 numbers"),
    (dict(correlation=[[1.0]]), "2 x 2 matrix"),
    (dict(correlation=[[1.0, "high"], [0.5, 1.0]]), "a 2 x 2 matrix of numbers"),
    (dict(correlation=[[1.0, 0.5], [0.4, 1.0]]), "symmetric: entry \\[0, 1\\] is 0.5 but \\[1, 0\\] is 0.4"),
    (dict(correlation=[[1.0, 0.5], [0.5, 0.9]]), "diagonal .* entry \\[1, 1\\] is 0.9"),
    (dict(correlation=[[1.0, 1.5], [1.5, 1.0]]), "smallest eigenvalue is -0.5"),
    (dict(steps_per_year=0), "steps_per_year must be a positive number"),
])
def test_multi_gbm_refuses_bad_inputs(market, change, match):
    args = dict(assets=["A", "B"], vols=[0.2, 0.3], correlation=[[1.0, 0.0], [0.0, 1.0]])
    args.update(change)
    with pytest.raises((ValueError, TypeError), match=match):
        MultiGBM(market, args.pop("assets"), args.pop("vols"), args.pop("correlation"), **args)


def test_antithetic_paths_come_in_pairs(market):
    p = MultiGBM(market, ["A", "B"], VOLS[:2], [[1.0, 0.0], [0.0, 1.0]])
    with pytest.raises(ValueError, match="even number of paths, got 9"):
        p.start(9, 1)


@pytest.mark.parametrize("make,match", [
    (lambda: basket_option(["A", "B"], [1.0], 100.0, EXPIRY), "one number per asset \\(2\\), got 1"),
    (lambda: basket_option(["A", "B"], [0.0, 0.0], 100.0, EXPIRY), "weights are all 0"),
    (lambda: basket_option(["A"], [1.0], 100.0, EXPIRY, "straddle"), "kind must be 'call' or 'put'"),
    (lambda: worst_of_option(["A", "B"], 1.0, EXPIRY), "give start= .* or initial="),
    (lambda: worst_of_option(["A", "B"], 1.0, EXPIRY, start=PRICING, initial=[1, 2]), "one of the two"),
    (lambda: worst_of_option(["A", "B"], 1.0, EXPIRY, initial=[100.0]), "one level per asset \\(2\\)"),
    (lambda: worst_of_option(["A", "B"], 0.0, EXPIRY, start=PRICING), "strike must be above 0"),
    (lambda: best_of_option(["A"], 1.0, EXPIRY, start=EXPIRY), "expiry 2025-07-01.* after the start"),
    (lambda: autocallable(["A"], ["2025-01-01", "2024-07-01"], 1.0, 0.02, 0.8, 0.6, start=PRICING),
     "observation dates must increase"),
    (lambda: autocallable(["A"], [], 1.0, 0.02, 0.8, 0.6, start=PRICING), "at least one observation date"),
    (lambda: autocallable(["A"], QUARTERS, 0.0, 0.02, 0.8, 0.6, start=PRICING), "autocall_barrier must be above 0"),
    (lambda: autocallable(["A"], QUARTERS, [1.0, 0.9], 0.02, 0.8, 0.6, start=PRICING),
     "one per observation date \\(8\\), got 2"),
    (lambda: autocallable(["A"], QUARTERS, 1.0, -0.01, 0.8, 0.6, start=PRICING), "coupon must be at least 0"),
    (lambda: autocallable(["A"], QUARTERS, 1.0, 0.02, 0.8, float("inf"), start=PRICING),
     "protection_barrier must be a finite number"),
    (lambda: autocallable(["A"], QUARTERS, 1.0, 0.02, 0.8, 0.6, protection="daily", start=PRICING),
     "protection must be 'maturity' or 'continuous'"),
    (lambda: autocallable(["A"], QUARTERS, 1.0, 0.02, 0.8, 0.6, start=QUARTERS[0]),
     "first observation date 2024-04-01.* after the start"),
    (lambda: autocallable(["A", ""], QUARTERS, 1.0, 0.02, 0.8, 0.6, start=PRICING), "non-empty strings"),
])
def test_products_refuse_bad_terms(make, match):
    with pytest.raises((ValueError, TypeError), match=match):
        make()
