"""Event tables from any Arrow producer: same contract, same price; the priced track is always named."""
import datetime as dt

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import tamrix as tx

# A forward-start exchange: "opt" takes the better of cash and stock; "fee" is a second track.
ROWS = [
    (dt.datetime(2025, 1, 1), "opt", ">", 1.0, "ex"),
    (dt.datetime(2025, 1, 1), "ex", "+", 110.0, "USD"),
    (dt.datetime(2025, 1, 1), "ex", "+", -1.0, "STK"),
    (dt.datetime(2024, 6, 1, 12), "opt", "+", 1.0, "fee"),
    (dt.datetime(2024, 6, 1, 12), "fee", "+", -0.5, "USD"),
]
COLS = dict(zip(["time", "track", "op", "quantity", "unit"], map(list, zip(*ROWS))))


def contract():
    c = tx.Contract()
    for t, track, op, q, unit in sorted(ROWS, key=lambda r: r[0]):
        c._row(track, t, op, q, unit)
    return c


def table(texts=pa.string()):
    return pa.table({"time": pa.array(COLS["time"], pa.timestamp("ms")),
                     **{k: pa.array(COLS[k], texts) for k in ("track", "op", "unit")},
                     "quantity": pa.array(COLS["quantity"], pa.float64())})


def dict_table(key):
    t = table()
    return t.set_column(1, "track", t.column("track").cast(pa.dictionary(key, pa.string())))


def chunked():
    t = table()
    return pa.Table.from_batches([t.slice(0, 2).to_batches()[0], t.slice(2).to_batches()[0]])


def categorical_df():
    df = pd.DataFrame(COLS)
    for k in ("track", "op", "unit"):
        df[k] = pd.Categorical(df[k], categories=sorted(set(df[k]), reverse=True))
    return df


class Stream:
    def __init__(self, t):
        self.t = t

    def __arrow_c_stream__(self, requested_schema=None):
        return self.t.__arrow_c_stream__(requested_schema)


class Array:
    def __init__(self, rb):
        self.rb = rb

    def __arrow_c_array__(self, requested_schema=None):
        return self.rb.__arrow_c_array__(requested_schema)


PRODUCERS = {
    "Contract": contract,
    "RecordBatch": lambda: table().to_batches()[0],
    "Table in two chunks": chunked,
    "RecordBatchReader": lambda: pa.RecordBatchReader.from_batches(chunked().schema, chunked().to_batches()),
    "large strings": lambda: table(pa.large_string()),
    "string views": lambda: table(pa.string_view()),
    **{f"dictionary {k}": (lambda k=k: dict_table(k)) for k in (pa.int8(), pa.int16(), pa.int32(), pa.int64())},
    "pandas": lambda: pd.DataFrame(COLS),
    "pandas categoricals": categorical_df,
    "polars": lambda: pl.DataFrame(COLS),
    "polars categoricals": lambda: pl.DataFrame(COLS).with_columns(pl.col("track", "unit").cast(pl.Categorical)),
    "__arrow_c_stream__": lambda: Stream(chunked()),
    "__arrow_c_array__": lambda: Array(table().to_batches()[0]),
}


@pytest.mark.parametrize("make", PRODUCERS.values(), ids=PRODUCERS.keys())
@pytest.mark.parametrize("track", ["opt", "fee"])
def test_every_producer_gives_bit_identical_prices(market, make, track):
    want = tx.price(contract(), market, tx.Fixed(), track=track)
    got = tx.price(make(), market, tx.Fixed(), track=track)
    assert got.price == want.price and got.track == track
    assert got.cashflows.equals(want.cashflows)


def test_price_of_named_track_is_its_own(market):
    opt = tx.price(table(), market, tx.Fixed(), track="opt").price
    fee = tx.price(table(), market, tx.Fixed(), track="fee").price
    stock = tx.price(tx.Contract().pay("a", "2025-01-01", 1.0, "STK"), market, tx.Fixed()).price
    cash = tx.price(tx.Contract().pay("a", "2025-01-01", 110.0, "USD"), market, tx.Fixed()).price
    assert fee < 0 < cash - stock and opt == pytest.approx(cash - stock + fee, rel=1e-12)


