"""Option quotes on one asset read into arrays: expiry, strike, the market's
forward and discount factor at the expiry, and the implied vol.

A quote table is any Arrow producer (pyarrow, pandas, polars) or a list of
dicts with the columns "expiry", "strike" and either "vol" (Black implied
vol, a decimal) or "price" with "kind" ("call" or "put"); a price is the
option's present value and is turned into a vol. An expiry is a date, a
tenor from the pricing date ("3M", "1Y"; D and W count calendar days, M and
Y calendar months, unadjusted) or a year fraction (a float, or a whole
number of years below 1000). Every bad row fails with a ``ValueError``
naming the row and the column.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, List, Tuple

import numpy as np
import pyarrow as pa


from .dates import YEAR_MS, iso, to_ms
from .quotes import _period, _table

KINDS = ("call", "put")


def forward(market: Any, asset: str, times_ms: Any) -> np.ndarray:
    """The forward price of ``asset`` for delivery at ``times_ms`` (epoch
    milliseconds, an array of any shape): the market's forward curve, ln F
    linear between its points."""
    ms = np.asarray(times_ms, dtype=np.int64)
    return np.asarray(market.forward(asset, (ms - market.pricing_ms) / YEAR_MS))


@dataclass(frozen=True)
class VolQuotes:
    """The quotes of one asset, one entry per row of the table, in the table's
    order: ``row`` is the row's number there. ``time`` is ACT/365F years from
    the pricing date; ``forward`` and ``discount`` are the market's at the
    expiry; ``vol`` is the Black implied vol (given, or implied from the
    price)."""

    asset: str
    pricing_ms: int
    expiry_ms: np.ndarray
    time: np.ndarray
    strike: np.ndarray
    forward: np.ndarray
    discount: np.ndarray
    vol: np.ndarray
    row: np.ndarray
    table: pa.Table

    def __len__(self) -> int:
        return len(self.row)

    @property
    def log_moneyness(self) -> np.ndarray:
        """k = ln(K / F(T))."""
        return np.log(self.strike / self.forward)

    @property
    def total_variance(self) -> np.ndarray:
        """w = vol² T."""
        return self.vol ** 2 * self.time

    def groups(self) -> List[Tuple[int, np.ndarray]]:
        """(expiry in epoch ms, positions of its quotes sorted by strike), one
        pair per expiry in expiry order."""
        order = np.lexsort((self.strike, self.expiry_ms))
        expiries, starts = np.unique(self.expiry_ms[order], return_index=True)
        return [(int(e), idx) for e, idx in zip(expiries, np.split(order, starts[1:]))]

    def with_vols(self, vol: np.ndarray) -> "VolQuotes":
        """The same quotes with other vols (one per quote, in the same order);
        its table has them in its "vol" column, and no prices."""
        vol = np.asarray(vol, dtype=np.float64)
        if vol.shape != self.vol.shape or not np.all(np.isfinite(vol) & (vol > 0)):
            raise ValueError("vols must be positive and finite, one per quote")
        table = self.table.drop_columns([c for c in ("vol", "price", "kind") if c in self.table.column_names])
        fields = dict(self.__dict__)
        fields["vol"] = vol
        fields["table"] = table.append_column("vol", pa.array(vol))
        return VolQuotes(**fields)


def _expiry_ms(value: Any, pricing_ms: int, where: str) -> int:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        raise ValueError(f"{where}, column 'expiry': empty")
    if isinstance(value, str) and _period(value.strip()) is not None:
        count, unit = _period(value.strip())
        if count == 0:
            raise ValueError(f"{where}, column 'expiry': tenor {value!r} is zero")
        day = np.datetime64(pricing_ms, "ms").astype("datetime64[D]")
        if unit in "DW":
            moved = day + np.timedelta64(count * (7 if unit == "W" else 1), "D")
        else:
            from .schedules import add_months
            moved = add_months(day, np.array([count * (12 if unit == "Y" else 1)]), False)[0]
        return int(moved.astype("datetime64[ms]").astype(np.int64)) + pricing_ms % 86_400_000
    if isinstance(value, (float, np.floating)) or (isinstance(value, (int, np.integer)) and not isinstance(value, bool)
                                                    and abs(value) < 1000):
        if not math.isfinite(value):
            raise ValueError(f"{where}, column 'expiry': {value} is not a year fraction")
        return pricing_ms + int(round(float(value) * YEAR_MS))
    try:
        return to_ms(value)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{where}, column 'expiry': {e}") from None


def _number(value: Any, column: str, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{where}, column {column!r}: expected a number, got {value!r}")
    return float(value)


def read_vol_quotes(market: Any, asset: str, quotes: Any) -> VolQuotes:
    """The option quotes on ``asset`` (see the module text) with the market's
    forwards and discount factors at their expiries."""
    table = _table(quotes)
    names = table.column_names
    missing = [c for c in ("expiry", "strike") if c not in names]
    if missing:
        raise ValueError(f"option quotes need the column{'s' if len(missing) > 1 else ''} "
                         f"{', '.join(repr(c) for c in missing)}; they have {names}")
    if "vol" not in names and "price" not in names:
        raise ValueError(f"option quotes need a column 'vol' or 'price' (with 'kind'); they have {names}")
    if table.num_rows == 0:
        raise ValueError("the option quote table is empty")
    n = table.num_rows
    cols = {c: table.column(c).to_pylist() for c in ("expiry", "strike", "vol", "price", "kind") if c in names}
    if "price" in cols and "kind" not in cols:
        raise ValueError("option quotes with a 'price' need a column 'kind' ('call' or 'put')")
    pricing_ms = market.pricing_ms
    expiry = np.empty(n, dtype=np.int64)
    strike = np.empty(n)
    vol = np.full(n, np.nan)
    price = np.full(n, np.nan)
    call = np.ones(n, dtype=bool)
    seen = {}
    for i in range(n):
        where = f"option quote row {i}"
        expiry[i] = _expiry_ms(cols["expiry"][i], pricing_ms, where)
        if expiry[i] <= pricing_ms:
            raise ValueError(f"{where}, column 'expiry': {iso(int(expiry[i]))} is not after the pricing date "
                             f"{iso(pricing_ms)}")
        if cols["strike"][i] is None:
            raise ValueError(f"{where}, column 'strike': empty")
        strike[i] = _number(cols["strike"][i], "strike", where)
        if not (math.isfinite(strike[i]) and strike[i] > 0):
            raise ValueError(f"{where}, column 'strike': {strike[i]:g} is not a positive number")
        key = (int(expiry[i]), strike[i])
        if key in seen:
            raise ValueError(f"{where}: a second quote at expiry {iso(key[0])} and strike {strike[i]:g} "
                             f"(row {seen[key]} is the first)")
        seen[key] = i
        v = cols["vol"][i] if "vol" in cols else None
        p = cols["price"][i] if "price" in cols else None
        v = None if isinstance(v, float) and math.isnan(v) and p is not None else v
        p = None if isinstance(p, float) and math.isnan(p) and v is not None else p
        if v is not None and p is not None:
            raise ValueError(f"{where}: give a 'vol' or a 'price', not both")
        if v is not None:
            vol[i] = _number(v, "vol", where)
            if not (math.isfinite(vol[i]) and vol[i] > 0):
                raise ValueError(f"{where}, column 'vol': {vol[i]:g} is not a positive number")
            if vol[i] > 10.0:
                raise ValueError(f"{where}, column 'vol': {vol[i]:g} is {100 * vol[i]:g}% a year; vols are "
                                 "decimals (0.2 for 20%)")
        elif p is not None:
            price[i] = _number(p, "price", where)
            kind = cols["kind"][i]
            if kind not in KINDS:
                raise ValueError(f"{where}, column 'kind': {kind!r} is not 'call' or 'put'")
            call[i] = kind == "call"
        else:
            raise ValueError(f"{where}, column {'vol' if 'vol' in cols else 'price'!r}: empty")
    time = (expiry - pricing_ms) / YEAR_MS
    fwd = np.asarray(market.forward(asset, time))
    try:
        disc = np.asarray(market.discount(time), dtype=np.float64)
    except ValueError as e:
        raise ValueError(f"option quotes on {asset!r}: {e}") from None
    priced = np.isnan(vol)
    if np.any(priced):
        vol[priced] = _implied(price[priced], fwd[priced], strike[priced], time[priced], disc[priced],
                               call[priced], np.flatnonzero(priced))
    return VolQuotes(str(asset), int(pricing_ms), expiry, time, strike, fwd, disc, vol, np.arange(n), table)


def _implied(price: np.ndarray, fwd: np.ndarray, strike: np.ndarray, time: np.ndarray, disc: np.ndarray,
             call: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """Black vols of present-value prices; a price outside the no-arbitrage
    bounds (above the intrinsic value, below the forward or strike) names its row."""
    low = disc * np.maximum(np.where(call, fwd - strike, strike - fwd), 0.0)
    high = disc * np.where(call, fwd, strike)
    bad = ~(np.isfinite(price) & (price > low) & (price < high))
    if np.any(bad):
        j = int(np.argmax(bad))
        raise ValueError(f"option quote row {rows[j]}, column 'price': {price[j]:g} is outside the bounds of a "
                         f"{'call' if call[j] else 'put'} ({low[j]:g}, {high[j]:g}) at forward {fwd[j]:g} "
                         f"and discount factor {disc[j]:g}; no vol gives it")
    from .black import implied_vol
    out = np.empty(len(price))
    for kind, mine in (("call", call), ("put", ~call)):
        if np.any(mine):
            out[mine] = implied_vol(price[mine], fwd[mine], strike[mine], time[mine], discount=disc[mine], kind=kind)
    bad = ~(np.isfinite(out) & (out > 0))
    if np.any(bad):
        j = int(np.argmax(bad))
        raise ValueError(f"option quote row {rows[j]}, column 'price': no implied vol found for {price[j]:g}")
    return out
