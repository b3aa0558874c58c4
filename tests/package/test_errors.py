"""Engine failures as PricingError: the chain, dates beside epoch milliseconds, track names, user exceptions."""
import pytest

import tamrix as tx
from tamrix.errors import with_dates, with_tracks


def test_engine_error_is_a_pricing_error_with_dates_and_track_names(market):
    c = tx.Contract().pay("early", "2023-06-01", 1.0, "USD")
    with pytest.raises(tx.PricingError) as err:
        tx.price(c, market, tx.Fixed())
    assert isinstance(err.value, RuntimeError)
    text = str(err.value)
    assert text.startswith("Error during model evaluation, caused by\nError at event:")
    assert 'track: "Track(0) (\'early\')"' in text
    assert "earlier than the current time 1704067200000 (2024-01-01)" in text
    assert isinstance(err.value.__cause__, RuntimeError) and "1704067200000" in str(err.value.__cause__)


def test_unknown_asset_names_it(market):
    with pytest.raises(tx.PricingError, match="Asset 'XYZ' not found"):
        tx.price(tx.Contract().pay("a", "2024-06-01", 1.0, "XYZ"), market, tx.Fixed())


class Boom(Exception):
    pass


def fail(*_):
    raise Boom("from user code")


class FailingGBM(tx.GBM):
    def __init__(self, method):
        super().__init__("STK", 100.0, 0.05, 0.2)
        self.method = method

    def advance(self, t):
        return fail() if self.method == "advance" else super().advance(t)

    def get_value(self, name):
        return fail() if self.method == "get_value" else super().get_value(name)


@pytest.mark.parametrize("contract,model", [
    (tx.Contract().phrase("p", fail).pay_phrase("a", "2024-06-01", "p"), tx.Fixed()),
    (tx.Contract().phrase("p", fail, ["STK"]).pay_phrase("a", "2024-06-01", "p"),
     tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2), 8, 1)),
    (tx.Contract().pay("a", "2024-06-01", 1.0, "STK"), tx.MonteCarlo(FailingGBM("advance"), 8, 1)),
    (tx.Contract().pay("a", "2024-06-01", 1.0, "STK"), tx.MonteCarlo(FailingGBM("get_value"), 8, 1)),
], ids=["phrase fixed", "phrase monte carlo", "advance", "get_value"])
def test_user_exception_is_the_cause(market, contract, model):
    with pytest.raises(tx.PricingError, match="Boom: from user code") as err:
        tx.price(contract, market, model)
    assert type(err.value.__cause__) is Boom
    # with the traceback down to the line that raised
    assert err.value.__cause__.__traceback__ is not None


def test_process_returning_wrong_length(market):
    class Short(tx.GBM):
        def get_value(self, name):
            return self.spot[:3] if name == self.asset else None

    with pytest.raises(tx.PricingError, match=r"has 3 entries; expected 10 \(PATHS\)"):
        tx.price(tx.Contract().pay("a", "2024-06-01", 1.0, "STK"), market,
                 tx.MonteCarlo(Short("STK", 100.0, 0.05, 0.2), 10, 1))


@pytest.mark.parametrize("text,want", [
    ("at 1704067200000.", "at 1704067200000 (2024-01-01)."),
    ("t=1704110400000", "t=1704110400000 (2024-01-01T12:00:00Z)"),
    *[(t, t) for t in ["ids 17040672000001, 1.704067200000 and 1704067200000.5 stay"]],
    ("x 99999999999 y", "x 99999999999 y"),
])
def test_with_dates(text, want):
    assert with_dates(text) == want


def test_with_tracks():
    assert with_tracks("Track 1 not found; Track(0); Track 7", ["a", "b"]) == \
        "Track 1 ('b') not found; Track(0) ('a'); Track 7"
