"""Random inputs for tests/test_fuzz.py.

Everything is drawn through a Scenario, which wraps hypothesis' interactive
draws and remembers every input that may make a price non-finite (NaN, inf or
huge numbers, non-positive forwards, odd curves), including what Python
callbacks return while the engine runs.
"""
from __future__ import annotations

import ctypes
import itertools
import math
import random
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pyarrow as pa
from hypothesis import strategies as st

import _tamrix
from timetable import YEAR_MS, Recorder, events, ms
from arrow_c import (ARRAY_RELEASE, RELEASED, SCHEMA_RELEASE, ArrowArray, ArrowSchema, CStructs, Producer, capsule_new,
                     struct_of)

PRC = ms("2024-01-01")
DAY_MS = 86_400_000
HUGE = 1e6  # beyond this a few products may overflow
TRACKS = ["a", "b", "c"]
PHRASES = ["p", "q"]
SNAPPER, SNAPS = "snp", ["s1", "s2"]
ASSETS = ["EUR", "USD", "STK", "W"]
ODD_NAMES = ['q"uo\\te', "é€ü", "tab\there\n", "nul\x00", ""]


# --- the scenario --------------------------------------------------------------------

def is_wild(value) -> bool:
    """Holds a number that is not finite or large enough to overflow in a few steps."""
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, (int, float, np.integer, np.floating, Decimal, Fraction)):
        try:
            x = float(value)
        except (OverflowError, ValueError):
            return True
        return not math.isfinite(x) or abs(x) > HUGE
    if isinstance(value, np.ndarray):
        if value.dtype.kind in "biuf":
            with np.errstate(all="ignore"):
                x = value.astype(np.float64)
            return bool(np.any(~np.isfinite(x) | (np.abs(x) > HUGE)))
        return any(is_wild(v) for v in value.ravel().tolist())
    if isinstance(value, (list, tuple)):
        return any(is_wild(v) for v in value)
    if isinstance(value, Floaty):
        return is_wild(value.value)
    return False


class Scenario:
    def __init__(self, data):
        self.data = data
        self.reasons: list[str] = []

    def draw(self, strategy, label=None):
        return self.data.draw(strategy, label)

    def pick(self, options, label=None, weights=None):
        """One of `options`; shrinks towards the first, so list the plainest first."""
        weights = weights or [1] * len(options)
        k = self.draw(st.integers(0, sum(weights) - 1), label)
        for option, w in zip(options, weights):
            if k < w:
                return option
            k -= w
        raise AssertionError

    # Hypothesis often draws the simplest value (0); both map it to the common outcome.
    def usually(self, percent, label=None) -> bool:
        return self.draw(st.integers(0, 99), label) < percent

    def rarely(self, percent, label=None) -> bool:
        return self.draw(st.integers(0, 99), label) >= 100 - percent

    def note(self, reason):
        self.reasons.append(reason)

    def watch(self, label, value):
        if is_wild(value):
            self.note(f"{label}: {str(value)[:60]}")
        return value


# --- numbers and objects that convert to them -----------------------------------------

WILD_FLOATS = [math.nan, math.inf, -math.inf, 1e300, -1e300, 1e308]


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Floaty({self.value!r})"


class Indexy:
    def __index__(self):
        return 3


class BadNumber:
    def __float__(self):
        raise ArithmeticError("no float")

    def __index__(self):
        raise LookupError("no index")


class Meddler:
    """A number whose conversion empties the dictionary being read."""

    def __init__(self, victim):
        self.victim = victim

    def __index__(self):
        self.victim.clear()
        return 3

    def __float__(self):
        self.victim.clear()
        return 0.5


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("str fails")


def number(sc, label, low, high, wild=10):
    """A float in [low, high], or with `wild` percent chance a non-finite or huge one."""
    if sc.rarely(wild, label + " wild?"):
        return sc.watch(label, sc.pick(WILD_FLOATS, label))
    return sc.draw(st.floats(low, high), label)


# --- callback results: phrases, snappers, Monte Carlo models ---------------------------

def value_item(sc, label, paths):
    """One entry of a phrase result, or one result of a model method."""
    kind = sc.pick(["float", "array", "int", "bool", "np-float32", "wild", "Floaty", "Indexy", "array-of-one",
                    "strided", "bool-array", "empty-array", "int-array", "float32-array", "swapped", "2d", "0d",
                    "str", "None", "BadNumber", "object-array"], label,
                   weights=[16, 16, 2, 1, 1, 3, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1])
    length = sc.pick([paths, 1, paths + 1, 2], label + " length", weights=[12, 3, 1, 1])
    tame = st.floats(-50, 50)
    if kind == "float":
        return sc.draw(tame, label)
    if kind == "int":
        return sc.draw(st.integers(-5, 5), label)
    if kind == "bool":
        return sc.draw(st.booleans(), label)
    if kind == "np-float32":
        return np.float32(sc.draw(tame, label))
    if kind == "wild":
        return sc.pick(WILD_FLOATS, label)
    if kind == "Floaty":
        return Floaty(sc.pick([1.5, math.nan, -math.inf], label))
    if kind == "Indexy":
        return Indexy()
    if kind in ("array", "array-of-one"):
        n = length if kind == "array" else 1
        values = sc.draw(st.lists(tame, min_size=n, max_size=n), label)
        arr = np.array(values, dtype=np.float64)
        if n and sc.rarely(15, label + " wild entry?"):
            arr[sc.draw(st.integers(0, n - 1))] = sc.pick(WILD_FLOATS)
        return arr
    if kind == "strided":
        return sc.pick([np.arange(2.0 * length)[::2], np.arange(float(length))[::-1]], label)
    if kind == "bool-array":
        return np.array(sc.draw(st.lists(st.booleans(), min_size=length, max_size=length), label))
    if kind == "empty-array":
        return np.zeros(0)
    if kind == "int-array":
        return np.arange(length, dtype=np.int64)
    if kind == "float32-array":
        return np.ones(length, dtype=np.float32)
    if kind == "swapped":
        return np.ones(length, dtype=">f8")
    if kind == "2d":
        return np.ones((1, length))
    if kind == "0d":
        return np.array(sc.draw(tame, label))
    if kind == "object-array":
        return np.array([Floaty(1.5)] * length, dtype=object)
    return {"str": "1.0", "None": None, "BadNumber": BadNumber()}[kind]


