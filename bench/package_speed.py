"""The package path against QuantLib: what a user's call of `tamrix` costs, with the
package's defaults, beside what the bare engine costs on the same work.

Every row is a ratio within one run, the median of interleaved repeats: the package
call / QuantLib's, and beside it the bare engine's ratio: the `_tamrix` function that
the package called, on the dataset the package built (recorded during its call),
with FLAGS 0 and no grid statistics, on a prepared `_tamrix.TimeTable`. Prices and
errors against converged references are printed with every row, so that speed bought
with accuracy shows. The contracts and QuantLib's setups are those of grid_cases.py.

1. American put K=40 S=36 r=6 % vol 0.2 T=1 (tx.instruments.american_option, its
   1,000 exercise steps) on the package's default BlackScholesGrid, against QuantLib
   at its cheapest stable grid within 1e-3 of the converged value (stable: the next
   finer rung in nodes, in steps and in both is within 1e-3 too). Also whether the
   package's default grid is itself within 1e-3 and stable (its nodes and steps
   1.25 times finer, each and both).
2. The same put exercisable once a day (365 dates), the same way.
3. The 5-year annual Bermudan payer swaption under Hull-White written by
   tx.instruments.bermudan_swaption (grid_cases.PackageSwaption: its calendar-year
   schedule) on the default HullWhiteGrid, QuantLib at 1e-4.
4. tx.greeks of row 1's put (price, delta, gamma, theta, vega, rho) against QuantLib's
   FD engine (price, delta, gamma, theta from one solve) plus central-difference vega
   and rho with the package's bump sizes, each bump a full repricing, on row 1's grid.
5. One 5-year annual bond under tx.Fixed(): tx.price against QuantLib's FixedRateBond
   NPV after bond.recalculate() each call; and tx.price against the bare fixed_price.
6. tx.price_many of 10,000 such bonds (distinct coupons) against a Python loop of
   QuantLib NPVs (recalculated): the book as one pyarrow table (kept from the last
   call, and read afresh), as a dict of Contracts, and a plain loop of tx.price.
7. tx.price_many of 66 American puts of about 40 ms each (the exercise steps are
   chosen so at the start) on 2 workers against 1, each called twice in a row.

A Contract keeps its engine form once priced, as a QuantLib instrument keeps its
cashflows: rows 1 to 5 time repeated calls on one contract object (row 5 also prints
the first pricing of a contract); row 6 times a book kept and read afresh; row 7's
books are priced fresh each call.
A row that fails prints its error and the others go on. With --profile, the package
calls of rows 1, 5 and 6 are run once more under cProfile (top 5 by cumulative time).

Run with the package and module as `import tamrix` finds them (installed, or with
PYTHONPATH=build/<dir>:python for the tree):
    python3 bench/package_speed.py [--profile] [--rows=1,5,6]
"""
import contextlib
import copy
import cProfile
import functools
import io
import math
import os
import pickle
import pstats
import statistics
import sys
import time
import traceback

import pyarrow as pa

# Only light imports here: price_many's worker processes import this script.
for _attempt in range(6):
    try:
        import _tamrix
        import tamrix as tx
        break
    except ImportError:  # the package is being reinstalled: try again shortly
        if _attempt == 5:
            raise
        for _name in [n for n in sys.modules if n == "tamrix" or n.startswith("tamrix.") or n == "_tamrix"]:
            del sys.modules[_name]
        time.sleep(5)

gc = ql = None  # grid_cases and QuantLib, loaded by main()
free_cores = None  # bench/price_many.py's, loaded by main()

REPEAT = 7            # interleaved repeats of a timed row
MIN_TIME = 0.05       # seconds: fast calls are timed in loops lasting about this long
PRUNE = 4.0           # a QuantLib grid whose first call takes this many times the best stable one ends its node count
FINER = 1.25          # the package's "next finer" grid: nodes and steps this many times its own
# QuantLib's ladders (nodes, steps); the converged values come from (nodes, n) and (nodes, 2n).
PUT_LADDER = ([101, 121, 141, 161, 181, 201, 241, 281, 321, 401, 481],
              [365, 400, 450, 500, 540, 600, 675, 730, 800, 900, 1000, 1095, 1200, 1460])
