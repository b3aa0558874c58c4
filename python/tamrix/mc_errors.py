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
with it false, has independent paths.

Scramble rule: a ``MonteCarlo`` with ``scrambles`` = s prices s independent
runs of n/s paths each (new scrambles of the Sobol points, or new seeds) and
records their paths one run after another. Paths within a run are not
independent draws (Sobol points are spread evenly together; antithetic ones
are mirrored), so the draw is the run's mean and the standard error is
std(run means, ddof=1) / sqrt(s). It comes before the pairing rule, which
then has nothing left to pair.

This module is the one place that applies these rules.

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


def scrambles(model: Any) -> Optional[int]:
    """The number of independent runs whose means are the draws (see the scramble rule above), or None."""
    count = getattr(model, "scrambles", None)
    return None if count is None else int(count)


def sampled(model: Any) -> bool:
    """Whether the model's figures are averages over random paths (Monte Carlo)."""
    from .models import MonteCarlo
    return isinstance(model, MonteCarlo)


def draws(per_path: Any, antithetic: bool = False, scrambles: Optional[int] = None) -> np.ndarray:
    """The independent draws behind the mean of ``per_path``: the values
    themselves, with ``antithetic`` the averages of the mirrored pairs, and
    with ``scrambles`` the means of that many runs laid one after another."""
    x = np.asarray(per_path, dtype=np.float64).ravel()
    if scrambles is not None:
        if scrambles < 1 or len(x) % scrambles:
            raise ValueError(f"{len(x)} values do not split into {scrambles} runs of equal length")
        return x.reshape(scrambles, -1).mean(axis=1)
    if not antithetic:
        return x
    n = len(x)
    if n % 2:
        raise ValueError(f"antithetic paths come in pairs, but there are {n} values")
    return 0.5 * (x[:n // 2] + x[n // 2:])


def standard_error(per_path: Any, antithetic: bool = False, scrambles: Optional[int] = None) -> float:
    """Standard error of the mean of ``per_path`` (a value per Monte Carlo path):
    std(draws, ddof=1) / sqrt(number of draws), the draws being the paths,
    with ``antithetic`` their pair averages, with ``scrambles`` the runs'
    means. NaN with fewer than two draws."""
    x = draws(per_path, antithetic, scrambles)
    if len(x) < 2:
        return math.nan
    return float(np.std(x, ddof=1) / math.sqrt(len(x)))


def model_standard_error(per_path: Any, model: Any) -> float:
    """:func:`standard_error` of ``per_path`` by the rule ``model``'s paths follow."""
    return standard_error(per_path, antithetic(model), scrambles(model))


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