class Replies:
    """A callback that answers its calls in turn from a drawn list of behaviours,
    and tells the scenario whenever it hands the engine something wild."""

    def __init__(self, sc, label, behaviours):
        self.sc, self.label, self.behaviours = sc, label, behaviours
        self.calls = 0

    def __call__(self, *args):
        behaviour = self.behaviours[self.calls % len(self.behaviours)]
        self.calls += 1
        result = behaviour(*args)
        return self.sc.watch(self.label, result)


def raiser(exc):
    def fn(*args):
        raise exc
    return fn


def constant(value):
    return lambda *args: value


def phrase_behaviour(sc, label, paths, exprs):
    kind = sc.pick(["list", "echo", "non-list", "empty", "raises", "reentrant", "shrinking-list", "clears"], label,
                   weights=[16, 6, 1, 1, 1, 1, 1, 1])
    if kind == "list":
        n = sc.pick([1, 2, 3], label + " outputs", weights=[6, 2, 1])
        return constant([value_item(sc, f"{label}[{i}]", paths) for i in range(n)])
    if kind == "echo":
        if sc.rarely(30, label + " its own inputs?"):
            return lambda xs: xs[:1] or [1.0]
        scale = sc.draw(st.floats(-3, 3), label)
        return lambda xs: [xs[0] * scale if xs else scale]
    if kind == "non-list":
        return constant(sc.pick([(1.0,), np.ones(1), None, {"a": 1.0}, "1.0", iter([1.0])], label))
    if kind == "empty":
        return constant([])
    if kind == "raises":
        return raiser(sc.pick([ValueError("bad phrase"), BadStr(), ZeroDivisionError("x"), KeyError("k")], label))
    if kind == "reentrant":
        return lambda xs: [_tamrix.fixed_price(events([(PRC, "a", "+", 2.0, "EUR")]), Recorder(), REENTRANT_DATA, {})]
    if kind == "clears":
        return lambda xs: exprs.clear() or [1.0]

    def shrinking(xs):
        out = [1.0, 2.0]

        class Clears:
            def __float__(self):
                out.clear()
                return 3.0
        out.insert(0, Clears())
        return out
    return shrinking


REENTRANT_DATA = {"BASE": "EUR", "PRICING_TS": PRC,
                  "ASSETS": {"EUR": ("ZERO_RATES", np.array([[0.0, 0.0], [1.0, 0.0]]))}}


def expressions(sc, paths):
    """Phrases p and q and a snapper snp with outputs s1, s2, in any mix; some entries malformed."""
    inputs = st.lists(st.sampled_from(["USD", "STK", "W", "EUR", "s1", "p", "q", "nothing", "a"]), max_size=3)
    exprs = {}
    for name in PHRASES + [SNAPPER]:
        if not sc.usually(85, f"has {name}?"):
            continue
        fn = Replies(sc, f"phrase {name}", [phrase_behaviour(sc, f"{name} call {k}", paths, exprs)
                                            for k in range(sc.pick([1, 2], f"{name} behaviours", weights=[3, 1]))])
        entry = {"type": "snapper" if name == SNAPPER else "phrase", "fn": fn, "inp": sc.draw(inputs, f"{name} inp")}
        if name == SNAPPER:
            entry["out"] = SNAPS[:sc.pick([2, 1, 0], "snapper outputs")]
        if sc.rarely(3, f"break {name}?"):
            key = sc.pick(["type", "fn", "inp", "out"])
            entry[key] = sc.pick([None, 7, "phrase", "batch", ["x", 1], "ab"], f"{name}[{key}]")
        exprs[name] = entry
    if sc.rarely(2, "odd expressions?"):
        exprs[sc.pick(["x", 1, ("t",)])] = sc.pick([[], None, {"type": "sum"}])
    return exprs


class Model:
    """A py_state whose methods are instance attributes, so that any may be missing or odd."""

    def __repr__(self):
        return f"Model({sorted(vars(self))})"


def stats_sink(sc, obj):
    """Gives obj a set_stat that records (returns the record list), raises, or none at all."""
    kind = sc.pick(["records", "raises", "missing", "not-callable"], "set_stat")
    if kind == "records":
        stats = []
        obj.set_stat = lambda key, value: stats.append((key, value))
        return stats
    if kind == "raises":
        obj.set_stat = raiser(ValueError("no stats"))
    elif kind == "not-callable":
        obj.set_stat = 5
    return None


def step_reply(sc, label, paths):
    """What `advance` returns: a step discount per path, a float, or something else."""
    kind = sc.pick(["float", "None", "array", "item", "raises"], label, weights=[8, 6, 10, 3, 1])
    if kind == "float":
        return constant(sc.draw(st.floats(0.5, 1.5), label))
    if kind == "None":
        return constant(None)
    if kind == "array":
        n = sc.pick([paths, 1, paths + 2], label + " length", weights=[12, 3, 1])
        return constant(np.array(sc.draw(st.lists(st.floats(0.5, 1.5), min_size=n, max_size=n), label)))
    if kind == "item":
        return constant(value_item(sc, label, paths))
    return raiser(sc.pick([ValueError("no step"), BadStr(), TypeError("t")], label))


def value_reply(sc, label, paths):
    """What `get_value` returns: path values of an asset, or something that means 'use the curve'."""
    kind = sc.pick(["None", "array", "item", "raises"], label, weights=[8, 10, 3, 1])
    if kind == "None":
        return constant(None)
    if kind == "array":
        n = sc.pick([paths, 1, paths + 1], label + " length", weights=[12, 3, 1])
        return constant(np.array(sc.draw(st.lists(st.floats(0.01, 200), min_size=n, max_size=n), label)))
    if kind == "item":
        return constant(value_item(sc, label, paths))
    return raiser(sc.pick([KeyError("USD"), BadStr()], label))


