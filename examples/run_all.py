"""Runs every example contract: `make demo`."""
import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

EXAMPLES = ["package_tour", "fixed_contracts", "mc_options", "fd_options", "backtest_coupons", "risk", "rates", "volatility", "structured"]

for name in EXAMPLES:
    importlib.import_module(name).main()
    print()
