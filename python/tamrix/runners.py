"""Where chunks of work run: a local process pool or a Dask cluster.

Both runners take the same arguments: ``task(setup, chunk)``, a module-level
function run in the workers; ``setup``, an object loaded once per worker and run; the
number of chunks and ``payload(i)``, chunk i pickled (made only when the chunk
is submitted, so memory holds a few chunks at a time); ``on_done(i)`` called
as chunks finish. They return ``(results, failures)``: {chunk: task's result}
and {chunk: why it was given up}. Every chunk is in exactly one of them.
"""
from __future__ import annotations

import atexit
import multiprocessing
import os
import select
import signal
import threading
import time
import uuid
from collections import deque
from contextlib import contextmanager
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Dict, Tuple

from .pickling import dumps, loads

Outcome = Tuple[Dict[int, Any], Dict[int, str]]
ATTEMPTS = 3  # times a chunk may be lost with its worker before its rows report the failure


def default_workers() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not on Linux
        return os.cpu_count() or 1


# ---- local process pool ----

_worker_state: Dict[str, Any] = {}


def _start_worker(parent: int) -> None:
    # The parent handles Ctrl-C and ends the workers; an idle worker hit by the
    # terminal's SIGINT would otherwise die and print a traceback.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=_end_with, args=(parent,), daemon=True).start()


def _end_with(parent: int) -> None:
    """Ends this worker once the process that started its pool has gone
    without ending it (killed while its pool was kept for later runs, say).
    The forkserver and the resource tracker, which the workers keep open,
    then end too."""
    try:
        fd = os.pidfd_open(parent)
    except ProcessLookupError:
        os._exit(0)
    except (AttributeError, OSError):  # no pidfd (before Linux 5.3): ask now and then
        while True:
            time.sleep(1.0)
            try:
                os.kill(parent, 0)
            except ProcessLookupError:
                os._exit(0)
            except OSError:
                pass
    select.select([fd], [], [])  # readable once the parent has ended
    os._exit(0)


def _run_in_worker(run_id: str, task_and_setup: bytes, chunk: bytes) -> Any:
    """Runs one chunk; the task and setup of a run are loaded once per worker."""
    if _worker_state.get("run") != run_id:
        # Loaded here, not in an initializer, so a failure reaches the caller as an exception
        # rather than as a broken pool.
        try:
            task, setup = loads(task_and_setup)
        except Exception as e:
            raise RuntimeError(f"the worker process could not load the market, model and scenarios: "
                               f"{type(e).__name__}: {e}") from None
        _worker_state.update(run=run_id, task=task, setup=setup)
    return _worker_state["task"](_worker_state["setup"], loads(chunk))


# Pools kept alive between runs, by size: starting worker processes (and importing
# numpy, pyarrow and the engine in each) costs more than pricing a small book.
_pools: Dict[int, ProcessPoolExecutor] = {}


def _pool(workers: int) -> ProcessPoolExecutor:
    pool = _pools.get(workers)
    if pool is None or getattr(pool, "_broken", False) or getattr(pool, "_shutdown_thread", False):
        pool = _pools[workers] = ProcessPoolExecutor(workers, mp_context=_context(), initializer=_start_worker,
                                                     initargs=(os.getpid(),))
    return pool


def _discard(pool: ProcessPoolExecutor) -> None:
    """Ends a pool at once and forgets it."""
    for size, kept in list(_pools.items()):
        if kept is pool:
            del _pools[size]
    _stop(pool)


def shutdown_pools() -> None:
    """Ends the worker processes kept for later runs."""
    for pool in list(_pools.values()):
        pool.shutdown(wait=True, cancel_futures=True)
    _pools.clear()


atexit.register(shutdown_pools)


def _context():
    # Never plain fork: forking a process that runs threads (the caller's, pyarrow's) is unsafe.
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


def _stop(pool: ProcessPoolExecutor) -> None:
    """Ends a pool at once: queued chunks cancelled, running ones killed."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for p in processes:
        p.terminate()
    for p in processes:
        p.join(5.0)


@contextmanager
def _ending_on_sigterm():
    """While a local run goes on in the main thread, SIGTERM (``kill PID``)
    ends it as Ctrl-C does: the handler raises, the run ends its workers on the
    way out. Under the default action the exception is SystemExit(143): the
    process exits with the status a shell gives to one ended by SIGTERM, after
    its ``finally`` blocks and atexit handlers (which stop the kept pools, the
    forkserver and the resource tracker). A handler of the caller's own is
    called instead, and whatever it raises ends the run the same way; an
    ignored SIGTERM stays ignored. The previous handler is back afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGTERM)
    if previous is None or previous == signal.SIG_IGN:  # set outside Python, or ignored: left alone
        yield
        return

    def terminated(signum, frame):
        if callable(previous):
            return previous(signum, frame)
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def run_local(task: Callable, setup: Any, n_chunks: int, payload: Callable[[int], bytes], *,
              workers: int, on_done: Callable[[int], None]) -> Outcome:
    """Runs the chunks on ``workers`` processes. When a worker dies, the pool
    breaks and every chunk it had not returned is submitted again on a fresh
    pool; a chunk on its last attempt runs alone, so that one contract that
    kills its worker does not take the chunks beside it down too. SIGTERM ends
    the run as Ctrl-C does (see _ending_on_sigterm)."""
    with _ending_on_sigterm():
        return _run_local(task, setup, n_chunks, payload, workers=workers, on_done=on_done)


