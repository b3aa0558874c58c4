"""Barrier options: continuous ones against QuantLib's closed forms, discrete ones
against the same GBM paths in NumPy, the grid against Monte Carlo, in-out parity."""
import math

import numpy as np
import pytest

import tamrix as tx
from tamrix.instruments import barrier_option

from .conftest import PRICING, RATE, df, years

T = "2025-01-01"
VOL = 0.2
MONTHLY = [f"2024-{m:02d}-01" for m in range(2, 13)]  # expiry not among them: the payoff is not checked


def gbm(antithetic=False):
    return tx.GBM("STK", 100.0, RATE, VOL, antithetic=antithetic)


def ql_barrier(ql, barrier_type, kind, strike, barrier, rebate):
    """QuantLib's closed form (a knock-out's rebate paid at the hit, a knock-in's at expiry)."""
    today, expiry = ql.Date(1, 1, 2024), ql.Date(1, 1, 2025)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(100.0)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, 0.0, dc)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, dc)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), VOL, dc)))
    types = {"down-out": ql.Barrier.DownOut, "down-in": ql.Barrier.DownIn, "up-out": ql.Barrier.UpOut,
             "up-in": ql.Barrier.UpIn}
    option = ql.BarrierOption(types[barrier_type], barrier, rebate,
                              ql.PlainVanillaPayoff(ql.Option.Call if kind == "call" else ql.Option.Put, strike),
                              ql.EuropeanExercise(expiry))
    option.setPricingEngine(ql.AnalyticBarrierEngine(process))
    return option.NPV()


@pytest.mark.parametrize("barrier_type,kind,strike,barrier,rebate", [
    ("down-out", "call", 100.0, 90.0, 0.0),
    ("down-out", "put", 110.0, 85.0, 0.0),
    ("up-in", "call", 100.0, 120.0, 0.0),
    ("up-in", "put", 100.0, 105.0, 0.0),
    ("down-out", "call", 100.0, 90.0, 3.0),   # paid at the hit, as the closed form does
    ("up-in", "put", 100.0, 120.0, 2.0),      # paid at expiry, never knocked in
])
@pytest.mark.parametrize("model", ["mc", "grid"])
def test_continuous_barrier_against_closed_form(market, barrier_type, kind, strike, barrier, rebate, model):
    ql = pytest.importorskip("QuantLib")
    want = ql_barrier(ql, barrier_type, kind, strike, barrier, rebate)
    rebate_at = "hit" if barrier_type.endswith("out") else "expiry"
    contract = barrier_option("STK", strike, barrier, T, kind, barrier_type, rebate=rebate, rebate_at=rebate_at,
                              start=PRICING, correction_vol=VOL, grid=model == "grid")
    if model == "mc":
        v = tx.price(contract, market, tx.MonteCarlo(gbm(antithetic=True), 40_000, seed=3))
        pairs = 0.5 * (v.pv[:20_000] + v.pv[20_000:])
        tolerance = 3 * pairs.std(ddof=1) / math.sqrt(len(pairs)) + 2e-3 * want
    else:
        # without the continuity correction these differ from the closed form by 0.12 to 0.26
        v = tx.price(contract, market, tx.BlackScholesGrid("STK", VOL, timestep=1 / 3650, nodes=600))
        tolerance = 2e-3 * want + 2e-3
    assert abs(v.price - want) < tolerance


def numpy_barrier(barrier_type, kind, strike, barrier, rebate, rebate_at, dates, paths, seed):
    """The option's value on each path of GBM's draws (one standard normal per
    path at each event time), checked at ``dates`` by hand; and which paths never reached the barrier."""
    times = sorted({years(d) for d in dates} | {years(T)})
    rng = np.random.default_rng(seed)
    spot, at, prev = np.full(paths, 100.0), {}, 0.0
    for t in times:
        dt = t - prev
        spot = spot * np.exp((RATE - 0.5 * VOL ** 2) * dt + VOL * math.sqrt(dt) * rng.standard_normal(paths))
        at[t], prev = spot, t
    monitored = np.array([at[years(d)] for d in dates])
    beyond = monitored <= barrier if barrier_type.startswith("down") else monitored >= barrier
    alive = ~beyond.any(axis=0)
    hit_time = np.array([years(d) for d in dates])[beyond.argmax(axis=0)]  # dates in order for a rebate at the hit
    sign = 1.0 if kind == "call" else -1.0
    payoff = np.maximum(sign * (at[years(T)] - strike), 0.0) * df(T)
    if barrier_type.endswith("in"):
        return np.where(alive, rebate * df(T), payoff), alive
    paid = np.exp(-RATE * hit_time) if rebate_at == "hit" else df(T)
    return np.where(alive, payoff, rebate * paid), alive


@pytest.mark.parametrize("barrier_type,kind,barrier,rebate,rebate_at,dates", [
    ("down-out", "call", 95.0, 0.0, "expiry", MONTHLY),
    ("up-out", "call", 115.0, 2.0, "hit", MONTHLY),
    ("up-out", "put", 110.0, 1.5, "expiry", MONTHLY + [T]),  # the payoff's own spot checked too
    ("down-in", "put", 95.0, 1.0, "expiry", MONTHLY + [T]),
    ("up-in", "call", 110.0, 0.0, "expiry", ["2024-09-30", "2024-03-15", "2024-09-30"]),  # in any order, repeated
])
def test_discrete_barrier_on_the_same_paths_as_numpy(market, barrier_type, kind, barrier, rebate, rebate_at, dates):
    contract = barrier_option("STK", 100.0, barrier, T, kind, barrier_type, dates, rebate=rebate,
                              rebate_at=rebate_at)
    v = tx.price(contract, market, tx.MonteCarlo(gbm(), 4000, seed=5))
    want, alive = numpy_barrier(barrier_type, kind, 100.0, barrier, rebate, rebate_at, dates, 4000, 5)
    assert 0.1 < np.mean(alive) < 0.9  # many paths reach the barrier, many do not
    np.testing.assert_allclose(v.pv, want, rtol=1e-11, atol=1e-11)


