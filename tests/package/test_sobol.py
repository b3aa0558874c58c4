"""Quasi-random numbers: scrambled Sobol points through a Brownian bridge
(GBM and MultiGBM with numbers="sobol"), the times a process is told before a
pricing, and the standard error from independent scrambles."""
import math

import numpy as np
import pytest
from black_scholes import bs_call

import tamrix as tx
from tamrix.instruments import asian_option
from tamrix.multi_gbm import MultiGBM
from tamrix.sobol import BrownianBridge
from tamrix.structured import autocallable, basket_option

from .conftest import PRICING, RATE, years
from .test_price import european

T = "2025-01-01"
SCRAMBLES = 16
EXACT = bs_call(100.0, 100.0, RATE, 0.2, years(T))


def stock_market():
    """USD at a flat 5%; STK forwards growing at 5% from 100 (the conftest market, shared by a module's tests)."""
    return tx.Market(PRICING, "USD", {
        "USD": tx.ZeroRates.flat(RATE),
        "STK": tx.Forwards([0.0, 10.0], [100.0, 100.0 * math.exp(10 * RATE)]),
    })


def call(market, numbers, paths, seed, scrambles=SCRAMBLES, antithetic=False, contract=None):
    process = tx.GBM("STK", 100.0, RATE, 0.2, antithetic=antithetic, numbers=numbers)
    return tx.price(contract or european("call", date=T), market,
                    tx.MonteCarlo(process, paths, seed, scrambles=scrambles))


@pytest.fixture(scope="module")
def rms_error():
    """RMS error against Black-Scholes of one run of n paths, over the 16 scrambles of one pricing."""
    market, out = stock_market(), {}
    for numbers in ("pseudo", "sobol"):
        for paths in (2 ** 10, 2 ** 14, 2 ** 16):
            means = call(market, numbers, paths, seed=3).pv.reshape(SCRAMBLES, paths).mean(axis=1)
            out[numbers, paths] = math.sqrt(np.mean((means - EXACT) ** 2))
    return out


@pytest.mark.parametrize("numbers,low,high", [
    ("sobol", 4.0, math.inf),  # n^-1/2 at least; scrambled points do better on a smooth payoff
    ("pseudo", 2.0, 8.0),      # n^-1/2: 4, within the noise of 16 runs
])
def test_sixteen_times_the_paths_cut_the_error_fourfold(rms_error, numbers, low, high):
    assert low <= rms_error[numbers, 2 ** 10] / rms_error[numbers, 2 ** 14] <= high


@pytest.mark.parametrize("paths,ratio", [(2 ** 10, 1.0), (2 ** 14, 1 / 3), (2 ** 16, 1 / 3)])
def test_sobol_error_below_pseudo_random_at_equal_paths(rms_error, paths, ratio):
    assert rms_error["sobol", paths] <= ratio * rms_error["pseudo", paths]


@pytest.mark.parametrize("numbers,antithetic", [("sobol", False), ("pseudo", False), ("pseudo", True)])
def test_scramble_error_matches_the_spread_of_prices(numbers, antithetic):
    # 64 pricings of 16 runs: the reported error against the prices' RMS distance from Black-Scholes
    # (which the per-path rule overstates tenfold under Sobol points)
    market = stock_market()
    runs = [call(market, numbers, 2 ** 10, seed, antithetic=antithetic) for seed in range(64)]
    reported = math.sqrt(np.mean([v.standard_error ** 2 for v in runs]))
    observed = math.sqrt(np.mean([(v.price - EXACT) ** 2 for v in runs]))
    assert 0.75 < reported / observed < 1.33
    v = runs[0]
    assert v.pv.shape == (SCRAMBLES * 2 ** 10,) and v.settings["scrambles"] == SCRAMBLES
    assert v.price == pytest.approx(float(np.mean(v.pv)), rel=1e-12)


def test_same_seed_same_scrambles_other_seed_other_numbers():
    market = stock_market()
    a, b, c = (call(market, "sobol", 2 ** 8, seed, scrambles=4) for seed in (1, 1, 2))
    assert np.array_equal(a.pv, b.pv) and not np.array_equal(a.pv, c.pv)
    runs = a.pv.reshape(4, -1)
    assert len({float(r.mean()) for r in runs}) == 4  # each run its own scramble
    # the cashflows, recorded by a second engine call, come from the same four scrambles
    [paid] = [row for row in a.cashflows.to_pylist() if row["track"] == "opt"]
    assert paid["present_value"] == pytest.approx(a.price, rel=1e-12)


