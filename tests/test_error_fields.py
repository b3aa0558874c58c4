"""The module's exception classes carry the fields of the engine's errors."""
import pickle

import pyarrow as pa
import pytest

import _tamrix
from timetable import Recorder, dataset, events, forward_curve, ms

PRC = ms("2024-01-01")
T1, T2, T3 = ms("2024-03-01"), ms("2024-06-01T12:00:00"), ms("2024-09-01")
DATA = dataset(PRC, rate=0.03, assets={"STK": forward_curve([0.0, 5.0], [100.0, 110.0])})
FIELDS = ("row", "track", "time_ms", "key", "column", "asset", "expression", "unit", "current_ms", "path", "line")


def table(*rows):
    """Rows (time, track, op, quantity, unit) after one row paying EUR on track "a"."""
    return events([(T1, "a", "+", 1.0, "EUR"), *rows])


def fixed(rb, data=DATA, expressions=None):
    return _tamrix.fixed_price(rb, Recorder(), data, expressions or {})


def without(rb, name):
    return rb.drop_columns([name])


def with_unit(rb, unit):
    return rb.set_column(rb.schema.get_field_index("unit"), "unit", unit)


def fail(_):
    raise ZeroDivisionError("division by zero")


def phrase(fn=fail, **changes):
    return {"type": "phrase", "fn": fn, "inp": [], **changes}


class Source(Recorder):
    def get_value(self, name, ts):
        raise KeyError(name)


def bad_csv(tmp_path):
    path = tmp_path / "prices.csv"
    path.write_text("time,asset,value\n2024-01-01,ACME,1\n2024-01-02,ACME\n")
    return _tamrix.backtest_csv(table((T2, "b", "+", 1.0, "ACME")), Recorder(), str(path), "EUR", {})


# id, call (given tmp_path), class, fields that are not None (every other field must be None)
CASES = [
    ("missing dataset key", lambda _: fixed(table(), {k: v for k, v in DATA.items() if k != "PRICING_TS"}),
     _tamrix.DatasetError, dict(key="PRICING_TS")),
    ("mistyped dataset key", lambda _: _tamrix.fd_hullwhite_price(
        table(), Recorder(), {**DATA, "FD": {"N_X": 10, "MAX_X": 0.1, "TIMESTEP": 0.01},
                              "HW": {"MEANREV": 0.1, "VOL": "high"}}, {}),
     _tamrix.DatasetError, dict(key="VOL")),
    ("invalid dataset value", lambda _: _tamrix.mc_price(
        table(), Recorder(), {**DATA, "MC": {"PATHS": 4, "EXERCISE": "sometimes"}}, {}),
     _tamrix.DatasetError, dict(key="EXERCISE")),
    ("unknown column", lambda _: fixed(without(table(), "quantity")), _tamrix.TimetableError, dict(column="quantity")),
    ("column of the wrong type", lambda _: fixed(table().set_column(0, "time", pa.array([T1], pa.int64()))),
     _tamrix.TimetableError, dict(column="time")),
    ("unit dictionary not texts", lambda _: fixed(with_unit(table(), pa.DictionaryArray.from_arrays(
        pa.array([0], pa.int64()), pa.array([7], pa.int64())))), _tamrix.TimetableError, dict(column="unit")),
    ("key outside its dictionary", lambda _: fixed(with_unit(
        table((T2, "a", "+", 1.0, "EUR"), (T3, "a", "+", 1.0, "EUR")),
        pa.DictionaryArray.from_arrays(pa.array([0, 0, 4], pa.int64()), pa.array(["EUR"]), safe=False))),
     _tamrix.TimetableError, dict(column="unit", row=2)),
    ("expression without key", lambda _: fixed(table(), expressions={"p": {"type": "phrase", "fn": fail}}),
     _tamrix.TimetableError, dict(expression="p", key="inp")),
    ("TimeTable construction", lambda _: _tamrix.TimeTable(without(table(), "track"), {}),
     _tamrix.TimetableError, dict(column="track")),
    ("event in the past", lambda _: fixed(table((ms("2023-06-01"), "b", "+", 1.0, "EUR"))),
     _tamrix.ModelError, dict(row=1, track=1, time_ms=ms("2023-06-01"), unit="EUR", current_ms=T1)),
    ("phrase raising", lambda _: fixed(table((T2, "a", "+", 1.0, "EUR"), (T3, "b", "+", 1.0, "p")),
                                       expressions={"p": phrase()}),
     _tamrix.ModelError, dict(row=2, track=1, time_ms=T3, unit="p")),
    ("unit naming no asset", lambda _: fixed(table((T2, "b", "+", 1.0, "XYZ"))),
     _tamrix.ModelError, dict(row=1, track=1, time_ms=T2, unit="XYZ")),
    ("event without time", lambda _: fixed(table((None, "b", "+", 1.0, "STK"))),
     _tamrix.ModelError, dict(row=1, track=1, unit="STK")),
    ("no track to price", lambda _: fixed(events([])), _tamrix.ModelError, dict(track=0)),
    ("backtest source raising", lambda _: _tamrix.backtest_py(table((T2, "b", "+", 1.0, "ACME")), Source(), {}, "EUR"),
     _tamrix.ModelError, dict(row=1, track=1, time_ms=T2, unit="ACME")),
    ("backtest CSV malformed", bad_csv, _tamrix.DatasetError, dict(path=..., line=3)),
]