DAILY_LADDER = ([21, 31, 41, 61, 81, 101, 121, 141, 161, 181, 201, 241, 281, 321, 401], [365, 730, 1095, 1460])
HW_LADDER = ([11, 15, 21, 31, 41, 51, 61, 81, 101, 121, 161, 201, 241],
             [5, 10, 15, 20, 25, 30, 40, 50, 60, 75, 100, 125, 150, 200, 250, 300, 400, 500])
FINE = {"put": (4001, 2000), "daily": (4001, 1460), "swaption": (3201, 2000)}
BONDS = 10_000
PUTS = 66
PUT_MS = 0.040        # seconds per pricing aimed at in row 7
EXERCISE_LADDER = [250, 500, 1000, 2000, 3000, 4000, 6000, 8000, 12000, 16000]

SUMMARY = []          # (row, what, ratio text, engine ratio text, target text, met)
SHARED = {}           # results one row leaves for another
PROFILE = "--profile" in sys.argv[1:]
ROWS = next((set(a.split("=", 1)[1].split(",")) for a in sys.argv[1:] if a.startswith("--rows=")), None)


class Silent:
    """A py_state that drops statistics."""

    def set_stat(self, key, value):
        pass


# ---- timing --------------------------------------------------------------------------

def loops_for(fn) -> int:
    t0 = time.perf_counter()
    fn()
    return max(1, math.ceil(MIN_TIME / max(time.perf_counter() - t0, 1e-7)))


def per_call(fn, loops: int) -> float:
    t0 = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - t0) / loops


class Timing:
    def __init__(self, seconds, ratios):
        self.seconds = statistics.median(seconds)
        self.ratio, self.low, self.high = statistics.median(ratios), min(ratios), max(ratios)

    def text(self):
        return f"{self.ratio:.2f} [{self.low:.2f}-{self.high:.2f}]"


def interleaved(fns, repeat=REPEAT, loops=None):
    """Per-call seconds of each function, `repeat` times, the order rotated each
    time; each one's ratio to the last function is taken within a repeat."""
    loops = loops or [loops_for(fn) for fn in fns]
    seconds = [[] for _ in fns]
    ratios = [[] for _ in fns]
    n = len(fns)
    for i in range(repeat):
        took = [0.0] * n
        for k in [(i + j) % n for j in range(n)]:
            took[k] = per_call(fns[k], loops[k])
            seconds[k].append(took[k])
        for k in range(n):
            ratios[k].append(took[k] / took[-1])
    return [Timing(s, r) for s, r in zip(seconds, ratios)]


# ---- the engine calls the package makes ----------------------------------------------

@contextlib.contextmanager
def engine_calls():
    """Records every engine call the package makes while inside: (function, events,
    dataset, expressions), read where the models keep their engine function."""
    calls = []
    saved = []
    for cls in (tx.Fixed, tx.BlackScholesGrid, tx.HullWhiteGrid):
        for attr in ("engine", "_function"):
            if attr in vars(cls):
                original = getattr(cls, attr)

                def record(events, state, dataset, expressions, _fn=original):
                    calls.append((_fn, events, copy.deepcopy(dataset), expressions))
                    return _fn(events, state, dataset, expressions)
                saved.append((cls, attr, vars(cls)[attr]))
                setattr(cls, attr, staticmethod(record))
    try:
        yield calls
    finally:
        for cls, attr, value in saved:
            setattr(cls, attr, value)


def recorded(fn):
    """fn()'s result and the engine calls it made."""
    with engine_calls() as calls:
        out = fn()
    if not calls:
        raise RuntimeError("the package made no engine call through its models' engine attribute; "
                           "re-read python/tamrix and adapt engine_calls()")
    return out, calls


def bare(call, flags=0, grid_stats=False):
    """The recorded engine call as a function of no arguments: FLAGS `flags`, grid
    statistics only when asked, on a TimeTable read once."""
    fn, events, dataset, expressions = call
    ds = copy.deepcopy(dataset)
    for section in ("FD", "FIXED", "MC"):
        if section in ds:
            ds[section] = {**ds[section], "FLAGS": flags}
            if not grid_stats:
                ds[section].pop("GRID_STATS", None)
            else:
                ds[section]["GRID_STATS"] = True
    if not isinstance(events, _tamrix.TimeTable):
        events = _tamrix.TimeTable(events, expressions)
    return functools.partial(fn, events, Silent(), ds, {})


