"""Standard errors and confidence intervals of Monte Carlo estimates.

A Monte Carlo figure is the mean of one number per path: the path's present
value for a price, the path's difference quotient for a bumped sensitivity.
Its standard error is the sample deviation of the independent draws over the
square root of their count.

Pairing rule: a process whose ``antithetic`` attribute is true (``GBM``,
``Heston``, ``LocalVol`` and ``MultiGBM`` with ``antithetic=True``) draws the second half of
its paths as mirrors of the first, path i + n/2 mirroring path i. The two
paths of a pair are not independent, so the draw is the pair's average,
(x[i] + x[i + n/2]) / 2, and the standard error is
std(pair averages, ddof=1) / sqrt(n/2). A process without the attribute, or
with it false, has independent paths. This module is the one place that
applies the rule.

Models without random numbers (``Fixed``, the grids) have no sampling error:
their standard error is None.
"""
from __future__ import annotations

import math
from statistics import NormalDist
from typing import Any, Optional, Tuple

import numpy as np


def antithetic(model: Any) -> bool:
    """Whether the model's paths come in mirrored pairs (see the pairing rule above)."""
    return bool(getattr(getattr(model, "process", None), "antithetic", False))


def sampled(model: Any) -> bool:
    """Whether the model's figures are averages over random paths (Monte Carlo)."""
    from .models import MonteCarlo
    return isinstance(model, MonteCarlo)


def draws(per_path: Any, antithetic: bool = False) -> np.ndarray:
    """The independent draws behind the mean of ``per_path``: the values
    themselves, or with ``antithetic`` the averages of the mirrored pairs."""
    x = np.asarray(per_path, dtype=np.float64).ravel()
    if not antithetic:
        return x
    n = len(x)
    if n % 2:
        raise ValueError(f"antithetic paths come in pairs, but there are {n} values")
    return 0.5 * (x[:n // 2] + x[n // 2:])


def standard_error(per_path: Any, antithetic: bool = False) -> float:
    """Standard error of the mean of ``per_path`` (a value per Monte Carlo path):
    std(draws, ddof=1) / sqrt(number of draws), the draws being the paths or,
    with ``antithetic``, their pair averages. NaN with fewer than two draws."""
    x = draws(per_path, antithetic)
    if len(x) < 2:
        return math.nan
    return float(np.std(x, ddof=1) / math.sqrt(len(x)))


def confidence_interval(estimate: float, error: Optional[float], level: float = 0.95,
                        model: Any = None) -> Tuple[float, float]:
    """(low, high): ``estimate`` ± z·``error``, z the normal quantile of
    (1 + level) / 2. ``error`` None means a model without sampling error, which
    has no interval."""
    if error is None:
        name = type(model).__name__ if model is not None else "the model"
        raise ValueError(f"{name} has no sampling error (it draws no random numbers), so its price has no "
                         "confidence interval; intervals are for Monte Carlo")
    if isinstance(level, bool) or not isinstance(level, (int, float, np.integer, np.floating)) \
            or not 0.0 < level < 1.0:
        raise ValueError(f"level must be a number strictly between 0 and 1 (0.95 for 95%), got {level!r}")
    z = NormalDist().inv_cdf(0.5 + 0.5 * float(level))
    return estimate - z * error, estimate + z * error