def mc_model(sc, paths):
    model = Model()
    stats = stats_sink(sc, model)
    for method, reply in (("advance", step_reply), ("get_value", value_reply)):
        kind = sc.pick(["method", "missing", "not-callable"], method, weights=[30, 1, 1])
        if kind == "method":
            n = sc.pick([1, 2, 3], f"{method} replies", weights=[6, 2, 1])
            setattr(model, method, Replies(sc, method, [reply(sc, f"{method} reply {k}", paths) for k in range(n)]))
        elif kind == "not-callable":
            setattr(model, method, 5)
    return model, stats


def history_reply(sc, label):
    """What a backtest's `get_value(name, ts)` returns."""
    kind = sc.pick(["float", "int", "numbers", "wild", "odd", "raises"], label, weights=[30, 4, 4, 1, 1, 1])
    if kind == "float":
        return constant(sc.draw(st.floats(0.01, 1000), label))
    if kind == "int":
        return constant(sc.draw(st.integers(-5, 500), label))
    if kind == "numbers":
        return constant(sc.pick([np.float64(2.5), np.int64(7), True, Fraction(1, 4), Decimal("1.5"), Floaty(2.0)]))
    if kind == "wild":
        return constant(sc.pick(WILD_FLOATS + [Decimal("NaN"), 10**400], label))
    if kind == "odd":
        return constant(sc.pick([None, "1.0", np.ones(2), BadNumber(), [1.0]], label))
    return raiser(sc.pick([ValueError("no price"), BadStr()], label))


def history_source(sc):
    source = Model()
    stats = stats_sink(sc, source)
    if sc.usually(97, "has get_value?"):
        n = sc.pick([1, 2, 3], "get_value replies", weights=[6, 2, 1])
        source.get_value = Replies(sc, "get_value", [history_reply(sc, f"get_value reply {k}") for k in range(n)])
    return source, stats


# --- contracts -----------------------------------------------------------------------

def contract(sc, kind, max_rows=6):
    """Rows (time, track, op, quantity, unit), mostly of a contract that can be valued.
    kind: "forward", "grid" or "history"."""
    if sc.usually(70, "well-formed contract?"):
        return sound_contract(sc, kind, max_rows)
    return any_contract(sc, kind, max_rows)


def quantity(sc, label):
    return None if sc.rarely(2, label + " null?") else number(sc, label, -100, 100, wild=2)


def sound_contract(sc, kind, max_rows):
    """Payments of assets, phrases and snaps, choices against a later track, weighted
    payments; a snapper before the snaps it gives, times in order."""
    assets = {"forward": ASSETS, "grid": ["EUR", "STK", "USD"], "history": ["ACME", "EUR", "USD"]}[kind]
    units = assets + ([] if kind == "grid" else PHRASES)
    n = sc.draw(st.integers(1, max_rows), "rows")
    body = []
    if kind != "grid" and sc.rarely(40, "snapper first?"):
        body.append(("a", "+", quantity(sc, "snapper quantity"), SNAPPER))
        units = units + SNAPS
    n += len(body)
    while len(body) < n:
        label = f"row {len(body)}"
        shape = sc.pick(["pay", "choice", "weight"] if kind != "grid" else ["pay", "choice"], label)
        if shape == "pay":
            body.append((sc.pick(["a", "b"], label + " track", weights=[3, 1]), "+", quantity(sc, label),
                         sc.pick(units, label + " unit")))
        elif shape == "choice":
            body.append(("a", sc.pick([">", "<"], label + " op"), quantity(sc, label), "b"))
            body.append(("b", "+", quantity(sc, label + " b"), sc.pick(assets, label + " b unit")))
        else:
            weights = ["W"] + PHRASES + (SNAPS[:1] if SNAPPER in {u for *_, u in body} else [])
            body.append(("a", sc.pick(weights, label + " weight"), quantity(sc, label), sc.pick(assets, label)))
    days = sorted(sc.draw(st.lists(st.integers(0, 3 * 365), min_size=len(body), max_size=len(body)), "days"))
    return [(PRC + d * DAY_MS, *row) for d, row in zip(days, body)]


def any_contract(sc, kind, max_rows):
    """Rows of anything: unknown names, null keys, tracks without values, times out of order."""
    units = {
        "forward": ASSETS + TRACKS + PHRASES + [SNAPPER] + SNAPS + ["nothing", None],
        "grid": ["EUR", "STK", "USD", "b", "c", "a", "nothing", "p", "snp", "s1", None],
        "history": ["ACME", "EUR", "USD"] + TRACKS + PHRASES + [SNAPPER] + SNAPS + [None],
    }[kind] + ODD_NAMES
    ops = ["+", ">", "<", "W", "p", "s1", "", " +", "nothing", None]
    n = sc.pick(list(range(1, max_rows + 1)) + [0], "rows")
    times = [PRC + d * DAY_MS + sc.pick([0, 1, 500, 3_600_000])
             for d in sc.draw(st.lists(st.integers(-2, 3 * 365), min_size=n, max_size=n), "event days")]
    if sc.usually(80, "in time order?"):
        times.sort()
    if kind != "grid" and n and sc.rarely(10, "extreme time?"):
        times[sc.draw(st.integers(0, n - 1))] = sc.pick([-2**63, 2**63 - 1, -1, 0, 253_402_300_800_000])
    return [(None if sc.rarely(5, f"row {i} null time?") else t,
             sc.pick(TRACKS + [None] + ODD_NAMES, f"row {i} track", weights=[4, 2, 2, 1] + [1] * len(ODD_NAMES)),
             sc.pick(ops, f"row {i} op", weights=[10] + [1] * (len(ops) - 1)),
             quantity(sc, f"row {i} quantity"),
             sc.pick(units, f"row {i} unit"))
            for i, t in enumerate(times)]


NAMES = ["time", "track", "op", "quantity", "unit"]


def first_seen(values):
    out = []
    for v in values:
        if v is not None and v not in out:
            out.append(v)
    return out


