"""Crank-Nicolson grids against QuantLib's finite-difference engines: speed at the same
grid and at equal accuracy.

Every row is a ratio within one run: tamrix's time / QuantLib's time for one pricing,
the median of REPEAT interleaved repeats, with both engines' grids, prices and errors
beside it, so that a speed-up bought with accuracy shows. The contracts (grid_cases.py):
- the American put S=36 K=40 r=6 % vol 20 % T=1, exercisable at every time step;
- the same put exercisable once a day (365 dates);
- a 5-year annual Bermudan payer swaption at 4 % under Hull-White (a=0.05, sigma=0.01,
  flat 4 %), against QuantLib's FdHullWhiteSwaptionEngine.
"Equal accuracy" rows search a ladder of (nodes, steps) grids on each engine, each on its
own default domain (tamrix: the package's width of 5 standard deviations; QuantLib: its
mesher), keep the grids priced within the tolerance of the converged value and time the
fastest of them against each other. Converged values come from both engines on fine
grids, extrapolated in the time step.

The engine rows use the settings in ACCURATE when the running engine applies them
(checked by pricing a small grid with and without them), and are repeated, for
information, with the engine's defaults (uniform mesh, no damping, convexity at the
start of each step). Run with the module on the path, e.g.
    PYTHONPATH=build/dev python3 bench/grid_speed.py
"""
import math
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import QuantLib as ql  # noqa: E402
from grid_cases import SPOT, STRIKE, AmericanPut, DailyPut, Swaption  # noqa: E402

# The engine's optional grid numerics for the timed rows, by grid model: nodes
# concentrated at the strike (in log-spot, relative to the spot at the centre node) or
# at the centre of the short-rate grid, damped first steps, and the Hull-White convexity
# taken at the middle of each step.
ACCURATE = {
    "black_scholes": {"FD": {"MESH_CENTER": math.log(STRIKE / SPOT), "MESH_DENSITY": 0.1, "DAMPING_STEPS": 2}},
    "hull_white": {"FD": {"MESH_CENTER": 0.0, "MESH_DENSITY": 0.1}, "HW": {"CONVEXITY": "midpoint"}},
}
DEFAULT = {"black_scholes": {}, "hull_white": {}}

REPEAT = 9            # interleaved repeats of a timed pair
SEARCH_REPEAT = 3     # repeats (best kept) when timing a candidate grid
MIN_TIME = 0.02       # seconds: calls are timed in loops lasting about this long
PRUNE = 4.0           # a grid whose first call takes this many times the best is not searched further

PUT_NODES = [41, 61, 81, 101, 121, 141, 161, 181, 201, 241, 281, 321, 401, 481, 601, 801]
PUT_STEPS = [365, 400, 450, 500, 540, 600, 640, 675, 730, 800, 900, 1000, 1095, 1200, 1460, 1600, 2000]
DAILY_NODES = [21, 31] + PUT_NODES
DAILY_STEPS = [365, 730, 1095, 1460]
HW_NODES = [11, 15, 21, 31, 41, 51, 61, 81, 101, 121, 161, 201, 241, 321, 401, 481, 641, 801]
HW_STEPS = [5, 10, 15, 20, 25, 30, 40, 50, 60, 75, 100, 125, 150, 200, 250, 300, 400, 500, 600, 750, 1000,
            1250, 1500, 2000, 2500]
# Fine grids for the converged values: (nodes, steps) and (nodes, 2 steps).
FINE = {"American put": (4001, 2000), "daily-exercise put": (4001, 1460), "HW Bermudan swaption": (3201, 2000)}


def loops_for(fn) -> int:
    """Calls per timed loop so that a loop lasts about MIN_TIME."""
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    return max(1, math.ceil(MIN_TIME / max(once, 1e-7)))


def per_call(fn, loops: int) -> float:
    t0 = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - t0) / loops


def interleaved(engine_fn, ql_fn, repeat=REPEAT):
    """Per-call seconds of both, REPEAT times in alternating order; the ratios' median,
    min and max, and each side's median time."""
    loops = (loops_for(engine_fn), loops_for(ql_fn))
    fns = (engine_fn, ql_fn)
    ratios, times = [], ([], [])
    for i in range(repeat):
        took = [0.0, 0.0]
        for side in ((0, 1) if i % 2 == 0 else (1, 0)):
            took[side] = per_call(fns[side], loops[side])
            times[side].append(took[side])
        ratios.append(took[0] / took[1])
    return statistics.median(ratios), min(ratios), max(ratios), statistics.median(times[0]), statistics.median(times[1])


