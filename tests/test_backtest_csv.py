"""backtest_csv values assets from its CSV file, and reports a bad file or a missing value by file, line and asset."""
import bisect
import errno
import random

import pytest

import _tamrix
from timetable import Recorder, events, ms

LONG = """time,asset,value
2024-01-02,ACME,50
2024-01-02T12:00:00+00:00,BETA,7
2024-02-01T01:00:00+01:00,ACME,52
1709337600000,BETA,8
"""
# The same observations, with a column for the base asset that is never read.
WIDE = """time,ACME,BETA,EUR
2024-01-02,50,,0.9
2024-01-02 12:00Z,,7,
2024-02-01T00:00:00.000Z,52,,0.8
2024-03-02,,8,
"""
CONTRACT = [
    (ms("2024-01-02"), "a", "+", 1.0, "ACME"),
    (ms("2024-01-02T06:00:00"), "a", "+", 1.0, "ACME"),
    (ms("2024-02-01") - 1, "a", "+", 2.0, "ACME"),
    (ms("2024-02-01"), "a", "+", 2.0, "ACME"),
    (ms("2024-03-01"), "b", "+", 1.0, "BETA"),
    (ms("2024-03-02"), "b", "+", 1.0, "BETA"),
    (ms("2025-01-01"), "b", "+", 3.0, "EUR"),
    (ms("2025-01-01"), "b", "+", -1.0, "BETA"),
]
CONTRACT_FLOWS = {0: {0: 50.0, 1: 50.0, 2: 100.0, 3: 104.0}, 1: {4: 7.0, 5: 8.0, 6: 3.0, 7: -8.0}}


def flows(state):
    """{track key: {row index: cashflow}} from the one CASHFLOW statistic."""
    assert [key for key, _ in state.stats] == ["CASHFLOW"]
    return {track: dict(zip(rb.column("index").to_pylist(), rb.column("value").to_pylist()))
            for track, rb in state.stat("CASHFLOW").items()}


def backtest(path, rows, base="EUR"):
    state = Recorder()
    assert _tamrix.backtest_csv(events(rows), state, str(path), base, {}) is None
    return flows(state)


