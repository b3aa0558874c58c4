"""A progress bar for long runs: tqdm on a terminal, when installed, shown once
a run has lasted a second; nothing otherwise."""
from __future__ import annotations

import sys

SHOW_AFTER = 1.0  # seconds before the bar appears, so short runs print nothing


class _Silent:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def progress_bar(total: int, enabled: bool, unit: str = "price"):
    """An object with ``update(n)`` and ``close()``."""
    if not enabled or not getattr(sys.stderr, "isatty", lambda: False)():
        return _Silent()
    try:
        from tqdm import tqdm
    except ImportError:
        return _Silent()
    return tqdm(total=total, unit=unit, delay=SHOW_AFTER, file=sys.stderr, dynamic_ncols=True)
