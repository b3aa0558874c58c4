"""Implied volatility of a million options: tamrix.black.implied_vol against
py_vollib_vectorized (numba), both timed in this run.

The options span moneyness e^±3, expiries from a day to 30 years, vols from 1%
to 300%, forwards from 1 to 1000, calls and puts, rates of 0 to 5%; their
prices come from tamrix.black.black_price. Printed: the time of each, wall and
CPU (each in fresh interpreters taking turns, the better of ROUNDS rounds of
the median of 3 calls after a warm-up call, in which numba compiles), the
ratio (target: at most 0.5), and the relative errors in price of each, the
vols repriced by tamrix.black.black_price, over the options whose time value
is above 1e-12 of the forward (target: our largest lower). Then the errors
alone on 200,000 options beyond that range (moneyness e^±10, total standard
deviations from 0.001 to 20).

vollib runs in a child interpreter: py_vollib_vectorized as installed
(pip-installed if missing); if that does not run (py_vollib_vectorized 0.1.1
fails to compile under numba 0.68 with py_lets_be_rational 1.1), the versions
it works with, pip-installed once into a directory of their own
($TAMRIX_VOLLIB_DIR, default ~/.cache/tamrix-bench-vollib); failing both,
looped py_vollib (the same algorithm in Python) on a 10,000-option
subsample, its time scaled to the million.

Run with the package and module as `import tamrix` finds them (installed, or
with PYTHONPATH=build/<dir>:python for the tree):
    python3 bench/implied_vol.py
"""
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

from tamrix.black import black_price, implied_vol

N = 10**6
SUBSAMPLE = 10**4
ROUNDS = 3


def options(n, seed=20261213):
    rng = np.random.default_rng(seed)
    forward = np.exp(rng.uniform(math.log(1.0), math.log(1e3), n))
    strike = forward * np.exp(rng.uniform(-3, 3, n))
    expiry = np.exp(rng.uniform(math.log(1 / 365), math.log(30), n))
    vol = np.exp(rng.uniform(math.log(0.01), math.log(3), n))
    rate = rng.uniform(0.0, 0.05, n)
    is_call = rng.uniform(size=n) < 0.5
    return forward, strike, expiry, vol, rate, is_call


def median_time(fn, repeats=3):
    """Medians of the wall and CPU (this thread's) seconds of fn(), and its
    last result."""
    walls, cpus = [], []
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.thread_time()
        out = fn()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.thread_time() - cpu)
    return np.array([statistics.median(walls), statistics.median(cpus)]), out


def price_errors(vols, price, forward, strike, expiry, discount, kind, carries):
    """The relative errors in price of the vols where the time value carries,
    and how many of the vols there are NaN."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        back = black_price(forward, strike, expiry, vols, discount=discount, kind=kind)
    errors = np.abs(back[carries] / price[carries] - 1)
    return errors[~np.isnan(errors)], int(np.count_nonzero(np.isnan(errors)))


def describe(errors, failed):
    return (f"relative price error max {errors.max():.2e}, mean {errors.mean():.2e},"
            f" {np.count_nonzero(errors > 1e-14):,} above 1e-14, NaN {failed}")


# The child that runs vollib (or, for the same conditions, tamrix) on the
# options in an .npz file and writes back the vols and the seconds (median of
# 3 after a warm-up call, in which numba compiles). A child interpreter also
# keeps py_vollib_vectorized's replacement of py_vollib's functions, and the
# versions it may need, out of this process.
CHILD = """
import math, statistics, sys, time
import numpy as np
path, mode = sys.argv[1], sys.argv[2]
data = np.load(path)
price, forward, strike, rate, expiry, flag = (data[k] for k in ("price", "forward", "strike", "rate", "expiry", "flag"))
if mode == "tamrix":
    from tamrix.black import implied_vol
    discount, kind = np.exp(-rate * expiry), np.where(flag == "c", "call", "put")
    def solve(n):
        return implied_vol(price[:n], forward[:n], strike[:n], expiry[:n], discount=discount[:n], kind=kind[:n])
    repeats = 3
