"""Monte Carlo early exercise: the cost of "regression" against "pathwise".

An American put (K=40, S=36, r=6%, vol 20%, 1 year) with 50 exercise dates and
100,000 GBM paths, written with one exercise track and its reset rows.
- time: regression / pathwise, median of interleaved repeats (target: at most 1.3),
  by the wall clock and by the process's CPU time;
- peak memory above the interpreter's baseline, measured in a fresh process for
  each rule, against 1.5 x paths x (stored regressors + live value vectors) x 8 bytes.
Run with the module on the path, e.g. PYTHONPATH=build/dev python3 bench/mc_exercise.py
"""
import pathlib
import statistics
import sys
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
import _tamrix  # noqa: E402
from gbm import GBM  # noqa: E402
from peak_memory import peak_bytes  # noqa: E402
from timetable import YEAR_MS, events, ms  # noqa: E402

PRC = ms("2024-01-01")
PATHS, DATES, REPEAT = 100_000, 50, 7


def rows():
    out = []
    for k in range(1, DATES + 1):
        t = PRC + round(k * YEAR_MS / DATES)
        out += [(t, "opt", ">", 1.0, "ex"), (t, "ex", "+", 40.0, "USD"), (t, "ex", "+", -1.0, "STK")]
        if k < DATES:
            out.append((t, "ex", "+", -1.0, "ex"))
    return out


def price(rb, exercise, seed=1):
    model = GBM(36.0, 0.06, 0.2, PATHS, seed)
    ds = model.market(PRC)
    ds["MC"]["EXERCISE"] = exercise
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return _tamrix.mc_price(rb, model, ds, {})


def timing():
    rb = events(rows())
    clocks = {"time": time.perf_counter, "process time": time.process_time}
    ratios, values = {clock: [] for clock in clocks}, {}
    for _ in range(REPEAT):
        took = {clock: {} for clock in clocks}
        for exercise in ("pathwise", "regression"):
            start = {clock: read() for clock, read in clocks.items()}
            values[exercise] = price(rb, exercise)
            for clock, read in clocks.items():
                took[clock][exercise] = read() - start[clock]
        for clock in clocks:
            ratios[clock].append(took[clock]["regression"] / took[clock]["pathwise"])
    print(f"American put, {DATES} dates, {PATHS:,} paths: pathwise {values['pathwise']:.4f}, "
          f"regression {values['regression']:.4f} (published least-squares value 4.472)")
    # The process time leaves out the waits for a core on a shared machine.
    for clock, r in ratios.items():
        print(f"  {clock} regression / pathwise: median {statistics.median(r):.2f} "
              f"(min {min(r):.2f}, max {max(r):.2f}; target at most 1.3)")


def peak_memory_mb(exercise):
    """Peak RSS during the call above the RSS just before it, in a fresh process."""
    return peak_bytes("import mc_exercise as b; rb = b.events(b.rows())", f"b.price(rb, {exercise!r})") / 2**20


def memory():
    # Stored regressors: the spot at each of the 49 early dates. Live value vectors:
    # the spot payment recorded at each date, the GBM spot and its step, two tracks.
    regressors, live = DATES - 1, DATES + 4
    bound = 1.5 * PATHS * (regressors + live) * 8 / 2**20
    for exercise in ("pathwise", "regression"):
        print(f"  peak memory above baseline, {exercise}: {peak_memory_mb(exercise):.1f} MB "
              f"(bound {bound:.1f} MB)")


if __name__ == "__main__":
    timing()
    memory()