def with_grid(call, events, nodes, steps, total_ms):
    """The recorded dataset on another grid (nodes, steps to total_ms) and other events."""
    fn, _, dataset, _ = call
    ds = copy.deepcopy(dataset)
    ds["FD"].update(N_X=gc._engine_nodes(nodes), TIMESTEP=gc._timestep(gc._exact_steps(total_ms, steps)), FLAGS=0)
    ds["FD"].pop("GRID_STATS", None)
    return functools.partial(fn, events, Silent(), ds, {})


# ---- references and QuantLib's grid --------------------------------------------------

def reference(key, call, ql_make, tables, total_ms):
    """The converged value: QuantLib's and the engine's (the package's numerics) on
    fine grids at n and 2n steps, each extrapolated as 2 v(2n) - v(n); their mean."""
    if key in SHARED:
        return SHARED[key]
    nodes, steps = FINE[key]
    q = [ql_make(nodes, s)() for s in (steps, 2 * steps)]
    e = [with_grid(call, tables(s), nodes, s, total_ms)() for s in (steps, 2 * steps)]
    q_ext, e_ext = 2 * q[1] - q[0], 2 * e[1] - e[0]
    ref = (q_ext + e_ext) / 2.0
    print(f"   reference {ref:.6f}: {nodes} nodes, {steps} and {2 * steps} steps: QuantLib {q[0]:.7f} {q[1]:.7f} "
          f"-> {q_ext:.7f}; engine {e[0]:.7f} {e[1]:.7f} -> {e_ext:.7f}")
    SHARED[key] = ref
    return ref


def cheapest_stable(make, ladder, ref, tolerance):
    """QuantLib's fastest grid of the ladder within tolerance whose next finer rung
    in nodes, in steps and in both is within tolerance too: per node count the
    fewest such steps, then the candidates timed. (grid, price, grids priced)."""
    nodes_l, steps_l = ladder
    known = {}

    def get(i, j):
        if (i, j) not in known:
            fn = make(nodes_l[i], steps_l[j])
            t0 = time.perf_counter()
            known[(i, j)] = (fn(), time.perf_counter() - t0)
        return known[(i, j)]

    def ok(i, j):
        return i < len(nodes_l) and j < len(steps_l) and abs(get(i, j)[0] - ref) <= tolerance

    candidates, bound = {}, math.inf
    for i in range(len(nodes_l) - 1):
        for j in range(len(steps_l) - 1):
            price, seconds = get(i, j)
            if seconds > PRUNE * bound:
                break
            if ok(i, j) and ok(i + 1, j) and ok(i, j + 1) and ok(i + 1, j + 1):
                candidates[(nodes_l[i], steps_l[j])] = price
                bound = min(bound, seconds)
                break
    if not candidates:
        raise RuntimeError(f"no grid of QuantLib's ladder is stable within {tolerance:g}")
    fns = {grid: make(*grid) for grid in candidates}
    loops = {grid: loops_for(fn) for grid, fn in fns.items()}
    best = {grid: math.inf for grid in fns}
    for _ in range(3):
        for grid, fn in fns.items():
            best[grid] = min(best[grid], per_call(fn, loops[grid]))
    grid = min(best, key=best.get)
    return grid, candidates[grid], len(known)


# ---- printing ------------------------------------------------------------------------

def verdict(value, target, at_most=True):
    return "met" if (value <= target if at_most else value >= target) else "MISSED"


def duration(seconds):
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.2f} us"


def timing_lines(names, timings, target, note=""):
    """Prints each one's median time and its ratio to the last (QuantLib)."""
    print("   time       " + "   ".join(f"{name} {duration(t.seconds)}" for name, t in zip(names, timings)))
    ratios = [f"{name}/{names[-1]} {t.text()}" for name, t in zip(names[:-1], timings[:-1])]
    print(f"   ratio      {ratios[0]} (target <= {target:g}: {verdict(timings[0].ratio, target)}{note})"
          + "".join(f"   {r}" for r in ratios[1:]))