def encode(rows, tz=None, tracks=None, ops=None, units=None):
    """Like `events(rows, tz)`, with the given dictionaries (by default the texts in order of
    first appearance); a dictionary may hold entries no row uses."""
    cols = list(zip(*rows)) if rows else [()] * 5

    def column(values, texts):
        texts = first_seen(values) if texts is None else texts
        keys = [None if v is None else texts.index(v) for v in values]
        return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64()), pa.array(texts, pa.string()))

    return pa.RecordBatch.from_arrays(
        [pa.array(list(cols[0]), pa.timestamp("ms", tz=tz)), column(cols[1], tracks), column(cols[2], ops),
         pa.array(list(cols[3]), pa.float64()), column(cols[4], units)], names=NAMES)


def equivalent_table(sc, rows, hand_made=1):
    """The table of `rows` from one of several producers, all meaning the same contract:
    other time zones, unit and op dictionaries reordered, unused dictionary entries, extra
    columns, columns reordered, a slice of a longer table, pyarrow or hand-made capsules.
    The track dictionary keeps its order, since a track's key is its position."""
    n = len(rows)
    tz = sc.pick([None, "UTC", "Asia/Tokyo", "+05:30", "America/New_York"], "time zone")
    tracks = first_seen(r[1] for r in rows)
    tracks += sc.draw(st.lists(st.sampled_from(["t1", "t2"]), unique=True), "unused tracks")
    units, ops = first_seen(r[4] for r in rows), first_seen(r[2] for r in rows)
    units = [units[k] for k in sc.draw(st.permutations(range(len(units))), "unit order")]
    ops = [ops[k] for k in sc.draw(st.permutations(range(len(ops))), "op order")]
    units += sc.draw(st.lists(st.sampled_from(["u1", "u2", None]), unique=True), "unused units")
    ops += [o for o in sc.draw(st.lists(st.sampled_from(["+", ">", "x", None]), unique=True), "unused ops")
            if o is None or o not in ops]
    before, after = sc.draw(st.integers(0, 3), "rows before"), sc.draw(st.integers(0, 3), "rows after")
    blank = (PRC, None, None, 0.0, None)
    rb = encode([blank] * before + rows + [blank] * after, tz, tracks, ops, units)
    if sc.rarely(30, "extra columns?"):
        size = rb.num_rows
        rb = rb.append_column("price", pa.array(np.arange(size, dtype=np.int64))).append_column(
            "weight", pa.array(np.linspace(0.0, 1.0, size)))
    if sc.rarely(30, "columns reordered?"):
        order = sc.draw(st.permutations(range(rb.num_columns)), "column order")
        rb = pa.RecordBatch.from_arrays([rb.column(k) for k in order], names=[rb.schema.names[k] for k in order])
    producer = sc.pick(["batch", "struct", "hand-made"], "producer", weights=[3, 2, hand_made])
    if producer == "batch":
        return rb.slice(before, n)
    if producer == "struct":
        return Producer(struct_of(rb).slice(before, n).__arrow_c_array__())
    return HandMade(sc, rb.slice(before, n)).producer()


# --- Arrow C data structures made by hand ----------------------------------------------