class Priced:
    """Prices by engine, settings and grid, computed once."""

    def __init__(self):
        self.cache = {}

    def get(self, case, side, settings_name, nodes, steps, fn):
        key = (case.name, side, settings_name, nodes, steps)
        if key not in self.cache:
            t0 = time.perf_counter()
            value = fn()
            self.cache[key] = (value, time.perf_counter() - t0)
        return self.cache[key]


PRICED = Priced()


def pricer(case, side, settings):
    """make(nodes, steps) -> a function pricing once on that engine with those settings."""
    if side == "QuantLib":
        return case.quantlib
    return lambda nodes, steps: case.tamrix(nodes, steps, settings[case.model])


def cheapest(case, side, settings_name, settings, nodes_ladder, steps_ladder, reference, tolerance):
    """The fastest grid of the ladder priced within tolerance of reference: for each node
    count the fewest steps that pass (more steps only cost more), timed; grids whose first
    call is PRUNE times slower than the best so far are skipped with all longer ones.
    Returns (seconds, nodes, steps, price) or None, and the number of grids priced."""
    make = pricer(case, side, settings)
    best, tried = None, 0
    for nodes in nodes_ladder:
        for steps in steps_ladder:
            fn = make(nodes, steps)
            price, first = PRICED.get(case, side, settings_name, nodes, steps, fn)
            tried += 1
            if best is not None and first > PRUNE * best[0]:
                break
            if abs(price - reference) <= tolerance:
                loops = loops_for(fn)
                seconds = min(per_call(fn, loops) for _ in range(SEARCH_REPEAT))
                if best is None or seconds < best[0]:
                    best = (seconds, nodes, steps, price)
                break
    return best, tried


def converged(case, settings_name, settings):
    """Each engine's value at the fine grid with n and 2n steps, extrapolated as first
    order in the time step (2 v(2n) - v(n)); space error at these node counts is below 1e-6."""
    nodes, steps = FINE[case.name]
    out = {}
    for side in ("tamrix", "QuantLib"):
        make = pricer(case, side, settings)
        coarse = PRICED.get(case, side, settings_name, nodes, steps, make(nodes, steps))[0]
        fine = PRICED.get(case, side, settings_name, nodes, 2 * steps, make(nodes, 2 * steps))[0]
        out[side] = (coarse, fine, 2.0 * fine - coarse)
    return out


def applies(case, settings) -> bool:
    """Whether the running engine changes a small grid's price under these settings
    (an engine without the keys ignores them)."""
    grid = {"black_scholes": (101, 365), "hull_white": (41, 50)}[case.model]
    plain = case.tamrix(*grid, {})()
    return case.tamrix(*grid, settings[case.model])() != plain


def grid_text(nodes, steps):
    return f"{nodes}x{steps}"


def print_row(label, settings_name, engine_pick, ql_pick, timing, reference, target):
    _, e_nodes, e_steps, e_price = engine_pick
    _, q_nodes, q_steps, q_price = ql_pick
    ratio, low, high, e_sec, q_sec = timing
    print(f"{label:<38}{settings_name:<9}"
          f"{grid_text(e_nodes, e_steps):>10}{e_price:>11.6f}{e_price - reference:>10.1e}{e_sec * 1e3:>8.2f}  "
          f"{grid_text(q_nodes, q_steps):>10}{q_price:>11.6f}{q_price - reference:>10.1e}{q_sec * 1e3:>8.2f}  "
          f"{ratio:>6.2f} [{low:.2f}-{high:.2f}]  {'<= ' + format(target, 'g') if target else ''}")


HEADER = (f"{'row':<38}{'tamrix':<9}{'grid':>10}{'price':>11}{'error':>10}{'ms':>8}  "
          f"{'QL grid':>10}{'QL price':>11}{'QL error':>10}{'QL ms':>8}  {'ratio [min-max]':<17} target")


def same_grid_row(case, settings_name, settings, grid, reference, target):
    engine_fn = pricer(case, "tamrix", settings)(*grid)
    ql_fn = case.quantlib(*grid)
    timing = interleaved(engine_fn, ql_fn)
    print_row(f"{case.name}, same grid {grid[0]} x {grid[1]}", settings_name,
              (None, *grid, engine_fn()), (None, *grid, ql_fn()), timing, reference, target)
    return timing[3]


