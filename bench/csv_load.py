"""Load time of backtest_csv on a 1,000,000-row long file and a 1,000,000-value wide file.

Writes both files to a temporary directory, replays a small contract over each
(the time includes reading and parsing the whole file) and prints the median of
a few runs. Run with the module on the path, e.g.
    PYTHONPATH=build/dev python3 bench/csv_load.py
"""
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import _tamrix  # noqa: E402
from timetable import Recorder, events, ms  # noqa: E402

ASSETS = ["ACME", "BETA", "GAMMA", "DELTA"]
START = np.datetime64("2020-01-01T00:00:00", "s")
ROWS = 1_000_000
REPEAT = 5


def iso_times(n, step_s):
    stamps = START + np.arange(n, dtype=np.int64) * np.timedelta64(step_s, "s")
    return [t + "Z" for t in np.datetime_as_string(stamps, unit="s")]


def write_long(path):
    """ROWS rows of time,asset,value, the assets taking turns one minute apart."""
    times = iso_times(ROWS // len(ASSETS), 60)
    values = np.random.default_rng(1).uniform(50.0, 150.0, ROWS)
    lines = ["time,asset,value"]
    lines += [f"{times[k // len(ASSETS)]},{ASSETS[k % len(ASSETS)]},{values[k]:.4f}" for k in range(ROWS)]
    path.write_text("\n".join(lines) + "\n")
    return times


def write_wide(path):
    """ROWS / 4 rows of time and one value per asset, one minute apart."""
    n = ROWS // len(ASSETS)
    times = iso_times(n, 60)
    values = np.random.default_rng(2).uniform(50.0, 150.0, (n, len(ASSETS)))
    lines = ["time," + ",".join(ASSETS)]
    lines += [times[k] + "," + ",".join(f"{v:.4f}" for v in values[k]) for k in range(n)]
    path.write_text("\n".join(lines) + "\n")
    return times


def contract(times):
    """One unit of each asset at twelve times spread over the file."""
    picks = [times[len(times) * k // 12] for k in range(12)]
    return events([(ms(t[:-1]), "t", "+", 1.0, a) for t in picks for a in ASSETS])


def median_seconds(rb, path):
    runs = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        _tamrix.backtest_csv(rb, Recorder(), str(path), "EUR", {})
        runs.append(time.perf_counter() - t0)
    return statistics.median(runs)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'file':>6}{'rows':>10}{'values':>10}{'MB':>8}{'seconds':>10}{'rows/s':>14}{'values/s':>14}")
        for name, write, values_per_row in [("long", write_long, 1), ("wide", write_wide, len(ASSETS))]:
            path = pathlib.Path(tmp) / f"{name}.csv"
            times = write(path)
            rows = ROWS if values_per_row == 1 else ROWS // values_per_row
            s = median_seconds(contract(times), path)
            mb = path.stat().st_size / 1e6
            print(f"{name:>6}{rows:>10}{rows * values_per_row:>10}{mb:>8.1f}{s:>10.3f}{rows / s:>14,.0f}"
                  f"{rows * values_per_row / s:>14,.0f}")


if __name__ == "__main__":
    main()
