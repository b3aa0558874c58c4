"""A regression exercise decides as numpy.linalg.lstsq does on the same paths:
the recorded choices of a two-date put are recomputed from the paths."""
import warnings

import numpy as np
import pytest

import _tamrix
from gbm import GBM
from timetable import YEAR_MS, events, ms

PRC = ms("2024-01-01")
T1, T2 = PRC + YEAR_MS // 2, PRC + YEAR_MS
STRIKE = 40.0


class RecordingGBM(GBM):
    """GBM that keeps every path's spot and the discount to each time."""

    def __init__(self, *args):
        super().__init__(*args)
        self.spots, self.discount, self.df = {}, 1.0, {}

    def advance(self, t):
        step = super().advance(t)
        self.discount *= step
        self.spots[t], self.df[t] = self.spot.copy(), self.discount
        return step


ROWS = [(T1, "opt", ">", 1.0, "ex"), (T1, "ex", "+", STRIKE, "USD"), (T1, "ex", "+", -1.0, "STK"),
        (T1, "ex", "+", -1.0, "ex"),
        (T2, "opt", ">", 1.0, "ex"), (T2, "ex", "+", STRIKE, "USD"), (T2, "ex", "+", -1.0, "STK")]


@pytest.mark.parametrize("degree", range(1, 9))
def test_choices_are_lstsq_decisions(degree):
    model = RecordingGBM(36.0, 0.06, 0.2, 3000, 11)
    ds = model.market(PRC, flags=2)
    ds["MC"].update(EXERCISE="regression", BASIS_DEGREE=degree)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        _tamrix.mc_price(events(ROWS), model, ds, {})
    taken = np.asarray(model.stats["CHOICES"][0][0]) == 1  # row 0: the choice at T1 on "opt"

    (t1, s1), (t2, s2) = sorted(model.spots.items())
    value = (STRIKE - s1) * model.df[t1]  # exercising at T1, in today's money
    hold = np.maximum(STRIKE - s2, 0.0) * model.df[t2]  # the choice at T2, path by path
    live = value > 0.0
    x = (s1 - s1[live].mean()) / s1[live].std(ddof=1)
    basis = np.vander(x, degree + 1, increasing=True)
    coef = np.linalg.lstsq(basis[live], (value - hold)[live])[0]
    estimate = basis @ coef
    want = live & (estimate > 0.0)
    # the engine scales the spot about another origin: leave out the paths
    # whose estimate is within rounding of the threshold
    clear = np.abs(estimate) > 1e-9 * np.abs(value - hold)[live].max()
    assert live.sum() > 1000 and 0 < want.sum() < live.sum()
    assert np.array_equal(taken[clear], want[clear])
    assert clear.sum() >= len(x) - 5