def profile(label, fn, calls=1):
    """With --profile: `calls` calls of fn under cProfile, the top 5 entries by cumulative time."""
    if not PROFILE:
        return
    pr = cProfile.Profile()
    pr.enable()
    for _ in range(calls):
        fn()
    pr.disable()
    out = io.StringIO()
    pstats.Stats(pr, stream=out).sort_stats("cumulative").print_stats(5)
    lines = [line for line in out.getvalue().splitlines() if line.strip()]
    start = next(i for i, line in enumerate(lines) if line.lstrip().startswith("ncalls"))
    print(f"   cProfile of {label}{f' ({calls} calls)' if calls > 1 else ''}, top 5 by cumulative time:")
    for line in lines[start:start + 6]:
        print("     " + line.replace(os.path.dirname(os.path.dirname(tx.__file__)) + "/", ""))


def run_row(number, title, fn):
    if ROWS is not None and str(number) not in ROWS:
        return
    print(f"\n{number}. {title}")
    started = time.perf_counter()
    try:
        fn()
    except Exception as e:
        frame = traceback.extract_tb(e.__traceback__)[-1]
        print(f"   FAILED: {type(e).__name__}: {e} (at {os.path.basename(frame.filename)}:{frame.lineno})")
        SUMMARY.append((str(number), title[:44], "failed", "", "", ""))
    print(f"   ({time.perf_counter() - started:.0f} s)")


# ---- rows 1 to 3: grids at equal accuracy --------------------------------------------

def grid_label(settings, years):
    return f"{2 * int(settings['nodes']) + 1}x{round(years / settings['timestep'])}"


def grid_row(number, key, contract, market, model, finer_model, case, ladder, tables, total_ms, tolerance, target):
    price_fn = functools.partial(tx.price, contract, market, model)
    valuation, calls = recorded(price_fn)
    engine_fn = bare(calls[0])
    engine_price = engine_fn()
    years = total_ms / gc.YEAR_MS
    ref = reference(key, calls[0], case.quantlib, tables, total_ms)
    grid, ql_price, searched = cheapest_stable(case.quantlib, ladder, ref, tolerance)
    SHARED[key + " grid"] = grid
    print(f"   QuantLib's cheapest stable grid within {tolerance:g}: {grid[0]}x{grid[1]} ({searched} grids priced)")
    timings = interleaved([price_fn, engine_fn, case.quantlib(*grid)])
    timing_lines(["package", "engine", "QuantLib"], timings, target)
    same = "the same" if engine_price == valuation.price else f"{engine_price:.6f}"
    if key == "put":
        print("   (the package's contract has 1,001 exercise dates; the reference is exercisable at any time)")
    print(f"   prices     package {grid_label(valuation.settings, years)} {valuation.price:.6f} "
          f"(error {valuation.price - ref:+.1e}), engine {same}; QuantLib {grid[0]}x{grid[1]} {ql_price:.6f} "
          f"(error {ql_price - ref:+.1e})")
    # the package's own grid: within tolerance, and stable on the next finer grids
    nodes, step = int(valuation.settings["nodes"]), float(valuation.settings["timestep"])
    finer = {"nodes": (math.ceil(nodes * FINER), step), "steps": (nodes, step / FINER),
             "both": (math.ceil(nodes * FINER), step / FINER)}
    checks = [abs(valuation.price - ref) <= tolerance]
    text = []
    for name, (n, s) in finer.items():
        v = tx.price(contract, market, finer_model(n, s))
        checks.append(abs(v.price - ref) <= tolerance)
        text.append(f"{name} {grid_label(v.settings, years)} {v.price:.6f} ({v.price - ref:+.1e})")
    print(f"   package grid within {tolerance:g}: {'yes' if checks[0] else 'NO'}, stable: "
          f"{'yes' if all(checks) else 'NO'} (finer: {'; '.join(text)})")
    SUMMARY.append((str(number), f"{key}, equal accuracy {tolerance:g}", timings[0].text(), timings[1].text(),
                    f"<= {target:g}", verdict(timings[0].ratio, target)))
    return price_fn


def american_put():
    return tx.instruments.american_option("STK", gc.STRIKE, gc.PRICING + gc.YEAR_MS, "put", "USD",
                                          start=gc.PRICING)


def row_american():
    case = gc.AmericanPut()
    contract = american_put()
    price_fn = grid_row(1, "put", contract, case.market, tx.BlackScholesGrid("STK", gc.PUT_VOL),
                        lambda n, s: tx.BlackScholesGrid("STK", gc.PUT_VOL, nodes=n, timestep=s), case, PUT_LADDER,
                        case._table, gc.YEAR_MS, 1e-3, 0.5)
    profile("tx.price of the American put", price_fn)


