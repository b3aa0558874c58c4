"""Market data: a pricing date, a base currency and one curve per asset."""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, Dict, Mapping, Optional, Sequence, Union, overload

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

import _tamrix

from .checks import user_stacklevel
from .dates import YEAR_MS, DateLike, iso, to_ms, year_fraction

if TYPE_CHECKING:  # pragma: no cover
    from .curve import Curve

TimePoint = Union[float, DateLike]
"""A curve time: a year fraction from the pricing date (a float, or an integer
below 1000) or a date. An integer from 1000 on is a date only as epoch
milliseconds from 1e11; between the two it is refused as ambiguous."""

FLAT_HORIZON = 100.0
# Zero rates are held flat out to this many years after the last point.
EXTRAPOLATION_HORIZON = 1000.0


def _times(asset: str, times: Sequence[TimePoint], pricing_ms: int, rates: bool = False) -> np.ndarray:
    """Year fractions of a curve's points; zero ``rates`` refuse dates before
    the pricing date (forwards may start before it: ln F is interpolated
    through it)."""
    out = []
    for i, t in enumerate(times):
        if isinstance(t, (float, np.floating)) or (isinstance(t, (int, np.integer)) and abs(t) < 1000):
            out.append(float(t))  # years, as a float; a small integer reads the same (5 is 5.0)
        else:
            try:
                out.append(year_fraction(t, pricing_ms))
            except (TypeError, ValueError) as e:
                raise ValueError(f"curve of {asset!r}, point {i}: {e}") from None
            if out[-1] < 0.0 and rates:
                raise ValueError(f"curve of {asset!r}, point {i}: {iso(to_ms(t))} is before the pricing date "
                                 f"{iso(pricing_ms)}; zero rates start at the pricing date")
    return np.asarray(out, dtype=np.float64)


def _check(asset: str, kind: str, times: np.ndarray, values: np.ndarray) -> None:
    if times.ndim != 1 or values.ndim != 1:
        raise ValueError(f"curve of {asset!r}: times and {kind} must be one-dimensional")
    if len(times) == 0:
        raise ValueError(f"curve of {asset!r} is empty")
    if len(times) != len(values):
        raise ValueError(f"curve of {asset!r}: {len(times)} times but {len(values)} {kind}")
    for i, (t, v) in enumerate(zip(times, values)):
        if not math.isfinite(t):
            raise ValueError(f"curve of {asset!r}, point {i}: time {t} is not finite")
        if not math.isfinite(v):
            raise ValueError(f"curve of {asset!r}, point {i} (t={t:g}): {kind[:-1]} {v} is not finite")
        if t < 0.0 and kind == "rates":
            raise ValueError(f"curve of {asset!r}, point {i}: time {t:g} years is before the pricing date; zero "
                             "rates start at the pricing date (time 0 or later)")
        if i and not t > times[i - 1]:
            raise ValueError(f"curve of {asset!r}, point {i}: time {t:g} is not after the previous "
                             f"point's {times[i - 1]:g}; times must increase")


@dataclass(frozen=True)
class ZeroRates:
    """Continuously compounded zero rates r(t): the discount factor is exp(-r(t) t).

    ``times`` are year fractions from the pricing date or dates. Between points
    r(t)·t is linear; before the first point the first rate is held flat back
    to the pricing date, and after the last point the last rate is held flat.
    """

    times: Sequence[TimePoint]
    rates: Sequence[float]

    @classmethod
    def flat(cls, rate: float, horizon: float = FLAT_HORIZON) -> "ZeroRates":
        """One rate for every maturity up to ``horizon`` years."""
        return cls([0.0, horizon], [rate, rate])

    def _table(self, asset: str, pricing_ms: int) -> np.ndarray:
        t = _times(asset, self.times, pricing_ms, rates=True)
        r = np.asarray(self.rates, dtype=np.float64)
        _check(asset, "rates", t, r)
        big = np.flatnonzero(np.abs(r) >= 1.0)
        if len(big):
            i = int(big[0])
            warnings.warn(f"curve of {asset!r}, point {i}: rate {r[i]:g} is {100 * r[i]:g}% a year; rates are "
                          f"decimals (0.035 for 3.5%)", UserWarning, stacklevel=3)
        if t[-1] < EXTRAPOLATION_HORIZON:
            t, r = np.r_[t, EXTRAPOLATION_HORIZON], np.r_[r, r[-1]]
        return np.column_stack([t, r])

    _kind = "ZERO_RATES"


