"""price_many(): a book of contracts under a list of scenarios, priced in worker
processes (a local pool, or a Dask cluster when given a Client), into one
Arrow table with a row per (contract, scenario)."""
from __future__ import annotations

import copy
import math
import time
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa

from .book import Packed, unpack
from .book_table import read_book
from .market import Market
from .model import Model
from .pickling import HINT, dumps
from .progress import progress_bar
from .runners import dask_workers, default_workers, run_dask, run_local
from .scenarios import Scenario, scenario_list
from .sensitivities import greeks as greeks_of
from .prepared import as_of, prepare
from .valuation import check_arguments, value

RESULT_SCHEMA = pa.schema([("contract", pa.string()), ("scenario", pa.string()), ("price", pa.float64()),
                           ("error", pa.string()), ("seconds", pa.float64())])
_PRICED_SCHEMA = pa.schema(list(RESULT_SCHEMA)[2:])
GREEK_COLUMNS = ("delta", "gamma", "theta", "vega", "rho")
_GREEK_FIELDS = [pa.field(name, pa.float64()) for name in GREEK_COLUMNS]

CHUNKS_PER_WORKER = 4  # enough chunks to even out unequal contracts, few enough to keep overheads small
MAX_CHUNK = 1000  # (contract, scenario) pairs; bounds the work lost with a worker and the size of one task


@dataclass(frozen=True)
class _Setup:
    """What every worker holds: the market and model of each scenario."""

    moves: Tuple[Tuple[Market, Model], ...]
    track: Optional[str]
    greeks: bool = False

    @property
    def schema(self) -> pa.Schema:
        return pa.schema(list(_PRICED_SCHEMA) + (_GREEK_FIELDS if self.greeks else []))


@dataclass(frozen=True)
class _Chunk:
    """Pairs ``start`` to ``stop`` of the contract-major (contract, scenario)
    order; ``items`` holds the contracts from number ``first`` on."""

    start: int
    stop: int
    first: int
    items: Packed


def _describe(e: BaseException) -> str:
    return f"{type(e).__name__}: {e}"


def _price_chunk(setup: _Setup, chunk: _Chunk) -> pa.RecordBatch:
    """Runs in a worker: price, error and seconds for each pair of the chunk."""
    n_moves = len(setup.moves)
    size = chunk.stop - chunk.start
    prices = np.full(size, np.nan)
    seconds = np.full(size, np.nan)
    sensitivities = {name: np.full(size, np.nan) for name in GREEK_COLUMNS} if setup.greeks else {}
    errors: list = [None] * size
    ran = np.zeros(size, dtype=bool)
    own_models: dict = {}
    loaded, contract, prepared, load_error = -1, None, None, None
    for j in range(size):
        c, s = divmod(chunk.start + j, n_moves)
        if c != loaded:
            loaded, contract, prepared, load_error = c, None, None, None
            try:
                contract = unpack(chunk.items, c - chunk.first)
            except Exception as e:
                load_error = _describe(e)
        if load_error is not None:
            errors[j] = load_error
            continue
        market, model = setup.moves[s]
        if model.stateful:
            # A process moves its paths in place; threads of one Dask worker share the setup.
            if s not in own_models:
                own_models[s] = copy.deepcopy(model)
            model = own_models[s]
        t0 = time.perf_counter()
        try:
            if setup.greeks:
                g = greeks_of(contract, market, model, track=setup.track)
                prices[j] = g.price
                for name, column in sensitivities.items():
                    figure = getattr(g, name)
                    column[j] = np.nan if figure is None else figure
            else:
                if prepared is None:  # read once, priced in every scenario
                    prepared = prepare(as_of(contract, market), setup.track)
                prices[j] = value(prepared, market, model).price
        except Exception as e:
            errors[j] = _describe(e)
        seconds[j] = time.perf_counter() - t0
        ran[j] = True
    failed = np.fromiter((e is not None for e in errors), dtype=bool, count=size)
    return pa.RecordBatch.from_arrays(
        [pa.array(prices, mask=failed), pa.array(errors, pa.string()), pa.array(seconds, mask=~ran)]
        + [pa.array(column, mask=np.isnan(column)) for column in sensitivities.values()],
        schema=setup.schema)


