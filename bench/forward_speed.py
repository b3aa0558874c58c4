"""Speed of the forward models (fixed and Monte Carlo), against NumPy.

Every figure is a median of interleaved repeats within one run; absolute times on a
shared machine are noise, the ratios are what to compare.
- fixed_price: events per second for 1,000,000 payments, heap allocations per event,
  and the time of a one-payment call, on the batch and on a _tamrix.TimeTable;
- mc_price / a NumPy-only pricer driving the same GBM process object
  (examples/gbm.py) for a European and a 12-fixing Asian call (examples/mc_options.py),
  the Asian also with "READ_ONLY_INPUTS";
- Monte Carlo peak memory, Asian with 1M paths, in value vectors (8 bytes x paths).

Methods:
- Allocations are counted by memray (a fresh process tracks the native heap through
  one call on 1,000,001 payments and one on a single payment; the difference over the
  1,000,000 extra events is the count per event).
- Peak memory: in a fresh process per pricer, the kernel's resident-set high-water
  mark is reset (/proc/self/clear_refs), the pricer runs (process object created
  inside the measured span), and the high-water mark above the resident set just
  before is divided by 8 x paths.
- The interpreter lock's release and retake: a ctypes call through CDLL (which
  releases the lock) less the same call through PyDLL; the walk's cancellation
  checks each retake the lock once, and their number follows from the work budget.
Run with the module on the path: PYTHONPATH=build/dev python3 bench/forward_speed.py
"""
import ctypes
import math
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
import _tamrix  # noqa: E402
from gbm import GBM  # noqa: E402
from mc_options import asian_call, european_call  # noqa: E402
from peak_memory import peak_bytes  # noqa: E402
from timetable import YEAR_MS, dataset, events, ms, zero_curve  # noqa: E402

PRICING = ms("2024-01-01")
REPEAT = 7
RATE = 0.03
SPOT, STRIKE, MC_RATE, VOL, YEARS, FIXINGS, SEED = 100.0, 100.0, 0.05, 0.2, 1.0, 12, 2024


class Quiet:
    """A py_state that drops the statistics."""

    def set_stat(self, key, value):
        pass