@pytest.mark.parametrize("call,cls,fields", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_fields(tmp_path, call, cls, fields):
    with pytest.raises(cls) as info:
        call(tmp_path)
    e = info.value
    if fields.get("path") is ...:
        fields = fields | {"path": str(tmp_path / "prices.csv")}
    assert {f: getattr(e, f) for f in FIELDS} == {f: fields.get(f) for f in FIELDS}
    # the causes are the message's steps, in order
    text, at = str(e), 0
    assert isinstance(e.causes, tuple) and len(e.causes) >= 1
    for cause in e.causes:
        found = text.find(cause, at)
        assert found >= at, (cause, text[at:])
        at = found + len(cause)


def test_causes_split_the_chain_of_wrappers():
    curve = {**DATA, "ASSETS": {**DATA["ASSETS"], "STK": forward_curve([0.0, 0.1], [100.0, 101.0])}}
    with pytest.raises(_tamrix.ModelError) as info:
        fixed(table((T3, "b", "+", 1.0, "STK")), curve)
    assert info.value.causes[0] == "Error during model evaluation"
    assert info.value.causes[1].startswith('Error at event:\n  #1: track: "Track(1)"')
    assert info.value.causes[2].startswith("Error: Interpolation out of range at time 0.6")
    with pytest.raises(_tamrix.TimetableError) as info:
        fixed(table(), expressions={"p": phrase(inp=5)})
    assert info.value.causes == (
        "Error while parsing Timetable", "Error while parsing expression 'p'",
        "Error in value of inp, likely incorrect type.", "TypeError: 'int' object cannot be converted to 'Sequence'")


def test_classes():
    assert issubclass(_tamrix.EngineError, RuntimeError)
    for cls in (_tamrix.TimetableError, _tamrix.DatasetError, _tamrix.ModelError):
        assert cls.__bases__ == (_tamrix.EngineError,)
    # raised by user code, or unpickled: the fields are None, the causes empty, the message as given
    e = _tamrix.ModelError("x")
    assert (str(e), e.row, e.track, e.causes) == ("x", None, None, ())
    with pytest.raises(_tamrix.ModelError) as info:
        fixed(table((ms("2023-06-01"), "b", "+", 1.0, "EUR")))
    copy = pickle.loads(pickle.dumps(info.value))
    assert type(copy) is _tamrix.ModelError
    assert (str(copy), copy.row, copy.time_ms, copy.causes) == \
        (str(info.value), 1, ms("2023-06-01"), info.value.causes)


def test_messages_stay_the_engine_text():
    with pytest.raises(RuntimeError) as info:
        fixed(table((ms("2023-06-01"), "b", "+", 1.0, "EUR")))
    assert str(info.value) == (
        "Error during model evaluation, caused by\nError at event:\n"
        '  #1: track: "Track(1)", time: Single(2023-06-01T00:00:00Z), op: +, qty: 1, unit: "Asset(EUR)", caused by \n'
        f"event time is earlier than the current time {T1}")