@pytest.fixture(scope="module")
def assets_market():
    return tx.Market(PRICING, "USD", {
        "USD": tx.ZeroRates([0.0, 1.0, 3.0], [0.02, 0.025, 0.03]),
        "A": tx.Forwards([0.0, 3.0], [100.0, 104.0]),
        "B": tx.Forwards([0.0, 3.0], [105.0, 103.0]),
        "C": tx.Forwards([0.0, 3.0], [95.0, 95.0 * math.exp(0.09)]),
    })


QUARTERS = ["2024-04-01", "2024-07-01", "2024-10-01", "2025-01-01", "2025-04-01", "2025-07-01"]


@pytest.mark.parametrize("contract", [
    basket_option(["A", "B", "C"], [0.5, 0.3, 0.2], 100.0, "2025-07-01"),
    autocallable(["A", "B", "C"], QUARTERS, 1.0, 0.02, 0.8, 0.6, start=PRICING),  # 6 dates x 3 assets
], ids=["basket", "autocallable"])
def test_multi_gbm_sobol_agrees_with_pseudo_random(assets_market, contract):
    def priced(numbers, paths, seed):
        process = MultiGBM(assets_market, ["A", "B", "C"], [0.2, 0.3, 0.25],
                           [[1.0, 0.5, 0.2], [0.5, 1.0, -0.3], [0.2, -0.3, 1.0]], numbers=numbers)
        return tx.price(contract, assets_market, tx.MonteCarlo(process, paths, seed, scrambles=SCRAMBLES))
    sobol, pseudo = priced("sobol", 2 ** 12, 1), priced("pseudo", 2 ** 14, 2)
    assert abs(sobol.price - pseudo.price) < 3 * math.hypot(sobol.standard_error, pseudo.standard_error)
    assert sobol.standard_error < pseudo.standard_error


def test_the_bridge_fixes_the_last_date_first():
    # a call at T in a contract read at eleven dates before it: W(T) comes from the first coordinate,
    # so the error stays as in one dimension (built forward, date by date, it is 20 times larger)
    contract = european("call", date=T)
    for d in MONTHS:
        contract.pay("obs", d, 0.0, "STK")
    errors = {}
    for numbers in ("pseudo", "sobol"):
        means = call(stock_market(), numbers, 2 ** 12, 3, contract=contract).pv.reshape(SCRAMBLES, -1).mean(axis=1)
        errors[numbers] = math.sqrt(np.mean((means - EXACT) ** 2))
    assert errors["sobol"] < errors["pseudo"] / 30


class Logged:
    """A GBM that records what the pricing tells it and where it moves."""

    def __init__(self):
        self.gbm, self.calls = tx.GBM("STK", 100.0, RATE, 0.2, numbers="sobol"), []

    def start(self, paths, seed):
        self.calls.append(("start", None))
        self.gbm.start(paths, seed)

    def plan(self, times):
        self.calls.append(("plan", list(times)))
        self.gbm.plan(times)

    def advance(self, t):
        self.calls.append(("advance", t))
        return self.gbm.advance(t)

    def get_value(self, name):
        return self.gbm.get_value(name)


MONTHS = [f"2024-{m:02d}-15" for m in range(2, 13)]


@pytest.mark.parametrize("contract", [
    asian_option("STK", 100.0, MONTHS, "call"),
    asian_option("STK", 100.0, [PRICING] + MONTHS, "call"),  # a fixing at the pricing date: no move there
    european("call", date=T).pay("late", "2026-01-01", 1.0, "USD"),  # another track's date is a move too
], ids=["asian", "fixing-today", "two-tracks"])
def test_the_plan_holds_every_time_the_engine_moves_to(contract):
    process = Logged()
    tx.price(contract, stock_market(), tx.MonteCarlo(process, 2 ** 6, 1, scrambles=2))
    plans = [i for i, (what, _) in enumerate(process.calls) if what == "plan"]
    assert len(plans) == 1
    first_move = next(i for i, (what, _) in enumerate(process.calls) if what == "advance")
    assert plans[0] < first_move
    planned = process.calls[plans[0]][1]
    moves = [t for what, t in process.calls if what == "advance"]
    assert moves == 2 * planned  # both scrambles, every planned time, in order


def test_bridge_paths_have_brownian_covariance():
    # uneven times and three factors: Cov(W_a(s), W_b(t)) = min(s, t) for a = b and 0 otherwise
    times = np.array([0.1, 0.25, 0.3, 0.9, 1.0, 2.0, 2.5])
    bridge = BrownianBridge(3)
    bridge.plan(times)
    bridge.start(2 ** 14, 7)
    w = bridge.build()  # (times, factors, paths)
    flat = w.reshape(-1, w.shape[-1])
    want = np.kron(np.minimum.outer(times, times), np.eye(3))
    assert np.abs(flat.mean(axis=1)).max() < 0.01
    assert np.abs(flat @ flat.T / flat.shape[1] - want).max() < 0.02