def row_daily():
    case = gc.DailyPut()
    dates = [gc.PRICING + k * gc.DAY_MS for k in range(1, 366)]
    contract = tx.instruments.bermudan_option("STK", gc.STRIKE, dates, "put", "USD")
    grid_row(2, "daily", contract, case.market, tx.BlackScholesGrid("STK", gc.PUT_VOL),
             lambda n, s: tx.BlackScholesGrid("STK", gc.PUT_VOL, nodes=n, timestep=s), case, DAILY_LADDER,
             case._table, gc.YEAR_MS, 1e-3, 0.5)


def row_swaption():
    case = gc.PackageSwaption()
    table = case.contract.to_arrow()
    grid_row(3, "swaption", case.contract, case.market, tx.HullWhiteGrid(gc.HW_A, gc.HW_SIGMA),
             lambda n, s: tx.HullWhiteGrid(gc.HW_A, gc.HW_SIGMA, nodes=n, timestep=s), case, HW_LADDER,
             lambda steps: table, case.total_ms, 1e-4, 0.5)


# ---- row 4: Greeks -------------------------------------------------------------------

def ql_put_greeks(nodes, steps, vol_step, rate_step):
    """A function of no arguments giving QuantLib's six figures for the put: one FD
    solve (price, delta, gamma, theta) and four bumped repricings (vega, rho)."""
    ql.Settings.instance().evaluationDate = gc.QL_TODAY
    dc = ql.Actual365Fixed()
    spot, vol, rate = ql.SimpleQuote(gc.SPOT), ql.SimpleQuote(gc.PUT_VOL), ql.SimpleQuote(gc.PUT_RATE)
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(spot), gc._ql_flat(0.0),
        ql.YieldTermStructureHandle(ql.FlatForward(gc.QL_TODAY, ql.QuoteHandle(rate), dc, ql.Continuous)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(gc.QL_TODAY, ql.NullCalendar(), ql.QuoteHandle(vol), dc)))
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, gc.STRIKE),
                              ql.AmericanExercise(gc.QL_TODAY, gc.QL_TODAY + 365))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, steps, nodes, 0, ql.FdmSchemeDesc.CrankNicolson()))

    def central(quote, h):
        level = quote.value()
        quote.setValue(level + h)
        up = option.NPV()
        quote.setValue(level - h)
        down = option.NPV()
        quote.setValue(level)
        return (up - down) / (2.0 * h)

    def six():
        option.recalculate()
        out = {"price": option.NPV(), "delta": option.delta(), "gamma": option.gamma(), "theta": option.theta()}
        out["vega"] = central(vol, vol_step)
        out["rho"] = central(rate, rate_step)
        return out
    return six


def row_greeks():
    case = gc.AmericanPut()
    contract = american_put()
    model = tx.BlackScholesGrid("STK", gc.PUT_VOL)
    greeks_fn = functools.partial(tx.greeks, contract, case.market, model)
    g, calls = recorded(greeks_fn)
    # the bare engine: the base solve with what delta, gamma and theta read (values per node, grid
    # statistics), the bumped repricings with FLAGS 0
    engine_fns = [bare(calls[0], flags=1, grid_stats=True)] + [bare(c) for c in calls[1:]]

    def engine_all():
        return [f() for f in engine_fns]
    bumps = getattr(g, "bumps", None) or {}
    vol_step, rate_step = bumps.get("vol", max(0.01 * gc.PUT_VOL, 1e-4)), bumps.get("rate", 1e-4)
    grid = SHARED.get("put grid")
    note = "row 1's stable grid"
    if grid is None:
        grid, note = (241, 800), "a fixed grid (row 1 found none)"
    ql_fn = ql_put_greeks(*grid, vol_step, rate_step)
    figures = ql_fn()
    print(f"   {len(calls)} engine calls by the package; QuantLib on {note} {grid[0]}x{grid[1]}, "
          f"vol step {vol_step:g}, rate step {rate_step:g} (5 solves)")
    timings = interleaved([greeks_fn, engine_all, ql_fn], repeat=5)
    timing_lines(["package", "engine", "QuantLib"], timings, 1.0)
    for name in ("price", "delta", "gamma", "theta", "vega", "rho"):
        mine = getattr(g, name)
        print(f"   {name:<6} package {mine:+.6f}  QuantLib {figures[name]:+.6f}  difference {mine - figures[name]:+.1e}")
    SUMMARY.append(("4", "greeks of the put (6 figures)", timings[0].text(), timings[1].text(), "<= 1",
                    verdict(timings[0].ratio, 1.0)))


