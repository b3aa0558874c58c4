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
mesher). For each node count the fewest steps priced within the tolerance of the
converged value is a candidate (more steps only cost more); the candidates are timed and
the fastest of each engine are timed against each other. Coarse grids can land within
tolerance by a cancellation of errors, so a second line, when its grids differ, does the
same with "stable" grids only: those whose next finer rung of the ladder, in nodes and in
steps, is within tolerance too. Converged values come from both engines on fine grids,
extrapolated in the time step.

The engine rows use the settings in ACCURATE when the running engine applies them
(checked by pricing a small grid with and without them; an engine without the keys
ignores them), and are repeated, for information, with the engine's defaults (uniform
mesh, no damping, convexity at the start of each step). Run with the module on the path:
    PYTHONPATH=build/dev python3 bench/grid_speed.py
"""
import math
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import QuantLib as ql  # noqa: E402
from grid_cases import AmericanPut, DailyPut, Swaption  # noqa: E402

# The engine's optional grid numerics for the timed rows: the package's grid defaults
# (nodes concentrated at today's spot or rate with density 0.1; Hull-White convexity at
# the middle of each step, which makes that walk second order in time; no damping).
# Measured on these contracts: nodes concentrated at the spot reach the put's 1e-3 with
# fewer nodes than nodes concentrated at the strike, and damped first steps make the
# put slightly less accurate and the swaption much less (an implicit half step is
# first order, and the swaption's payoff needs no smoothing).
ACCURATE = {
    "black_scholes": {"FD": {"MESH_CENTER": 0.0, "MESH_DENSITY": 0.1}},
    "hull_white": {"FD": {"MESH_CENTER": 0.0, "MESH_DENSITY": 0.1}, "HW": {"CONVEXITY": "midpoint"}},
}
DEFAULT = {"black_scholes": {}, "hull_white": {}}

REPEAT = 9            # interleaved repeats of a timed pair
SEARCH_REPEAT = 5     # repeats (best kept) when timing a candidate grid
FINALISTS = 3         # fastest candidates timed again, interleaved, before one is chosen
MIN_TIME = 0.02       # seconds: calls are timed in loops lasting about this long
PRUNE = 4.0           # a grid whose first call takes this many times the best stable one ends its node count

PUT_NODES = [41, 61, 81, 101, 121, 141, 161, 181, 201, 241, 281, 321, 401, 481, 601, 801]
PUT_STEPS = [365, 400, 450, 500, 540, 600, 640, 675, 730, 800, 900, 1000, 1095, 1200, 1460, 1600, 2000]
DAILY_NODES = [21, 31] + PUT_NODES
DAILY_STEPS = [365, 730, 1095, 1460]
HW_NODES = [11, 15, 21, 31, 41, 51, 61, 81, 101, 121, 161, 201, 241, 321, 401, 481, 641, 801]
HW_STEPS = [5, 10, 15, 20, 25, 30, 40, 50, 60, 75, 100, 125, 150, 200, 250, 300, 400, 500, 600, 750, 1000,
            1250, 1500, 2000, 2500, 3000, 4000]
# Fine grids for the converged values: (nodes, n steps); each engine also prices 2n steps.
FINE = {"American put": (4001, 2000), "daily-exercise put": (4001, 1460), "HW Bermudan swaption": (3201, 2000)}
GIVEN = {"American put": "given 4.48667", "HW Bermudan swaption": "given 1.884905",
         "daily-exercise put": "below the American put's: 365 exercise dates, not every step"}


# ---- timing --------------------------------------------------------------------------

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
    """Per-call seconds of both, `repeat` times in alternating order: the ratios' median,
    min and max, and each side's median seconds."""
    fns = (engine_fn, ql_fn)
    loops = [loops_for(fn) for fn in fns]
    ratios, times = [], ([], [])
    for i in range(repeat):
        took = [0.0, 0.0]
        for side in ((0, 1) if i % 2 == 0 else (1, 0)):
            took[side] = per_call(fns[side], loops[side])
            times[side].append(took[side])
        ratios.append(took[0] / took[1])
    return statistics.median(ratios), min(ratios), max(ratios), statistics.median(times[0]), statistics.median(times[1])


def fastest(make, grids_by_rule):
    """For each rule, the grid of its list that prices fastest. Every grid is timed
    SEARCH_REPEAT times (best kept), then each rule's FINALISTS fastest again,
    interleaved; a grid in both lists keeps one time."""
    grids = sorted(set().union(*grids_by_rule.values()))
    fns = {grid: make(*grid) for grid in grids}
    loops = {grid: loops_for(fn) for grid, fn in fns.items()}
    best = {grid: min(per_call(fns[grid], loops[grid]) for _ in range(SEARCH_REPEAT)) for grid in grids}
    finalists = set()
    for rule_grids in grids_by_rule.values():
        finalists.update(sorted(rule_grids, key=best.get)[:FINALISTS])
    for _ in range(SEARCH_REPEAT):
        for grid in sorted(finalists):
            best[grid] = min(best[grid], per_call(fns[grid], loops[grid]))
    return {rule: min(rule_grids, key=best.get) if rule_grids else None for rule, rule_grids in grids_by_rule.items()}


