"""MonteCarlo with GBM: repeatable seeds, antithetic paths, agreement with Black-Scholes."""
import io
import math
import time

import numpy as np
import pytest
from black_scholes import bs_call

import tamrix as tx

from .conftest import RATE, years
from .test_price import european

T = "2025-01-01"


def call_mc(market, paths, seed, antithetic=False, vol=0.2):
    process = tx.GBM("STK", 100.0, RATE, vol, antithetic=antithetic)
    return tx.price(european("call", date=T), market, tx.MonteCarlo(process, paths, seed))


def test_same_seed_same_price_other_seed_other_price(market):
    a, b, c = (call_mc(market, 2000, s) for s in (7, 7, 8))
    assert a.price == b.price and np.array_equal(a.pv, b.pv)
    assert a.price != c.price
    assert a.settings == {"paths": 2000, "seed": 7, "exercise": "pathwise", "read_only_inputs": True} \
        and a.pv.shape == (2000,)
    assert a.price == pytest.approx(float(np.mean(a.pv)), rel=1e-12)


@pytest.mark.parametrize("antithetic", [False, True])
def test_european_call_within_four_standard_errors_of_black_scholes(market, antithetic):
    v = call_mc(market, 40_000, 11, antithetic)
    want = bs_call(100.0, 100.0, RATE, 0.2, years(T))
    pv = v.pv if not antithetic else 0.5 * (v.pv[:20_000] + v.pv[20_000:])
    se = pv.std(ddof=1) / math.sqrt(len(pv))
    assert abs(v.price - want) < 4 * se
    assert se < 0.1


def test_antithetic_paths_mirror_each_other(market):
    # the second half of the draws is the first negated: log-spots sum to twice the drift
    process = tx.GBM("STK", 100.0, RATE, 0.2, antithetic=True)
    c = tx.Contract().pay("fwd", T, 1.0, "STK")
    v = tx.price(c, market, tx.MonteCarlo(process, 10, 3))
    log_spots = np.log(v.pv * math.exp(RATE * years(T)) / 100.0)
    assert log_spots[:5] + log_spots[5:] == pytest.approx(np.full(5, 2 * (RATE - 0.02) * years(T)))
    [cf] = v.cashflows.to_pylist()
    assert cf["present_value"] == pytest.approx(v.price, rel=1e-12)
    assert cf["amount"] == pytest.approx(float(np.mean(np.exp(log_spots))) * 100.0, rel=1e-12)


def test_zero_vol_forward_is_exact(market):
    v = call_mc(market, 4, 1, vol=0.0)
    assert v.price == pytest.approx(100.0 - 100.0 * math.exp(-RATE * years(T)), rel=1e-12)


@pytest.mark.parametrize("make,error,match", [
    (lambda: tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 0), ValueError, "paths must be a positive integer"),
    (lambda: tx.MonteCarlo(tx.GBM("STK", 100.0, RATE, 0.2), 10.0), ValueError, "paths must be a positive integer"),
    (lambda: tx.MonteCarlo(object(), 10), TypeError, r"needs an advance\(\) method"),
    (lambda: tx.GBM("STK", 0.0, RATE, 0.2), ValueError, "spot must be positive"),
    (lambda: tx.GBM("STK", 100.0, RATE, -0.2), ValueError, "vol must not be negative"),
])
def test_model_errors(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_antithetic_needs_even_paths(market):
    process = tx.GBM("STK", 100.0, RATE, 0.2, antithetic=True)
    with pytest.raises(ValueError, match="even number of paths, got 9"):
        tx.price(european("call"), market, tx.MonteCarlo(process, 9, 1))


def test_phrases_read_inputs_in_place_unless_told_otherwise(market):
    def doubled_in_place(xs):
        xs[0] *= 2.0
        return [xs[0]]

    contract = tx.Contract().phrase("twice", doubled_in_place, ["STK"]).pay("opt", T, 1.0, "twice")
    process = tx.GBM("STK", 100.0, RATE, 0.2)
    with pytest.raises(tx.PricingError, match="read-only") as info:
        tx.price(contract, market, tx.MonteCarlo(process, 500, 3))
    assert isinstance(info.value.__cause__, ValueError)
    copied = tx.price(contract, market, tx.MonteCarlo(process, 500, 3, read_only_inputs=False))
    plain = tx.Contract().pay("opt", T, 2.0, "STK")
    assert copied.price == tx.price(plain, market, tx.MonteCarlo(process, 500, 3)).price
    assert copied.settings["read_only_inputs"] is False


class _SlowGBM(tx.GBM):
    def advance(self, t):
        time.sleep(0.02)
        return super().advance(t)


def test_a_long_pricing_shows_its_progress_on_a_terminal(monkeypatch, market):
    pytest.importorskip("tqdm")
    from tamrix import progress

    class Terminal(io.StringIO):
        def isatty(self):
            return True
    err = Terminal()
    monkeypatch.setattr("sys.stderr", err)
    monkeypatch.setattr(progress, "SHOW_AFTER", 0.1)
    monkeypatch.setattr(progress, "POLL", 0.02)
    contract = tx.instruments.asian_option("STK", 100.0, [f"2024-{m:02d}-01" for m in range(2, 13)], "call",
                                           "USD")
    process = _SlowGBM("STK", 100.0, 0.05, 0.2)
    tx.price(contract, market, tx.MonteCarlo(process, 100, seed=1))
    time.sleep(0.1)  # the watcher closes the bar
    shown = err.getvalue()
    assert "pricing:" in shown and " years [" in shown
    assert "0.92/0.92 years" in shown  # the paths reached the last fixing