@dataclass(frozen=True)
class Forwards:
    """Forward prices F(t) for delivery at each time; ln F is linear between points.

    ``times`` are year fractions from the pricing date or dates. Every forward
    must be positive. When the first point lies after the pricing date, the
    first forward is held flat back to the pricing date (a point at time 0 is
    added), so that F(0) is the first forward, not 1.
    """

    times: Sequence[TimePoint]
    values: Sequence[float]

    @classmethod
    def flat(cls, value: float, horizon: float = FLAT_HORIZON) -> "Forwards":
        """One forward for every delivery time up to ``horizon`` years."""
        return cls([0.0, horizon], [value, value])

    def _table(self, asset: str, pricing_ms: int) -> np.ndarray:
        t = _times(asset, self.times, pricing_ms)
        f = np.asarray(self.values, dtype=np.float64)
        _check(asset, "values", t, f)
        for i, v in enumerate(f):
            if not v > 0.0:
                raise ValueError(f"curve of {asset!r}, point {i} (t={t[i]:g}): forward {v:g} is not positive")
        if t[0] > 0.0:
            t, f = np.r_[0.0, t], np.r_[f[0], f]
        return np.column_stack([t, f])

    _kind = "FORWARDS"


CurveSpec = Union[ZeroRates, Forwards, "Curve"]


def _distinct(column: pa.Array) -> list:
    """A text column's distinct values: its dictionary when it has one."""
    return (column.dictionary if pa.types.is_dictionary(column.type) else pc.unique(column)).to_pylist()


def _read_fixings(fixings: Mapping[str, Any]) -> Dict[str, Dict[int, float]]:
    """{index: {day (epoch ms at midnight): rate}} from tables of "date" and
    "rate" (any Arrow producer) or mappings of dates to rates."""
    if not isinstance(fixings, Mapping):
        raise TypeError("fixings must map index names to tables of 'date' and 'rate'")
    out: Dict[str, Dict[int, float]] = {}
    for index, given in fixings.items():
        if isinstance(given, Mapping):
            pairs = list(given.items())
        else:
            from .events import _as_table
            table = _as_table(given)
            missing = [c for c in ("date", "rate") if c not in table.column_names]
            if missing:
                raise ValueError(f"the fixings of {index!r} need the columns 'date' and 'rate'")
            pairs = list(zip(table.column("date").to_pylist(), table.column("rate").to_pylist()))
        days: Dict[int, float] = {}
        for date, rate in pairs:
            day = to_ms(date)
            if day % 86_400_000:
                raise ValueError(f"fixing of {index!r} at {iso(day)}: a fixing is for a date, not a time of day")
            if not (isinstance(rate, (int, float)) and math.isfinite(rate)):
                raise ValueError(f"fixing of {index!r} on {iso(day)[:10]}: the rate must be a finite number, got {rate!r}")
            if day in days:
                raise ValueError(f"two fixings of {index!r} on {iso(day)[:10]}")
            days[day] = float(rate)
        out[str(index)] = days
    return out


