"""Objects to bytes for worker processes: cloudpickle when it is installed (it
carries lambdas and closures, such as phrases written inline), else pickle.
Either output is read back with ``pickle.loads``."""
from __future__ import annotations

import pickle
from typing import Any

try:
    import cloudpickle as _pickler
except ImportError:  # pragma: no cover - cloudpickle comes with the dask extra
    _pickler = pickle

HINT = ("functions (phrases, processes) must be importable module-level definitions, "
        "or install cloudpickle (pip install cloudpickle, or tamrix[dask]) to send lambdas and closures")


def dumps(obj: Any) -> bytes:
    return _pickler.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)


loads = pickle.loads
