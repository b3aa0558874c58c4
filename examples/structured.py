"""Structured products under Monte Carlo: a worst-of autocallable on three
correlated assets with its standard error and its cashflows by date, an
arithmetic Asian with and without its geometric control variate, and the
convergence of a call with pseudo-random and Sobol numbers, plotted."""
import dataclasses
import math
import pathlib

import tamrix as tx

PRICING, RATE = "2024-01-02", 0.03
OUT = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo"
ASSETS = (("AAA", 100.0, 0.01), ("BBB", 50.0, 0.02), ("CCC", 250.0, 0.0))
CORRELATION = [[1.0, 0.6, 0.4], [0.6, 1.0, 0.5], [0.4, 0.5, 1.0]]


def main():
    print("Structured products: an autocallable, an Asian with its control variate, Sobol numbers")
    curves = {"USD": tx.ZeroRates.flat(RATE)}
    for name, spot, dividend in ASSETS:
        curves[name] = tx.Forwards([0.0, 30.0], [spot, spot * math.exp((RATE - dividend) * 30.0)])
    market = tx.Market(PRICING, "USD", curves)

    dates = [f"{2024 + m // 12}-{m % 12 + 1:02d}-02" for m in range(3, 37, 3)]  # quarterly for 3 years
    note = tx.instruments.autocallable([a for a, _, _ in ASSETS], dates, autocall_barrier=1.0, coupon=0.02,
                                       coupon_barrier=0.7, protection_barrier=0.6, notional=100.0, memory=True,
                                       protection="maturity", start=PRICING)
    process = tx.MultiGBM(market, [a for a, _, _ in ASSETS], vols=[0.25, 0.3, 0.2], correlation=CORRELATION)
    value = tx.price(note, market, tx.MonteCarlo(process, 50_000, seed=7))
    low, high = value.confidence_interval(0.95)
    print(f"3-year worst-of autocallable, quarterly, 2 % coupon with memory, 60 % protection: {value.price:.4f} "
          f"(standard error {value.standard_error:.4f}, 95 % interval {low:.4f} to {high:.4f})")
    flows = value.cashflows.group_by("date").aggregate([("present_value", "sum")]).sort_by("date")
    print("  present value paid by date (first four): " + ", ".join(
        f"{d:%Y-%m-%d} {v:.3f}" for d, v in zip(flows["date"].to_pylist()[:4],
                                                  flows["present_value_sum"].to_pylist()[:4])))

    fixings = [f"2024-{m:02d}-02" for m in range(2, 13)] + ["2025-01-02"]
    asian = tx.instruments.asian_option("AAA", 100.0, fixings, kind="call")
    gbm = tx.GBM.from_market(market, "AAA", 0.25)
    plain = tx.price(asian, market, tx.MonteCarlo(gbm, 20_000, seed=3))
    controlled = tx.price(asian, market, tx.MonteCarlo(gbm, 20_000, seed=3, control="auto"))
    print(f"1-year monthly Asian call: {plain.price:.4f} ± {plain.standard_error:.4f} plain, "
          f"{controlled.price:.4f} ± {controlled.standard_error:.4f} with the geometric Asian as control "
          f"(beta {controlled.control.beta:.3f})")

    call = tx.instruments.european_option("AAA", 100.0, "2025-01-02", kind="call")
    paths = [2 ** k for k in range(8, 15, 2)]
    models = {"pseudo-random": tx.MonteCarlo(tx.GBM("AAA", 100.0, RATE, 0.25, dividend=0.01), 256, seed=5),
              "Sobol, 8 scrambles": tx.MonteCarlo(tx.GBM("AAA", 100.0, RATE, 0.25, dividend=0.01,
                                                         numbers="sobol"), 256, seed=5, scrambles=8)}
    for label, model in models.items():
        errors = [tx.price(call, market, dataclasses.replace(model, paths=n)).standard_error for n in paths]
        print(f"  call's standard error, {label}: " + ", ".join(f"{n} paths {e:.4f}" for n, e in zip(paths, errors)))
    try:
        import matplotlib
        matplotlib.use("Agg")
    except ImportError:
        return
    OUT.mkdir(parents=True, exist_ok=True)
    years = (tx.to_ms("2025-01-02") - tx.to_ms(PRICING)) / tx.dates.YEAR_MS
    exact = tx.black_price(100.0 * math.exp((RATE - 0.01) * years), 100.0, years, 0.25,
                           discount=math.exp(-RATE * years))
    ax = tx.plots.convergence(call, market, models, paths, exact=float(exact))
    ax.figure.savefig(OUT / "convergence.png", dpi=100)
    print(f"Plot written to {OUT}: convergence.png")


if __name__ == "__main__":
    main()