class Market:
    """A pricing date, a base currency and the curves of every asset.

    ``pricing_date`` is a date, datetime, ISO string or NumPy/pandas timestamp,
    always UTC. ``curves`` maps asset names to :class:`ZeroRates` or a
    :class:`tamrix.Curve` made by :func:`tamrix.bootstrap` (the base
    currency's discount curve), or :class:`Forwards` (any other asset, in
    units of the base currency). Bad curves fail here with a ``ValueError``
    naming the asset and the point.

    ``indices`` maps index names ("EURIBOR6M") to the :class:`tamrix.Curve`
    that projects them; floating coupons written with ``index=`` take their
    forward rates from it and are discounted on the base curve (see
    :mod:`tamrix.indices`). ``fixings`` maps index names to their past
    fixings: a table (any Arrow producer, or a mapping) of "date" and "rate",
    which coupons that started before the pricing date take.
    """

    def __init__(self, pricing_date: DateLike, base: str, curves: Mapping[str, CurveSpec],
                 indices: Optional[Mapping[str, "Curve"]] = None, fixings: Optional[Mapping[str, Any]] = None):
        pricing_ms = to_ms(pricing_date)
        base = str(base)
        if not isinstance(curves, Mapping):
            raise TypeError("curves must map asset names to ZeroRates or Forwards")
        if base not in curves:
            raise ValueError(f"no curve for the base currency {base!r}; give it a ZeroRates curve")
        from .curve import Curve
        tables = {}
        for name, curve in curves.items():
            if isinstance(curve, Curve):
                if to_ms(curve.pricing_date) != pricing_ms:
                    raise ValueError(f"the curve of {name!r} was built for the pricing date {curve.pricing_date}, "
                                     f"the market prices at {iso(pricing_ms)}; bootstrap it on the market's date")
                tables[str(name)] = ("ZERO_RATES", curve._engine_table(EXTRAPOLATION_HORIZON))
                continue
            if not isinstance(curve, (ZeroRates, Forwards)):
                raise TypeError(f"curve of {name!r} is a {type(curve).__name__}, not ZeroRates, Curve or Forwards")
            if name == base and not isinstance(curve, ZeroRates):
                raise ValueError(f"the base currency {name!r} needs a ZeroRates curve or a Curve (its discount "
                                 "curve)")
            tables[str(name)] = (curve._kind, curve._table(str(name), pricing_ms))
        index_curves = {}
        for name, curve in (indices or {}).items():
            if not isinstance(curve, Curve):
                raise TypeError(f"index {name!r}: a projection curve is a tamrix.Curve (from tamrix.bootstrap), "
                                f"got {type(curve).__name__}")
            if to_ms(curve.pricing_date) != pricing_ms:
                raise ValueError(f"the curve of index {name!r} was built for the pricing date {curve.pricing_date}, "
                                 f"the market prices at {iso(pricing_ms)}")
            if "@" in str(name):
                raise ValueError(f"index name {name!r} may not contain '@'")
            index_curves[str(name)] = curve
        self._setup(pricing_ms, base, dict(curves), tables, index_curves, _read_fixings(fixings or {}))

    def _setup(self, pricing_ms: int, base: str, curves: Dict[str, CurveSpec], tables: Dict[str, tuple],
               indices: Optional[Dict[str, "Curve"]] = None, fixings: Optional[Dict[str, Dict[int, float]]] = None
               ) -> None:
        # A market does not change once made: its attributes are read-only and
        # its tables too, so the engine's dataset is built once here.
        for _, table in tables.values():
            table.setflags(write=False)
        self._pricing_ms = pricing_ms
        self._base = base
        self._curves = curves
        self._tables = tables
        self._indices = dict(indices or {})
        self._datasets: Dict[Any, dict] = {}  # models' dataset dictionaries, made once per market
        self._fixings = fixings or {}
        # views of read-only tables cannot be made writeable again
        self._assets = {name: (kind, table.view()) for name, (kind, table) in tables.items()}

    def ends(self) -> Dict[str, float]:
        """Each curve's last point as given (years from the pricing date):
        past it the engine holds the last rate, or ln F's last slope."""
        ends = self.__dict__.get("_ends")
        if ends is None:
            from .curve import Curve
            ends = {}
            for name, spec in self._curves.items():
                if isinstance(spec, Curve):
                    ends[name] = float(spec._T[-1])
                else:
                    ends[name] = float(_times(name, spec.times, self._pricing_ms)[-1])
            self._ends = ends
        return ends

    def check_contract(self, prepared: Any) -> None:
        """Once per contract and market: refuses a unit or op that names
        nothing (no curve, track, phrase or index), and warns when the
        contract has events after the last point of a curve it reads (the
        base curve, and the assets it pays), where that curve is extrapolated."""
        if self in prepared.checked:  # by identity: a market is hashed by its id
            return
        self._check_names(prepared)
        if len(prepared.checked) >= 64:  # bounded: scenarios make many markets
            prepared.checked.clear()
        prepared.checked[self] = True
        last = (prepared.last_ms - self._pricing_ms) / YEAR_MS
        names = set(_distinct(prepared.batch.column("unit"))) | {self._base}
        for name, end in self.ends().items():
            # a curve given in years ends within days of the date meant: a week's slack, or 1 %
            if name in names and last > end + max(7.0 / 365.0, 0.01 * end):
                end_date = iso(self._pricing_ms + round(end * YEAR_MS))
                warnings.warn(f"the contract has events until {iso(prepared.last_ms)}, after the last point of "
                              f"the curve of {name!r} ({end_date}): it is extrapolated there (the last rate "
                              "held)", UserWarning, stacklevel=user_stacklevel())

    def _check_names(self, prepared: Any) -> None:
        batch = prepared.batch
        known = set(self._tables) | set(prepared.index_units) | set(_distinct(batch.column("track")))
        for name, entry in prepared.expressions.items():
            known |= {name, *entry.get("out", ())}
        units = _distinct(batch.column("unit"))
        unknown = [u for u in units if u is not None and u not in known]
        if unknown:
            raise ValueError(f"the contract pays in {unknown[0]!r}, for which the market has no curve (it has "
                             f"{', '.join(map(repr, sorted(self._tables)))}) and which is no track or phrase of "
                             "the contract: give the market a curve for it, or the instrument the market's "
                             "currency (currency=...)")
        quantity = batch.column("quantity").to_numpy(zero_copy_only=False)
        odd_amounts = np.flatnonzero(~np.isfinite(quantity))
        if len(odd_amounts):
            row = int(odd_amounts[0])
            warnings.warn(f"the contract has a quantity of {quantity[row]} at row {row} (track "
                          f"{batch.column('track')[row].as_py()!r}, {iso(batch.column('time')[row].value)}): its "
                          "price will not be a finite number; give a finite amount, coupon or notional",
                          UserWarning, stacklevel=user_stacklevel())
        ops = _distinct(batch.column("op"))
        odd = [o for o in ops if o is not None and o not in ("+", ">", "<") and o not in known]
        if odd:
            raise ValueError(f"the contract has the op {odd[0]!r}, which is not '+', '>' or '<', nor a phrase, a "
                             "snapper's output or an asset of the market")

    def __getstate__(self) -> Dict[str, Any]:
        return {"pricing_ms": self._pricing_ms, "base": self._base, "curves": self._curves, "tables": self._tables,
                "indices": self._indices, "fixings": self._fixings}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self._setup(state["pricing_ms"], state["base"], state["curves"], state["tables"], state.get("indices"),
                    state.get("fixings"))

    @property
    def pricing_ms(self) -> int:
        """The pricing date as epoch milliseconds (UTC)."""
        return self._pricing_ms

    @property
    def base(self) -> str:
        """The base currency, whose zero curve discounts."""
        return self._base

    def fixing(self, index: str, date_ms: int) -> float:
        """The past fixing of ``index`` on a date (epoch ms); a ValueError that
        says how to give it when the market has none."""
        day = int(np.datetime64(int(date_ms), "ms").astype("datetime64[D]").astype("datetime64[ms]").astype(np.int64))
        rate = self._fixings.get(index, {}).get(day)
        if rate is None:
            raise ValueError(f"no fixing of {index!r} on {iso(day)[:10]}: a coupon that started before the pricing "
                             f"date needs it; give Market(..., fixings={{{index!r}: table of 'date' and 'rate'}})")
        return rate

    @property
    def indices(self) -> Mapping[str, "Curve"]:
        """The projection curves by index name (read-only)."""
        return MappingProxyType(self._indices)

    @property
    def curves(self) -> Mapping[str, CurveSpec]:
        """The curves as given, by asset name (read-only)."""
        return MappingProxyType(self._curves)

    @property
    def pricing_date(self) -> str:
        return iso(self._pricing_ms)

    def dataset(self, units: Sequence[str] = ()) -> dict:
        """The engine's dataset dictionary ("BASE", "PRICING_TS", "ASSETS"),
        with the assets of the floating coupons among ``units`` (a contract's
        unit names; see :mod:`tamrix.indices`).

        A new dictionary on every call, so callers may add sections to it; the
        curve tables in it are shared and read-only."""
        assets = dict(self._assets)
        if units:
            from .indices import basis_assets
            assets.update(basis_assets(self, units))
        return {"BASE": self._base, "PRICING_TS": self._pricing_ms, "ASSETS": assets}

    def spot(self, asset: str) -> float:
        """The asset's value at the pricing date (1 for the base currency)."""
        if asset == self._base:
            return 1.0
        kind, table = self._tables[asset]
        if kind != "FORWARDS":
            raise ValueError(f"{asset!r} has a ZeroRates curve, not forwards")
        if table[0, 0] == 0.0:
            return float(table[0, 1])
        return float(_tamrix.curve_values(self.dataset(), asset, np.zeros(1))[0])

    def forward(self, asset: str, t: Union[float, npt.ArrayLike]) -> Union[float, np.ndarray]:
        """The asset's forward price for delivery at year fraction ``t`` (a
        number or an array), by the engine's own interpolation of its
        ``Forwards`` curve (1 for the base currency). A time outside the
        curve raises ``ValueError``."""
        t = np.asarray(t, dtype=np.float64)
        if asset == self._base:
            return 1.0 if t.ndim == 0 else np.ones_like(t)
        kind, table = self._tables.get(asset, (None, None))
        if kind is None:
            raise ValueError(f"no asset {asset!r} in the market; it has {sorted(self._tables)}")
        if kind != "FORWARDS":
            raise ValueError(f"{asset!r} has a ZeroRates curve; its forward price needs forwards (tamrix.Forwards)")
        flat = np.ascontiguousarray(t.ravel())
        if flat.size and not np.all(np.isfinite(flat)):
            raise ValueError(f"no forward of {asset!r} at {flat[~np.isfinite(flat)][0]}: times must be finite")
        if flat.size and (flat.max() > table[-1, 0] or flat.min() < table[0, 0]):
            late = flat.max() > table[-1, 0]
            raise ValueError(f"the forwards of {asset!r} {'end' if late else 'start'} at "
                             f"{table[-1 if late else 0, 0]:g} years; no forward at "
                             f"{flat.max() if late else flat.min():g} years")
        out = _tamrix.curve_values(self.dataset(), asset, flat)
        return float(out[0]) if t.ndim == 0 else out.reshape(t.shape)

    @overload
    def discount(self, t: Union[float, np.floating]) -> float: ...

    @overload
    def discount(self, t: Union[Sequence[float], np.ndarray]) -> np.ndarray: ...

    def discount(self, t: Union[float, npt.ArrayLike]) -> Union[float, np.ndarray]:
        """Discount factor of the base currency to year fraction t (a number or an array).

        The engine's own discount curve: a float for a number, an array of the
        same shape for an array. A time after the curve's end (or before its
        start, where the engine has no value) raises ``ValueError``."""
        times = self._tables[self._base][1][:, 0]
        t = np.asarray(t, dtype=np.float64)
        if not np.all(np.isfinite(t)):
            raise ValueError(f"no discount factor of {self._base!r} at {t[~np.isfinite(t)].flat[0]}: "
                             "times must be finite")
        if np.any(t > times[-1]):
            raise ValueError(f"the curve of {self._base!r} ends at {times[-1]:g} years; "
                             f"no discount factor at {float(np.max(t)):g}")
        try:
            out = _tamrix.curve_values(self.dataset(), self._base, t.ravel())
        except _tamrix.ModelError:
            # a curve starting at or before the pricing date has no value before its start
            if t.size and np.min(t) < times[0]:
                raise ValueError(f"the curve of {self._base!r} starts at {times[0]:g} years; "
                                 f"no discount factor at {float(np.min(t)):g}") from None
            raise
        return float(out[0]) if t.ndim == 0 else out.reshape(t.shape)

    def shifted(self, bp: float) -> "Market":
        """The same market with the base zero curve shifted in parallel by ``bp`` basis points."""
        curves = dict(self.curves)
        table = self._tables[self.base][1]
        curves[self.base] = ZeroRates(table[:, 0].tolist(), (table[:, 1] + bp * 1e-4).tolist())
        return Market(self.pricing_ms, self.base, curves, self._indices, self._fixings)

    def bumped(self, spot: float = 0.0, rate: float = 0.0, asset: Optional[str] = None) -> "Market":
        """The market after a scenario move.

        ``spot`` is a relative change of the spot (0.01 is +1 %) of ``asset``, or
        of every asset with forwards when ``asset`` is None: its whole forward
        curve scales with it. ``rate`` is a parallel shift of the base zero
        curve in decimals (0.0001 is 1 bp); forwards keep their carry over the
        base rate, so they grow by exp(rate·t) with it.
        """
        if not (math.isfinite(spot) and spot > -1.0):
            raise ValueError(f"spot bump must be finite and above -1 (-100 %), got {spot}")
        if not math.isfinite(rate):
            raise ValueError(f"rate bump must be finite, got {rate}")
        if asset is not None and asset not in self._tables:
            raise ValueError(f"no asset {asset!r} in the market; it has {sorted(self._tables)}")
        if asset is not None and self._tables[asset][0] != "FORWARDS":
            raise ValueError(f"{asset!r} has a ZeroRates curve; a spot bump needs forwards")
        curves = {}
        for name, (kind, table) in self._tables.items():
            t, v = table[:, 0], table[:, 1]
            if kind == "ZERO_RATES":
                curves[name] = ZeroRates(t.tolist(), (v + rate).tolist() if name == self.base else v.tolist())
            else:
                scale = 1.0 + spot if asset in (None, name) else 1.0
                curves[name] = Forwards(t.tolist(), (v * scale * np.exp(rate * t)).tolist())
        return Market(self.pricing_ms, self.base, curves, self._indices, self._fixings)

    def __repr__(self) -> str:
        return f"Market({self.pricing_date!r}, base={self.base!r}, assets={sorted(self._tables)})"
