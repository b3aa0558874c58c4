"""price_many: a book under scenarios in worker processes, into one Arrow table."""
import io
import multiprocessing
import os
import pickle
import signal
import sys
import threading
import time
import types

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tamrix as tx
from tamrix.book import book_of, unpack
from tamrix.portfolio import RESULT_SCHEMA
from tamrix.progress import progress_bar
from tamrix.runners import shutdown_pools

from .conftest import PRICING

SCENARIOS = [tx.Scenario("base"), tx.Scenario("spot+1%", spot=0.01), tx.Scenario("rate+10bp", rate=0.001)]


def half_stock(inputs):
    return [0.5 * inputs[0]]


def boom(inputs):
    return [1.0 / 0.0]


def die(inputs):
    os.kill(os.getpid(), signal.SIGKILL)


def slow_one(inputs):
    time.sleep(0.05)
    return [1.0]


def bond():
    return tx.instruments.fixed_rate_bond("2024-01-01", "2027-01-01", 0.04, 1, currency="USD")


def forward(strike):
    return tx.Contract().pay("fwd", "2025-06-01", 1.0, "STK").pay("fwd", "2025-06-01", -strike, "USD")


def book():
    """Contracts that move with spot, with rates, and through a phrase."""
    return {"bond": bond(), "fwd95": forward(95.0), "fwd105": forward(105.0),
            "half": tx.Contract().phrase("h", half_stock, ["STK"]).pay_phrase("a", "2025-01-01", "h")}


def expected(contracts, market, model, scenarios=SCENARIOS):
    """(contract, scenario, price) rows priced one by one in this process."""
    return [(name, s.name, tx.price(c, *s.apply(market, model)).price)
            for name, c in contracts.items() for s in scenarios]


def rows(result):
    return list(zip(*(result.column(k).to_pylist() for k in ("contract", "scenario", "price"))))


def as_table(contract):
    batch = contract.to_arrow()
    return pa.table({k: batch.column(k).cast(pa.string()) if k in ("track", "op", "unit") else batch.column(k)
                     for k in batch.schema.names})


def one_table(contracts):
    return pa.concat_tables([as_table(c).append_column("contract", pa.array([name] * len(c)))
                             for name, c in contracts.items()])


def tables_only():
    return {name: c for name, c in book().items() if name != "half"}


@pytest.mark.parametrize("shape", ["mapping", "sequence", "sequence of tables", "one table", "one polars table"])
def test_a_book_of_any_shape_packs_for_the_workers(market, shape):
    contracts = book() if shape in ("mapping", "sequence") else tables_only()
    given = {
        "mapping": lambda: contracts,
        "sequence": lambda: list(contracts.values()),
        "sequence of tables": lambda: [as_table(c) for c in contracts.values()],
        "one table": lambda: one_table(contracts),
        "one polars table": lambda: pytest.importorskip("polars").from_arrow(one_table(contracts)),
    }[shape]()
    packed = book_of(given, "contract")
    ids = [str(i) for i in range(len(contracts))] if shape.startswith("sequence") else list(contracts)
    assert packed.ids.to_pylist() == ids
    # a range of contracts travels as bytes and prices as the contracts themselves
    items = pickle.loads(pickle.dumps(packed.pack(1, len(contracts))))
    got = [tx.price(unpack(items, j), market, tx.Fixed()).price for j in range(len(contracts) - 1)]
    assert got == [tx.price(c, market, tx.Fixed()).price for c in list(contracts.values())[1:]]


def test_a_slice_of_a_big_table_travels_alone():
    big = one_table({f"b{k}": bond() for k in range(2000)})
    small = one_table({"b0": bond()})
    sizes = [len(pickle.dumps(book_of(given, "contract").pack(0, 1)))
             for given in ([big.slice(0, small.num_rows)], big.slice(0, small.num_rows), [small])]
    assert max(sizes) < 2 * sizes[-1]