elif mode == "vectorized":
    import py_vollib_vectorized
    def solve(n):
        return py_vollib_vectorized.vectorized_implied_volatility_black(
            price[:n], forward[:n], strike[:n], rate[:n], expiry[:n], flag[:n], on_error="ignore", return_as="numpy")
    repeats = 3
else:
    from py_vollib.black.implied_volatility import implied_volatility
    def solve(n):
        out = np.empty(n)
        for i in range(n):
            try:
                out[i] = implied_volatility(price[i], forward[i], strike[i], rate[i], expiry[i], str(flag[i]))
            except Exception:  # its below-intrinsic and above-maximum exceptions
                out[i] = math.nan
        return out
    repeats = 1
solve(10)
walls, cpus = [], []
for _ in range(repeats):
    wall, cpu = time.perf_counter(), time.thread_time()
    vols = np.asarray(solve(len(price)), dtype=float).reshape(-1)
    walls.append(time.perf_counter() - wall)
    cpus.append(time.thread_time() - cpu)
np.savez(path, vols=vols, seconds=[statistics.median(walls), statistics.median(cpus)])
"""

# py_vollib_vectorized 0.1.1 needs py_lets_be_rational 1.0.1 (whose functions
# numba compiles) and a numba that types its recursion; when the current
# environment lacks them, they go to this directory, used by the child alone.
# lets_be_rational 1.1 (which vollib requires) brings its own
# py_lets_be_rational, so 1.0.1 is put back over it last.
PINNED = ["numba==0.61.2", "numpy<2.3", "py_vollib_vectorized==0.1.1"]
PINNED_LAST = "py_lets_be_rational==1.0.1"
PINNED_DIR = os.environ.get("TAMRIX_VOLLIB_DIR", os.path.join(os.path.expanduser("~"), ".cache", "tamrix-bench-vollib"))


def pip_install(*args):
    done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", *args], capture_output=True, text=True)
    if done.returncode != 0:
        print("  pip install failed:", (done.stderr.strip().splitlines() or ["?"])[-1])
    return done.returncode == 0


def run_child(arrays, mode, pythonpath=None):
    """The child's vols and its wall and CPU seconds on the arrays, or None
    when it fails."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "options.npz")
        np.savez(path, **arrays)
        done = subprocess.run([sys.executable, "-W", "ignore", "-c", CHILD, path, mode], env=env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            lines = [line for line in done.stderr.strip().splitlines() if "Error" in line] or ["?"]
            print(f"  {mode} failed here:", lines[-1].strip()[:160])
            return None
        out = np.load(path)
        return out["vols"], out["seconds"]


def vollib_runner():
    """(label, run): run(arrays) gives vollib's vols and its wall and CPU
    seconds, from the first of py_vollib_vectorized here, py_vollib_vectorized
    with pinned versions, and looped py_vollib (on the first SUBSAMPLE options
    only: `subsampled` in the label's place tells)."""
    probe = {name: np.array(value) for name, value in
             {"price": [5.0], "forward": [100.0], "strike": [100.0], "rate": [0.0], "expiry": [1.0],
              "flag": ["c"]}.items()}
    have = subprocess.run([sys.executable, "-c", "import py_vollib_vectorized"], capture_output=True).returncode == 0
    if (have or pip_install("py_vollib_vectorized")) and run_child(probe, "vectorized") is not None:
        return "py_vollib_vectorized", False, lambda arrays: run_child(arrays, "vectorized")
    if os.path.isdir(os.path.join(PINNED_DIR, "py_vollib_vectorized")) or (
            pip_install("--target", PINNED_DIR, *PINNED)
            and pip_install("--target", PINNED_DIR, "--upgrade", "--no-deps", PINNED_LAST)):
        if run_child(probe, "vectorized", PINNED_DIR) is not None:
            return (f"py_vollib_vectorized ({', '.join(PINNED[:2])})", False,
                    lambda arrays: run_child(arrays, "vectorized", PINNED_DIR))
    return (f"looped py_vollib (on the first {SUBSAMPLE:,}, time x {N // SUBSAMPLE})", True,
            lambda arrays: run_child({k: v[:SUBSAMPLE] for k, v in arrays.items()}, "looped"))


def compare(title, options_, vollib, timed):
    forward, strike, expiry, vol, rate, is_call = options_
    n = len(forward)
    discount = np.exp(-rate * expiry)
    kind = np.where(is_call, "call", "put")
    flag = np.where(is_call, "c", "p")
    price = black_price(forward, strike, expiry, vol, discount=discount, kind=kind)
    intrinsic = np.maximum(np.where(is_call, forward - strike, strike - forward), 0.0)
    carries = price / discount - intrinsic > 1e-12 * forward
    print(f"{title}: {n:,} options, {np.count_nonzero(carries):,} with time value above 1e-12 of the forward")

    label, subsampled, run = vollib
    arrays = {"price": price, "forward": forward, "strike": strike, "rate": rate, "expiry": expiry, "flag": flag}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours = implied_vol(price, forward, strike, expiry, discount=discount, kind=kind)
    # Each timed in fresh interpreters, taking turns; the better of the rounds.
    ours_times, theirs_times = [], []
    for _ in range(ROUNDS if timed else 1):
        if timed:
            ours_times.append(run_child(arrays, "tamrix", os.environ.get("PYTHONPATH"))[1])
        got = run(arrays)
        if got is None:
            raise SystemExit("vollib did not run")
        theirs, seconds_ = got
        theirs_times.append(seconds_ * (n / SUBSAMPLE) if subsampled else seconds_)
    ours_time = np.min(ours_times, axis=0) if timed else None
    theirs_time = np.min(theirs_times, axis=0)
    sub = slice(0, SUBSAMPLE) if subsampled else slice(None)
    ours_errors = price_errors(ours, price, forward, strike, expiry, discount, kind, carries)
    ours_sub_errors = price_errors(ours[sub], price[sub], forward[sub], strike[sub], expiry[sub], discount[sub],
                                   kind[sub], carries[sub])
    theirs_errors = price_errors(np.asarray(theirs, dtype=float).reshape(-1), price[sub], forward[sub], strike[sub],
                                 expiry[sub], discount[sub], kind[sub], carries[sub])

    def seconds(t):
        return f"{t[0]:.3f} s ({t[1]:.3f} s CPU); " if timed else ""

    print(f"  tamrix.black.implied_vol: {seconds(ours_time)}{describe(*ours_errors)}")
    if subsampled:
        print(f"    on the first {SUBSAMPLE:,} alone: {describe(*ours_sub_errors)}")
    print(f"  {label}: {seconds(theirs_time)}{describe(*theirs_errors)}")
    ours_max, theirs_max = ours_sub_errors[0].max(), theirs_errors[0].max()
    verdict = "lower" if ours_max < theirs_max else "equal" if ours_max == theirs_max else "HIGHER"
    line = f"  our largest price error is {verdict} (target: lower)"
    if timed:
        wall, cpu = ours_time / theirs_time
        line = (f"  time ratio tamrix / vollib: {wall:.3f} ({cpu:.3f} in CPU time; target <= 0.5:"
                f" {'met' if wall <= 0.5 else 'MISSED'});" + line[1:])
    print(line)


def main():
    vollib = vollib_runner()
    compare("moneyness e^±3, expiries 1 day to 30 years, vols 1% to 300%", options(N), vollib, timed=True)
    # Beyond that range: moneyness e^±10 and total standard deviations from
    # 0.001 to 20, errors only.
    rng = np.random.default_rng(7)
    n = N // 5
    forward = np.exp(rng.uniform(math.log(1.0), math.log(1e3), n))
    expiry = np.exp(rng.uniform(math.log(1e-3), math.log(50), n))
    std = np.exp(rng.uniform(math.log(1e-3), math.log(20), n))
    wide = (forward, forward * np.exp(rng.uniform(-10, 10, n)), expiry, std / np.sqrt(expiry),
            rng.uniform(0.0, 0.05, n), rng.uniform(size=n) < 0.5)
    compare("moneyness e^±10, total standard deviations 0.001 to 20", wide, vollib, timed=False)


if __name__ == "__main__":
    main()
