"""The engine's numbers outside a valuation: curve values, the Hull-White shift
and whether a table has an early choice."""
import math

import numpy as np
import pyarrow as pa
import pytest

import _tamrix
from timetable import YEAR_MS, Recorder, dataset, events, forward_curve, ms

PRC = ms("2024-01-01")


def zero_rates(days, rates):
    return ("ZERO_RATES", np.column_stack([np.asarray(days, float) / 365.0, np.asarray(rates, float)]))


def log_curve(curve):
    """The engine's stored log value y at each point: r·t for zero rates, ln F for forwards."""
    kind, table = curve
    t, v = table[:, 0], table[:, 1]
    return t, (t * v if kind == "ZERO_RATES" else np.log(v))


def quantlib_values(curve, times):
    """The curve read by QuantLib: y linear between points and, before a first
    point after 0, on the line through the origin, is exp(-y) interpolated
    log-linearly, which a DiscountCurve does (its first point, at 0, must be 1)."""
    ql = pytest.importorskip("QuantLib")
    kind, table = curve
    t, y = log_curve(curve)
    days = np.rint(t * 365).astype(int)
    if days[0] > 0:
        days, y = np.r_[0, days], np.r_[0.0, y]
    ref = ql.Date(1, 1, 2024)
    q = ql.DiscountCurve([ref + int(d) for d in days], [math.exp(-(v - y[0])) for v in y], ql.Actual365Fixed())
    out = np.array([y[0] - math.log(q.discount(float(s))) for s in times])
    return np.exp(-out) if kind == "ZERO_RATES" else np.exp(out)


# Points at whole days, so that QuantLib's Actual/365 dates give the same times.
CURVES = {
    "zero rates from 73 days": zero_rates([73, 365, 730, 1825], [0.02, 0.025, 0.03, 0.035]),
    "zero rates from 0, inverted": zero_rates([0, 365, 1825], [0.04, 0.03, 0.02]),
    "negative zero rates": zero_rates([30, 400, 1000], [-0.005, -0.002, 0.001]),
    "one zero point": zero_rates([730], [0.03]),
    "forwards from 0": forward_curve(np.array([0, 365, 1095]) / 365.0, [100.0, 104.0, 103.0]),
    "forwards from a year": forward_curve([1.0, 2.0], [100.0, 110.0]),
}


def probe_times(curve):
    """0, before the first point, at every point, between points and at the end."""
    t = curve[1][:, 0]
    between = t[:-1] + np.array([0.37, 0.5, 0.91])[np.arange(len(t) - 1) % 3] * np.diff(t)
    return np.unique(np.r_[0.0, 0.4 * t[0], t, between])


@pytest.mark.parametrize("name", list(CURVES))
def test_curve_values_match_quantlib(name):
    curve = CURVES[name]
    asset = "USD" if curve[0] == "ZERO_RATES" else "STK"
    ds = dataset(PRC, base="USD", assets={asset: curve})
    times = probe_times(curve)
    before = times.copy()
    got = _tamrix.curve_values(ds, asset, times)
    assert np.array_equal(times, before)  # a new array; the argument is left alone
    np.testing.assert_allclose(got, quantlib_values(curve, times), rtol=1e-13)
    # at a point, the point's own value
    t, y = log_curve(curve)
    at_points = _tamrix.curve_values(ds, asset, t)
    np.testing.assert_allclose(at_points, np.exp(-y) if curve[0] == "ZERO_RATES" else np.exp(y), rtol=1e-15)


def test_curve_values_documented_examples():
    # forwards (1, 100) and (2, 110): 10 at half a year, on the line from 1 at time 0
    ds = dataset(PRC, base="USD", assets={"STK": forward_curve([1.0, 2.0], [100.0, 110.0])})
    assert _tamrix.curve_values(ds, "STK", np.array([0.0, 0.5]))[1] == pytest.approx(10.0, rel=1e-14)
    # a zero curve from 73 days holds its first rate back to the pricing time and before it
    curve = zero_rates([73, 365], [0.02, 0.025])
    ds = dataset(PRC, base="USD", assets={"USD": curve})
    times = np.array([-0.5, 0.0, 0.1])
    np.testing.assert_allclose(_tamrix.curve_values(ds, "USD", times), np.exp(-0.02 * times), rtol=1e-15)
    # a non-base asset with a zero curve gives discount factors too
    ds = dataset(PRC, base="USD", assets={"JPY": curve})
    assert _tamrix.curve_values(ds, "JPY", np.array([0.1]))[0] == pytest.approx(math.exp(-0.002), rel=1e-15)


