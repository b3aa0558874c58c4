"""The grid benchmark's contracts, each written for both engines: tamrix's Crank-Nicolson
grids and QuantLib's finite-difference engines (Crank-Nicolson scheme).

Both sides get the same terms: a 365-day year (the engine's year is 365 days of
milliseconds; QuantLib's day count is Actual365Fixed and every date is a whole number
of days from the pricing date), flat continuously compounded rates, no dividends, and
the same exercise dates. A grid is given as (nodes, steps): the number of space nodes
(2 N_X + 1 on the engine) and the number of time steps to the last date.

`tamrix(nodes, steps, settings)` and `quantlib(nodes, steps)` return a function of no
arguments that prices once: for the engine just the `_tamrix` call on a prepared event
table and dataset, for QuantLib the instrument's recalculation (mesher, operators and
rollback).
"""
from __future__ import annotations

import copy
import functools
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))
import QuantLib as ql  # noqa: E402
import _tamrix  # noqa: E402
import tamrix as tx  # noqa: E402
from tamrix import instruments  # noqa: E402
from tamrix.dates import to_ms  # noqa: E402

YEAR_MS = 31_536_000_000
DAY_MS = YEAR_MS // 365
PRICING = to_ms("2024-01-01")
QL_TODAY = ql.Date(1, 1, 2024)

# American put of Longstaff and Schwartz's table: S=36, K=40, r=6 %, vol 20 %, one year.
SPOT, STRIKE, PUT_RATE, PUT_VOL = 36.0, 40.0, 0.06, 0.2
# Bermudan payer swaption: a 5-year swap starting today, annual periods of 365 days,
# fixed 4 % (accrual 1 a period), notional 100, the floating leg as its notional
# exchange; exercisable into the rest of the swap at each period start but the last.
SWAP_YEARS, SWAP_FIXED, NOTIONAL, SWAP_RATE, HW_A, HW_SIGMA = 5, 0.04, 100.0, 0.04, 0.05, 0.01


class _Silent:
    """A py_state that drops statistics (none are asked for: FLAGS is 0)."""

    def set_stat(self, key, value):
        pass


def _merge(dataset: dict, settings: dict) -> dict:
    out = copy.deepcopy(dataset)
    for section, keys in settings.items():
        out[section] = {**out.get(section, {}), **keys}
    return out


def _timestep(step_ms: int) -> float:
    """TIMESTEP in years whose lattice step is exactly step_ms (the engine truncates to ms)."""
    return (step_ms + 0.5) / YEAR_MS


def _engine_nodes(nodes: int) -> int:
    if nodes < 3 or nodes % 2 == 0:
        raise ValueError(f"the engine's grids have an odd number of nodes, at least 3; got {nodes}")
    return (nodes - 1) // 2


def _exact_steps(total_ms: int, steps: int) -> int:
    if total_ms % steps:
        raise ValueError(f"{steps} steps do not divide {total_ms} ms into whole milliseconds")
    return total_ms // steps


# ---- QuantLib side -------------------------------------------------------------------

def _ql_flat(rate: float) -> ql.YieldTermStructureHandle:
    return ql.YieldTermStructureHandle(ql.FlatForward(QL_TODAY, rate, ql.Actual365Fixed(), ql.Continuous))


def _ql_pricer(instrument, engine):
    instrument.setPricingEngine(engine)

    def price():
        instrument.recalculate()
        return instrument.NPV()
    return price


@functools.lru_cache(maxsize=None)
def _ql_bs_process():
    ql.Settings.instance().evaluationDate = QL_TODAY
    vol = ql.BlackVolTermStructureHandle(ql.BlackConstantVol(QL_TODAY, ql.NullCalendar(), PUT_VOL,
                                                             ql.Actual365Fixed()))
    return ql.BlackScholesMertonProcess(ql.QuoteHandle(ql.SimpleQuote(SPOT)), _ql_flat(0.0), _ql_flat(PUT_RATE), vol)


def _ql_put(exercise, nodes: int, steps: int):
    ql.Settings.instance().evaluationDate = QL_TODAY
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, STRIKE), exercise)
    engine = ql.FdBlackScholesVanillaEngine(_ql_bs_process(), steps, nodes, 0, ql.FdmSchemeDesc.CrankNicolson())
    return _ql_pricer(option, engine)