# ---- pricing -------------------------------------------------------------------------

class Prices:
    """Each (case, engine, settings, grid) priced once, with its first call's seconds."""

    def __init__(self):
        self.known = {}

    def get(self, case, side, settings_name, make, nodes, steps):
        key = (case.name, side, settings_name if side == "tamrix" else "", nodes, steps)
        if key not in self.known:
            fn = make(nodes, steps)
            t0 = time.perf_counter()
            value = fn()
            self.known[key] = (value, time.perf_counter() - t0)
        return self.known[key]


PRICES = Prices()


def pricer(case, side, settings):
    """make(nodes, steps) -> a function pricing once on that engine with those settings."""
    if side == "QuantLib":
        return case.quantlib
    return lambda nodes, steps: case.tamrix(nodes, steps, settings[case.model])


def candidates(case, side, settings_name, settings, ladder, reference, tolerance):
    """Per node count, the fewest steps within tolerance ("first") and the fewest steps
    whose grid is stable ("stable"); a node count's search ends at its stable grid or at
    a grid whose first call took PRUNE times the best stable grid's."""
    nodes_ladder, steps_ladder = ladder
    make = pricer(case, side, settings)

    def passes(i, j):
        if i >= len(nodes_ladder) or j >= len(steps_ladder):
            return True  # beyond the ladder: nothing finer to check
        value = PRICES.get(case, side, settings_name, make, nodes_ladder[i], steps_ladder[j])[0]
        return abs(value - reference) <= tolerance

    first, stable, bound = [], [], math.inf
    for i, nodes in enumerate(nodes_ladder):
        found = False
        for j, steps in enumerate(steps_ladder):
            seconds = PRICES.get(case, side, settings_name, make, nodes, steps)[1]
            if seconds > PRUNE * bound:
                break
            if not passes(i, j):
                continue
            if not found:
                first.append((nodes, steps))
                found = True
            if passes(i + 1, j) and passes(i, j + 1):
                stable.append((nodes, steps))
                bound = min(bound, seconds)
                break
    return {"first": first, "stable": stable}


# ---- rows ----------------------------------------------------------------------------

LABEL = 44
HEADER = (f"{'row':<{LABEL}}{'tamrix':<10}{'grid':>10}{'price':>11}{'error':>10}{'ms':>8}  "
          f"{'QL grid':>10}{'QL price':>11}{'QL error':>10}{'QL ms':>8}  {'ratio [min-max]':<21}target")


def print_row(label, settings_name, picks, timing, reference, target):
    ratio, low, high, e_sec, q_sec = timing
    text = f"{label:<{LABEL}}{settings_name:<10}"
    for (nodes, steps, price), sec in zip(picks, (e_sec, q_sec)):
        text += f"{f'{nodes}x{steps}':>10}{price:>11.6f}{price - reference:>10.2e}{sec * 1e3:>8.2f}  "
    text += f"{f'{ratio:.2f} [{low:.2f}-{high:.2f}]':<21}" + (f"<= {target:g}" if target else "")
    print(text)


def timed_pair(case, settings_name, settings, engine_grid, ql_grid):
    """Times the two grids against each other; their prices and the timing."""
    engine_fn = pricer(case, "tamrix", settings)(*engine_grid)
    ql_fn = case.quantlib(*ql_grid)
    timing = interleaved(engine_fn, ql_fn)
    picks = [(*engine_grid, PRICES.get(case, "tamrix", settings_name, pricer(case, "tamrix", settings),
                                       *engine_grid)[0]),
             (*ql_grid, PRICES.get(case, "QuantLib", settings_name, case.quantlib, *ql_grid)[0])]
    return picks, timing


def same_grid_row(case, settings_name, settings, grid, reference, target):
    picks, timing = timed_pair(case, settings_name, settings, grid, grid)
    print_row(f"{case.name}, same grid {grid[0]} x {grid[1]}", settings_name, picks, timing, reference, target)
    return timing[3]


QUANTLIB_PICKS = {}  # (case, tolerance) -> QuantLib's choice, the same for every engine setting


def accuracy_row(case, settings_name, settings, ladder, reference, tolerance, tolerance_text, target):
    chosen = {}
    for side in ("tamrix", "QuantLib"):
        key = (case.name, tolerance)
        if side == "QuantLib" and key in QUANTLIB_PICKS:
            chosen[side] = QUANTLIB_PICKS[key]
            continue
        found = candidates(case, side, settings_name, settings, ladder, reference, tolerance)
        chosen[side] = fastest(pricer(case, side, settings), found)
        if side == "QuantLib":
            QUANTLIB_PICKS[key] = chosen[side]
    for rule in ("first", "stable"):
        label = f"{case.name}, equal accuracy {tolerance_text}" if rule == "first" else "  same, stable grids"
        missing = [side for side in chosen if chosen[side][rule] is None]
        if missing:
            print(f"{label:<{LABEL}}{settings_name:<10}no grid of the ladder qualifies on {' and '.join(missing)}")
            continue
        grids = (chosen["tamrix"][rule], chosen["QuantLib"][rule])
        if rule == "stable" and grids == (chosen["tamrix"]["first"], chosen["QuantLib"]["first"]):
            continue
        picks, timing = timed_pair(case, settings_name, settings, *grids)
        print_row(label, settings_name, picks, timing, reference, target if rule == "first" else None)


