"""From option quotes to a surface: implied vols, an arbitrage-free SVI
surface and its report, the local vol it implies, an American put under
local vol (on the grid and in Monte Carlo) and under a Heston model fitted
to the same quotes; the smiles and the local vol plotted."""
import math
import pathlib

import numpy as np

import tamrix as tx

PRICING = "2024-01-02"
SPOT, RATE = 100.0, 0.04
OUT = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo"
# vols quoted by expiry (rows) and strike (columns): a skew that flattens with time
STRIKES = [70.0, 80.0, 90.0, 95.0, 100.0, 105.0, 110.0, 120.0, 130.0]
QUOTES = {
    "3M": [0.340, 0.295, 0.252, 0.232, 0.214, 0.199, 0.188, 0.181, 0.184],
    "6M": [0.310, 0.276, 0.243, 0.228, 0.214, 0.202, 0.192, 0.181, 0.180],
    "1Y": [0.285, 0.259, 0.235, 0.224, 0.213, 0.204, 0.196, 0.184, 0.179],
    "2Y": [0.265, 0.246, 0.228, 0.220, 0.212, 0.205, 0.199, 0.189, 0.183],
    "3Y": [0.256, 0.239, 0.224, 0.217, 0.211, 0.205, 0.200, 0.191, 0.186],
}


def main():
    print("Volatility: quotes to an SVI surface, local vol and Heston")
    market = tx.Market(PRICING, "USD", {"USD": tx.ZeroRates.flat(RATE),
                                        "STK": tx.Forwards([0.0, 30.0], [SPOT, SPOT * math.exp(30.0 * RATE)])})
    quotes = [{"expiry": e, "strike": k, "vol": v} for e, vols in QUOTES.items() for k, v in zip(STRIKES, vols)]

    # a price and its implied vol, both ways
    forward, discount = SPOT * math.exp(RATE), math.exp(-RATE)
    price = tx.black_price(forward, 90.0, 1.0, 0.235, discount=discount, kind="put")
    vol = tx.implied_vol(price, forward, 90.0, 1.0, discount=discount, kind="put")
    print(f"1y 90 put at 23.5 %: {price:.6f}; its implied vol {vol:.12f}")

    surface = tx.VolSurface.fit(market, "STK", quotes)
    report = surface.fit_report()
    print(f"SVI surface on {len(quotes)} quotes, {len(QUOTES)} expiries: worst fit "
          f"{max(report.column('max_error').to_pylist()):.3f} vol points; "
          f"arbitrage in the quotes or the surface: {surface.arbitrage().num_rows} rows")
    print("local vol at one year, spots 80 / 100 / 120: "
          + " / ".join(f"{v:.2%}" for v in surface.local_vol(1.0, np.array([80.0, 100.0, 120.0]))))

    put = tx.instruments.american_option("STK", 95.0, "2025-01-02", kind="put", start=PRICING)
    flat = tx.price(put, market, tx.BlackScholesGrid("STK", float(surface.vol("2025-01-02", 95.0)))).price
    grid = tx.BlackScholesGrid("STK", surface)
    local = tx.price(put, market, grid).price
    print(f"1y American 95 put: flat vol at its strike {flat:.4f}; local vol grid {local:.4f}")
    greeks = tx.greeks(put, market, grid)
    print(f"  under the surface: delta {greeks.delta:.4f} (smile sticky to strike), gamma {greeks.gamma:.4f}, "
          f"vega {greeks.vega:.4f} (parallel shift)")
    buckets = tx.vega_buckets(put, market, grid)
    top = np.argsort(-np.abs(buckets.column("vega").to_numpy()))[:3]
    print("  largest vegas by quote (per vol point): " + ", ".join(
        f"{buckets['expiry'][int(i)].as_py()} K={buckets['strike'][int(i)].as_py():g}: "
        f"{buckets['vega'][int(i)].as_py():+.4f}" for i in top))

    european = tx.instruments.european_option("STK", 95.0, "2025-01-02", kind="put")
    on_grid = tx.price(european, market, grid).price
    mc = tx.price(european, market, tx.MonteCarlo(tx.LocalVol("STK", surface, market), 40_000, seed=7))
    print(f"1y European 95 put under local vol: grid {on_grid:.4f}; Monte Carlo {mc.price:.4f} "
          f"(standard error {mc.standard_error:.4f})")

    heston = tx.Heston.calibrate(market, "STK", quotes)
    worst = max(abs(e) for e in heston.fit.column("error").to_pylist())
    params = ", ".join(f"{k} {v:.4f}" for k, v in heston.parameters.items())
    print(f"Heston fitted to the same quotes ({params}); worst vol error {worst * 100:.2f} points")
    heston_mc = tx.price(put, market, tx.MonteCarlo(heston, 40_000, seed=7))
    print(f"1y American 95 put under Heston (Monte Carlo, regression): {heston_mc.price:.4f} "
          f"(standard error {heston_mc.standard_error:.4f})")
    try:
        import matplotlib
        matplotlib.use("Agg")
    except ImportError:
        return
    OUT.mkdir(parents=True, exist_ok=True)
    tx.plots.smile(surface).figure.savefig(OUT / "smiles.png", dpi=100)
    tx.plots.local_vol(surface).figure.savefig(OUT / "local_vol.png", dpi=100)
    print(f"Plots written to {OUT}: smiles.png, local_vol.png")


if __name__ == "__main__":
    main()