def payments(n):
    """n payments of 1 USD on track "bond", one every ~7.3 hours from the pricing time."""
    times = PRICING + np.arange(n, dtype=np.int64) * (YEAR_MS // 1200)
    keys = pa.array(np.zeros(n, dtype=np.int64))
    col = lambda text: pa.DictionaryArray.from_arrays(keys, pa.array([text]))  # noqa: E731
    batch = pa.RecordBatch.from_arrays(
        [pa.array(times, pa.timestamp("ms")), col("bond"), col("+"), pa.array(np.ones(n)), col("USD")],
        names=["time", "track", "op", "quantity", "unit"])
    return batch, (times - PRICING) / YEAR_MS


def fixed_market():
    return dataset(PRICING, base="USD", assets={"USD": zero_curve(RATE, 1000.0)})


def median_time(fn, repeat=REPEAT, clock=time.perf_counter):
    times = []
    for _ in range(repeat):
        t0 = clock()
        fn()
        times.append(clock() - t0)
    return statistics.median(times)


def bench_fixed():
    n = 1_000_000
    rb, t = payments(n)
    ds = fixed_market()
    price = _tamrix.fixed_price(rb, Quiet(), ds, {})
    s = median_time(lambda: _tamrix.fixed_price(rb, Quiet(), ds, {}))
    cpu = median_time(lambda: _tamrix.fixed_price(rb, Quiet(), ds, {}), clock=time.thread_time)
    numpy_price = np.exp(-RATE * t).sum()
    print(f"fixed_price, {n:,} payments: {n / s / 1e6:.1f} M events/s ({s * 1e3:.1f} ms a call; "
          f"{n / cpu / 1e6:.1f} M per CPU second of the calling thread; target >= 20 M)")
    print(f"  price {price:.10f}, NumPy sum of discount factors {numpy_price:.10f}")
    print(f"  heap allocations per event: {allocations_per_event(n):.3f} (memray; target < 0.1)")


def allocations_per_event(n):
    code = f"""
import sys, tempfile, pathlib
sys.path[:0] = [{str(HERE)!r}, {str(HERE.parent / 'examples')!r}]
import memray, _tamrix, forward_speed as b
def count(k):
    rb, _ = b.payments(k)
    ds = b.fixed_market()
    path = pathlib.Path(tempfile.mkdtemp()) / "t.bin"
    with memray.Tracker(path):
        _tamrix.fixed_price(rb, b.Quiet(), ds, {{}})
    total = memray.FileReader(path).metadata.total_allocations
    path.unlink()
    return total
print((count({n + 1}) - count(1)) / {n})
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


class Exported:
    """An Arrow C array producer handing out capsule pairs that pyarrow made
    before the timing, one pair a call (the engine takes over the structs)."""

    def __init__(self, pairs):
        self.pairs = pairs

    def __arrow_c_array__(self, requested_schema=None):
        return self.pairs.pop()


def per_call_exported(batch, state, ds, calls=20_000):
    """per_call of fixed_price on a batch exported before each timed run."""
    times = []
    for _ in range(REPEAT):
        producers = [Exported([batch.__arrow_c_array__()]) for _ in range(calls)]
        t0 = time.perf_counter()
        for p in producers:
            _tamrix.fixed_price(p, state, ds, {})
        times.append((time.perf_counter() - t0) / calls)
    return statistics.median(times)


def per_call(fn, calls=20_000):
    """Median over REPEAT runs of the time of one call, each run `calls` calls."""
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - t0) / calls)
    return statistics.median(times)


def lock_pair_cost():
    """One release and retake of the interpreter lock: a ctypes call through CDLL
    (which releases the lock around the call) less the same call through PyDLL."""
    free, held = ctypes.CDLL(None).getpid, ctypes.PyDLL(None).getpid
    return per_call(free) - per_call(held)


def bench_one_payment():
    rb = events([(PRICING + YEAR_MS, "bond", "+", 1.0, "USD")])
    ds = fixed_market()
    state = Quiet()
    call = per_call(lambda: _tamrix.fixed_price(rb, state, ds, {}))
    export = per_call(rb.__arrow_c_array__)
    price = _tamrix.fixed_price(rb, state, ds, {})
    print(f"fixed_price, one payment: {call * 1e6:.2f} us a call (target <= 2 us); "
          f"price {price:.15f}, exp(-r) {math.exp(-RATE):.15f}")
    print(f"  of which pyarrow's export of the batch (__arrow_c_array__ alone): {export * 1e6:.2f} us")
    exported = per_call_exported(rb, state, ds)
    print(f"  the batch exported beforehand (an object handing out ready capsule pairs): {exported * 1e6:.2f} us a call")
    table = _tamrix.TimeTable(rb, {})
    on_table = per_call(lambda: _tamrix.fixed_price(table, state, ds, {}))
    print(f"  on a _tamrix.TimeTable read once (the batch neither exported nor decoded again): "
          f"{on_table * 1e6:.2f} us a call (target <= 2 us); price {_tamrix.fixed_price(table, state, ds, {}):.15f}")
    pair = lock_pair_cost()
    # The walk counts paths + EVENT_WORK (64) units per event, forward and backward,
    # and checks for signals (retaking the lock) once every 2**21 units.
    checks = 2 * 1_000_000 * (1 + 64) // 2**21
    print(f"  interpreter lock released and retaken once a call: {pair * 1e6:.2f} us; "
          f"cancellation checks in the 1,000,000-payment call: {checks}, about {checks * pair * 1e6:.0f} us")


# Monte Carlo: the engine and NumPy drive the same process object class with the same
# seed, so both see the same paths.

def numpy_european(model, strike=STRIKE, years=YEARS):
    df = model.advance(years)
    return np.maximum(df * model.spot - df * strike, 0.0).mean()


def numpy_asian(model, strike=STRIKE, years=YEARS, fixings=FIXINGS):
    total = np.zeros(model.paths)
    df = 1.0
    for k in range(1, fixings + 1):
        df *= model.advance(years * k / fixings)
        total += model.spot
    total /= fixings
    total -= strike
    np.maximum(total, 0.0, out=total)
    return df * total.mean()


# name: (contract, NumPy pricer, extra "MC" keys of the engine's dataset)
CONTRACTS = {
    "European": (lambda: european_call(STRIKE, YEARS), numpy_european, {}),
    "Asian": (lambda: asian_call(STRIKE, YEARS, FIXINGS), numpy_asian, {}),
    "Asian RO": (lambda: asian_call(STRIKE, YEARS, FIXINGS), numpy_asian, {"READ_ONLY_INPUTS": True}),
}


def engine_pricer(name, paths):
    rows, exprs = CONTRACTS[name][0]()
    rb = events(rows)
    ds = GBM(SPOT, MC_RATE, VOL, paths, SEED).market(PRICING)
    ds["MC"].update(CONTRACTS[name][2])

    def run():
        return _tamrix.mc_price(rb, GBM(SPOT, MC_RATE, VOL, paths, SEED), ds, exprs)
    return run


def numpy_pricer(name, paths):
    def run():
        return CONTRACTS[name][1](GBM(SPOT, MC_RATE, VOL, paths, SEED))
    return run


def bench_mc():
    print("mc_price / NumPy pricer on the same GBM object (median of interleaved repeats; target <= 1.10);")
    print("wall-clock ratio, and the ratio of the calling thread's CPU time (steadier on a shared machine);")
    print('"Asian RO": the Asian call with "READ_ONLY_INPUTS" (phrases read the snaps and the process\'s arrays in place)')
    print(f"{'contract':>10}{'paths':>10}{'engine ms':>11}{'numpy ms':>10}{'ratio':>8}{'cpu ratio':>11}"
          f"{'engine price':>16}{'numpy price':>16}")
    for name in CONTRACTS:
        for paths in (100_000, 1_000_000):
            engine, ref = engine_pricer(name, paths), numpy_pricer(name, paths)
            e_price, n_price = engine(), ref()
            e_times, n_times, ratios, cpu_ratios = [], [], [], []
            for k in range(REPEAT):
                wall, cpu = {}, {}
                for which, fn in ((("engine", engine), ("numpy", ref)) if k % 2 == 0
                                  else (("numpy", ref), ("engine", engine))):
                    t0, c0 = time.perf_counter(), time.thread_time()
                    fn()
                    wall[which], cpu[which] = time.perf_counter() - t0, time.thread_time() - c0
                e_times.append(wall["engine"])
                n_times.append(wall["numpy"])
                ratios.append(wall["engine"] / wall["numpy"])
                cpu_ratios.append(cpu["engine"] / cpu["numpy"])
            print(f"{name:>10}{paths:>10,}{statistics.median(e_times) * 1e3:>11.1f}"
                  f"{statistics.median(n_times) * 1e3:>10.1f}{statistics.median(ratios):>8.2f}"
                  f"{statistics.median(cpu_ratios):>11.2f}{e_price:>16.10f}{n_price:>16.10f}")


def peak_vectors(which, name, paths):
    """Peak resident memory of one pricing above the resident set before it, in value vectors."""
    return peak_bytes(f"import forward_speed as b; run = b.{which}_pricer({name!r}, {paths})", "run()") / (8 * paths)


def bench_memory():
    paths = 1_000_000
    engine = statistics.median(peak_vectors("engine", "Asian", paths) for _ in range(3))
    read_only = statistics.median(peak_vectors("engine", "Asian RO", paths) for _ in range(3))
    ref = statistics.median(peak_vectors("numpy", "Asian", paths) for _ in range(3))
    print(f"Monte Carlo peak memory, Asian, {paths:,} paths, in value vectors (median of 3 fresh processes): "
          f"engine {engine:.2f} (read-only inputs {read_only:.2f}), NumPy {ref:.2f} (target: engine <= NumPy)")


if __name__ == "__main__":
    bench_fixed()
    bench_one_payment()
    print()
    bench_mc()
    print()
    bench_memory()