@pytest.mark.parametrize("one_table_book", [False, True], ids=["mapping", "one table"])
def test_every_contract_under_every_scenario(market, one_table_book):
    contracts = tables_only() if one_table_book else book()
    given = one_table(contracts) if one_table_book else contracts
    # chunks of 2 pairs cut across contracts (3 scenarios each)
    result = tx.price_many(given, market, tx.Fixed(), scenarios=SCENARIOS, workers=2, chunk_size=2)
    want = expected(contracts, market, tx.Fixed())
    # worker processes compute exactly what this process does, in contract then scenario order
    assert rows(result) == want
    assert result.column("error").null_count == len(result)
    # the scenarios move the prices they should: spot the forwards, rates the bond
    by = {(c, s): p for c, s, p in want}
    assert by[("bond", "rate+10bp")] < by[("bond", "base")] == by[("bond", "spot+1%")]
    assert by[("fwd95", "spot+1%")] > by[("fwd95", "base")]


FAILURES = {
    "phrase raises": (tx.Contract().phrase("p", boom).pay_phrase("a", "2024-06-01", "p"),
                      "ZeroDivisionError: float division by zero"),
    "two tracks": (pa.concat_tables([as_table(forward(90.0)), as_table(bond())]), "ValueError: the table has 2 tracks"),
    "cannot pickle": (tx.Contract().phrase("p", threading.Lock().acquire).pay_phrase("a", "2024-06-01", "p"),
                      "the contract cannot be sent to a worker process: TypeError"),
    "not a contract": (42, "expected a tamrix.Contract or an Arrow table"),
    "engine refuses": (tx.Contract().pay("a", "2023-06-01", 1.0, "USD"), "PricingError: "),
    "kills its worker": (tx.Contract().phrase("p", die).pay_phrase("a", "2024-06-01", "p"),
                         "the worker process died on each of 3 attempts"),
}
GOOD = {"left": forward(95.0), "right": bond()}


@pytest.fixture(scope="module")
def with_failures():
    """Each failing contract between two good ones, all in one run, a chunk per contract."""
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.05), "STK": tx.Forwards.flat(100.0)})
    contracts = {"left": GOOD["left"], **{name: c for name, (c, _) in FAILURES.items()}, "right": GOOD["right"]}
    return market, tx.price_many(contracts, market, tx.Fixed(), scenarios=SCENARIOS[:2], workers=2, chunk_size=2)


@pytest.mark.parametrize("name", FAILURES)
def test_a_failure_stays_in_its_rows(with_failures, name):
    market, result = with_failures
    case = result.filter(pa.compute.equal(result.column("contract"), name)).to_pydict()
    assert case["price"] == [None, None]
    assert all(FAILURES[name][1] in e for e in case["error"]), case["error"]
    good = result.filter(pa.compute.is_in(result.column("contract"), pa.array(list(GOOD))))
    assert rows(good) == expected(GOOD, market, tx.Fixed(), SCENARIOS[:2])
    assert good.column("error").null_count == len(good)


def test_result_is_one_arrow_table_for_parquet_pandas_and_polars(market, tmp_path, capsys):
    # a Monte Carlo model and its process travel to the workers and give this process's prices
    model = tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2), 2000, seed=7)
    scenarios = [tx.Scenario("base"), tx.Scenario("vol+1", vol=0.01)]
    result = tx.price_many(book(), market, model, scenarios=scenarios, workers=2, chunk_size=1)
    assert rows(result) == expected(book(), market, model, scenarios)
    assert result.schema == RESULT_SCHEMA
    assert not capsys.readouterr().err  # no progress bar off a terminal
    pq.write_table(result, tmp_path / "run.parquet")
    assert pq.read_table(tmp_path / "run.parquet").equals(result)
    df = result.to_pandas()
    assert (df["price"].dtype, df["seconds"].dtype) == (np.float64, np.float64)
    assert list(df["contract"][:2]) == ["bond", "bond"] and df["error"].isna().all()
    pl = pytest.importorskip("polars")
    frame = pl.from_arrow(result)
    assert frame.schema == {"contract": pl.String, "scenario": pl.String, "price": pl.Float64,
                            "error": pl.String, "seconds": pl.Float64}
    assert (frame["seconds"] > 0).all()


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stderr, notebook, enabled, bar", [
    (Terminal, False, True, True), (Terminal, False, False, False), (io.StringIO, False, True, False),
    (io.StringIO, True, True, True), (io.StringIO, True, False, False)])