def read_only(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("times", [
    np.array([]),
    np.linspace(0.0, 4.0, 9)[::2],
    read_only(np.linspace(0.0, 4.0, 5)),
], ids=["empty", "strided", "read-only"])
def test_curve_values_array_layouts(times):
    ds = dataset(PRC, base="USD", rate=0.03)
    got = _tamrix.curve_values(ds, "USD", times)
    assert got.dtype == np.float64 and got.shape == times.shape
    np.testing.assert_allclose(got, np.exp(-0.03 * times), rtol=1e-15)


OUT_OF_RANGE = "Interpolation out of range at time"
FLAT = dataset(PRC, base="USD", rate=0.03, assets={"STK": forward_curve([0.0, 2.0], [100.0, 104.0])})


@pytest.mark.parametrize("args,error,match", [
    ((FLAT, "GBP", np.array([1.0])), _tamrix.ModelError, "GBP"),
    ((FLAT, "USD", np.array([1.0, 60.5])), _tamrix.ModelError, f"(?s)'USD' value at 60.5.*{OUT_OF_RANGE} 60.5"),
    ((FLAT, "STK", np.array([2.5])), _tamrix.ModelError, f"{OUT_OF_RANGE} 2.5"),
    ((FLAT, "USD", np.array([-0.25])), _tamrix.ModelError, f"{OUT_OF_RANGE} -0.25"),  # the table starts at 0
    ((FLAT, "USD", np.array([np.nan])), _tamrix.ModelError, OUT_OF_RANGE),
    ((FLAT, "USD", np.array([1, 2])), TypeError, "argument 'times': .*dtype int64 with 1 dimension"),
    ((FLAT, "USD", np.ones((2, 2))), TypeError, "argument 'times': .*dtype float64 with 2 dimensions"),
    ((FLAT, "USD", np.ones(2, ">f8")), TypeError, "argument 'times': .*dtype >f8"),
    ((FLAT, "USD", [1.0, 2.0]), TypeError, "argument 'times': .*got 'list' object"),
    ((FLAT, "USD", 1.0), TypeError, "argument 'times'"),
    ((list(FLAT.items()), "USD", np.ones(1)), TypeError, "argument 'dataset'"),
    ((FLAT, 3, np.ones(1)), TypeError, "argument 'asset'"),
    (({"BASE": "USD", "PRICING_TS": PRC}, "USD", np.ones(1)), _tamrix.DatasetError, "ASSETS"),
    ((dataset(PRC, base="USD", assets={"USD": ("ZERO_RATES", np.ones(3))}), "USD", np.ones(1)),
     _tamrix.DatasetError, "cannot be converted to 'Float64Array2D'"),
], ids=["unknown asset", "after the end", "forward after the end", "before a start at 0", "nan",
        "int times", "2-d times", "byte-swapped times", "list times", "number times", "list dataset",
        "asset not text", "no assets", "1-d curve table"])
def test_curve_values_errors(args, error, match):
    with pytest.raises(error, match=match):
        _tamrix.curve_values(*args)


def test_curve_values_by_keyword_and_bad_arity():
    assert _tamrix.curve_values(times=np.zeros(1), asset="USD", dataset=FLAT)[0] == 1.0
    with pytest.raises(TypeError):
        _tamrix.curve_values(FLAT, "USD")


# ---- the Hull-White shift ----

ZERO_TIMES = np.array([0.5, 1.0, 2.0, 3.0, 5.0])
ZERO_RATES = np.array([0.02, 0.025, 0.03, 0.032, 0.035])
# the forward rate on each segment of r·t, from 0
SEGMENTS = np.r_[0.0, ZERO_TIMES]
FORWARDS = np.diff(np.r_[0.0, ZERO_TIMES * ZERO_RATES]) / np.diff(SEGMENTS)


def hw_dataset(meanrev, vol, timestep, convexity="midpoint"):
    return dataset(PRC, base="USD", assets={"USD": ("ZERO_RATES", np.column_stack([ZERO_TIMES, ZERO_RATES]))},
                   FD={"N_X": 50, "MAX_X": 0.2, "TIMESTEP": timestep},
                   HW={"MEANREV": meanrev, "VOL": vol, "CONVEXITY": convexity})


def convexity(a, vol, t):
    """sigma^2 / (2 a^2) (1 - e^{-a t})^2, sigma^2 t^2 / 2 at a = 0."""
    return 0.5 * (vol * t) ** 2 if a == 0.0 else vol ** 2 / (2 * a * a) * math.expm1(-a * t) ** 2


def step_years(timestep):
    return int(timestep * YEAR_MS) / YEAR_MS  # the lattice step is whole milliseconds


@pytest.mark.parametrize("a,vol,rule,timestep", [
    (0.1, 0.01, "midpoint", 1 / 365),
    (0.0, 0.015, "midpoint", 1 / 12),
    (1e-10, 0.015, "start", 1 / 12),  # next to the a = 0 limit
    (0.8, 0.02, "start", 0.01),
    (-0.05, 0.01, "midpoint", 0.25),
    (0.1, 0.0, "midpoint", 1 / 52),
])
def test_hull_white_shift_is_the_forward_rate_plus_convexity(a, vol, rule, timestep):
    times = np.array([0.0, 0.2, 0.7, 1.5, 2.6, 4.0])  # each step inside one segment of the curve
    got = _tamrix.hull_white_shift(hw_dataset(a, vol, timestep, rule), times)
    h = step_years(timestep)
    forward = FORWARDS[np.searchsorted(SEGMENTS, times, side="right") - 1]
    # the closed form at t, to what the convexity term moves over a step
    closed = forward + np.array([convexity(a, vol, t) for t in times])
    tolerance = vol ** 2 * (times + h) * np.exp(abs(a) * (times + h)) * h + 1e-14
    assert np.all(np.abs(got - closed) <= tolerance)
    # and exactly, with the convexity at the step's middle or start
    at = times + h / 2 if rule == "midpoint" else times
    np.testing.assert_allclose(got, forward + np.array([convexity(a, vol, s) for s in at]), rtol=1e-9, atol=1e-15)


def test_hull_white_shift_averages_the_forward_over_a_step_across_a_point():
    h = step_years(0.1)
    got = _tamrix.hull_white_shift(hw_dataset(0.1, 0.0, 0.1), np.array([2.0 - h / 4]))[0]
    assert got == pytest.approx(0.25 * FORWARDS[2] + 0.75 * FORWARDS[3], rel=1e-9)


@pytest.mark.parametrize("vol", [0.0, 0.01])
def test_hull_white_shifts_over_the_lattice_rebuild_the_discount_curve(vol):
    # with no vol the shifts over consecutive steps add up to -log DF(T); a vol
    # adds the convexity terms on top
    timestep, n = 1 / 12, 48
    h = step_years(timestep)
    starts = np.arange(n) * h
    ds = hw_dataset(0.05, vol, timestep)
    shifts = _tamrix.hull_white_shift(ds, starts)
    df = _tamrix.curve_values(ds, "USD", np.array([n * h]))[0]
    extra = sum(convexity(0.05, vol, t + h / 2) for t in starts) * h
    assert math.exp(-(shifts.sum() * h - extra)) == pytest.approx(df, rel=1e-13)


def test_hull_white_grid_discounts_today_by_the_shift():
    # no vol and the lattice on whole steps from the pricing time: the node at
    # x = 0 is discounted by the Crank-Nicolson factor of x + phi(t) at each step
    timestep, n = 1 / 12, 30
    h = step_years(timestep)
    ds = hw_dataset(0.05, 0.0, timestep)
    rb = events([(PRC + n * int(timestep * YEAR_MS), "bond", "+", 1.0, "USD")])
    price = _tamrix.fd_hullwhite_price(rb, Recorder(), ds, {})
    phi = _tamrix.hull_white_shift(ds, np.arange(n) * h)
    assert price == pytest.approx(np.prod((1 - phi * h / 2) / (1 + phi * h / 2)), rel=1e-12)


@pytest.mark.parametrize("args,error,match", [
    ((hw_dataset(0.1, 0.01, 0.25), np.array([0.0, 4.9])), _tamrix.ModelError, f"{OUT_OF_RANGE} 5.15"),
    ((hw_dataset(0.1, 0.01, 0.25), np.array([0.0, math.inf])), ValueError,
     r"times\[1\] = inf is not a finite year fraction"),
    ((hw_dataset(0.1, 0.01, 0.25), np.array([math.nan])), ValueError, r"times\[0\] = NaN is not a finite"),
    ((hw_dataset(0.1, 0.01, 0.25), np.array([1e12])), ValueError, r"times\[0\] = 1000000000000 is not a finite year fraction within the range of millisecond times"),
    ((FLAT, np.zeros(1)), _tamrix.DatasetError, "FD"),
    (({**hw_dataset(0.1, 0.01, 0.25), "HW": {"VOL": 0.01}}, np.zeros(1)), _tamrix.DatasetError, "MEANREV"),
    (({**hw_dataset(0.1, 0.01, 0.25), "HW": {"MEANREV": 0.1, "VOL": 0.01, "CONVEXITY": "end"}}, np.zeros(1)),
     _tamrix.DatasetError, "CONVEXITY"),
    ((hw_dataset(0.1, 0.01, 1e-12), np.zeros(1)), _tamrix.DatasetError, "TIMESTEP"),
    ((hw_dataset(0.1, 0.01, 0.25), np.zeros(1, np.float32)), TypeError, "argument 'times'.*float32"),
    ((None, np.zeros(1)), TypeError, "argument 'dataset'"),
], ids=["after the curve", "inf", "nan", "beyond ms range", "no FD", "no MEANREV", "bad convexity",
        "step under a ms", "float32", "no dataset"])
def test_hull_white_shift_errors(args, error, match):
    with pytest.raises(error, match=match):
        _tamrix.hull_white_shift(*args)


# ---- early choices ----

T1, T2 = ms("2025-01-01"), ms("2026-01-01")
EARLY = [(T1, "opt", ">", 1.0, "pay"), (T1, "pay", "+", 1.0, "USD"), (T2, "opt", "+", 1.0, "USD")]


@pytest.mark.parametrize("rows,early", [
    (EARLY, True),
    ([(T1, "opt", "<", 1.0, "pay"), (T2, "opt", "+", 1.0, "USD")], True),
    ([(T2, "opt", ">", 1.0, "pay"), (T2, "pay", "+", 1.0, "USD"), (T1, "opt", "+", 1.0, "USD")], False),
    ([(T2, "opt", "+", 1.0, "USD"), (T1, "opt", ">", 1.0, "pay")], True),  # rows out of time order
    ([(T1, "a", "+", 1.0, "USD"), (T2, "a", "-", 1.0, "USD")], False),
    ([(T1, "opt", ">", 1.0, "pay")], False),
    ([(None, "opt", ">", 1.0, "pay"), (T2, "opt", "+", 1.0, "USD")], False),  # a choice with no time
    ([], False),
], ids=["before the end", "'<' before the end", "only at the end", "out of order", "no choice",
        "one row", "null time", "empty"])
def test_early_choice(rows, early):
    batch = events(rows)
    assert _tamrix.early_choice(batch) is early
    if rows:
        assert _tamrix.early_choice(_tamrix.TimeTable(batch, {})) is early


def test_early_choice_with_zoned_times():
    assert _tamrix.early_choice(events(EARLY, tz="Europe/Paris")) is True


@pytest.mark.parametrize("arg,error", [
    (None, TypeError),
    (pa.table(events(EARLY)), TypeError),
    (events(EARLY).drop_columns(["op"]), _tamrix.TimetableError),
], ids=["none", "table", "no op column"])
def test_early_choice_errors(arg, error):
    with pytest.raises(error):
        _tamrix.early_choice(arg)
