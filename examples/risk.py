"""Greeks, an exercise boundary, a scenario ladder and plots through the tamrix package.

The grid's Greeks stand beside the Black-Scholes formulas; the plots are
written as PNG files (with matplotlib installed) to build/demo/.
"""
import math
import pathlib

import numpy as np

import tamrix as tx
from black_scholes import bs_greeks
from tamrix import instruments as ins

PRICING = "2024-01-01"
EXPIRY = "2024-12-31"  # 365 days: one year
OUT = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo"


def stock_market(spot, rate):
    return tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(rate),
                                     "STK": tx.Forwards([0.0, 30.0], [spot, spot * math.exp(30.0 * rate)])})


def greeks_table():
    print("Greeks of one-year European options, S=K=100, 5%, vol 20%: BlackScholesGrid (defaults) "
          "against the Black-Scholes formulas")
    print(f"{'option':<8}{'greek':<8}{'grid':>14}{'formula':>14}{'difference':>12}")
    market = stock_market(100.0, 0.05)
    for kind in ("call", "put"):
        g = tx.greeks(ins.european_option("STK", 100.0, EXPIRY, kind), market, tx.BlackScholesGrid("STK", 0.2))
        levels = (g.valuation.next_years, g.valuation.next2_years)
        want = bs_greeks(kind, 100.0, 100.0, 0.05, 0.2, 1.0)
        for name in ("price", "delta", "gamma", "theta", "vega", "rho"):
            got = getattr(g, name)
            print(f"{kind:<8}{name:<8}{got:14.7f}{want[name]:14.7f}{got - want[name]:12.2e}")
    print(f"theta is the slope through today's value and the grid's next two time levels ({levels[0]:.4f} and "
          f"{levels[1]:.4f} years here).")


def american_put():
    market = stock_market(36.0, 0.06)
    put = ins.american_option("STK", 40.0, "2024-12-31", "put", start=PRICING)
    g = tx.greeks(put, market, tx.BlackScholesGrid("STK", 0.2))
    print(f"\nAmerican put K=40 S=36, 6%, vol 20%, 1 year: price {g.price:.6f}, delta {g.delta:.6f}, "
          f"gamma {g.gamma:.6f}, theta {g.theta:.6f}, vega {g.vega:.6f}, rho {g.rho:.6f}")
    boundary = g.valuation.exercise_boundary()
    critical = boundary.column("critical").to_numpy()
    print(f"its critical spot: {critical[0]:.3f} today, {critical[len(critical) // 2]:.3f} half-way, "
          f"{critical[-1]:.3f} at expiry (to half a node spacing)")
    return g.valuation


def ladder():
    market = stock_market(100.0, 0.05)
    table = tx.ladder(ins.european_option("STK", 100.0, EXPIRY, "call"), market, tx.BlackScholesGrid("STK", 0.2),
                      scenarios={"spot": [-0.1, 0.0, 0.1], "vol": [-0.05, 0.0, 0.05]})
    print("\nLadder of the European call: price by spot move (rows) and vol move (columns)")
    prices = np.asarray(table.column("price")).reshape(3, 3)
    print(f"{'':>10}" + "".join(f"{f'vol {v:+.2f}':>12}" for v in (-0.05, 0.0, 0.05)))
    for move, row in zip((-0.1, 0.0, 0.1), prices):
        print(f"{f'spot {move:+.0%}':>10}" + "".join(f"{p:12.4f}" for p in row))


def plots(american):
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed: no plots (pip install tamrix[plot])")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    OUT.mkdir(parents=True, exist_ok=True)
    bond = ins.fixed_rate_bond(PRICING, "2029-01-01", 0.04, 1, currency="USD")
    mc = tx.price(ins.european_option("STK", 100.0, EXPIRY, "call"), stock_market(100.0, 0.05),
                  tx.MonteCarlo(tx.GBM("STK", 100.0, 0.05, 0.2), 20_000, seed=1))
    drawings = {
        "pv_profile.png": lambda: tx.plots.pv_profile(american, payoff=lambda s: np.maximum(40.0 - s, 0.0)),
        "exercise_boundary.png": lambda: tx.plots.exercise_boundary(american),
        "cashflow_ladder.png": lambda: tx.plots.cashflow_ladder(
            tx.price(bond, tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(0.03)}), tx.Fixed())),
        "path_values.png": lambda: tx.plots.path_values(mc),
    }
    for name, draw in drawings.items():
        ax = draw()
        ax.figure.tight_layout()
        ax.figure.savefig(OUT / name, dpi=90)
        plt.close(ax.figure)
    print(f"\nPlots written to {OUT}: {', '.join(drawings)}")


def main():
    print("The tamrix package: Greeks, exercise boundary, ladder and plots")
    greeks_table()
    american = american_put()
    ladder()
    plots(american)


if __name__ == "__main__":
    main()