@pytest.mark.parametrize("ending", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
@pytest.mark.parametrize("content", [LONG, WIDE], ids=["long", "wide"])
def test_last_observation_at_or_before_each_event(tmp_path, content, ending):
    path = tmp_path / "prices.csv"
    path.write_bytes(content.replace("\n", ending).encode())  # old Mac files end lines with CR alone
    assert backtest(path, CONTRACT) == CONTRACT_FLOWS


def test_lookups_agree_with_a_bisection_over_the_observations(tmp_path):
    rng = random.Random(7)
    series = {name: sorted(rng.sample(range(0, 10**9, 1000), 300)) for name in ["A", "B", "C"]}
    rows = [(t, name, rng.uniform(-1e3, 1e3)) for name, times in series.items() for t in times]
    rows.sort(key=lambda r: r[0])
    path = tmp_path / "prices.csv"
    path.write_text("time,asset,value\n" + "".join(f"{t},{name},{v!r}\n" for t, name, v in rows))
    values = {name: [v for _, n, v in rows if n == name] for name in series}

    first = max(times[0] for times in series.values())
    sampled = [t for t, _, _ in rng.sample(rows, 40)]
    event_times = sorted({first, 10**9} | {t + d for t in sampled for d in (-1, 0, 1) if t + d >= first})
    contract = [(t, "a", "+", 1.0, rng.choice("ABC")) for t in event_times]
    expected = {i: values[unit][bisect.bisect_right(series[unit], t) - 1]
                for i, (t, _, _, _, unit) in enumerate(contract)}
    assert backtest(path, contract) == {0: expected}


PATH = "{path}"  # stands for the file's path in the expected messages


def at_event(time, unit, cause):
    return ('Error during model evaluation, caused by\nError at event:\n  #1: track: "Track(0)", '
            f'time: Single({time}), op: +, qty: 1, unit: "Asset({unit})", caused by \n{cause}')


FAULTS = [
    ("empty", "", f"Cannot read '{PATH}': the file is empty; expected a header line such as time,asset,value"),
    ("no-time-column", "date,asset,value\n",
     f"Cannot read '{PATH}', line 1: the header must start with a \"time\" column, found 'date'"),
    ("duplicate-asset", "time,ACME,ACME\n",
     f"Cannot read '{PATH}', line 1: asset 'ACME' appears twice in the header (columns 2 and 3)"),
    ("cell-count", "time,asset,value\n2024-01-02,ACME,50\n\n2024-01-03,ACME\n",
     f"Cannot read '{PATH}', line 4: expected 3 cells as in the header, found 2"),
    ("no-zone", "time,ACME\r\n2024-01-02T10:00:00,50\r\n",
     f"Cannot read '{PATH}', line 2: time '2024-01-02T10:00:00' has no zone; add Z or an offset such as +01:00"),
    ("bad-time", "time,ACME\n2024-02-30,50\n",
     f"Cannot read '{PATH}', line 2: malformed time '2024-02-30'; expected a date (2024-01-02), a date-time with Z "
     "or an offset (2024-01-02T10:00:00Z) or integer epoch milliseconds"),
    ("trailing-garbage", "time,asset,value\n2024-01-02,ACME,1.5x\n",
     f"Cannot read '{PATH}', line 2: value '1.5x' for asset 'ACME' is not a number"),
    ("not-finite", "time,ACME,BETA\n2024-01-02,1,inf\n",
     f"Cannot read '{PATH}', line 2: value 'inf' for asset 'BETA' is not a finite number"),
    ("time-goes-back", "time,asset,value\n2024-01-02T10:00Z,ACME,1\n2024-01-02,BETA,1\n2024-01-02,ACME,1\n",
     f"Cannot read '{PATH}', line 4: time 2024-01-02T00:00:00Z for asset 'ACME' is not after its previous "
     "observation at 2024-01-02T10:00:00Z (line 2); times must increase within an asset"),
    ("before-first-observation", "time,asset,value\n2024-01-01,EUR,1\n\n2024-01-03,ACME,50\n",
     at_event("2024-01-02T00:00:00Z", "ACME", f"asset 'ACME' has no value at 2024-01-02T00:00:00Z in '{PATH}': "
              "its first observation is at 2024-01-03T00:00:00Z (line 4)")),
    ("missing-asset", "time,BETA,GAMMA\n2024-01-01,1,2\n",
     at_event("2024-01-02T00:00:00Z", "ACME", f"asset 'ACME' is not in '{PATH}', which has 'BETA', 'GAMMA'")),
]


@pytest.mark.parametrize("content,message", [c[1:] for c in FAULTS], ids=[c[0] for c in FAULTS])
def test_faults_name_file_line_and_asset_and_write_no_statistics(tmp_path, content, message):
    path = tmp_path / "prices.csv"
    path.write_bytes(content.encode())  # keeps "\r\n" as written (write_text(newline=) needs 3.10)
    state = Recorder()
    # The base-asset event needs no file value: a bad file fails whatever the contract asks.
    rows = [(ms("2024-01-01"), "a", "+", 1.0, "EUR"), (ms("2024-01-02"), "a", "+", 1.0, "ACME")]
    with pytest.raises(RuntimeError) as err:
        _tamrix.backtest_csv(events(rows), state, str(path), "EUR", {})
    assert str(err.value) == message.replace(PATH, str(path))
    assert state.stats == []


@pytest.mark.parametrize("name,exc,code", [
    ("missing.csv", FileNotFoundError, errno.ENOENT),
    ("", FileNotFoundError, errno.ENOENT),
    (".", IsADirectoryError, errno.EISDIR),
], ids=["missing", "empty-name", "directory"])
def test_unreadable_file_raises_os_error_with_its_name(tmp_path, name, exc, code):
    path = str(tmp_path / name) if name else ""
    state = Recorder()
    with pytest.raises(exc) as err:
        _tamrix.backtest_csv(events([]), state, path, "EUR", {})
    assert err.value.errno == code and err.value.filename == path
    assert state.stats == []