def test_sobol_paths_give_the_forward_at_every_date():
    # the bridge's intermediate dates: each month's spot averages to its forward, within the error
    process = tx.GBM("STK", 100.0, RATE, 0.2, numbers="sobol")
    c = tx.Contract()
    for d in MONTHS:
        c.pay("fwd", d, 1.0, "STK")
    v = tx.price(c, stock_market(), tx.MonteCarlo(process, 2 ** 12, 5, scrambles=4))
    assert v.price == pytest.approx(100.0 * len(MONTHS), abs=4 * v.standard_error)


@pytest.mark.parametrize("make,match", [
    (lambda m: tx.GBM("STK", 100.0, RATE, 0.2, numbers="x"), "numbers must be 'pseudo'"),
    (lambda m: tx.GBM("STK", 100.0, RATE, 0.2, numbers=None), "numbers must be 'pseudo'"),
    (lambda m: tx.GBM("STK", 100.0, RATE, 0.2, antithetic=True, numbers="sobol"), "antithetic"),
    (lambda m: MultiGBM(m, ["STK"], [0.2], [[1.0]], numbers="x"), "numbers must be 'pseudo'"),
    (lambda m: MultiGBM(m, ["STK"], [0.2], [[1.0]], antithetic=True, numbers="sobol"), "antithetic"),
    (lambda m: tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 8, scrambles=0), "scrambles must be"),
    (lambda m: tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 8, scrambles=1), "scrambles must be"),
    (lambda m: tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 8, scrambles=4.0), "scrambles must be"),
    (lambda m: tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 8, scrambles=True), "scrambles must be"),
    (lambda m: tx.GBM("STK", 100.0, RATE, 0.2, numbers="sobol").advance(1.0), "plan"),
    (lambda m: _planned([0.5, 1.0]).advance(0.75), "not among the planned times"),
    (lambda m: _planned([0.5, 0.25]), "increasing"),
    (lambda m: _planned(np.linspace(0.01, 10.0, 30_000)), "coordinates"),
])
def test_bad_arguments_raise_value_errors(make, match):
    with pytest.raises(ValueError, match=match):
        make(stock_market())


def _planned(times):
    process = tx.GBM("STK", 100.0, RATE, 0.2, numbers="sobol")
    process.plan(times)
    return process


def test_paths_off_a_power_of_two_warn_once():
    process = tx.GBM("STK", 100.0, RATE, 0.2, numbers="sobol")
    with pytest.warns(UserWarning, match="powers of 2") as caught:
        v = tx.price(european("call", date=T), stock_market(), tx.MonteCarlo(process, 1000, 1, scrambles=4))
    assert len([w for w in caught if "Sobol" in str(w.message)]) == 1
    assert abs(v.price - EXACT) < 4 * v.standard_error


def test_convergence_plot_draws_each_model_with_its_interval():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from tamrix.plots import convergence
    models = {name: tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2, numbers=name), 2, 1, scrambles=8)
              for name in ("pseudo", "sobol")}
    paths = [2 ** 6, 2 ** 8, 2 ** 10]
    ax = convergence(european("call", date=T), stock_market(), models, paths, exact=EXACT)
    try:
        lines = {line.get_label(): line for line in ax.get_lines()}
        assert list(lines["sobol"].get_xdata()) == paths and len(ax.collections) == 2
        assert lines["sobol"].get_ydata()[-1] == pytest.approx(EXACT, abs=0.05)
        assert ax.get_xscale() == "log"
        with pytest.raises(TypeError, match="MonteCarlo"):
            convergence(european("call", date=T), stock_market(), {"fixed": tx.Fixed()}, paths)
    finally:
        plt.close("all")


def test_sobol_without_scrambles_warns_that_it_has_no_error_estimate():
    process = tx.GBM("STK", 100.0, RATE, 0.2, numbers="sobol")
    with pytest.warns(UserWarning, match="scrambles=16"):
        v = tx.price(european("call", date=T), stock_market(), tx.MonteCarlo(process, 2 ** 12, 1))
    assert abs(v.price - EXACT) < 0.05


def test_greeks_take_their_standard_errors_from_the_scrambles():
    market = tx.Market("2024-01-01", "USD", {"USD": tx.ZeroRates.flat(0.05),
                                             "STK": tx.Forwards([0.0, 30.0], [100.0, 100.0 * math.exp(1.5)])})
    call = tx.instruments.european_option("STK", 100.0, "2025-01-01", kind="call")
    model = tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2, numbers="sobol"), 1024, seed=1, scrambles=8)
    greeks = tx.greeks(call, market, model)
    assert greeks.standard_errors["price"] == pytest.approx(greeks.valuation.standard_error, rel=1e-12)
    assert greeks.standard_errors["delta"] < 1e-3  # the run means' spread, not the paths'
