"""price_many under Fixed: a book without phrases goes to the engine as one
table, one call per scenario, with each contract's price as priced alone."""
import gc

import pyarrow as pa
import pytest

import tamrix as tx
from tamrix import book_table
from tamrix.runners import _pools, shutdown_pools

from .test_portfolio import SCENARIOS, bond, expected, forward, one_table, rows


def linked(scale):
    """Tracks "a" and "b" in every contract; "a" takes "b" in: a unit naming
    a track must stay inside its own contract."""
    return (tx.Contract(priced_track="a").pay("b", "2025-09-01", scale, "USD").pay("a", "2025-03-01", 1.0, "STK")
            .add_track("a", "2025-06-01", "b", 2.0))


BOOK = {"bond": bond(), "fwd95": forward(95.0), "fwd105": forward(105.0), "linked1": linked(1.0),
        "linked3": linked(3.0),
        "bermudan": tx.instruments.bermudan_option("STK", 100.0, ["2024-06-01", "2024-09-01", "2025-01-01"], "put",
                                                   "USD"),
        "european": tx.instruments.european_option("STK", 100.0, "2025-01-01", "call", "USD")}


@pytest.fixture
def engine_calls(monkeypatch):
    calls = []
    original = tx.Fixed.engine

    def counted(*args):
        calls.append(args[0])
        return original(*args)
    monkeypatch.setattr(tx.Fixed, "engine", staticmethod(counted))
    return calls


@pytest.mark.parametrize("shape", ["mapping", "sequence", "one table"])
def test_one_engine_call_per_scenario_with_the_prices_of_one_by_one(market, engine_calls, shape):
    contracts = {name: c for name, c in BOOK.items() if shape != "one table" or len(c.tracks) == 1}
    given = {"mapping": contracts, "sequence": list(contracts.values()), "one table": one_table(contracts)}[shape]
    shutdown_pools()
    result = tx.price_many(given, market, tx.Fixed(), scenarios=SCENARIOS, workers=2)
    assert len(engine_calls) == len(SCENARIOS) and not _pools  # no worker process was needed
    want = expected(contracts, market, tx.Fixed())
    if shape == "sequence":
        want = [(str(i // len(SCENARIOS)), s, p) for i, (_, s, p) in enumerate(want)]
    assert rows(result) == want  # bit for bit
    assert result.column("error").null_count == len(result)
    assert all(s > 0 for s in result.column("seconds").to_pylist())


def test_units_naming_a_track_stay_inside_their_contract(market, engine_calls):
    contracts = {"one": linked(1.0), "three": linked(3.0)}
    result = tx.price_many(contracts, market, tx.Fixed(), track="a")
    assert len(engine_calls) == 1
    one, three = result.column("price").to_pylist()
    assert [one, three] == [tx.price(c, market, tx.Fixed()).price for c in contracts.values()]
    assert three - one == pytest.approx(2 * 2.0 * tx.price(tx.Contract().pay("b", "2025-09-01", 1.0, "USD"), market,
                                                            tx.Fixed()).price)


@pytest.mark.parametrize("bad,error", [
    (tx.Contract().pay("a", "2023-06-01", 1.0, "USD"), "PricingError: "),
    (tx.Contract().pay("a", "2025-06-01", 1.0, "NOPE"), "ValueError: the contract pays in 'NOPE'"),
    (tx.Contract().pay("other", "2025-06-01", 1.0, "USD"), "ValueError: track 'a'"),
], ids=["expired", "unknown asset", "no such track"])
def test_a_contract_that_fails_sends_the_book_one_by_one(market, bad, error):
    contracts = {"left": linked(1.0), "bad": bad, "right": linked(3.0)}
    result = tx.price_many(contracts, market, tx.Fixed(), track="a", workers=1)
    got = dict(zip(result.column("contract").to_pylist(), zip(*(result.column(k).to_pylist()
                                                                 for k in ("price", "error")))))
    assert got["bad"][0] is None and got["bad"][1].startswith(error)
    for name in ("left", "right"):
        assert got[name] == (tx.price(contracts[name], market, tx.Fixed(), track="a").price, None)


def test_one_table_with_several_tracks_needs_track(market, engine_calls):
    table = one_table({"x": linked(1.0), "y": linked(2.0)})
    result = tx.price_many(table, market, tx.Fixed(), workers=1)
    assert not engine_calls  # each contract is refused alone, with its reason
    assert all("2 tracks" in e for e in result.column("error").to_pylist())
    priced = tx.price_many(table, market, tx.Fixed(), track="a")
    assert priced.column("price").to_pylist() == [tx.price(linked(s), market, tx.Fixed(), track="a").price
                                                  for s in (1.0, 2.0)]


def test_a_table_is_read_once_while_it_lives(market, engine_calls):
    table = one_table({"b": bond(), "f": forward(90.0)})
    first = tx.price_many(table, market, tx.Fixed())
    kept = engine_calls[0]
    second = tx.price_many(table, market, tx.Fixed())
    assert engine_calls[1] is kept and rows(first) == rows(second)
    other = pa.concat_tables([table, one_table({"g": forward(80.0)})])
    tx.price_many(other, market, tx.Fixed())
    assert engine_calls[2] is not kept
    del table, other
    gc.collect()
    assert all(entry[0]() is None for entry in book_table._KEPT.values())