# ---- rows 5 and 6: bonds under Fixed -------------------------------------------------

ISSUE, MATURITY, BOND_RATE = "2024-01-01", "2029-01-01", 0.05


def bond_market():
    return tx.Market(ISSUE, "USD", {"USD": tx.ZeroRates.flat(BOND_RATE)})


def bond(coupon):
    return tx.instruments.fixed_rate_bond(ISSUE, MATURITY, coupon, 1, currency="USD")


class QuantLibBonds:
    """FixedRateBonds on the package's schedule (weekends rolled following, 30/360),
    discounted on the same flat continuous curve (Actual/365 fixed)."""

    def __init__(self):
        ql.Settings.instance().evaluationDate = gc.QL_TODAY
        days = tx.schedule(ISSUE, MATURITY, 1, None, "following")
        self.schedule = ql.Schedule(gc._ql_dates(days), ql.NullCalendar(), ql.Unadjusted)
        self.engine = ql.DiscountingBondEngine(gc._ql_flat(BOND_RATE))
        self.day_count = ql.Thirty360(ql.Thirty360.BondBasis)

    def bond(self, coupon):
        b = ql.FixedRateBond(0, 100.0, self.schedule, [coupon], self.day_count)
        b.setPricingEngine(self.engine)
        return b


def ql_npv(b):
    b.recalculate()
    return b.NPV()


def row_bond():
    market, model = bond_market(), tx.Fixed()
    contract = bond(0.04)
    price_fn = functools.partial(tx.price, contract, market, model)
    valuation, calls = recorded(price_fn)
    engine_fn = bare(calls[0])
    ql_bond = QuantLibBonds().bond(0.04)
    ql_fn = functools.partial(ql_npv, ql_bond)
    timings = interleaved([price_fn, engine_fn, ql_fn])
    print("   QuantLib: bond.recalculate() then bond.NPV() each call")
    timing_lines(["package", "engine", "QuantLib"], timings, 10.0)
    pe = interleaved([price_fn, engine_fn])[0]
    print(f"   tx.price / bare fixed_price on a TimeTable: {pe.text()} (target <= 3: {verdict(pe.ratio, 3.0)})")
    # the first pricing of a contract: the package reads it for the engine then
    fresh = [pickle.loads(pickle.dumps(contract)) for _ in range(200)]
    t0 = time.perf_counter()
    for c in fresh:
        tx.price(c, market, model)
    first = (time.perf_counter() - t0) / len(fresh)
    print(f"   first pricing of a contract (fresh copies): {first * 1e6:.1f} us, "
          f"{first / timings[2].seconds:.1f} x QuantLib's recalculated NPV")
    engine_price, ql_price = engine_fn(), ql_fn()
    print(f"   prices     package {valuation.price:.10f}, engine "
          f"{'the same' if engine_price == valuation.price else f'{engine_price:.10f}'}, "
          f"QuantLib {ql_price:.10f} (difference {valuation.price - ql_price:+.1e})")
    SUMMARY.append(("5", "bond, tx.price / QuantLib NPV", timings[0].text(), timings[1].text(), "<= 10",
                    verdict(timings[0].ratio, 10.0)))
    SUMMARY.append(("5b", "bond, tx.price / bare fixed_price", pe.text(), "", "<= 3", verdict(pe.ratio, 3.0)))
    profile("tx.price of the bond, repeated on one contract", price_fn, 2000)
    fresh = iter([pickle.loads(pickle.dumps(contract)) for _ in range(200)])
    profile("tx.price of the bond, first pricing of each contract", lambda: tx.price(next(fresh), market, model), 200)


