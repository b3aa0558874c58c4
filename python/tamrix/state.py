"""The py_state the package hands to the engine."""
from __future__ import annotations

from typing import Any, Dict


class Stats:
    """Keeps every statistic the engine writes through set_stat."""

    def __init__(self) -> None:
        self.stats: Dict[str, Any] = {}

    def set_stat(self, key: str, value: Any) -> None:
        self.stats[key] = value
