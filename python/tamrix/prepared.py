"""A contract made ready for the engine once: its event batch, its expressions
and the engine's own reading of both (a ``_tamrix.TimeTable``), to be priced
in many markets, models and scenarios."""
from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _tamrix

from .checks import check_contract
from .dates import YEAR_MS, iso
from .errors import Causes, engine_call
from .events import normalize, track_names


class Prepared:
    """The event batch (priced track at key 0), its expressions, the priced
    track's name, the last event time (epoch ms), whether a choice comes
    before that time, and the engine's TimeTable read from them (on first use).

    The expressions' functions are wrapped once so that the first exception a
    phrase or process raises becomes the ``__cause__`` of the pricing error.
    """

    __slots__ = ("batch", "expressions", "track", "last_ms", "first_ms", "causes", "_table", "_wrapped", "_early_choice",
                 "_times_after", "_index_units", "payment_plans", "checked", "_names_read")

    def __init__(self, batch: pa.RecordBatch, expressions: dict, track: str) -> None:
        if batch.num_rows == 0:
            raise ValueError("the contract has no events")
        self.batch = batch
        self.expressions = expressions
        self.track = track
        self.last_ms = pc.max(batch.column("time")).value
        self.first_ms = pc.min(batch.column("time")).value
        self.causes = Causes(track_names(batch))
        self._table = None
        self._wrapped = None
        self._early_choice = None
        self._times_after: dict = {}
        self._index_units: Optional[tuple] = None
        self.payment_plans: dict = {}  # quote risk's reading of the rows, per set of curve names
        self.checked: dict = {}  # markets already checked against (see Market.check_contract)
        self._names_read: Optional[frozenset] = None

    @property
    def table(self) -> "_tamrix.TimeTable":
        """The engine's reading of the events and expressions, made once."""
        if self._table is None:
            self._wrapped = self.causes.wrap_expressions(self.expressions)
            self._table = engine_call(self.causes, _tamrix.TimeTable, self.batch, self._wrapped)
        return self._table

    @property
    def early_choice(self) -> bool:
        """Whether a ">" or "<" choice comes before the last event time (the
        engine's reading, made on first use)."""
        if self._early_choice is None:
            self._early_choice = engine_call(self.causes, _tamrix.early_choice, self.table)
        return self._early_choice

    @property
    def index_units(self) -> tuple:
        """The unit names of its floating coupons (see :mod:`tamrix.indices`)."""
        if self._index_units is None:
            from .indices import parse_unit
            names = self.batch.column("unit").dictionary.to_pylist()
            self._index_units = tuple(n for n in names if parse_unit(n) is not None)
        return self._index_units

    @property
    def names_read(self) -> frozenset:
        """Every name the rows and phrases read: units, named ops and phrase inputs."""
        if self._names_read is None:
            names = set()
            for column in ("unit", "op"):
                col = self.batch.column(column)
                names |= set((col.dictionary if pa.types.is_dictionary(col.type) else pc.unique(col)).to_pylist())
            for entry in self.expressions.values():
                names |= set(entry.get("inp", ()))
            self._names_read = frozenset(n for n in names if n is not None)
        return self._names_read

    def times_after(self, ms: int) -> int:
        """How many distinct event times come after ``ms`` (epoch ms)."""
        count = self._times_after.get(ms)
        if count is None:
            times = self.batch.column("time").to_numpy().view(np.int64)
            count = self._times_after[ms] = len(np.unique(times[times > ms]))
        return count

    def maturity(self, market: Any) -> float:
        """Years from the market's pricing date to the contract's last event."""
        return (self.last_ms - market.pricing_ms) / YEAR_MS


def prepare(contract: Any, track: Optional[str] = None, *, check: bool = True) -> Prepared:
    """The prepared form of ``contract`` (a :class:`tamrix.Contract`, which
    keeps it until the contract changes, or any Arrow event table). With
    ``check``, warns once about contracts that price but likely not as meant."""
    cached = getattr(contract, "_prepared", None)
    if cached is not None:
        return cached(track, check)
    batch, expressions, priced = normalize(contract, track)
    prepared = Prepared(batch, expressions, priced)
    if check:
        check_contract(prepared.batch)
    return prepared