def test_progress_bar_only_on_a_terminal_or_in_a_notebook_when_asked(monkeypatch, stderr, notebook, enabled, bar):
    tqdm = pytest.importorskip("tqdm")
    monkeypatch.setattr("sys.stderr", stderr())
    if notebook:
        monkeypatch.setitem(sys.modules, "ipykernel", types.ModuleType("ipykernel"))
    shown = progress_bar(10, enabled)
    assert isinstance(shown, tqdm.tqdm) is bar
    shown.update(10)
    shown.close()


def test_empty_book_gives_an_empty_table(market):
    assert tx.price_many({}, market, tx.Fixed()).equals(RESULT_SCHEMA.empty_table())


class Locked(tx.GBM):
    """A process that cannot pickle."""

    def __init__(self):
        super().__init__("STK", 100.0, 0.05, 0.2)
        self.lock = threading.Lock()


@pytest.mark.parametrize("call, error, text", [
    (lambda m: tx.price_many([bond()], "market", tx.Fixed()), TypeError, "tamrix.Market"),
    (lambda m: tx.price_many([bond()], m, "model"), TypeError, "model must be"),
    (lambda m: tx.price_many(bond(), m, tx.Fixed()), TypeError, r"\[contract\] for one"),
    (lambda m: tx.price_many(3, m, tx.Fixed()), TypeError, "mapping or a sequence"),
    (lambda m: tx.price_many({1: bond(), "1": bond()}, m, tx.Fixed()), ValueError, "distinct"),
    (lambda m: tx.price_many(as_table(bond()), m, tx.Fixed()), ValueError, "no id column 'contract'"),
    (lambda m: tx.price_many(one_table({"b": bond()}).drop_columns(["op"]), m, tx.Fixed()), ValueError,
     "no column 'op'"),
    (lambda m: tx.price_many([bond()], m, tx.Fixed(), scenarios=[]), ValueError, "scenarios is empty"),
    (lambda m: tx.price_many([bond()], m, tx.Fixed(), scenarios=SCENARIOS[0]), TypeError, r"\[scenario\]"),
    (lambda m: tx.price_many([bond()], m, tx.Fixed(), scenarios=["base"]), TypeError, "tamrix.Scenario"),
    (lambda m: tx.price_many([bond()], m, tx.Fixed(), scenarios=[tx.Scenario("a"), tx.Scenario("a", spot=0.1)]),
     ValueError, r"distinct: \['a'\]"),
    (lambda m: tx.price_many([bond()], m, tx.BlackScholesGrid("STK", 0.1), scenarios=[tx.Scenario("down", vol=-0.2)]),
     ValueError, "scenario 'down': a vol bump"),
    (lambda m: tx.price_many([bond()], m, tx.MonteCarlo(Locked(), 10)), TypeError, "cannot be sent to worker"),
    (lambda m: tx.price_many([bond()], m, tx.Fixed(), workers=0), ValueError, "workers must be a positive"),
    (lambda m: tx.price_many([bond()], m, tx.Fixed(), chunk_size=2.5), ValueError, "chunk_size must be"),
    (lambda m: tx.price_many([bond()], m, tx.Fixed(), client=object(), workers=2), ValueError, "local process pool"),
])
def test_bad_arguments_fail_before_any_work(market, call, error, text):
    with pytest.raises(error, match=text):
        call(market)


# ---- a cluster, lost workers and Ctrl-C ----

@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


def test_dask_gives_the_local_results(market, client):
    model = tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2), 1000, seed=3)
    on_dask = tx.price_many(book(), market, model, scenarios=SCENARIOS, client=client, chunk_size=2)
    assert rows(on_dask) == expected(book(), market, model)
    assert on_dask.column("error").null_count == len(on_dask)


def test_dask_runs_one_after_another(market, client):
    # the same setup each time: a run ending must not release the next run's copy
    want = expected({str(i): bond() for i in range(20)}, market, tx.Fixed(), SCENARIOS[:1])
    for _ in range(6):
        assert rows(tx.price_many([bond()] * 20, market, tx.Fixed(), client=client, chunk_size=1)) == want


