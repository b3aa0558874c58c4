"""Day counts and schedules against QuantLib."""
import datetime as dt

import holidays
import numpy as np
import pytest

ql = pytest.importorskip("QuantLib")

from tamrix.daycount import year_fraction  # noqa: E402
from tamrix.schedules import schedule  # noqa: E402

PAIRS = [
    ("2024-01-31", "2024-03-31"), ("2024-01-30", "2024-03-31"), ("2024-02-29", "2024-03-31"),
    ("2023-02-28", "2024-02-29"), ("2023-12-31", "2024-12-31"), ("2024-03-15", "2024-03-15"),
    ("2021-07-31", "2029-01-30"), ("2024-05-31", "2024-06-30"), ("2019-10-17", "2024-02-29"),
    ("2024-12-31", "2023-01-31"), ("2024-11-30", "2025-05-31"),
]
QL_DAY_COUNTS = {
    "ACT/360": ql.Actual360(), "ACT/365F": ql.Actual365Fixed(), "30/360": ql.Thirty360(ql.Thirty360.BondBasis),
    "30E/360": ql.Thirty360(ql.Thirty360.European), "ACT/ACT ISDA": ql.ActualActual(ql.ActualActual.ISDA),
}


def qd(text):
    d = dt.date.fromisoformat(str(text))
    return ql.Date(d.day, d.month, d.year)


def from_ql(dates):
    return np.array([dt.date(d.year(), d.month(), d.dayOfMonth()) for d in dates], dtype="datetime64[D]")


@pytest.mark.parametrize("convention", list(QL_DAY_COUNTS))
def test_year_fraction_matches_quantlib(convention):
    starts = np.array([a for a, _ in PAIRS], dtype="datetime64[D]")
    ends = np.array([b for _, b in PAIRS], dtype="datetime64[D]")
    expected = np.array([QL_DAY_COUNTS[convention].yearFraction(qd(a), qd(b)) for a, b in PAIRS])
    np.testing.assert_allclose(year_fraction(starts, ends, convention), expected, rtol=0, atol=1e-14)
    a, b = PAIRS[0]
    assert year_fraction(dt.date.fromisoformat(a), b, convention) == pytest.approx(expected[0], abs=1e-14)


WEEKENDS = (None, ql.WeekendsOnly())
TARGET = ("TARGET", ql.TARGET())
NYSE = ("NYSE", ql.UnitedStates(ql.UnitedStates.NYSE))
QL_ROLLS = {"following": ql.Following, "modified_following": ql.ModifiedFollowing, "preceding": ql.Preceding,
            "modified_preceding": ql.ModifiedPreceding, "unadjusted": ql.Unadjusted}


@pytest.mark.parametrize("start, end, frequency, calendars, convention, end_of_month, stub", [
    ("2024-01-15", "2029-01-15", 2, WEEKENDS, "following", False, "short_final"),
    ("2024-01-31", "2026-01-31", 12, WEEKENDS, "modified_following", False, "short_final"),
    ("2024-01-31", "2026-01-31", 12, TARGET, "modified_following", True, "short_final"),
    ("2024-01-31", "2025-01-31", 12, WEEKENDS, "following", True, "short_final"),
    ("2024-06-28", "2025-06-30", 12, WEEKENDS, "following", True, "short_final"),
    ("2024-02-29", "2027-02-28", 4, NYSE, "preceding", True, "short_final"),
    ("2024-03-10", "2027-01-25", 4, TARGET, "following", False, "short_final"),
    ("2024-03-10", "2027-01-25", 4, NYSE, "modified_following", False, "short_initial"),
    ("2023-11-30", "2030-11-30", 1, TARGET, "modified_preceding", True, "short_initial"),
    ("2024-06-29", "2025-12-25", 2, NYSE, "unadjusted", False, "short_initial"),
    ("2024-12-24", "2034-12-24", 1, NYSE, "following", False, "short_final"),
    ("2025-03-31", "2025-09-30", 12, WEEKENDS, "unadjusted", True, "short_final"),
])
def test_schedule_matches_quantlib(start, end, frequency, calendars, convention, end_of_month, stub):
    ours, theirs = calendars
    rule = ql.DateGeneration.Forward if stub == "short_final" else ql.DateGeneration.Backward
    expected = ql.Schedule(qd(start), qd(end), ql.Period(12 // frequency, ql.Months), theirs,
                           QL_ROLLS[convention], QL_ROLLS[convention], rule, end_of_month)
    got = schedule(start, end, frequency, ours, convention, end_of_month, stub)
    assert got.dtype == np.dtype("datetime64[D]")
    np.testing.assert_array_equal(got, from_ql(expected))


def test_holidays_object_and_code_agree():
    by_code = schedule("2024-06-25", "2026-12-25", 2, "NYSE")
    by_object = schedule("2024-06-25", "2026-12-25", 2, holidays.financial_holidays("NYSE"))
    np.testing.assert_array_equal(by_code, by_object)
    assert np.datetime64("2024-12-26") in by_code  # Christmas rolls forward


@pytest.mark.parametrize("kwargs, message", [
    ({"start": "2025-01-01", "end": "2024-01-01"}, "after start"),
    ({"frequency": 5}, "frequency"),
    ({"frequency": True}, "frequency"),
    ({"convention": "nearest"}, "convention"),
    ({"calendar": "ATLANTIS"}, "unknown calendar"),
    ({"calendar": 42}, "calendar"),
    ({"stub": "long_final"}, "stub"),
])
def test_schedule_rejects_bad_input(kwargs, message):
    args = {"start": "2024-01-01", "end": "2026-01-01", "frequency": 2, **kwargs}
    with pytest.raises(ValueError, match=message):
        schedule(**args)


def test_unknown_day_count():
    with pytest.raises(ValueError, match="unknown day count"):
        year_fraction("2024-01-01", "2025-01-01", "ACT/366")
