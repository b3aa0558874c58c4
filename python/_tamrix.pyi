"""The engine: six functions over an event table, a state object and two dictionaries, three
helpers that expose the engine's own arithmetic, the TimeTable that reads an event table once,
and the engine's exception classes."""
from typing import Any, Optional, Protocol

import numpy

class _ArrowBatch(Protocol):
    def __arrow_c_array__(self, requested_schema: Any = ...) -> tuple[Any, Any]: ...

class _State(Protocol):
    def set_stat(self, key: str, value: Any) -> None: ...

class InternalError(BaseException):
    """A violated internal invariant of the engine."""

class EngineError(RuntimeError):
    """A failure inside the engine; the message is its chain of causes. The attributes hold the
    error's fields, None where it has none: row, track (dictionary key), time_ms, key, column,
    asset, expression, unit, current_ms, path, line; causes is the chain's steps, outermost first."""
    row: Optional[int]
    track: Optional[int]
    time_ms: Optional[int]
    key: Optional[str]
    column: Optional[str]
    asset: Optional[str]
    expression: Optional[str]
    unit: Optional[str]
    current_ms: Optional[int]
    path: Optional[str]
    line: Optional[int]
    causes: tuple[str, ...]

class TimetableError(EngineError):
    """The event table or the expressions dictionary could not be read."""

class DatasetError(EngineError):
    """The dataset dictionary (or the backtest's CSV file) could not be read."""

class ModelError(EngineError):
    """The valuation failed."""

class TimeTable:
    """An event batch and its expressions read once. Pass it as events_rb, with
    empty expressions, to price the same contract many times."""
    def __init__(self, events_rb: _ArrowBatch, expressions: dict) -> None: ...
    def __len__(self) -> int: ...

_Events = _ArrowBatch | TimeTable

def mc_price(events_rb: _Events, py_state: Any, dataset: dict, expressions: dict) -> float: ...
def fixed_price(events_rb: _Events, py_state: _State, dataset: dict, expressions: dict) -> float: ...
def fd_hullwhite_price(events_rb: _Events, py_state: _State, dataset: dict, expressions: dict) -> float: ...
def fd_blackscholes_price(events_rb: _Events, py_state: _State, dataset: dict, expressions: dict) -> float: ...
def backtest_csv(events_rb: _Events, py_state: _State, _filename: str, base: str, expressions: dict) -> None: ...
def backtest_py(events_rb: _Events, py_state: Any, expressions: dict, base: str) -> None: ...
def curve_values(dataset: dict, asset: str, times: numpy.ndarray) -> numpy.ndarray:
    """The asset's curve of the dataset at the year fractions `times` (a one-dimensional float64
    array), by the engine's own interpolation: discount factors for a ZERO_RATES curve, forwards
    for FORWARDS. Returns a new float64 array."""
def hull_white_shift(dataset: dict, times: numpy.ndarray) -> numpy.ndarray:
    """The Hull-White grid's shift phi(t) at the year fractions `times` (a one-dimensional float64
    array), as fd_hullwhite_price applies it over the lattice step from t to t + TIMESTEP with the
    dataset's "HW" section (CONVEXITY included): the short rate at grid value x is x + phi(t).
    Returns a new float64 array."""
def black_price(forward: numpy.ndarray, strike: numpy.ndarray, expiry: numpy.ndarray, vol: numpy.ndarray,
                discount: numpy.ndarray, is_call: numpy.ndarray) -> numpy.ndarray:
    """Discounted Black prices of calls (is_call True) and puts, elementwise over one-dimensional
    float64 arrays (is_call a bool array) of one length n, an array of one entry standing for n
    equal ones; expiry in years. NaN for invalid inputs. Returns a new float64 array."""
def implied_vol(price: numpy.ndarray, forward: numpy.ndarray, strike: numpy.ndarray, expiry: numpy.ndarray,
                discount: numpy.ndarray, is_call: numpy.ndarray) -> numpy.ndarray:
    """Black implied volatilities of discounted prices, elementwise as black_price: 0 at the
    intrinsic value, inf at the upper bound, NaN outside the bounds or for invalid inputs."""
def early_choice(events_rb: _Events) -> bool:
    """True when a ">" or "<" choice of the event batch (or TimeTable) comes before its last event
    time."""