def slow_book(n=12):
    """Contracts that each take 50 ms; their prices say which they are."""
    return {f"c{k}": tx.Contract().phrase("s", slow_one).pay_phrase("a", "2025-01-01", "s", quantity=k + 1)
            for k in range(n)}


def busy_workers(where, client, before):
    """Process ids of the run's workers once they have work."""
    for _ in range(600):
        if where == "dask":
            busy = [addr for addr, keys in client.processing().items() if keys]
            if busy:
                return [client.run(os.getpid, workers=[busy[0]])[busy[0]]]
        else:
            new = [p.pid for p in multiprocessing.active_children() if p.pid not in before]
            if new:
                time.sleep(0.3)  # into its first chunk
                return new
        time.sleep(0.02)
    raise AssertionError("the run never started")


@pytest.fixture(params=["local", "dask"])
def where(request):
    if request.param == "dask":
        return "dask", request.getfixturevalue("client")
    shutdown_pools()  # the run's workers are then new processes
    return "local", None


def test_killed_worker_loses_and_repeats_nothing(market, where):
    kind, client = where
    contracts = slow_book()
    before = {p.pid for p in multiprocessing.active_children()}
    out = {}
    options = {"client": client} if client else {"workers": 2}
    run = threading.Thread(target=lambda: out.setdefault("result", tx.price_many(
        contracts, market, tx.Fixed(), scenarios=SCENARIOS[:2], chunk_size=2, **options)))
    run.start()
    pid = busy_workers(kind, client, before)[0]
    assert run.is_alive()  # killed mid-run
    os.kill(pid, signal.SIGKILL)
    run.join(120)
    result = out["result"]
    assert rows(result) == expected(contracts, market, tx.Fixed(), SCENARIOS[:2])
    assert result.column("error").null_count == len(result)


def test_ctrl_c_stops_the_run(market, where):
    kind, client = where
    before = {p.pid for p in multiprocessing.active_children()}
    options = {"client": client} if client else {"workers": 2}
    main = threading.main_thread().ident
    # as Ctrl-C does: SIGINT on the main thread, once the workers have work
    interrupter = threading.Thread(target=lambda: (busy_workers(kind, client, before),
                                                   signal.pthread_kill(main, signal.SIGINT)))
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        tx.price_many(slow_book(40), market, tx.Fixed(), chunk_size=1, **options)
    interrupter.join()
    if kind == "local":
        assert not [p for p in multiprocessing.active_children() if p.pid not in before]
    else:
        for _ in range(500):  # the cluster drops the cancelled work
            if not any(client.processing().values()):
                break
            time.sleep(0.02)
        assert not any(client.processing().values())


def test_greeks_columns_match_greeks_one_by_one(market):
    options = {k: tx.instruments.european_option("STK", k, "2025-01-01", "call") for k in (90.0, 110.0)}
    contracts = {**options, "broken": tx.Contract().pay("x", "2025-01-01", 1.0, "NOPE")}
    model = tx.BlackScholesGrid("STK", 0.2, nodes=100)
    got = tx.price_many(contracts, market, model, greeks=True, workers=1, progress=False)
    assert got.column_names == RESULT_SCHEMA.names + ["delta", "gamma", "theta", "vega", "rho"]
    rows = got.to_pylist()
    for row in rows[:2]:
        want = tx.greeks(contracts[float(row["contract"])], market, model)
        assert row["price"] == want.price
        assert [row[k] for k in ("delta", "gamma", "theta", "vega", "rho")] == \
            [want.delta, want.gamma, want.theta, want.vega, want.rho]
    broken = rows[2]
    assert broken["error"] and all(broken[k] is None for k in ("price", "delta", "gamma", "theta", "vega", "rho"))


def test_workers_stay_alive_between_runs(market):
    shutdown_pools()
    others = {p.pid for p in multiprocessing.active_children()}
    ours = lambda: {p.pid for p in multiprocessing.active_children()} - others  # noqa: E731
    book = slow_book(4)
    first = tx.price_many(book, market, tx.Fixed(), workers=2, chunk_size=1, progress=False)
    kept = ours()
    second = tx.price_many(book, market, tx.Fixed(), workers=2, chunk_size=1, progress=False)
    assert kept and ours() == kept
    assert rows(first) == rows(second)
    shutdown_pools()
    assert not ours()