def as_of(contract: Any, market: Any) -> Any:
    """``contract`` as it stands at the market's pricing date. A contract whose
    terms give a settlement date (a bond from
    :func:`tamrix.instruments.fixed_rate_bond`) keeps only its payments after
    that date. A floating note or a swap on an index keeps its payments after
    the pricing date, and a coupon that started before it pays its fixing
    (from ``Market(fixings=...)``) plus its spread instead of the index's
    forward. Any other contract comes back as it is. The shortened contract
    is kept with the terms, so pricing again reads it only once."""
    terms = getattr(contract, "terms", None)
    if terms is None or not len(contract):
        return contract
    held = contract._settled  # emptied when the contract changes
    # (the terms, the cutoff, whether coupons take fixings, whether anything applies) by pricing date
    rule = held.get(market.pricing_ms)
    if rule is None or rule[0] is not terms:
        from .instruments import NoteTerms, SwapTerms
        settlement_ms = getattr(terms, "settlement_ms", None)
        floating = isinstance(terms, NoteTerms) or (isinstance(terms, SwapTerms) and terms.index is not None)
        cutoff = settlement_ms(market.pricing_ms) if settlement_ms is not None else market.pricing_ms
        first = min(contract._times)
        if isinstance(terms, SwapTerms) and terms.index is None and first < market.pricing_ms:
            # its floating leg is the notional exchanged at the start and the end,
            # which cannot hold a coupon fixed in the past
            raise ValueError(f"the swap started on {iso(first)}, before the pricing date "
                             f"{iso(market.pricing_ms)}: its running floating coupon was fixed in the past. "
                             "Write it on an index (interest_rate_swap(..., index=\"EURIBOR6M\")) and give "
                             "the fixing in Market(fixings=...)")
        applies = (settlement_ms is not None or floating) and not (first > cutoff or (floating and first >= cutoff))
        rule = held[market.pricing_ms] = (terms, cutoff, floating, applies)
    _, cutoff, floating, applies = rule
    if not applies:
        return contract
    key = (cutoff, id(market._fixings) if floating else None)
    kept = held.get(key)
    if kept is None:
        times = contract._times
        if max(times) <= cutoff:
            after = "the pricing date" if floating else "its settlement date"
            raise ValueError(f"the contract's last payment, on {iso(max(times))}, is not after {after} "
                             f"{iso(cutoff)}: nothing is left to price")
        # the fixings are held with the result, so that their id is not reused while it is kept
        kept = held[key] = (_after(contract, cutoff, market, terms.currency if floating else None),
                               market._fixings)
    return kept[0]


def _after(contract: Any, cutoff: int, market: Any, currency: Optional[str]) -> Any:
    """The rows after ``cutoff``; with ``currency``, a floating coupon that
    started on or before it (and ends after it) pays its fixing instead: one
    unit of the coupon's asset at its start becomes 1 + fixing x accrual paid
    at its end, as a coupon that starts on the pricing date keeps its forward."""
    from .contract import Contract
    from .indices import coupon_accrual, parse_unit
    kept = Contract(contract._priced)
    for row in zip(contract._tracks, contract._times, contract._ops, contract._qty, contract._units):
        track, t, op, quantity, unit = row
        coupon = parse_unit(unit) if currency is not None and t <= cutoff else None
        if coupon is not None and not (t == market.pricing_ms == cutoff):
            index, start, end = coupon
            accrual = coupon_accrual(unit)
            if end <= cutoff:
                continue  # paid before the pricing date
            if accrual is None:
                raise ValueError(f"the coupon of {index!r} from {iso(start)} has no accrual to apply its fixing to")
            kept._row(track, end, op, quantity * (1.0 + market.fixing(index, start) * accrual), currency)
        elif t > cutoff or coupon is not None:
            kept._row(*row)
    return kept