@pytest.mark.parametrize("barrier_type,kind,barrier,rebate,rebate_at", [
    ("down-out", "call", 90.0, 0.0, "expiry"),
    ("up-out", "call", 120.0, 2.0, "hit"),
    ("down-in", "put", 90.0, 1.0, "expiry"),
])
def test_grid_agrees_with_monte_carlo_on_a_discrete_barrier(market, barrier_type, kind, barrier, rebate, rebate_at):
    def make(grid):
        return barrier_option("STK", 100.0, barrier, T, kind, barrier_type, MONTHLY + [T], rebate=rebate,
                              rebate_at=rebate_at, grid=grid)
    on_grid = tx.price(make(True), market, tx.BlackScholesGrid("STK", VOL)).price
    mc = tx.price(make(False), market, tx.MonteCarlo(gbm(), 200_000, seed=9))
    assert abs(on_grid - mc.price) < 3 * mc.pv.std(ddof=1) / math.sqrt(len(mc.pv))


@pytest.mark.parametrize("down,kind", [(True, "call"), (False, "put")])
@pytest.mark.parametrize("model", ["mc", "grid"])
def test_knock_in_plus_knock_out_is_the_option_and_its_rebate(market, down, kind, model):
    # a barrier that is never reached leaves the plain option, on the same paths or nodes
    barrier, never = (95.0, 1e-6) if down else (108.0, 1e9)
    side = "down" if down else "up"
    grid = model == "grid"
    rebate = 1.5

    def value(barrier_type, level, rebate=rebate):
        contract = barrier_option("STK", 100.0, level, T, kind, barrier_type, MONTHLY, rebate=rebate, grid=grid)
        priced = tx.price(contract, market, tx.BlackScholesGrid("STK", VOL) if grid else
                          tx.MonteCarlo(gbm(), 4000, seed=2))
        return priced.pv
    knock_in, knock_out = value(f"{side}-in", barrier), value(f"{side}-out", barrier)
    plain = value(f"{side}-out", never, rebate=0.0)
    assert np.ptp(knock_out - plain) > 1.0  # the barrier is reached on some paths (nodes), not on others
    # the rebate, paid at expiry on every path or node either way (the grid's discount is within 1e-10 of df)
    rebate_value = knock_in + knock_out - plain
    assert np.ptp(rebate_value) < 1e-12 and rebate_value[0] == pytest.approx(rebate * df(T), rel=1e-9)


@pytest.mark.parametrize("changes,match", [
    ({"barrier_type": "down-and-out"}, "barrier_type must be one of"),
    ({"kind": "straddle"}, "kind must be 'call' or 'put'"),
    ({"barrier": 0.0}, "barrier must be positive"),
    ({"barrier": float("nan")}, "barrier must be positive"),
    ({"strike": -1.0}, "strike must be positive"),
    ({"rebate": -1.0}, "rebate must be a finite amount"),
    ({"rebate_at": "start"}, "rebate_at must be 'expiry' or 'hit'"),
    ({"barrier_type": "up-in", "rebate_at": "hit"}, "a knock-in's rebate is paid at expiry"),
    ({"monitoring_dates": []}, "monitoring_dates is empty"),
    ({"monitoring_dates": "2024-06-01"}, "a sequence of dates"),
    ({"monitoring_dates": ["2025-02-01"]}, "monitoring date 2025-02-01 is after the expiry"),
    ({"start": "2024-07-01"}, "first monitoring date 2024-02-01 is before its start"),
    ({"correction_vol": 0.2}, "correction_vol corrects daily monitoring"),
    ({"monitoring_dates": None, "start": None, "correction_vol": 0.2}, "give start"),
    ({"monitoring_dates": None, "start": PRICING}, "give correction_vol="),
    ({"monitoring_dates": None, "start": PRICING, "correction_vol": -0.1}, "correction_vol must be a finite vol"),
    ({"monitoring_dates": None, "start": "2025-01-01", "correction_vol": 0.2}, "must be after start"),
])
def test_bad_arguments(changes, match):
    args = dict(asset="STK", strike=100.0, barrier=90.0, expiry=T, kind="call", barrier_type="down-out",
                monitoring_dates=MONTHLY)
    with pytest.raises(ValueError, match=match):
        barrier_option(**{**args, **changes})


@pytest.mark.parametrize("grid,model,match", [
    (False, lambda: tx.BlackScholesGrid("STK", VOL), "grids do not take: .* write it with grid=True"),
    (True, lambda: tx.MonteCarlo(gbm(), 10, seed=1), "write it with grid=False for Monte Carlo"),
    (True, lambda: tx.Fixed(), "write it with grid=False for Monte Carlo"),
])
def test_a_form_priced_under_the_wrong_model_fails_cleanly(market, grid, model, match):
    contract = barrier_option("STK", 100.0, 90.0, T, "call", "down-out", MONTHLY, grid=grid)
    with pytest.raises(tx.PricingError, match=match):
        tx.price(contract, market, model())
