"""SIGTERM to a script inside a local price_many leaves no process behind."""
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tamrix as tx
from tamrix.runners import shutdown_pools

SCRIPT = textwrap.dedent("""
    import math, os, sys, time
    import tamrix as tx

    def slow(inputs):
        # tells the test this worker is busy, then outlasts it
        open(os.path.join(sys.argv[1], str(os.getpid())), "w").close()
        time.sleep(60)
        return [1.0]

    def quick(inputs):
        open(os.path.join(sys.argv[1], str(os.getpid())), "w").close()
        time.sleep(0.2)  # long enough for both workers to take a contract
        return [1.0]

    if __name__ == "__main__":
        market = tx.Market("2024-01-01", "USD", {"USD": tx.ZeroRates.flat(0.05),
                                                  "STK": tx.Forwards([0.0, 10.0], [100.0, 100.0 * math.exp(0.5)])})
        phrase = slow if sys.argv[2] == "running" else quick
        book = [tx.Contract().phrase("s", phrase).pay_phrase("a", "2025-01-01", "s") for _ in range(8)]
        try:
            tx.price_many(book, market, tx.Fixed(), workers=2, chunk_size=1, progress=False)
            print("priced", flush=True)
            time.sleep(60)  # the workers are kept for later runs meanwhile
        finally:
            print("finally ran", flush=True)
""")


def session_pids(sid):
    """Processes of session `sid` still running (zombies are ended)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # gone meanwhile
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            pids.append(int(entry))
    return pids


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.02)
    return condition()


# SIGTERM inside a run ends it with SystemExit(143), as Ctrl-C would with
# KeyboardInterrupt; between runs it keeps its default action, and the kept
# workers notice that the script has gone.
@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads the process table from /proc")
@pytest.mark.parametrize("when,status,output", [("running", 128 + signal.SIGTERM, "finally ran\n"),
                                                ("between-runs", -signal.SIGTERM, "priced\n")])
def test_sigterm_leaves_no_process_behind(tmp_path, when, status, output):
    script = tmp_path / "run.py"
    script.write_text(SCRIPT)
    busy = tmp_path / "busy"
    busy.mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    # files, not pipes: workers left behind would hold a pipe open
    out, err = tmp_path / "out", tmp_path / "err"
    with open(out, "w") as o, open(err, "w") as e:
        child = subprocess.Popen([sys.executable, str(script), str(busy), when], stdout=o, stderr=e, env=env,
                                 start_new_session=True)
    try:
        ready = (lambda: len(os.listdir(busy)) == 2) if when == "running" else (lambda: out.read_text())
        assert wait_for(ready, 60), "the two workers never started"
        assert len(session_pids(child.pid)) >= 4  # the script, its two workers, the forkserver
        child.send_signal(signal.SIGTERM)
        assert child.wait(timeout=30) == status, err.read_text()
        assert out.read_text() == output
        assert wait_for(lambda: not session_pids(child.pid), 10), session_pids(child.pid)
    finally:
        for pid in session_pids(child.pid):
            os.kill(pid, signal.SIGKILL)
        child.kill()
        child.wait()


class Stop(Exception):
    pass


def stop(signum, frame):
    raise Stop(signum)


def slow_one(inputs):
    time.sleep(0.05)
    return [1.0]


def test_sigterm_goes_to_the_callers_handler_and_ends_the_run(market):
    # The caller's handler is called, what it raises ends the run and its
    # workers, and it is the handler again afterwards.
    shutdown_pools()
    before = {p.pid for p in multiprocessing.active_children()}
    main = threading.main_thread().ident

    def terminate():  # once the run's workers exist
        wait_for(lambda: {p.pid for p in multiprocessing.active_children()} - before, 60)
        time.sleep(0.3)
        signal.pthread_kill(main, signal.SIGTERM)

    previous = signal.signal(signal.SIGTERM, stop)
    try:
        book = [tx.Contract().phrase("s", slow_one).pay_phrase("a", "2025-01-01", "s") for _ in range(200)]
        killer = threading.Thread(target=terminate)
        killer.start()
        with pytest.raises(Stop):
            tx.price_many(book, market, tx.Fixed(), workers=2, chunk_size=1, progress=False)
        killer.join()
        assert signal.getsignal(signal.SIGTERM) is stop
        assert not {p.pid for p in multiprocessing.active_children()} - before
    finally:
        signal.signal(signal.SIGTERM, previous)