def _run_local(task: Callable, setup: Any, n_chunks: int, payload: Callable[[int], bytes], *,
               workers: int, on_done: Callable[[int], None]) -> Outcome:
    started = dumps((task, setup))
    run_id = uuid.uuid4().hex
    results: Dict[int, Any] = {}
    failures: Dict[int, str] = {}
    todo = deque(range(n_chunks))
    held: Dict[int, bytes] = {}  # payloads of chunks submitted and not returned
    tries = [0] * n_chunks
    window = 2 * workers  # chunks in flight: workers stay busy, memory holds few payloads
    while todo:
        pool = _pool(workers)
        running: Dict[Any, int] = {}
        broken = None

        def collect(future, i) -> None:
            nonlocal broken
            try:
                results[i] = future.result()
            except BrokenProcessPool as e:
                broken = e
                return
            del held[i]
            on_done(i)

        try:
            while (todo or running) and broken is None:
                while todo and len(running) < window:
                    i = todo[0]
                    if any(tries[j] == ATTEMPTS for j in running.values()) or (tries[i] == ATTEMPTS - 1 and running):
                        break  # a chunk on its last attempt runs alone
                    if i not in held:
                        held[i] = payload(i)
                    try:
                        running[pool.submit(_run_in_worker, run_id, started, held[i])] = i
                    except BrokenProcessPool as e:
                        broken = e
                        break
                    todo.popleft()
                    tries[i] += 1
                if not running:
                    break
                done, _ = wait(running, return_when=FIRST_COMPLETED)
                for future in done:
                    collect(future, running.pop(future))
            if broken is not None:
                for future, i in list(running.items()):
                    if future.done():
                        del running[future]
                        collect(future, i)
        except BaseException:
            _discard(pool)
            raise
        if broken is None:
            continue
        _discard(pool)
        queued = set(todo)
        for i in sorted((i for i in held if i not in queued), reverse=True):
            if tries[i] >= ATTEMPTS:
                failures[i] = f"the worker process died on each of {ATTEMPTS} attempts ({broken})"
                del held[i]
                on_done(i)
            else:
                todo.appendleft(i)
    return results, failures


# ---- Dask ----

def _run_on_dask(task: Callable, setup: Any, chunk: bytes) -> Any:
    return task(setup, loads(chunk))


def dask_workers(client) -> int:
    """Threads across the cluster's workers (at least 1)."""
    return max(1, sum(client.nthreads().values()))


def run_dask(client, task: Callable, setup: Any, n_chunks: int, payload: Callable[[int], bytes], *,
             on_done: Callable[[int], None]) -> Outcome:
    """Runs the chunks on the Client's cluster. ``setup`` is scattered to every
    worker once. A worker that dies has its chunks rerun by the scheduler;
    after the scheduler's allowed failures (3 by default) the chunk's rows
    report it."""
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    results: Dict[int, Any] = {}
    failures: Dict[int, str] = {}
    # a key of its own: a hashed key would be shared with an earlier identical run that is releasing it
    shared = client.scatter(setup, broadcast=True, hash=False)
    running: Dict[Any, int] = {}
    pending = iter(range(n_chunks))
    flow = as_completed()

    def fill(window: int) -> None:
        while len(running) < window:
            i = next(pending, None)
            if i is None:
                return
            future = client.submit(_run_on_dask, task, shared, payload(i), pure=False)
            running[future] = i
            flow.add(future)

    try:
        # a few chunks per worker thread in flight; the count is read again as
        # chunks finish, so that a cluster that grows gets more
        window = 2 * dask_workers(client)
        fill(window)
        for finished, future in enumerate(flow, 1):
            i = running.pop(future)
            try:
                results[i] = future.result()
            except KilledWorker as e:
                failures[i] = f"the worker running it died too often: {e}"
            on_done(i)
            if finished % window == 0:
                window = 2 * dask_workers(client)
            fill(window)
    except BaseException:
        client.cancel(list(running))
        raise
    finally:
        shared.release()
    return results, failures
