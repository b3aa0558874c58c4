"""Implied volatility of a million options: tamrix.black.implied_vol against
py_vollib_vectorized (numba), both timed in this run.

The options span moneyness e^±3, expiries from a day to 30 years, vols from 1%
to 300%, calls and puts, rates of 0 to 5%; their prices come from
tamrix.black.black_price. Printed: the time of each (median of 3 calls, after
a warm-up call in which numba compiles), the ratio (target: at most 0.5), and the largest relative
error of each in price, the vols repriced by tamrix.black.black_price, over the
options whose time value is above 1e-12 of the forward (target: ours lower).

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
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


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


# The child that runs vollib on the options in an .npz file and writes back its
# vols and seconds (median of 3 after a warm-up call, in which numba compiles).
# A child interpreter also keeps py_vollib_vectorized's replacement of
# py_vollib's functions, and the versions it may need, out of this process.
CHILD = """
import math, statistics, sys, time
import numpy as np
path, mode = sys.argv[1], sys.argv[2]
data = np.load(path)
price, forward, strike, rate, expiry, flag = (data[k] for k in ("price", "forward", "strike", "rate", "expiry", "flag"))
if mode == "vectorized":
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
times = []
for _ in range(repeats):
    start = time.perf_counter()
    vols = np.asarray(solve(len(price)), dtype=float).reshape(-1)
    times.append(time.perf_counter() - start)
np.savez(path, vols=vols, seconds=statistics.median(times))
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
    """vollib's vols and seconds on the arrays, or None when the child fails."""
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
            print(f"  vollib ({mode}) failed here:", lines[-1].strip()[:160])
            return None
        out = np.load(path)
        return out["vols"], float(out["seconds"])


def vollib(arrays):
    """(label, vols, seconds for the million, subsampled) from the first of:
    py_vollib_vectorized here, py_vollib_vectorized with pinned versions,
    looped py_vollib on a subsample."""
    have = subprocess.run([sys.executable, "-c", "import py_vollib_vectorized"], capture_output=True).returncode == 0
    if have or pip_install("py_vollib_vectorized"):
        if (got := run_child(arrays, "vectorized")) is not None:
            return "py_vollib_vectorized", *got, False
    if os.path.isdir(os.path.join(PINNED_DIR, "py_vollib_vectorized")) or (
            pip_install("--target", PINNED_DIR, *PINNED)
            and pip_install("--target", PINNED_DIR, "--upgrade", "--no-deps", PINNED_LAST)):
        if (got := run_child(arrays, "vectorized", PINNED_DIR)) is not None:
            return f"py_vollib_vectorized ({', '.join(PINNED[:2])})", *got, False
    sub = {k: v[:SUBSAMPLE] for k, v in arrays.items()}
    got = run_child(sub, "looped")
    if got is None:
        raise SystemExit("no vollib ran")
    return f"looped py_vollib on the first {SUBSAMPLE:,} (time x {N // SUBSAMPLE})", got[0], got[1] * (N // SUBSAMPLE), True


def main():
    forward, strike, expiry, vol, rate, is_call = options(N)
    discount = np.exp(-rate * expiry)
    kind = np.where(is_call, "call", "put")
    flag = np.where(is_call, "c", "p")
    price = black_price(forward, strike, expiry, vol, discount=discount, kind=kind)
    intrinsic = np.maximum(np.where(is_call, forward - strike, strike - forward), 0.0)
    carries = price / discount - intrinsic > 1e-12 * forward
    print(f"{N:,} options, {np.count_nonzero(carries):,} with time value above 1e-12 of the forward")

    implied_vol(price[:1000], forward[:1000], strike[:1000], expiry[:1000], discount=discount[:1000], kind=kind[:1000])
    ours_time, ours = median_time(lambda: implied_vol(price, forward, strike, expiry, discount=discount, kind=kind))
    ours_errors, ours_failed = price_errors(ours, price, forward, strike, expiry, discount, kind, carries)

    label, theirs, theirs_time, subsampled = vollib(
        {"price": price, "forward": forward, "strike": strike, "rate": rate, "expiry": expiry, "flag": flag})
    sub = slice(0, SUBSAMPLE) if subsampled else slice(None)
    theirs_errors, theirs_failed = price_errors(
        np.asarray(theirs, dtype=float).reshape(-1), price[sub], forward[sub], strike[sub], expiry[sub],
        discount[sub], kind[sub], carries[sub])
    ours_sub_errors, ours_sub_failed = price_errors(ours[sub], price[sub], forward[sub], strike[sub], expiry[sub],
                                                    discount[sub], kind[sub], carries[sub])

    print(f"tamrix.black.implied_vol: {ours_time:.3f} s; {describe(ours_errors, ours_failed)}")
    if subsampled:
        print(f"  on the first {SUBSAMPLE:,} options alone: {describe(ours_sub_errors, ours_sub_failed)}")
    print(f"{label}: {theirs_time:.3f} s; {describe(theirs_errors, theirs_failed)}")
    ratio = ours_time / theirs_time
    ours_max, theirs_max = ours_sub_errors.max(), theirs_errors.max()
    verdict = "lower" if ours_max < theirs_max else "equal" if ours_max == theirs_max else "HIGHER"
    print(f"time ratio tamrix / vollib: {ratio:.3f} (target <= 0.5: {'met' if ratio <= 0.5 else 'MISSED'});"
          f" our largest price error is {verdict} (target: lower)")

if __name__ == "__main__":
    main()