@functools.lru_cache(maxsize=None)
def _ql_swaption_parts():
    ql.Settings.instance().evaluationDate = QL_TODAY
    curve = _ql_flat(SWAP_RATE)
    dc = ql.Actual365Fixed()
    dates = [QL_TODAY + 365 * k for k in range(SWAP_YEARS + 1)]
    schedule = ql.Schedule(dates, ql.NullCalendar(), ql.Unadjusted)
    index = ql.IborIndex("IDX365", ql.Period(365, ql.Days), 0, ql.USDCurrency(), ql.NullCalendar(), ql.Unadjusted,
                         False, dc, curve)
    swap = ql.VanillaSwap(ql.VanillaSwap.Payer, NOTIONAL, schedule, SWAP_FIXED, dc, schedule, index, 0.0, dc)
    return ql.HullWhite(curve, HW_A, HW_SIGMA), swap, dates[:-1]


# ---- the cases -----------------------------------------------------------------------

class AmericanPut:
    """The put exercisable at every time step of the grid (steps + 1 dates, today
    included), as QuantLib's American exercise is checked at every step."""

    name = "American put"
    model = "black_scholes"

    def __init__(self):
        self.market = tx.Market(PRICING, "USD", {
            "USD": tx.ZeroRates.flat(PUT_RATE),
            "STK": tx.Forwards([0.0, 10.0], [SPOT, SPOT * math.exp(10.0 * PUT_RATE)])})
        # the engine's plain walk; the settings of each row are added on top
        self.grid = tx.BlackScholesGrid("STK", PUT_VOL, density=None)
        self._tables: dict = {}

    def _table(self, steps: int):
        if steps not in self._tables:
            _exact_steps(YEAR_MS, steps)
            contract = instruments.american_option("STK", STRIKE, PRICING + YEAR_MS, "put", "USD", steps,
                                                   start=PRICING)
            self._tables[steps] = contract.to_arrow()
        return self._tables[steps]

    def dataset(self, nodes: int, steps: int, settings: dict) -> dict:
        """The package's dataset for this grid (its default width: 5 standard deviations
        of log-spot at expiry), with the given node count, step and optional keys."""
        ds = self.grid.dataset(self.market, 1.0, 0)
        ds["FD"].update(N_X=_engine_nodes(nodes), TIMESTEP=_timestep(_exact_steps(YEAR_MS, steps)))
        return _merge(ds, settings)

    def tamrix(self, nodes: int, steps: int, settings: dict):
        return functools.partial(_tamrix.fd_blackscholes_price, self._table(steps), _Silent(),
                                 self.dataset(nodes, steps, settings), {})

    def quantlib(self, nodes: int, steps: int):
        return _ql_put(ql.AmericanExercise(QL_TODAY, QL_TODAY + 365), nodes, steps)


class DailyPut(AmericanPut):
    """The same put exercisable once a day, at the end of each of the 365 days. With
    `steps` a multiple of 365 both engines step exactly onto every exercise date."""

    name = "daily-exercise put"

    def _table(self, steps: int):
        if steps not in self._tables:
            _exact_steps(YEAR_MS, steps)
            dates = [PRICING + k * DAY_MS for k in range(1, 366)]
            self._tables[steps] = instruments.bermudan_option("STK", STRIKE, dates, "put", "USD").to_arrow()
        return self._tables[steps]

    def quantlib(self, nodes: int, steps: int):
        return _ql_put(ql.BermudanExercise([QL_TODAY + k for k in range(1, 366)]), nodes, steps)


def swaption_contract() -> tx.Contract:
    """Written as the package's bermudan_swaption writes it, on exact 365-day periods:
    track "legs" gathers the fixed payments and the final notional, and the exercise
    track adds the notional received at the exercise date."""
    times = [PRICING + k * YEAR_MS for k in range(SWAP_YEARS + 1)]
    coupon = -NOTIONAL * SWAP_FIXED
    swaption = tx.Contract()
    for k, t in enumerate(times[:-1]):
        swaption.holder_choice("swaption", t, "exercise")
        if k > 0:
            swaption.pay("legs", t, coupon, "USD")
        swaption.add_track("exercise", t, "legs", 1.0)
        swaption.pay("exercise", t, NOTIONAL, "USD")
        if k < SWAP_YEARS - 1:
            swaption.reset("exercise", t)
    swaption.pay("legs", times[-1], coupon - NOTIONAL, "USD")
    return swaption