def row_book():
    market, model = bond_market(), tx.Fixed()
    coupons = [0.02 + 0.04 * k / (BONDS - 1) for k in range(BONDS)]
    book = {f"BOND{k:05d}": bond(c) for k, c in enumerate(coupons)}
    # the book as a desk holds it: one table, one row per event, an id column
    parts = []
    for name, c in book.items():
        b = c.to_arrow()
        parts.append(pa.table({"contract": pa.array([name] * b.num_rows), "time": b.column("time"),
                               **{k: b.column(k).cast(pa.string()) for k in ("track", "op", "unit")},
                               "quantity": b.column("quantity")}))
    table = pa.concat_tables(parts).combine_chunks()
    qlb = QuantLibBonds()
    ql_bonds = [qlb.bond(c) for c in coupons]
    # the bare engine: the package's dataset with FLAGS 0, each contract's TimeTable read beforehand
    _, calls = recorded(lambda: tx.price(bond(0.04), market, model))
    _, _, dataset, _ = calls[0]
    ds = copy.deepcopy(dataset)
    ds["FIXED"] = {**ds["FIXED"], "FLAGS": 0}
    tables = [_tamrix.TimeTable(c.to_arrow(), {}) for c in book.values()]
    state = Silent()

    def table_kept():  # the same table again: its reading is kept, as a QuantLib bond keeps its cashflows
        return tx.price_many(table, market, model, progress=False)

    def table_read():  # a new table object each call: read from its columns every time
        return tx.price_many(pa.Table.from_batches(table.to_batches()), market, model, progress=False)

    def contracts_kept():  # the Contracts themselves (each keeps its engine form)
        return tx.price_many(book, market, model, progress=False)

    def ql_loop():
        return [ql_npv(b) for b in ql_bonds]

    def engine_loop():
        return [_tamrix.fixed_price(t, state, ds, {}) for t in tables]

    def price_loop():
        return [tx.price(c, market, model).price for c in book.values()]

    first = table_read()
    ql_prices = ql_loop()
    fns = [table_kept, table_read, contracts_kept, price_loop, engine_loop, ql_loop]
    timings = interleaved(fns, repeat=5)
    print(f"   {BONDS:,} bonds; price_many with its defaults; QuantLib: recalculate() and NPV() of each bond in a "
          "Python loop; engine: a loop of bare fixed_price calls, one TimeTable per bond")
    timing_lines(["price_many(table kept)", "price_many(table read)", "price_many(dict of Contracts)",
                  "tx.price loop", "engine loop", "QuantLib loop"], timings, 0.5)
    prices = first.column("price").to_numpy(zero_copy_only=False)
    errors = len(first) - first.column("error").null_count
    diff = max(abs(p - q) for p, q in zip(prices, ql_prices))
    same = prices.tolist() == price_loop()
    print(f"   prices     errors {errors}; equal to tx.price one by one: {same}; largest |price_many - QuantLib| "
          f"{diff:.1e}; first bond {prices[0]:.6f} / {ql_prices[0]:.6f}, last {prices[-1]:.6f} / {ql_prices[-1]:.6f}")
    SUMMARY.append(("6", f"price_many {BONDS:,} bonds (table kept) / QuantLib", timings[0].text(), timings[4].text(),
                    "<= 0.5", verdict(timings[0].ratio, 0.5) + (f" ({errors} errors)" if errors else "")))
    SUMMARY.append(("6b", "the same, table read each call (info)", timings[1].text(), "", "", ""))
    SUMMARY.append(("6c", "the same, dict of Contracts (info)", timings[2].text(), "", "", ""))
    SUMMARY.append(("6d", "tx.price loop / QuantLib loop (info)", timings[3].text(), "", "", ""))
    profile("tx.price_many of the bond table, read each call", table_read)


# ---- row 7: price_many's scaling -----------------------------------------------------

