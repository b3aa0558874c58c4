"""Engine failures as PricingError: the chain, the event's track name and date, the fields, user exceptions."""
import pickle

import pytest

import _tamrix
import tamrix as tx
from tamrix.errors import pricing_error


def test_engine_error_is_a_pricing_error_with_track_name_and_dates(market):
    c = tx.Contract().pay("early", "2023-06-01", 1.0, "USD")
    with pytest.raises(tx.PricingError) as err:
        tx.price(c, market, tx.Fixed())
    e = err.value
    assert isinstance(e, RuntimeError)
    # the engine's chain unchanged, then the event named
    assert str(e) == str(e.__cause__) + "\nat row 0, track 'early', 2023-06-01, before the pricing date 2024-01-01"
    assert str(e).startswith("Error during model evaluation, caused by\nError at event:")
    assert isinstance(e.__cause__, RuntimeError) and "1704067200000" in str(e.__cause__)
    assert (e.row, e.track, e.track_key, e.time_ms, e.date, e.current_ms) == \
        (0, "early", 0, tx.to_ms("2023-06-01"), "2023-06-01", tx.to_ms("2024-01-01"))
    assert e.causes == e.__cause__.causes and e.causes[-1] == "event time is earlier than the current time 1704067200000"
    copy = pickle.loads(pickle.dumps(e))
    assert (str(copy), copy.track, copy.date, copy.causes) == (str(e), e.track, e.date, e.causes)


def test_numbers_that_look_like_dates_stay_numbers(market):
    # a quantity in the range of epoch milliseconds is not read as a date
    c = tx.Contract().pay("a", "2023-06-01", 100000000000.0, "USD")
    with pytest.raises(tx.PricingError) as err:
        tx.price(c, market, tx.Fixed())
    text = str(err.value)
    assert "qty: 100000000000," in text and "1973" not in text
    assert text.endswith("\nat row 0, track 'a', 2023-06-01, before the pricing date 2024-01-01")


def test_second_track_is_named_by_its_key(market):
    c = (tx.Contract().pay("a", "2024-06-01", 1.0, "USD").phrase("p", fail)
         .pay_phrase("b", "2024-07-01T06:00:00Z", "p"))
    with pytest.raises(tx.PricingError) as err:
        tx.price(c, market, tx.Fixed(), track="a")
    e = err.value
    assert str(e).endswith(f"\nat row {e.row}, track 'b', 2024-07-01T06:00:00Z")
    assert (e.track, e.date) == ("b", "2024-07-01T06:00:00Z")


def test_unknown_asset_names_it_and_the_markets_curves(market):
    with pytest.raises(ValueError, match="pays in 'XYZ', for which the market has no curve \\(it has 'STK', 'USD'\\)"
                                         ".*currency="):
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


def test_dataset_error_without_event_keeps_the_engine_text():
    with pytest.raises(_tamrix.DatasetError) as err:
        _tamrix.fixed_price(tx.Contract().pay("a", "2024-06-01", 1.0, "USD").to_arrow(), None, {}, {})
    e = pricing_error(err.value, ["a"])
    assert (str(e), e.key, e.track, e.date) == (str(err.value), "BASE", None, None)