def run_rows(cases, references, settings_name, settings, with_targets):
    """Prints the five rows; returns the engine's seconds on the same-grid put."""
    put, daily, swaption = cases
    t = (lambda v: v) if with_targets else (lambda v: None)
    print(HEADER)
    seconds = same_grid_row(put, settings_name, settings, (801, 365), references[put.name], t(0.4))
    accuracy_row(put, settings_name, settings, (PUT_NODES, PUT_STEPS), references[put.name], 1e-3, "1e-3", t(0.5))
    accuracy_row(daily, settings_name, settings, (DAILY_NODES, DAILY_STEPS), references[daily.name], 1e-3, "1e-3",
                 t(0.6))
    for tolerance, text, target in ((1e-4, "1e-4", 1.0), (1e-3, "1e-3", 0.5)):
        accuracy_row(swaption, settings_name, settings, (HW_NODES, HW_STEPS), references[swaption.name], tolerance,
                     text, t(target))
    return seconds


def converged(case, side, settings_name, settings):
    """The value at the fine grid with n and 2n steps, extrapolated as first order in the
    time step: (v(n), v(2n), 2 v(2n) - v(n))."""
    nodes, steps = FINE[case.name]
    make = pricer(case, side, settings)
    coarse = PRICES.get(case, side, settings_name, make, nodes, steps)[0]
    fine = PRICES.get(case, side, settings_name, make, nodes, 2 * steps)[0]
    return coarse, fine, 2.0 * fine - coarse


def print_converged(cases, headline_name, headline):
    """Prints each engine's converged values; returns the references (the mean of
    tamrix's, with the headline settings, and QuantLib's)."""
    print("\nConverged values (fine grid at n and 2n steps, then 2 v(2n) - v(n)):")
    references = {}
    for case in cases:
        nodes, steps = FINE[case.name]
        runs = [("tamrix " + headline_name, converged(case, "tamrix", headline_name, headline))]
        if headline_name != "default":
            runs.append(("tamrix default", converged(case, "tamrix", "default", DEFAULT)))
        runs.append(("QuantLib", converged(case, "QuantLib", headline_name, headline)))
        references[case.name] = (runs[0][1][2] + runs[-1][1][2]) / 2.0
        given = f"; {GIVEN[case.name]}" if case.name in GIVEN else ""
        print(f"  {case.name}: {nodes} nodes, {steps} and {2 * steps} steps; reference (mean of tamrix "
              f"{headline_name} and QuantLib) {references[case.name]:.6f}{given}")
        for name, (coarse, fine, extrapolated) in runs:
            print(f"    {name:<18}{coarse:.7f}  {fine:.7f}  -> {extrapolated:.7f}")
    return references


def applies(case, settings) -> bool:
    """Whether the running engine changes a small grid's price under these settings."""
    grid = {"black_scholes": (101, 365), "hull_white": (41, 50)}[case.model]
    return case.tamrix(*grid, settings[case.model])() != case.tamrix(*grid, {})()


def call_overhead(put, settings):
    """Seconds of a call on a 3-node grid with one step and two exercise dates: argument
    parsing, reading the event table, releasing and retaking the interpreter lock."""
    fn = pricer(put, "tamrix", settings)(3, 1)
    loops = loops_for(fn)
    return min(per_call(fn, loops) for _ in range(SEARCH_REPEAT))


def main():
    started = time.perf_counter()
    cases = (AmericanPut(), DailyPut(), Swaption())
    applied = {case.model: applies(case, ACCURATE) for case in (cases[0], cases[2])}
    print(f"Crank-Nicolson grids, tamrix against QuantLib {ql.__version__}: time ratio tamrix / QuantLib per "
          f"pricing, median of {REPEAT} interleaved repeats")
    for model, keys in ACCURATE.items():
        print(f"  {model} settings {keys}: {'applied' if applied[model] else 'ignored by this engine'}")
    headline = {model: ACCURATE[model] if applied[model] else {} for model in ACCURATE}
    headline_name = "accurate" if any(applied.values()) else "default"

    references = print_converged(cases, headline_name, headline)
    print(f"\nRows with the engine's {headline_name} settings (grid: nodes x steps; error: price - reference; "
          "ms: median per pricing; stable grids: the next finer rung in nodes and in steps is within tolerance too)")
    for name, (nodes, steps) in (("put", (PUT_NODES, PUT_STEPS)), ("daily put", (DAILY_NODES, DAILY_STEPS)),
                                 ("swaption", (HW_NODES, HW_STEPS))):
        print(f"  {name} ladder: nodes {', '.join(map(str, nodes))}; steps {', '.join(map(str, steps))}")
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
