"""Contract: recording events and the engine's event table."""
import pytest

import tamrix as tx


def test_to_arrow_sorts_by_date_keeps_same_date_order_and_puts_priced_track_first():
    c = (tx.Contract()
         .pay("a", "2025-01-01", 1.0, "USD")
         .holder_choice("b", "2024-06-01", "ex")
         .pay("ex", "2024-06-01", 5.0, "USD")
         .reset("ex", "2024-06-01"))
    rb = c.to_arrow("b")
    assert rb.schema == tx.contract.EVENT_SCHEMA
    rows = rb.to_pylist()
    assert [(r["track"], r["op"], r["quantity"], r["unit"]) for r in rows] == [
        ("b", ">", 1.0, "ex"), ("ex", "+", 5.0, "USD"), ("ex", "+", -1.0, "ex"), ("a", "+", 1.0, "USD")]
    assert rb.column("track").dictionary[0].as_py() == "b"
    assert c.to_arrow().column("track").dictionary[0].as_py() == "a"


def test_priced_track_defaults_to_first_used_and_can_be_set():
    c = tx.Contract().pay("late", "2030-01-01", 1.0, "USD").pay("early", "2025-01-01", 1.0, "USD")
    assert c.tracks == ["late", "early"] and c.priced_track == "late"
    assert tx.Contract(priced_track="early").pay("late", "2030-01-01", 1.0, "USD").priced_track == "early"
    c.priced_track = "early"
    assert c.to_arrow().column("track").dictionary[0].as_py() == "early"


def test_contract_errors():
    with pytest.raises(ValueError, match="no events"):
        tx.Contract().priced_track
    with pytest.raises(ValueError, match="non-empty string"):
        tx.Contract().pay("", "2025-01-01", 1.0, "USD")
    with pytest.raises(ValueError, match="'zzz' has no events; tracks: 'a'"):
        tx.Contract().pay("a", "2025-01-01", 1.0, "USD").to_arrow("zzz")
    with pytest.raises(TypeError, match="callable"):
        tx.Contract().phrase("p", 3.0)
    with pytest.raises(ValueError, match="not an ISO date"):
        tx.Contract().pay("a", "next year", 1.0, "USD")


def test_weighted_payment_and_phrase_price(market):
    half = tx.Contract().phrase("half", lambda xs: [0.5]).pay("a", "2025-01-01", 10.0, "USD", weight="half")
    by_phrase = tx.Contract().phrase("ten", lambda xs: [xs[0] * 0.1], ["STK"]).pay_phrase("a", "2025-01-01", "ten")
    plain = tx.Contract().pay("a", "2025-01-01", 5.0, "USD")
    p = tx.price(plain, market, tx.Fixed()).price
    assert tx.price(half, market, tx.Fixed()).price == pytest.approx(p, rel=1e-14)
    stk = tx.price(tx.Contract().pay("a", "2025-01-01", 0.1, "STK"), market, tx.Fixed()).price
    assert tx.price(by_phrase, market, tx.Fixed()).price == pytest.approx(stk, rel=1e-14)
