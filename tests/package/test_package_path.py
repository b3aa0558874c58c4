"""The package path: statistics recorded when first read, contracts read once,
the model protocol, integer dates, and notebook views."""
import math
import pickle

import numpy as np
import pytest

import _tamrix
import tamrix as tx
from tamrix.model import Model, Stat
from tamrix.prepared import prepare
from tamrix.state import Stats

PRICING = "2024-01-01"


@pytest.fixture
def market():
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates([0.5, 2.0, 5.0], [0.03, 0.034, 0.037]),
                                      "STK": tx.Forwards([0.0, 5.0], [100.0, 100.0 * math.exp(0.15)])})


def bond():
    return tx.instruments.fixed_rate_bond(PRICING, "2029-01-01", 0.04, 1, currency="USD")


def test_statistics_bits_are_the_engines():
    assert (Stat.PV_VEC, Stat.CHOICES, Stat.CASHFLOW) == (1, 2, 8)


@pytest.mark.parametrize("model", [
    tx.Fixed(),
    tx.MonteCarlo(tx.GBM("STK", 100.0, 0.03, 0.2), 2000),  # no seed: the cashflows must come from the priced paths
    tx.MonteCarlo(tx.GBM("STK", 100.0, 0.03, 0.2), 2000, seed=3),
], ids=["fixed", "mc unseeded", "mc seeded"])
def test_cashflows_read_later_add_up_to_the_price(market, model):
    contract = tx.Contract()
    contract.pay("c", "2025-01-01", 2.0, "STK").pay("c", "2026-01-01", -150.0, "USD").pay("c", "2027-06-01", 1.0, "STK")
    v = tx.price(contract, market, model)
    assert "CASHFLOW" not in v._stats  # price alone asks the engine for no cashflows
    cf = v.cashflows
    assert cf.num_rows == 3
    assert sum(cf.column("present_value").to_pylist()) == pytest.approx(v.price, rel=1e-12, abs=1e-12)


def test_choices_read_later_are_those_of_the_priced_grid(market):
    put = tx.instruments.bermudan_option("STK", 100.0, ["2024-07-01", "2025-01-01"], "put")
    grid = tx.BlackScholesGrid("STK", 0.2, nodes=200)
    v = tx.price(put, market, grid)
    assert "CHOICES" not in v._stats
    prepared = prepare(put)
    s = Stats()
    _tamrix.fd_blackscholes_price(prepared.batch, s, grid.dataset(market, prepared, Stat.PV_VEC | Stat.CHOICES), {})
    assert v.choices.keys() == s.stats["CHOICES"].keys()
    for row in v.choices:
        for key in v.choices[row]:
            np.testing.assert_array_equal(v.choices[row][key], s.stats["CHOICES"][row][key])
    assert v.cashflows.num_rows == 0


def test_a_contract_is_read_once_until_it_changes(market):
    b = bond()
    first = tx.price(b, market, tx.Fixed())
    assert b.to_arrow() is b.to_arrow()
    table = b._ready[b.priced_track][1].table
    assert tx.price(b, market, tx.Fixed()).price == first.price
    assert b._ready[b.priced_track][1].table is table
    b.pay("bond", "2030-01-01", 10.0, "USD")
    assert tx.price(b, market, tx.Fixed()).price == pytest.approx(first.price + 10.0 * market.discount(
        tx.dates.year_fraction("2030-01-01", market.pricing_ms)), rel=1e-12)
    # an expression put into the dictionary by hand is seen too
    b.expressions["one"] = {"type": "phrase", "fn": lambda xs: [1.0], "inp": []}
    b.pay("bond", "2030-01-01", 1.0, "one")
    assert tx.price(b, market, tx.Fixed()).price > first.price
    copy = pickle.loads(pickle.dumps(bond()))  # the engine's reading is left behind, and made again
    assert tx.price(copy, market, tx.Fixed()).price == first.price


class _Shifted(Model):
    """A model written outside the package: Fixed on a base curve shifted by ``bp``."""

    engine = staticmethod(_tamrix.fixed_price)

    def __init__(self, bp):
        self.bp = bp

    def dataset(self, market, prepared, stats):
        return {**market.shifted(self.bp).dataset(), "FIXED": {"FLAGS": int(stats)}}

    def bumped(self, *, spot=0.0, vol=0.0, rate=0.0, asset=None):
        return self


def test_a_new_model_is_one_class(market):
    b = bond()
    shifted = tx.price(b, market, _Shifted(100.0))
    assert shifted.price == tx.price(b, market.shifted(100.0), tx.Fixed()).price
    assert shifted.cashflows.num_rows == 5
    g = tx.greeks(b, market, _Shifted(0.0))
    assert g.rho == pytest.approx(tx.greeks(b, market, tx.Fixed()).rho, rel=1e-12)
    ladder = tx.ladder(b, market, _Shifted(0.0), scenarios={"rate": [-1e-4, 1e-4]})
    assert ladder.num_rows == 2


@pytest.mark.parametrize("call", [
    lambda: tx.to_ms(2024),
    lambda: tx.to_ms(20240115),
    lambda: tx.Market(2024, "USD", {"USD": tx.ZeroRates.flat(0.03)}),
    lambda: tx.Contract().pay("a", 5, 1.0, "USD"),
    lambda: tx.ZeroRates([20240115], [0.03])._table("USD", tx.to_ms(PRICING)),
])
def test_an_integer_that_could_be_years_or_milliseconds_is_refused(call):
    with pytest.raises(ValueError, match="ambiguous as a date.*'20\\d\\d-\\d\\d-\\d\\d'.*epoch milliseconds"):
        call()


def test_integers_that_are_clearly_milliseconds_or_years_are_read(market):
    assert tx.iso(tx.to_ms(1704067200000)) == "2024-01-01"
    assert tx.ZeroRates([1, 5], [0.03, 0.04])._table("USD", 0)[:2, 0].tolist() == [1.0, 5.0]


def test_ladder_moves_are_keyword_scenarios(market):
    moves = {"rate": [-1e-4, 1e-4]}
    with pytest.warns(DeprecationWarning, match="scenarios="):
        old = tx.ladder(bond(), market, tx.Fixed(), moves)
    assert old.equals(tx.ladder(bond(), market, tx.Fixed(), scenarios=moves))
    with pytest.warns(DeprecationWarning, match="steps="):
        g = tx.greeks(bond(), market, tx.Fixed(), bumps={"rate": 2e-4})
    with pytest.warns(DeprecationWarning, match="Greeks.steps"):
        assert g.bumps == g.steps == {"rate": 2e-4}


def test_notebook_views(market):
    v = tx.price(bond(), market, tx.Fixed())
    for shown, words in ((v, ["Valuation", "price", "present_value"]),
                         (tx.greeks(bond(), market, tx.Fixed()), ["Greeks", "rho"]),
                         (bond(), ["Contract", "bond", "quantity"])):
        html = shown._repr_html_()
        assert all(w in html for w in words), words