def bitmap(bits):
    out = (ctypes.c_uint8 * (len(bits) // 8 + 1))()
    for k, b in enumerate(bits):
        if b:
            out[k >> 3] |= 1 << (k & 7)
    return out


class HandMade(CStructs):
    """A record batch re-encoded as Arrow C structures built here, with a random but valid
    layout: struct and child offsets, padding, garbage outside the rows and under null keys,
    validity bitmaps without nulls, unknown null counts. Python owns all memory."""

    spare_buffer_slots = 2

    def __init__(self, sc, rb):
        super().__init__()
        self.sc, self.columns, self.text_bytes = sc, {}, {}
        self.noise = random.Random(sc.draw(st.integers(0, 2**32), "garbage seed"))  # nothing to shrink there
        self.offset = sc.draw(st.integers(0, 3), "struct offset")
        children = [self.column(name, col) for name, col in zip(rb.schema.names, rb.columns)]
        n = rb.num_rows
        validity = None
        if sc.rarely(20, "struct validity?"):
            validity = self.hold(bitmap([True] * (self.offset + n)))
        self.schema = self.make_schema(b"+s", b"", children=[s for s, _ in children])
        self.array = self.make_array(n, [validity], offset=self.offset, null_count=sc.pick([0, -1]),
                                     children=[a for _, a in children])

    def primitive(self, label, ctype, stored, valid, garbage, keep_under_null):
        """A child whose rows hold `stored` (garbage everywhere else, and under nulls
        unless `keep_under_null`); returns (array, info)."""
        sc = self.sc
        own = sc.draw(st.integers(0, 3), f"{label} offset")
        extra, pad = sc.draw(st.integers(0, 2), f"{label} extra"), sc.draw(st.integers(0, 2), f"{label} pad")
        length = self.offset + len(stored) + extra
        size = own + length + pad
        values = [garbage(self.noise) for _ in range(size)]
        bits = [self.noise.random() < 0.5 for _ in range(size)]
        rows = [own + self.offset + i for i in range(len(stored))]
        for k, v, ok in zip(rows, stored, valid):
            values[k] = v if ok or keep_under_null else garbage(self.noise)
            bits[k] = ok
        with_bits = not all(valid) or sc.rarely(25, f"{label} validity?")
        nulls = sum(not b for b in bits[own:own + length]) if with_bits else 0
        null_count = nulls if sc.usually(70, f"{label} null count known?") else -1
        buffers = [self.hold(bitmap(bits)) if with_bits else None, self.hold((ctype * size)(*values))]
        array = self.make_array(length, buffers, offset=own, null_count=null_count)
        return array, {"values": buffers[1], "rows": rows, "array": array}

    def utf8(self, label, texts):
        sc = self.sc
        own = sc.draw(st.integers(0, 2), f"{label} dictionary offset")
        every = ["zz"] * own + texts + ["yy"] * sc.draw(st.integers(0, 1))
        data = b"".join((t or "").encode() for t in every)
        offsets = [0]
        for t in every:
            offsets.append(offsets[-1] + len((t or "").encode()))
        valid = [t is not None for t in every]
        validity = self.hold(bitmap(valid)) if not all(valid) or sc.rarely(25) else None
        buffers = [validity, self.hold((ctypes.c_int32 * len(offsets))(*offsets)),
                   self.hold(ctypes.create_string_buffer(data, max(len(data), 1)))]
        array = self.make_array(len(texts), buffers, offset=own, null_count=sum(t is None for t in texts))
        self.text_bytes[id(array)] = (buffers[2], len(data))
        return array

    def column(self, name, col):
        label = f"column {name}"
        valid = col.is_valid().to_pylist()
        t = col.type
        if pa.types.is_dictionary(t):
            keys = [0 if k is None else k for k in col.indices.to_pylist()]
            array, info = self.primitive(label, ctypes.c_int64, keys, valid,
                                         lambda noise: noise.randrange(-2**63, 2**63), False)
            dictionary = self.utf8(label, col.dictionary.to_pylist())
            array.dictionary = ctypes.pointer(dictionary)
            info["dictionary"] = dictionary
            schema = self.make_schema(b"l", name.encode(), dictionary=self.make_schema(b"u", b""))
        else:
            if pa.types.is_timestamp(t):
                fmt, ctype, dtype = b"tsm:" + (t.tz or "").encode(), ctypes.c_int64, np.int64
                garbage = lambda noise: noise.randrange(PRC - YEAR_MS, PRC + 3 * YEAR_MS)  # cheap grid walks
            elif pa.types.is_float64(t):
                fmt, ctype, dtype, garbage = b"g", ctypes.c_double, np.float64, lambda noise: noise.uniform(-10, 10)
            else:
                fmt, ctype, dtype, garbage = b"l", ctypes.c_int64, np.int64, lambda noise: noise.randrange(-9, 9)
            # what lies under a null time or quantity is read as it is, so it is kept
            raw = np.frombuffer(col.buffers()[1], dtype)[col.offset:col.offset + len(col)].tolist() if len(col) else []
            array, info = self.primitive(label, ctype, raw, valid, garbage, True)
            schema = self.make_schema(fmt, name.encode())
        info["schema"] = schema
        self.columns[name] = info
        return schema, array

    def capsules(self):
        return (capsule_new(ctypes.addressof(self.schema), b"arrow_schema", None),
                capsule_new(ctypes.addressof(self.array), b"arrow_array", None))

    def producer(self):
        producer = Producer(self.capsules())
        producer.keep = self  # the capsules point into memory this object owns
        return producer

    def live(self):
        return bool(self.schema.release), bool(self.array.release)

    def releases(self):
        return RELEASED[self.schema.private_data], RELEASED[self.array.private_data]

    def child_releases(self):
        ids = [s.private_data for s in self.keep if isinstance(s, (ArrowSchema, ArrowArray))]
        ids = [i for i in ids if i not in (self.schema.private_data, self.array.private_data)]
        return sum(RELEASED[i] for i in ids)


def python_release(rb, log):
    """pyarrow's capsules of `rb`, with the array's release passing through Python code
    that appends to `log` before calling pyarrow's own release."""
    schema, array = rb.__arrow_c_array__()
    struct = ctypes.cast(capsule_pointer(array, b"arrow_array"), ctypes.POINTER(ArrowArray)).contents
    original = ARRAY_RELEASE(ctypes.cast(struct.release, ctypes.c_void_p).value)

    @ARRAY_RELEASE
    def release(p):
        log.append(1)
        original(p)
    struct.release = release
    producer = Producer((schema, array))
    producer.keep = release
    return producer


def null_pointer(kind):
    return ctypes.cast(None, ctypes.POINTER(kind))


def mutate(sc, hm: HandMade) -> str:
    """Breaks one thing in a hand-made batch: what a careful consumer either detects or may
    accept. Lies it cannot detect (buffers shorter than claimed) are not told, which is why
    there is one change only: two could add up to such a lie."""
    s, a = hm.schema, hm.array
    names = sorted(hm.columns)
    info = hm.columns[sc.pick(names, "column")] if names else None
    fields = {
        "struct format": lambda: setattr(s, "format", sc.pick([b"+l", b"i", b"+w:2", None, b""])),
        "struct children count": lambda: setattr(sc.pick([s, a]), "n_children",
                                                 sc.pick([s.n_children + 1, s.n_children - 1, -1])),
        "struct children pointer": lambda: setattr(*sc.pick([
            (s, "children", null_pointer(ctypes.POINTER(ArrowSchema))),
            (a, "children", null_pointer(ctypes.POINTER(ArrowArray)))])),
        "struct length": lambda: setattr(a, "length", sc.pick([-1, a.length + 1, a.length + 3, 2**62, 2**63 - 1])),
        "struct offset": lambda: setattr(a, "offset", sc.pick([-1, a.offset + 1, 2**62, 2**63 - 1])),
        "struct null count": lambda: setattr(a, "null_count", sc.pick([a.length + 1, -2, 1])),
        "struct null row": lambda: null_row(hm),
        "struct released": lambda: setattr(*sc.pick([(s, "release", SCHEMA_RELEASE()),
                                                     (a, "release", ARRAY_RELEASE())])),
        "struct buffers": lambda: setattr(a, "n_buffers", sc.pick([0, -1])) if sc.draw(st.booleans())
        else setattr(a, "buffers", null_pointer(ctypes.c_void_p)),
    }
    if info is not None:
        cs, ca = info["schema"], info["array"]
        fields |= {
            "child format": lambda: setattr(cs, "format", sc.pick(
                [b"tss:", b"tsu:", b"tsm", b"f", b"l", b"i", b"u", b"+s", b"", b"g", b"tsm:UTC", b"L", None])),
            "child name": lambda: setattr(cs, "name", None),
            "child released": lambda: setattr(*sc.pick([(cs, "release", SCHEMA_RELEASE()),
                                                        (ca, "release", ARRAY_RELEASE())])),
            "child length": lambda: setattr(ca, "length", sc.pick([-1, a.offset + a.length - 1, 0])),
            # a huge offset only where the length makes it overflow
            "child offset": lambda: setattr(ca, "offset", sc.pick([-1, -2**63] + [2**63 - 1] * (ca.length > 0))),
            "child null count": lambda: setattr(ca, "null_count", sc.pick([ca.length + 1, -5, 1])),
            "child validity dropped": lambda: drop_validity(ca),
            "child buffer count": lambda: setattr(ca, "n_buffers", sc.pick([0, 1, 3, -1])),
            "child buffers pointer": lambda: setattr(ca, "buffers", null_pointer(ctypes.c_void_p)),
            "child values buffer": lambda: ca.buffers.__setitem__(1, None),
            "child children": lambda: setattr(sc.pick([cs, ca]), "n_children", sc.pick([-1, 1])),
        }
        if info["rows"]:
            fields["row value"] = lambda: info["values"].__setitem__(
                sc.pick(info["rows"]), sc.pick([-1, 2**62, -2**63, 2**63 - 1, 10]))
        if "dictionary" in info:
            d = info["dictionary"]
            ds = cs.dictionary.contents if cs.dictionary else None
            fields |= {
                "dictionary dropped": lambda: setattr(cs, "dictionary", null_pointer(ArrowSchema))
                if sc.draw(st.booleans()) else setattr(ca, "dictionary", null_pointer(ArrowArray)),
                "dictionary format": lambda: setattr(ds, "format", sc.pick([b"U", b"l", b"z", b"vu", None])),
                "dictionary released": lambda: setattr(*sc.pick([(ds, "release", SCHEMA_RELEASE()),
                                                                 (d, "release", ARRAY_RELEASE())])),
                "dictionary length": lambda: setattr(d, "length", sc.pick([-1, 0, max(d.length - 1, 0)])),
                "dictionary offset": lambda: setattr(d, "offset", sc.pick([-1] + [2**63 - 1] * (d.length > 0))),
                "dictionary null count": lambda: setattr(d, "null_count", sc.pick([d.length + 1, -3])),
                "dictionary buffer count": lambda: setattr(d, "n_buffers", sc.pick([2, 0, -1, 4])),
                "dictionary string offsets": lambda: string_offsets(sc, d),
                "dictionary buffers": lambda: d.buffers.__setitem__(sc.pick([1, 2]), None),
                "dictionary text not UTF-8": lambda: not_utf8(sc, *hm.text_bytes[id(d)]),
            }
    kind = sc.pick(sorted(fields), "mutation")
    fields[kind]()
    return kind


def null_row(hm):
    bits = [True] * (hm.array.offset + hm.array.length + 1)
    bits[hm.array.offset] = False
    hm.array.buffers[0] = ctypes.addressof(hm.hold(bitmap(bits)))
    hm.array.null_count = hm.sc.pick([1, -1])


def drop_validity(array):
    array.buffers[0] = None
    array.null_count = max(array.null_count, 1)


def not_utf8(sc, data, size):
    if size:
        data[sc.draw(st.integers(0, size - 1))] = sc.pick([b"\xff", b"\xc3", b"\x80"])


def string_offsets(sc, d):
    offsets = ctypes.cast(d.buffers[1], ctypes.POINTER(ctypes.c_int32))
    k = d.offset + sc.draw(st.integers(0, d.length))
    offsets[k] = sc.pick([-1, offsets[k] - 1 if k else -1, -2**31])


# --- datasets --------------------------------------------------------------------------

def curve_table(sc, label, kind):
    """(type, table) of an asset curve; odd shapes now and then."""
    times = sc.draw(st.lists(st.sampled_from([0.0, 0.1, 0.5, 1.0, 2.0, 3.5, 5.0, 10.0, 30.0]),
                             min_size=1, max_size=4, unique=True), label + " times")
    times.sort()
    if sc.usually(92, label + " long enough?"):
        times = sorted(set(times) | {10.0})
    low, high = {"ZERO_RATES": (-0.05, 0.2), "FORWARDS": (0.05, 500.0), "WEIGHT": (0.01, 1.0)}[kind]
    values = [sc.draw(st.floats(low, high), label) for _ in times]
    table = np.column_stack([times, values])
    type_name = "ZERO_RATES" if kind == "ZERO_RATES" else "FORWARDS"
    odd = sc.pick(["none", "wild", "layout", "shape"], label + " odd?", weights=[200, 2, 6, 2])
    if odd == "wild":
        r, c = sc.draw(st.integers(0, len(times) - 1)), sc.draw(st.integers(0, 1))
        table[r, c] = sc.pick(WILD_FLOATS + [-1.0, 0.0, 1e-300], label + " wild entry")
        sc.note(f"{label}: entry {table[r, c]!r}")
    elif odd == "layout":
        table = sc.pick([np.asfortranarray(table), np.column_stack([table, np.full(len(times), np.nan)]),
                         table[::-1].copy()[::-1], np.repeat(table, 2, axis=1)[:, ::2]], label + " layout")
    elif odd == "shape":
        return sc.pick([
            (type_name, table[:, 1].copy()), (type_name, table[:, :1].copy()), (type_name, np.zeros((0, 2))),
            (type_name, table.astype(np.int64)), (type_name, table.astype(np.float32)),
            (type_name, table.astype(">f8")), (type_name, table.tolist()), (type_name, table[None]),
            (type_name,), (type_name, table, "extra"), [type_name, table], ("SPOT", table), (7, table),
            (type_name, table[::-1].copy()), (type_name, np.array([[1.0, 0.5], [1.0, 0.6]])),
            (type_name, np.array([[math.nan, 0.5], [1.0, 0.6]])),
        ], label + " shape")
    return type_name, table


def market(sc):
    assets = {}
    for name in ASSETS:
        if name == "EUR" or sc.usually(94, f"has {name}?"):
            kind = "ZERO_RATES" if name == "EUR" else "WEIGHT" if name == "W" else "FORWARDS"
            assets[name] = curve_table(sc, f"curve {name}", kind)
    return {"BASE": "EUR", "PRICING_TS": PRC, "ASSETS": assets}


ODD_VALUES = [None, "3", 1.5, -1, 2**64, [1], {}, True, np.int64(3), np.uint64(4), np.float64(2.0), Indexy(),
              BadNumber(), Floaty(math.nan), Decimal("NaN"), 10**30]


def perturb(sc, ds, sections):
    """Drops or replaces one key of the dataset; sizes stay small enough to allocate."""
    if not sc.rarely(8, "perturb dataset?"):
        return
    paths = [(k,) for k in ds] + [(s, k) for s in sections if isinstance(ds.get(s), dict) for k in ds[s]]
    where = sc.pick(sorted(paths), "perturbed key")
    parent = ds if len(where) == 1 else ds[where[0]]
    if sc.draw(st.booleans(), "drop it?"):
        del parent[where[-1]]
        return
    value = sc.pick(ODD_VALUES + ["USD", {"x": 1}, Meddler(parent), Meddler(ds)], "replacement")
    if is_wild(value):
        sc.note(f"{where} = {value!r}")
    parent[where[-1]] = value


def flags(sc):
    return sc.pick([0, 1, 2, 8, 15, 9, None, 16, -1, np.uint8(3), "1"], "FLAGS",
                   weights=[8, 8, 5, 5, 10, 5, 5, 1, 1, 1, 1])


def with_flags(section, value):
    if value is not None:
        section["FLAGS"] = value
    return section


def extreme_pricing_time(sc, ds):
    """A pricing time anywhere in the 64-bit range (not for the grids: their walk to it
    takes one step per lattice interval)."""
    if sc.rarely(3, "extreme pricing time?"):
        ds["PRICING_TS"] = sc.pick([-2**63, 2**63 - 1, 0, -1])


def fixed_dataset(sc):
    ds = market(sc)
    extreme_pricing_time(sc, ds)
    if sc.usually(80, "has FIXED?"):
        ds["FIXED"] = with_flags({}, flags(sc))
    perturb(sc, ds, ["FIXED"])
    return ds


def mc_dataset(sc):
    ds = market(sc)
    extreme_pricing_time(sc, ds)
    paths = 0 if sc.rarely(3, "no paths?") else sc.draw(st.integers(1, 64), "PATHS")
    ds["MC"] = with_flags({"PATHS": paths, "SEED": sc.draw(st.integers(0, 2**64 - 1), "SEED")}, flags(sc))
    perturb(sc, ds, ["MC"])
    return ds, paths


def grid_dataset(sc, model):
    ds = market(sc)
    fd = {"N_X": sc.draw(st.integers(1, 50), "N_X"),
          "MAX_X": number(sc, "MAX_X", 0.05, 3.0),
          "TIMESTEP": sc.draw(st.floats(0.02, 1.0), "TIMESTEP")}
    odd = sc.pick([None, "N_X", "MAX_X", "TIMESTEP", "VOL", "MEANREV"], "odd grid key", weights=[50, 1, 1, 1, 1, 1])
    if odd in fd:
        fd[odd] = sc.pick({"N_X": [0, 2**61, 2**63 - 1, np.uint64(2), True],
                           "MAX_X": [0.0, -1.0, 5e-324, 50.0, 1e300],
                           "TIMESTEP": [0.0, -0.5, 1e-12, math.nan, math.inf, 5.0, 1e300]}[odd], "odd grid value")
        sc.note(f"{odd} = {fd[odd]!r}")
    ds["FD"] = with_flags(fd, flags(sc))
    if model == "bs":
        ds["BS"] = {"VOL": number(sc, "VOL", 0.0, 1.0),
                    "ASSET": sc.pick(["STK", "USD", "EUR", "W", "nothing"], "ASSET", weights=[8, 2, 1, 1, 1])}
        section = ds["BS"]
        sections = ["FD", "BS"]
    else:
        small = sc.pick([None, 0.0, 1e-300, -1e-300, 1e-9], "MEANREV near 0", weights=[6, 1, 1, 1, 1])
        meanrev = number(sc, "MEANREV", -0.5, 2.0) if small is None else small
        ds["HW"] = {"MEANREV": meanrev, "VOL": number(sc, "HW VOL", 0.0, 0.05)}
        section = ds["HW"]
        sections = ["FD", "HW"]
    if odd in section:
        section[odd] = sc.pick([-0.3, 0.0, -3.0, 1e6], "odd model value")
        if abs(section[odd]) > 1:
            sc.note(f"{odd} = {section[odd]!r}")
    perturb(sc, ds, sections)
    return ds


# --- CSV files for backtest_csv ----------------------------------------------------------

_FILES = itertools.count()


def csv_file(sc, directory):
    """A path: usually a small CSV file of prices in long (time,asset,value) or wide
    (time,A,B) form, valid or broken; sometimes no file at all."""
    kind = sc.pick(["long", "wide", "empty", "header-only", "binary", "missing", "directory", "odd-name"], "csv kind",
                   weights=[8, 8, 1, 1, 1, 1, 1, 1])
    path = directory / f"prices-{next(_FILES)}.csv"
    if kind == "missing":
        return str(path)
    if kind == "directory":
        return str(directory)
    if kind == "odd-name":
        return sc.pick(["", str(path) + "\0.csv", "\ud800.csv", str(directory / "no" / "such.csv")], "odd name")
    if kind == "binary":
        path.write_bytes(sc.draw(st.binary(max_size=64), "bytes"))
        return str(path)
    assets = sc.draw(st.lists(st.sampled_from(["ACME", "USD", "EUR", "a", '"Q,R"', ""]), min_size=1, max_size=3,
                              unique=True), "csv assets")
    times = sorted(sc.draw(st.lists(st.integers(-2, 3 * 365), max_size=5), "csv days"))
    if sc.rarely(15, "csv unsorted?"):
        times.reverse()
    as_text = sc.pick([lambda d: str(PRC + d * DAY_MS), lambda d: str(np.datetime64("2024-01-01") + np.timedelta64(d, "D")),
                       lambda d: f"{PRC + d * DAY_MS}.5", lambda d: "soon"], "csv time format", weights=[6, 3, 1, 1])

    def value():
        v = sc.pick([None, "nan", "inf", "-1e999", "", "abc", "1,5"], "csv value", weights=[20, 1, 1, 1, 1, 1, 1])
        if v is None:
            return repr(sc.draw(st.floats(0.01, 1000), "csv number"))
        sc.note(f"csv value {v!r}")
        return v

    if kind == "long":
        lines = ["time,asset,value"] + [f"{as_text(d)},{sc.pick(assets)},{value()}" for d in times]
    elif kind == "wide":
        lines = ["time," + ",".join(assets)] + [",".join([as_text(d)] + [value() for _ in assets]) for d in times]
    elif kind == "header-only":
        lines = [sc.pick(["time,asset,value", "time,ACME"])]
    else:
        lines = []
    if lines and sc.rarely(15, "ragged row?"):
        lines.append(lines[-1] + ",1.0")
    text = sc.pick(["\n", "\r\n"], "line end").join(lines) + sc.pick(["\n", ""], "final newline")
    if sc.rarely(10, "byte order mark?"):
        text = "\ufeff" + text
    path.write_text(text, encoding="utf-8")
    return str(path)


# --- event tables that are not what they claim ---------------------------------------------

capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def lying_pyarrow(sc, rows):
    """pyarrow's own capsules with a length, offset or null count that contradicts the rest."""
    schema, array = struct_of(encode(rows)).__arrow_c_array__()
    top = ctypes.cast(capsule_pointer(array, b"arrow_array"), ctypes.POINTER(ArrowArray)).contents
    target = top
    if top.n_children and sc.draw(st.booleans(), "lie in a child?"):
        target = top.children[sc.draw(st.integers(0, top.n_children - 1), "child")].contents
    field = sc.pick(["length", "offset", "null_count"], "field")
    lie = {"length": [-1, -2**63, top.length + 1, 2**62],
           "offset": [-1, -2**63, 2**62, 2**63 - 1],
           "null_count": [target.length + 1, -2]}[field]
    value = sc.pick(lie, "lie")
    if target is not top and field in ("length", "offset") and value > 0:
        value = -value  # a child's huge length or offset would be a lie nobody can detect
    setattr(target, field, value)
    return Producer((schema, array))


def misnamed_capsules(sc, rows):
    """A producer of a capsule pair in which at least one name is wrong."""
    hm = HandMade(sc, encode(rows))
    names = sc.pick([(None, b"arrow_array"), (b"arrow_array", b"arrow_array"), (b"arrow_schema", b"arrow_arr"),
                     (b"arrow_schema", b"arrow_schema"), (b"", b"arrow_array"), (b"arrow_schema", None)], "names")
    producer = Producer(tuple(capsule_new(ctypes.addressof(struct), name, None)
                              for struct, name in zip((hm.schema, hm.array), names)))
    producer.keep = hm  # the capsules point into memory this object owns
    return producer


def odd_producer(sc, rows):
    """An object that is not a record batch, or whose __arrow_c_array__ misbehaves;
    with the exception it raises itself, which may come back unchanged."""
    rb = encode(rows)
    kind = sc.pick(["object", "result", "raises", "not-callable", "not-a-struct", "null-rows", "misnamed"],
                   "odd producer")
    if kind == "object":
        return sc.pick([{"time": []}, None, np.zeros(3), pa.table(rb), pa.chunked_array([[1]]), struct_of(rb),
                        pa.array([1.0]), "events", [rb]], "object"), ()
    if kind == "result":
        caps = rb.__arrow_c_array__()
        return Producer(sc.pick([list(caps), (), caps[:1], caps + (None,), (1, caps[1]), (caps[0], "arrow_array"),
                                 caps[::-1], None], "result")), ()
    if kind == "raises":
        exc = sc.pick([TypeError("no export"), ValueError("no"), KeyError("k"), OverflowError("o"), BadStr()], "raises")
        return Producer(exc), (exc,)
    if kind == "not-callable":
        producer = Producer(None)
        producer.__arrow_c_array__ = 5
        return producer, ()
    if kind == "not-a-struct":
        return Producer(pa.array(sc.pick([[1.0], [], ["x"]], "array")).__arrow_c_array__()), ()
    if kind == "null-rows":
        mask = pa.array([True] + [False] * (len(rows) - 1)) if rows else pa.array([], pa.bool_())
        struct = pa.StructArray.from_arrays(rb.columns, names=rb.schema.names, mask=mask)
        return Producer(struct.__arrow_c_array__()), ()
    return misnamed_capsules(sc, rows), ()


def odd_columns(sc, rows):
    """A pyarrow batch with one column missing, doubled or of another type."""
    rb = encode(rows)
    n = rb.num_rows
    cols = dict(zip(rb.schema.names, rb.columns))
    name = sc.pick(NAMES, "column")
    keys = lambda: pa.array([0] * n, pa.int64())
    replacements = {
        "time": [pa.array([PRC] * n, pa.int64()), pa.array([PRC // 1000] * n, pa.timestamp("s")),
                 pa.array([PRC * 1000] * n, pa.timestamp("us")), pa.array([PRC] * n, pa.date64()),
                 pa.array([PRC] * n, pa.timestamp("ms")).dictionary_encode()],
        "quantity": [pa.array([1] * n, pa.int64()), pa.array([1.0] * n, pa.float32()),
                     pa.array([1.0] * n, pa.float64()).dictionary_encode()],
        "dictionary": [pa.array(["a"] * n).dictionary_encode(), pa.array(["a"] * n),
                       pa.DictionaryArray.from_arrays(keys(), pa.array(["a"], pa.large_string())),
                       pa.DictionaryArray.from_arrays(keys(), pa.array([7], pa.int64())),
                       pa.DictionaryArray.from_arrays(pa.array([0] * n, pa.uint64()), pa.array(["a"])),
                       pa.DictionaryArray.from_arrays(keys(), pa.array([None, "a"], pa.string())),
                       pa.DictionaryArray.from_arrays(pa.array([5] * n, pa.int64()), pa.array(["a"]), safe=False),
                       pa.DictionaryArray.from_arrays(pa.array([-1] * n, pa.int64()), pa.array(["a"]), safe=False),
                       pa.DictionaryArray.from_arrays(keys(), pa.array([], pa.string()), safe=False)],
    }
    change = sc.pick(["drop", "replace", "doubled"], "change")
    if change == "drop":
        del cols[name]
        return pa.RecordBatch.from_arrays(list(cols.values()), names=list(cols))
    new = sc.pick(replacements.get(name, replacements["dictionary"]), "replacement")
    if change == "replace":
        cols[name] = new
        return pa.RecordBatch.from_arrays(list(cols.values()), names=list(cols))
    return pa.RecordBatch.from_arrays([new] + list(cols.values()), names=[name] + list(cols))