def _failed_rows(size: int, message: str, schema: pa.Schema) -> pa.RecordBatch:
    return pa.RecordBatch.from_arrays(
        [pa.nulls(size, pa.float64()), pa.array([message] * size, pa.string())]
        + [pa.nulls(size, pa.float64())] * (len(schema) - 2), schema=schema)


def _moves(market: Market, model: Model, scenarios: Optional[Sequence[Scenario]]):
    scenarios = [Scenario("base")] if scenarios is None else scenario_list(
        scenarios, "scenarios", "scenarios is empty; pass None to price the market as it is")
    names = [s.name for s in scenarios]
    moves = []
    for s in scenarios:
        try:
            moves.append(s.apply(market, model))
        except (ValueError, TypeError) as e:
            raise type(e)(f"scenario {s.name!r}: {e}") from e
    return pa.array(names, pa.string()), tuple(moves)


def _positive(name: str, value: Any) -> int:
    if not (isinstance(value, (int, np.integer)) and not isinstance(value, bool) and value >= 1):
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    return int(value)


def price_many(contracts: Any, market: Market, model: Model, *, scenarios: Optional[Sequence[Scenario]] = None,
               client: Any = None, progress: bool = True, track: Optional[str] = None,
               id_column: str = "contract", workers: Optional[int] = None,
               chunk_size: Optional[int] = None, greeks: bool = False) -> pa.Table:
    """Prices every contract of a book under every scenario, in parallel.

    ``contracts`` is a mapping (id -> contract), a sequence (the id is the
    position) of :class:`Contract` objects or Arrow event tables, or one Arrow
    table (pyarrow, pandas, polars) holding many contracts, told apart by the
    column ``id_column``. ``scenarios`` is a sequence of :class:`Scenario`
    (distinct names); None prices the market as it is, as scenario "base".
    ``track`` names the track to price in every contract, as in :func:`price`.

    Returns a ``pyarrow.Table`` with one row per (contract, scenario), in
    contract order, then scenario order: ``contract`` (the id as text),
    ``scenario`` (its name), ``price`` (float64; null when the pricing
    failed), ``error`` (the exception's type and message; null when priced)
    and ``seconds`` (the time of the pricing). A contract that fails fills its
    rows' ``error``; the other rows are priced. With ``greeks=True`` each pair
    is valued by :func:`tamrix.greeks` instead, and the table gains the columns
    ``delta``, ``gamma``, ``theta``, ``vega`` and ``rho`` (null where the model
    gives none).

    Without ``client``, the work runs on a pool of ``workers`` processes
    (default: every core this process may use). With a
    ``dask.distributed.Client``, it runs on that cluster, the market and
    model sent once to each worker. Pairs go in chunks of ``chunk_size``
    (default: about four chunks per worker, at most 1,000 pairs).

    A worker process that dies has its chunks run again, up to three times
    for the same chunk; after that the chunk's rows carry the failure in
    ``error``. Ctrl-C stops the run: queued work is cancelled and local
    worker processes are ended. SIGTERM (``kill PID``) to a script running a
    local pool in its main thread does the same, then raises SystemExit(143):
    the script exits with the status of a process ended by SIGTERM, its
    ``finally`` blocks and atexit handlers run, and no worker, forkserver or
    resource tracker process is left behind. A SIGTERM handler of your own is
    called instead and an ignored SIGTERM stays ignored. The local workers,
    kept between runs, end by themselves when the script that started them
    has ended in any way (SIGKILL too). ``progress`` shows a
    tqdm bar on a terminal or in a notebook for runs over a second (when tqdm
    is installed).

    Under a model that prices a book in one engine call (:class:`Fixed`),
    without ``client`` or ``greeks``, a book without phrases goes to the
    engine as one table, one call per scenario, in this process: the same
    prices as one by one, and ``seconds`` is the call's time shared equally
    among the contracts. A pyarrow Table book is read once and kept while
    the table lives, so pricing it again costs the engine calls only. A book
    with phrases, or one where a contract fails, is priced contract by
    contract as above.

    The market, model, scenarios and contracts must pickle: phrases and
    processes defined at module level do; lambdas and closures need
    cloudpickle. Scripts that call this must guard their entry point with
    ``if __name__ == "__main__":``, as the worker processes import them.
    """
    check_arguments(market, model)
    if client is not None and workers is not None:
        raise ValueError("workers= sizes the local process pool; with a Dask client the cluster sets the size")
    if workers is not None:
        workers = _positive("workers", workers)
    if chunk_size is not None:
        chunk_size = _positive("chunk_size", chunk_size)
    names, moves = _moves(market, model, scenarios)
    setup = _Setup(moves, track, bool(greeks))
    try:
        dumps(setup)
    except Exception as e:
        raise TypeError(f"the market, model and scenarios cannot be sent to worker processes: "
                        f"{type(e).__name__}: {e}; {HINT}") from e
    whole = client is None and not setup.greeks and all(m.prices_books for _, m in moves)
    book, table = read_book(contracts, id_column, track, whole, market)
    n_moves = len(moves)
    total = len(book) * n_moves
    if total == 0:
        return pa.schema(list(RESULT_SCHEMA)[:2] + list(setup.schema)).empty_table()

    if table is not None:
        # one engine call per scenario; a failure sends the book contract by contract
        priced = table.prices(moves)
        if priced is not None:
            prices, seconds = priced
            return _table(book, names, n_moves, [pa.array(prices), pa.nulls(total, pa.string()), pa.array(seconds)],
                          setup.schema)

    n_workers = dask_workers(client) if client is not None else workers or default_workers()
    size = chunk_size or max(1, min(MAX_CHUNK, math.ceil(total / (CHUNKS_PER_WORKER * n_workers))))
    n_chunks = math.ceil(total / size)
    bounds = [(i * size, min(total, (i + 1) * size)) for i in range(n_chunks)]

    def payload(i: int) -> bytes:
        start, stop = bounds[i]
        first, last = start // n_moves, (stop - 1) // n_moves
        return dumps(_Chunk(start, stop, first, book.pack(first, last + 1)))

    bar = progress_bar(total, progress)
    try:
        done = lambda i: bar.update(bounds[i][1] - bounds[i][0])
        if client is None:
            results, failures = run_local(_price_chunk, setup, n_chunks, payload,
                                          workers=n_workers, on_done=done)
        else:
            results, failures = run_dask(client, _price_chunk, setup, n_chunks, payload, on_done=done)
    finally:
        bar.close()

    batches = []
    for i, (start, stop) in enumerate(bounds):
        batch = results[i] if i in results else _failed_rows(stop - start, failures[i], setup.schema)
        if batch.num_rows != stop - start:  # every pair exactly once, or no table at all
            raise RuntimeError(f"chunk {i} returned {batch.num_rows} rows for {stop - start} pairs")
        batches.append(batch)
    return _table(book, names, n_moves, pa.Table.from_batches(batches, schema=setup.schema).columns, setup.schema)


def _table(book, names: pa.Array, n_moves: int, columns: list, schema: pa.Schema) -> pa.Table:
    """The result: contract and scenario beside the priced columns, contract-major."""
    pair = np.arange(len(book) * n_moves, dtype=np.int64)
    return pa.Table.from_arrays(
        [book.ids.take(pa.array(pair // n_moves)), names.take(pa.array(pair % n_moves))] + columns,
        schema=pa.schema(list(RESULT_SCHEMA)[:2] + list(schema)))
