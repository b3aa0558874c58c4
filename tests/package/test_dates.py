"""Date-like values to UTC epoch milliseconds and back."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import tamrix as tx

NOON = 1704110400000  # 2024-01-01T12:00:00Z
MIDNIGHT = 1704067200000  # 2024-01-01


@pytest.mark.parametrize("value,want", [
    (dt.date(2024, 1, 1), MIDNIGHT),
    (dt.datetime(2024, 1, 1, 12), NOON),
    (dt.datetime(2024, 1, 1, 13, tzinfo=dt.timezone(dt.timedelta(hours=1))), NOON),
    ("2024-01-01", MIDNIGHT),
    (" 2024-01-01 ", MIDNIGHT),
    ("2024-01-01T12:00:00", NOON),
    ("2024-01-01T12:00:00Z", NOON),
    ("2024-01-01T07:00:00-05:00", NOON),
    (np.datetime64("2024-01-01"), MIDNIGHT),
    (np.datetime64("2024-01-01T12:00:00.000000000"), NOON),
    (pd.Timestamp("2024-01-01 12:00"), NOON),
    (pd.Timestamp("2024-01-01 13:00", tz="Europe/Berlin"), NOON),
    (NOON, NOON),
    (np.int64(NOON), NOON),
    (dt.date(1969, 12, 31), -86_400_000),
    (dt.datetime(1969, 12, 31, 23, 59, 59, 999000), -1),
])
def test_to_ms_reads_every_date_like_as_utc(value, want):
    assert tx.to_ms(value) == want


@pytest.mark.parametrize("value,error,match", [
    (True, TypeError, "expected a date"),
    ("31/01/2024", ValueError, "not an ISO date"),
    (np.datetime64("NaT", "ms"), ValueError, "NaT"),
    (pd.NaT, ValueError, "NaT"),
    (1.5, TypeError, "float"),
])
def test_to_ms_refuses_what_is_not_a_date(value, error, match):
    with pytest.raises(error, match=match):
        tx.to_ms(value)


@pytest.mark.parametrize("ms,text", [
    (MIDNIGHT, "2024-01-01"),
    (NOON, "2024-01-01T12:00:00Z"),
    (NOON + 5, "2024-01-01T12:00:00.005Z"),
    (-1, "1969-12-31T23:59:59.999Z"),
])
def test_iso_round_trips(ms, text):
    assert tx.iso(ms) == text
    assert tx.to_ms(text) == ms
