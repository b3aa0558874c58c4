"""Progress bars for long runs, on a terminal or in a notebook (tqdm.auto),
when tqdm is installed, shown once a run has lasted a second; nothing
otherwise.

``progress_bar`` counts the pricings of a book. A single pricing has no
steps the package sees, so ``pricing`` only marks its start and end: a
watcher thread, started on the first pricing in an interactive session,
shows a bar once a pricing has lasted a second. It shows the time elapsed,
and under Monte Carlo the share of the contract's life simulated so far.
"""
from __future__ import annotations

import contextlib
import sys
import threading
import time
from typing import Iterator, Optional

SHOW_AFTER = 1.0  # seconds before a bar appears, so short runs print nothing
POLL = 0.25       # seconds between the watcher's looks at a single pricing


class _Silent:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


_STDERR: list = [None, False]  # the last stderr seen and whether it is a terminal


def interactive() -> bool:
    """A terminal on stderr, or a Jupyter kernel."""
    err = sys.stderr
    if err is not _STDERR[0]:
        _STDERR[:] = [err, bool(getattr(err, "isatty", lambda: False)())]
    return _STDERR[1] or "ipykernel" in sys.modules


def _tqdm():
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm


def progress_bar(total: int, enabled: bool, unit: str = "price"):
    """An object with ``update(n)`` and ``close()``."""
    tqdm = _tqdm() if enabled and interactive() else None
    if tqdm is None:
        return _Silent()
    return tqdm(total=total, unit=unit, delay=SHOW_AFTER, dynamic_ncols=True)


class _Watch:
    """The pricing under way: its start, its length in years and how far
    the paths have gone (set by the Monte Carlo process's advance)."""

    def __init__(self) -> None:
        self.started: Optional[float] = None
        self.years = 0.0
        self.reached: Optional[float] = None
        self.thread: Optional[threading.Thread] = None
        self.lock = threading.Lock()

    def run(self) -> None:
        bar, shown_for = None, None
        while True:
            time.sleep(POLL)
            started = self.started
            if bar is not None and started != shown_for:
                self._show(bar)
                bar.close()
                bar = None
            if started is None or time.perf_counter() - started < SHOW_AFTER:
                continue
            if bar is None:
                tqdm = _tqdm()
                if tqdm is None:
                    return
                shown_for = started
                bar = tqdm(total=round(self.years, 4) or None, unit="year", desc="pricing", dynamic_ncols=True,
                           bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.2f}/{total:.2f} years [{elapsed}]"
                           if self.years > 0 else "{desc} [{elapsed}]")
            self._show(bar)

    def _show(self, bar) -> None:
        reached = self.reached
        if reached is not None and bar.total:
            bar.n = min(round(reached, 4), bar.total)
        bar.refresh()


WATCH = _Watch()


@contextlib.contextmanager
def pricing(years: float) -> Iterator[None]:
    """Marks one engine call of a contract ``years`` long."""
    if not interactive():
        yield
        return
    with WATCH.lock:
        if WATCH.thread is None:
            WATCH.thread = threading.Thread(target=WATCH.run, name="tamrix-progress", daemon=True)
            WATCH.thread.start()
    WATCH.years, WATCH.reached, WATCH.started = max(years, 0.0), None, time.perf_counter()
    try:
        yield
    finally:
        WATCH.started = None


def reached(years: float) -> None:
    """The paths have been simulated up to ``years``."""
    WATCH.reached = years