class Swaption:
    """The Bermudan payer swaption under Hull-White. With `steps` a multiple of 5 both
    engines take the same whole number of steps in every year."""

    name = "HW Bermudan swaption"
    model = "hull_white"

    def __init__(self):
        self.market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(SWAP_RATE)})
        self.grid = tx.HullWhiteGrid(HW_A, HW_SIGMA, density=None, convexity="start")
        self.table = swaption_contract().to_arrow()

    def dataset(self, nodes: int, steps: int, settings: dict) -> dict:
        """The package's dataset (its default width: 5 standard deviations of the short
        rate at the last date), with the given node count, step and optional keys."""
        ds = self.grid.dataset(self.market, float(SWAP_YEARS), 0)
        ds["FD"].update(N_X=_engine_nodes(nodes), TIMESTEP=_timestep(_exact_steps(SWAP_YEARS * YEAR_MS, steps)))
        return _merge(ds, settings)

    def tamrix(self, nodes: int, steps: int, settings: dict):
        return functools.partial(_tamrix.fd_hullwhite_price, self.table, _Silent(),
                                 self.dataset(nodes, steps, settings), {})

    def quantlib(self, nodes: int, steps: int):
        model, swap, exercise_dates = _ql_swaption_parts()
        swaption = ql.Swaption(swap, ql.BermudanExercise(exercise_dates))
        return _ql_pricer(swaption, ql.FdHullWhiteSwaptionEngine(model, steps, nodes, 0, 1e-5,
                                                                  ql.FdmSchemeDesc.CrankNicolson()))


def _ql_dates(days) -> list:
    """QuantLib dates of NumPy datetime64[D] days."""
    return [ql.DateParser.parseISO(str(d)) for d in days]


class PackageSwaption:
    """The Bermudan payer swaption of Swaption (5 years, annual, 4 %, notional 100,
    exercisable at each period start but the last) as the package's bermudan_swaption
    writes it with its defaults: the schedule in calendar years from the pricing date,
    weekends rolled modified-following, 30/360 accruals; so not Swaption's 365-day
    periods. QuantLib gets the same dates and accruals: a fixed leg on 30/360 (bond
    basis) and a floating leg whose coupons span exactly their periods on the same
    curve, which is the notional exchange of the package's contract. The engine side
    is left to the caller (the package builds its own dataset)."""

    name = "HW Bermudan swaption, package schedule"
    model = "hull_white"

    def __init__(self):
        self.market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(SWAP_RATE)})
        start, end = to_ms("2024-01-01"), to_ms(f"{2024 + SWAP_YEARS}-01-01")
        self.contract = instruments.bermudan_swaption(start, end, SWAP_FIXED, 1, NOTIONAL, True, currency="USD")
        self.days = tx.schedule(start, end, 1, None, "modified_following")
        self.total_ms = to_ms(str(self.days[-1])) - PRICING

    def quantlib_swap(self):
        """(discount curve, the underlying swap, the exercise dates) on QuantLib."""
        ql.Settings.instance().evaluationDate = QL_TODAY
        curve = _ql_flat(SWAP_RATE)
        dates = _ql_dates(self.days)
        schedule = ql.Schedule(dates, ql.NullCalendar(), ql.Unadjusted)
        dc = ql.Actual365Fixed()
        index = ql.IborIndex("IDX1Y", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.NullCalendar(),
                             ql.Unadjusted, False, dc, curve)
        swap = ql.VanillaSwap(ql.VanillaSwap.Payer, NOTIONAL, schedule, SWAP_FIXED,
                              ql.Thirty360(ql.Thirty360.BondBasis), schedule, index, 0.0, dc)
        return curve, swap, dates[:-1]

    def quantlib(self, nodes: int, steps: int):
        curve, swap, exercise_dates = self.quantlib_swap()
        swaption = ql.Swaption(swap, ql.BermudanExercise(exercise_dates))
        return _ql_pricer(swaption, ql.FdHullWhiteSwaptionEngine(ql.HullWhite(curve, HW_A, HW_SIGMA), steps, nodes,
                                                                  0, 1e-5, ql.FdmSchemeDesc.CrankNicolson()))
