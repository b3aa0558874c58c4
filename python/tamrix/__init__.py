"""tamrix: value financial contracts written as timetables of events.

    import tamrix as tx
    market = tx.Market("2024-01-01", "EUR", {"EUR": tx.ZeroRates.flat(0.03)})
    bond = tx.instruments.fixed_rate_bond("2024-01-01", "2029-01-01", 0.04, 1, currency="EUR")
    print(tx.price(bond, market, tx.Fixed()).price)
"""
from . import daycount, instruments, plots, schedules
from ._version import __version__
from .backtest import Historic, backtest
from .black import black_price, implied_vol
from .bonds import BondAnalytics, bond_analytics
from .bootstrap import bootstrap
from .contract import Contract
from .curve import Curve
from .dates import iso, to_ms
from .errors import PricingError
from .heston import Heston, heston_price
from .market import Forwards, Market, ZeroRates
from .models import BlackScholesGrid, Fixed, HullWhiteGrid, MonteCarlo
from .multi_gbm import MultiGBM
from .portfolio import price_many
from .quote_risk import quote_risk
from .local_vol import LocalVol
from .process import GBM
from .ladders import ladder
from .scenarios import Scenario
from .sensitivities import Greeks, greeks
from .swaps import annuity, fair_rate
from .schedules import schedule
from .valuation import Valuation, price
from .vega_buckets import vega_buckets
from .vol_surface import VolSurface

__all__ = [
    "__version__", "BlackScholesGrid", "BondAnalytics", "Contract", "Curve", "Fixed", "Forwards", "GBM", "Greeks",
    "Heston", "Historic", "HullWhiteGrid", "LocalVol", "Market", "MonteCarlo", "MultiGBM", "PricingError", "Scenario",
    "Valuation", "VolSurface", "ZeroRates", "annuity", "backtest", "black_price", "bond_analytics", "bootstrap",
    "daycount", "fair_rate", "greeks", "heston_price", "implied_vol", "instruments", "iso", "ladder", "plots",
    "price", "price_many", "quote_risk", "schedule", "schedules", "to_ms", "vega_buckets",
]