def test_several_tracks_without_a_name_are_refused(market):
    with pytest.raises(ValueError, match=r"3 tracks \('opt', 'ex', 'fee'\).*track="):
        tx.price(table(), market, tx.Fixed())
    with pytest.raises(ValueError, match="'nope' is not in the table; its tracks are 'opt', 'ex', 'fee'"):
        tx.price(table(), market, tx.Fixed(), track="nope")


def test_one_track_table_needs_no_name(market):
    t = pa.table({"time": pa.array([dt.datetime(2025, 1, 1)], pa.timestamp("ms")), "track": ["only"],
                  "op": ["+"], "quantity": [3], "unit": ["USD"]})
    v = tx.price(t, market, tx.Fixed())
    assert v.track == "only" and v.price == tx.price(tx.Contract().pay("x", "2025-01-01", 3.0, "USD"),
                                                     market, tx.Fixed()).price


def test_categorical_putting_another_track_first_still_prices_the_named_track(market):
    df = categorical_df()
    assert df["track"].cat.categories[0] == "opt" and df["track"].iloc[4] == "fee"
    df["track"] = df["track"].cat.reorder_categories(["fee", "ex", "opt"])
    assert tx.price(df, market, tx.Fixed(), track="opt").price == \
        tx.price(contract(), market, tx.Fixed(), track="opt").price


def test_rows_out_of_time_order_are_sorted_keeping_same_time_order(market):
    shuffled = table().take([3, 0, 4, 1, 2])
    assert tx.price(shuffled, market, tx.Fixed(), track="opt").price == \
        tx.price(contract(), market, tx.Fixed(), track="opt").price


def test_times_with_zone_dates_and_nanoseconds(market):
    utc = tx.price(table(), market, tx.Fixed(), track="opt").price
    zoned = table()
    zoned = zoned.set_column(0, "time", pa.array(
        [pd.Timestamp(t, tz="UTC").tz_convert("Asia/Tokyo") for t in COLS["time"]], pa.timestamp("ns", "Asia/Tokyo")))
    assert tx.price(zoned, market, tx.Fixed(), track="opt").price == utc
    dates = pa.table({"time": pa.array([dt.date(2025, 1, 1)], pa.date32()), "track": ["a"], "op": ["+"],
                      "quantity": [1.0], "unit": ["USD"]})
    assert tx.price(dates, market, tx.Fixed()).price == \
        tx.price(tx.Contract().pay("a", "2025-01-01", 1.0, "USD"), market, tx.Fixed()).price


@pytest.mark.parametrize("change,error,match", [
    (lambda t: t.drop_columns(["op", "unit"]), ValueError, "no column 'op', 'unit'"),
    (lambda t: t.set_column(0, "time", pa.array(["2025-01-01"] * 5)), TypeError, "'time' must hold timestamps"),
    (lambda t: t.set_column(0, "time", pa.array([1] * 5, pa.timestamp("us"))), ValueError, "finer than a millisecond"),
    (lambda t: t.set_column(1, "track", pa.array([1] * 5)), TypeError, "'track' must hold texts"),
    (lambda t: t.set_column(3, "quantity", pa.array(["1"] * 5)), TypeError, "'quantity' must hold numbers"),
    (lambda t: t.set_column(3, "quantity", pa.array([1.0, 1.0, None, 1.0, 1.0])), ValueError,
     "'quantity' is empty .null. at row 2"),
    (lambda t: t.set_column(0, "time", pa.array([None] + COLS["time"][1:], pa.timestamp("ms"))), ValueError,
     "'time' is empty .null. at row 0"),
])
def test_malformed_tables(market, change, error, match):
    t = table().select(["time", "track", "op", "quantity", "unit"])
    with pytest.raises(error, match=match):
        tx.price(change(t), market, tx.Fixed(), track="opt")


def test_not_a_table(market):
    with pytest.raises(TypeError, match="expected a tamrix.Contract or an Arrow table"):
        tx.price([ROWS], market, tx.Fixed())
