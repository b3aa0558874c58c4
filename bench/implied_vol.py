"""Implied volatility of a million options: tamrix.black.implied_vol against
py_vollib_vectorized (numba), both timed in this run.

The options span moneyness e^±3, expiries from a day to 30 years, vols from 1%
to 300%, calls and puts, rates of 0 to 5%; their prices come from
tamrix.black.black_price. Printed: the time of each (median of 3 calls, numba
warmed up first), the ratio (target: at most 0.5), and the largest relative
error of each in price, the vols repriced by tamrix.black.black_price, over the
options whose time value is above 1e-12 of the forward (target: ours lower).

py_vollib_vectorized is pip-installed if missing. When it does not install or
does not run, looped py_vollib (the same algorithm in Python) stands in on a
10,000-option subsample, its time scaled to the million.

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


def worst_price_error(vols, price, forward, strike, expiry, discount, kind, carries):
    """The largest relative error in price of the vols where the time value
    carries; vols that are NaN count as a failure each."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        back = black_price(forward, strike, expiry, vols, discount=discount, kind=kind)
    failed = int(np.count_nonzero(np.isnan(back[carries])))
    ok = carries & ~np.isnan(back)
    return float(np.max(np.abs(back[ok] / price[ok] - 1))), failed


def vectorised_vollib():
    """py_vollib_vectorized's implied vol, installed if missing; None when it
    does not install or does not run."""
    try:
        import py_vollib_vectorized  # noqa: F401
    except ImportError:
        print("installing py_vollib_vectorized ...", flush=True)
        done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "py_vollib_vectorized"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print("py_vollib_vectorized did not install:", done.stderr.strip().splitlines()[-1:])
            return None
    try:
        import py_vollib_vectorized

        def solve(price, forward, strike, rate, expiry, flag):
            return py_vollib_vectorized.vectorized_implied_volatility_black(
                price, forward, strike, rate, expiry, flag, return_as="numpy")

        solve(np.array([5.0]), np.array([100.0]), np.array([100.0]), np.array([0.01]), np.array([1.0]),
              np.array(["c"]))  # numba compiles here
        return solve
    except Exception as e:  # numba's typing errors and the like
        print(f"py_vollib_vectorized does not run here ({type(e).__name__}: {str(e).splitlines()[0][:80]})")
        return None


# Looped py_vollib, run in a fresh interpreter: importing py_vollib_vectorized
# replaces py_vollib's implied_volatility with its own.
LOOPED = """
import math, sys, time
import numpy as np
from py_vollib.black.implied_volatility import implied_volatility
data = np.load(sys.argv[1])
price, forward, strike, rate, expiry, flag = (data[k] for k in ("price", "forward", "strike", "rate", "expiry", "flag"))
out = np.empty(len(price))
implied_volatility(price[0], forward[0], strike[0], rate[0], expiry[0], str(flag[0]))  # any JIT compiles here
start = time.perf_counter()
for i in range(len(price)):
    try:
        out[i] = implied_volatility(price[i], forward[i], strike[i], rate[i], expiry[i], str(flag[i]))
    except Exception:  # its below-intrinsic and above-maximum exceptions
        out[i] = math.nan
np.savez(sys.argv[1], vols=out, seconds=time.perf_counter() - start)
"""


def looped_vollib(price, forward, strike, rate, expiry, flag):
    """Looped py_vollib's vols and the seconds it took."""
    try:
        import py_vollib  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "py_vollib"], capture_output=True)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "options.npz")
        np.savez(path, price=price, forward=forward, strike=strike, rate=rate, expiry=expiry, flag=flag)
        subprocess.run([sys.executable, "-W", "ignore", "-c", LOOPED, path], check=True)
        out = np.load(path)
        return out["vols"], float(out["seconds"])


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
    ours_error, ours_failed = worst_price_error(ours, price, forward, strike, expiry, discount, kind, carries)

    solve = vectorised_vollib()
    if solve is not None:
        label = "py_vollib_vectorized"
        theirs_time, theirs = median_time(lambda: solve(price, forward, strike, rate, expiry, flag))
        sub, subsampled = slice(None), False
    else:
        label = f"looped py_vollib on the first {SUBSAMPLE:,} (time x {N // SUBSAMPLE})"
        sub, subsampled = slice(0, SUBSAMPLE), True
        theirs, seconds = looped_vollib(price[sub], forward[sub], strike[sub], rate[sub], expiry[sub], flag[sub])
        theirs_time = seconds * (N // SUBSAMPLE)
    theirs_error, theirs_failed = worst_price_error(
        np.asarray(theirs, dtype=float).reshape(-1), price[sub], forward[sub], strike[sub], expiry[sub],
        discount[sub], kind[sub], carries[sub])
    ours_sub_error, _ = worst_price_error(ours[sub], price[sub], forward[sub], strike[sub], expiry[sub],
                                          discount[sub], kind[sub], carries[sub])

    print(f"tamrix.black.implied_vol: {ours_time:.3f} s, worst relative price error {ours_error:.2e},"
          f" NaN {ours_failed}")
    if subsampled:
        print(f"  on the first {SUBSAMPLE:,} options alone: worst relative price error {ours_sub_error:.2e}")
    print(f"{label}: {theirs_time:.3f} s, worst relative price error {theirs_error:.2e}, NaN {theirs_failed}")
    ratio = ours_time / theirs_time
    print(f"time ratio tamrix / vollib: {ratio:.4f}  (target <= 0.5: {'met' if ratio <= 0.5 else 'MISSED'});"
          f" error: {'ours lower' if ours_sub_error < theirs_error else 'ours NOT lower'}")


if __name__ == "__main__":
    main()
