"""backtest(): a contract replayed against history from tables, DataFrames, CSV and Parquet files."""
import datetime as dt

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tamrix as tx
from tamrix.backtest import BACKTEST_SCHEMA

TIMES = [dt.datetime(2024, 1, 2), dt.datetime(2024, 2, 1), dt.datetime(2024, 3, 1, 16, 30)]
STK = [101.5, None, 104.0]
XYZ = [None, 50.0, 55.0]


def history():
    return pa.table({"time": pa.array(TIMES, pa.timestamp("ms")), "STK": pa.array(STK, pa.float64()),
                     "XYZ": pa.array(XYZ, pa.float64())})


def write_csv(path):
    cell = lambda v: "" if v is None else repr(v)  # noqa: E731
    lines = ["time,STK,XYZ"] + [f"{t.isoformat()}Z,{cell(a)},{cell(b)}" for t, a, b in zip(TIMES, STK, XYZ)]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def write_parquet(path):
    pq.write_table(history(), path)
    return str(path)


SOURCES = {
    "pyarrow": lambda tmp: history(),
    "pandas": lambda tmp: history().to_pandas(),
    "pandas with zone": lambda tmp: history().to_pandas().assign(
        time=lambda d: d["time"].dt.tz_localize("UTC").dt.tz_convert("America/New_York")),
    "pandas indexed by date": lambda tmp: history().to_pandas().set_index("time").rename_axis(None),
    "csv": lambda tmp: write_csv(tmp / "h.csv"),
    "parquet": lambda tmp: write_parquet(tmp / "h.parquet"),
    "Historic": lambda tmp: tx.Historic(history().rename_columns(["when", "STK", "XYZ"]), time_column="when"),
}


def swap():
    """Receive 2 STK, pay 1 XYZ and 10 USD a month later; a second track pays 1 STK on the last day."""
    return (tx.Contract()
            .pay("swap", "2024-02-15", 2.0, "STK").pay("swap", "2024-02-15", -1.0, "XYZ")
            .pay("swap", "2024-03-15", -10.0, "USD")
            .pay("last", "2024-03-01T16:30:00Z", 1.0, "STK"))


@pytest.mark.parametrize("make", SOURCES.values(), ids=SOURCES.keys())
def test_history_sources_agree(tmp_path, make):
    got = tx.backtest(swap(), make(tmp_path), "USD")
    assert got.schema == BACKTEST_SCHEMA
    assert got.to_pylist() == [
        {"date": pd.Timestamp("2024-02-15", tz="UTC"), "track": "swap", "asset": "STK", "amount": 203.0},
        {"date": pd.Timestamp("2024-02-15", tz="UTC"), "track": "swap", "asset": "XYZ", "amount": -50.0},
        {"date": pd.Timestamp("2024-03-01 16:30", tz="UTC"), "track": "last", "asset": "STK", "amount": 104.0},
        {"date": pd.Timestamp("2024-03-15", tz="UTC"), "track": "swap", "asset": "USD", "amount": -10.0},
    ]


def test_table_contract_reports_every_track(tmp_path):
    table = swap().to_arrow()
    got = tx.backtest(table, history(), "USD")
    assert sorted(set(got.column("track").to_pylist())) == ["last", "swap"]
    assert got.equals(tx.backtest(table, history(), "USD", track="last"))


@pytest.mark.parametrize("history_of,error,match", [
    (lambda tmp: history().drop_columns(["time"]), ValueError, "no 'time' column"),
    (lambda tmp: history().take([1, 0, 2]), ValueError, "must increase strictly"),
    (lambda tmp: history().set_column(0, "time", pa.array(["x"] * 3)), TypeError, "must hold dates or timestamps"),
])
def test_bad_history(tmp_path, history_of, error, match):
    with pytest.raises(error, match=match):
        tx.backtest(swap(), history_of(tmp_path), "USD")


@pytest.mark.parametrize("make", [lambda tmp: history(), lambda tmp: write_csv(tmp / "h.csv")], ids=["table", "csv"])
def test_event_before_first_observation(tmp_path, make):
    early = tx.Contract().pay("a", "2024-01-15", 1.0, "XYZ")
    with pytest.raises(tx.PricingError, match="'XYZ' has no value at .*2024-01-15") as err:
        tx.backtest(early, make(tmp_path), "USD")
    assert isinstance(err.value, RuntimeError)


def test_missing_csv_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        tx.backtest(swap(), str(tmp_path / "none.csv"), "USD")


def test_user_exception_in_backtest_phrase_is_the_cause():
    def boom(_):
        raise ArithmeticError("bad fixing")

    c = tx.Contract().phrase("p", boom, ["STK"]).pay_phrase("a", "2024-02-15", "p")
    with pytest.raises(tx.PricingError) as err:
        tx.backtest(c, history(), "USD")
    assert type(err.value.__cause__) is ArithmeticError