def row_scaling():
    case = gc.AmericanPut()
    market, model = case.market, tx.BlackScholesGrid("STK", gc.PUT_VOL)

    def put(strike, steps):
        return tx.instruments.american_option("STK", strike, gc.PRICING + gc.YEAR_MS, "put", "USD", steps,
                                              start=gc.PRICING)
    # exercise steps: the first of the ladder whose pricing takes about PUT_MS (a fresh contract each time)
    for steps in EXERCISE_LADDER:
        took = statistics.median(per_call(functools.partial(tx.price, c, market, model), 1)
                                 for c in [put(gc.STRIKE, steps) for _ in range(3)])
        if took >= 0.85 * PUT_MS:
            break
    strikes = [30.0 + 20.0 * k / (PUTS - 1) for k in range(PUTS)]
    book = {f"PUT{k:02d}": put(s, steps) for k, s in enumerate(strikes)}
    print(f"   {PUTS} American puts, strikes 30 to 50, {steps} exercise steps: {took * 1e3:.0f} ms a pricing here")
    walls = {1: ([], []), 2: ([], [])}
    busy = {1: [], 2: []}
    inside, errors_seen = [], []
    prices = []
    for r in range(2):
        for workers in ((1, 2) if r == 0 else (2, 1)):
            for call in range(2):
                t0 = time.perf_counter()
                result = tx.price_many(book, market, model, workers=workers, progress=False)
                wall = time.perf_counter() - t0
                walls[workers][call].append(wall)
                seconds = [s for s in result.column("seconds").to_pylist() if s is not None]
                busy[workers].append(sum(seconds) / (workers * wall))
                inside.append(statistics.median(seconds) if seconds else math.nan)
                prices.append(result.column("price"))
                errors_seen.extend(result.column("error").to_pylist()[:1])
    same = all(p.equals(prices[0]) for p in prices)
    errors = sum(p.null_count for p in prices)
    for call in range(2):
        w1, w2 = statistics.median(walls[1][call]), statistics.median(walls[2][call])
        label = "first call" if call == 0 else "second call"
        print(f"   {label:<21} 1 worker {w1:.2f} s, 2 workers {w2:.2f} s: speed-up {w1 / w2:.2f} "
              f"(target >= 1.7: {verdict(w1 / w2, 1.7, at_most=False)})")
        SUMMARY.append(("7" if call == 0 else "7b", f"price_many 2 workers / 1, {label}", f"{w1 / w2:.2f}", "",
                        ">= 1.7", verdict(w1 / w2, 1.7, at_most=False) + (f" ({errors} errors)" if errors else "")))
    print(f"   in the workers {statistics.median(inside) * 1e3:.0f} ms a pricing; busy (pricing time / workers x "
          f"wall): 1 worker {statistics.median(busy[1]):.2f}, 2 workers {statistics.median(busy[2]):.2f}; "
          f"prices identical across runs: {same}; errors: {errors}")
    print(f"   the machine now: {free_cores():.2f} cores free for two processes (2.00 when idle)")
    if errors:
        print(f"   WARNING: pricings failed, e.g. {next(e for e in errors_seen if e)!r}: "
              "the times measure the failures")


def main():
    global gc, ql
    started = time.perf_counter()
    saved_path = list(sys.path)
    import grid_cases
    import QuantLib
    gc, ql = grid_cases, QuantLib
    global free_cores
    from price_many import free_cores  # noqa: F811  (the same measure of the machine as bench/price_many.py)
    sys.path[:] = saved_path  # grid_cases puts the tree's python/ first; the workers keep the caller's path
    print(f"tamrix package {getattr(tx, '__version__', '?')} ({os.path.dirname(tx.__file__)}), "
          f"_tamrix ({_tamrix.__file__}), against QuantLib {ql.__version__}")
    print(f"Time ratios within one run, median [min-max] of interleaved repeats; load average "
          f"{os.getloadavg()[0]:.2f} on {os.cpu_count()} cores. package: the tamrix call with its defaults; "
          "engine: the _tamrix call on the dataset the package built, FLAGS 0, on a prepared TimeTable.")
    run_row(1, "American put, package default grid, against QuantLib's cheapest stable grid at 1e-3", row_american)
    run_row(2, "Daily-exercise put (365 dates), the same", row_daily)
    run_row(3, "Hull-White Bermudan swaption (package schedule), the same at 1e-4", row_swaption)
    run_row(4, "tx.greeks of the American put against QuantLib's six figures", row_greeks)
    run_row(5, "One 5-year annual bond under tx.Fixed()", row_bond)
    run_row(6, f"tx.price_many of {BONDS:,} bonds under tx.Fixed()", row_book)
    run_row(7, f"tx.price_many of {PUTS} American puts, 2 workers against 1", row_scaling)

    print("\nSummary (ratio: package / QuantLib, except rows 5b, 7 and 7b; engine: the bare engine's ratio)")
    print(f"{'row':<5}{'case':<46}{'ratio':<25}{'engine':<20}{'target':<9}result")
    for row in SUMMARY:
        print(f"{row[0]:<5}{row[1]:<46}{row[2]:<25}{row[3]:<20}{row[4]:<9}{row[5]}")
    print(f"Total time {time.perf_counter() - started:.0f} s; load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