def accuracy_row(case, settings_name, settings, ladders, reference, tolerance, target):
    picks = {}
    for side in ("tamrix", "QuantLib"):
        pick, tried = cheapest(case, side, settings_name, settings, *ladders, reference, tolerance)
        if pick is None:
            print(f"{case.name}, {tolerance:g}: no grid of the ladder is within tolerance on {side} "
                  f"({tried} grids tried)")
            return
        picks[side] = pick
    timing = interleaved(pricer(case, "tamrix", settings)(*picks["tamrix"][1:3]),
                         case.quantlib(*picks["QuantLib"][1:3]))
    print_row(f"{case.name}, equal accuracy {tolerance:g}", settings_name, picks["tamrix"], picks["QuantLib"],
              timing, reference, target)


def run_rows(cases, references, settings_name, settings, with_targets):
    put, daily, swaption = cases
    t = (lambda v: v) if with_targets else (lambda v: None)
    print(HEADER)
    seconds = same_grid_row(put, settings_name, settings, (801, 365), references[put.name], t(0.4))
    accuracy_row(put, settings_name, settings, (PUT_NODES, PUT_STEPS), references[put.name], 1e-3, t(0.5))
    accuracy_row(daily, settings_name, settings, (DAILY_NODES, DAILY_STEPS), references[daily.name], 1e-3, t(0.6))
    accuracy_row(swaption, settings_name, settings, (HW_NODES, HW_STEPS), references[swaption.name], 1e-4, t(1.0))
    accuracy_row(swaption, settings_name, settings, (HW_NODES, HW_STEPS), references[swaption.name], 1e-3, t(0.5))
    return seconds


def call_overhead(put, settings):
    """Seconds of a call on a 3-node grid with one step and two exercise dates: argument
    parsing, reading the event table, releasing and retaking the interpreter lock."""
    fn = pricer(put, "tamrix", settings)(3, 1)
    loops = loops_for(fn)
    return min(per_call(fn, loops) for _ in range(SEARCH_REPEAT))


def main():
    started = time.perf_counter()
    cases = (AmericanPut(), DailyPut(), Swaption())
    accurate = {case.model: applies(case, ACCURATE) for case in (cases[0], cases[2])}
    print(f"Crank-Nicolson grids, tamrix against QuantLib {ql.__version__} (time ratio tamrix / QuantLib per "
          f"pricing, median of {REPEAT} interleaved repeats)")
    for model, keys in ACCURATE.items():
        print(f"  {model} settings {keys}: {'applied' if accurate[model] else 'ignored by this engine'}")
    headline = ACCURATE if all(accurate.values()) else {m: ACCURATE[m] if accurate[m] else {} for m in ACCURATE}
    headline_name = "accurate" if any(accurate.values()) else "default"

    print("\nConverged values (fine grid at n and 2n steps, then 2 v(2n) - v(n)):")
    references = {}
    brief = {"American put": 4.48667, "HW Bermudan swaption": 1.884905}
    for case in cases:
        values = converged(case, headline_name, headline)
        nodes, steps = FINE[case.name]
        references[case.name] = (values["tamrix"][2] + values["QuantLib"][2]) / 2.0
        text = "  ".join(f"{side} {v[0]:.6f}, {v[1]:.6f} -> {v[2]:.6f}" for side, v in values.items())
        print(f"  {case.name:<22}{nodes} nodes, {steps}/{2 * steps} steps: {text}; reference (mean) "
              f"{references[case.name]:.6f}" + (f" (given: {brief[case.name]})" if case.name in brief else ""))

    print(f"\nRows with the engine's {headline_name} settings "
          "(grid: nodes x steps; error: price - reference; ms: median per pricing)")
    same_grid = run_rows(cases, references, headline_name, headline, True)
    if headline_name != "default":
        print("\nFor information, the engine's default settings (uniform mesh, no damping, convexity at the step's "
              "start)")
        run_rows(cases, references, "default", DEFAULT, False)

    overhead = call_overhead(cases[0], headline)
    print(f"\nFixed cost of an engine call (3 nodes, one step: parsing, the event table, the lock's release and "
          f"retake): {overhead * 1e6:.0f} us, {overhead / same_grid:.2%} of the same-grid put's call")
    print(f"Total time {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
