"""From quotes to a calibrated price: an OIS curve and a six-month curve
bootstrapped from market quotes, a dual-curve swap beside QuantLib's price
when QuantLib is installed, Hull-White calibrated to co-terminal swaptions,
and a Bermudan swaption on the calibrated grid; the curves plotted."""
import pathlib

import tamrix as tx

PRICING = "2024-01-15"
OUT = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo"
OIS = [("1M", 0.0388), ("3M", 0.0386), ("6M", 0.0380), ("1Y", 0.0370), ("2Y", 0.0350), ("3Y", 0.0340),
       ("5Y", 0.0335), ("7Y", 0.0336), ("10Y", 0.0340), ("15Y", 0.0345), ("20Y", 0.0343), ("30Y", 0.0335)]
SIX = [("deposit", "6M", 0.0395), ("fra", "6x12", 0.0380), ("swap", "2Y", 0.0368), ("swap", "3Y", 0.0358),
       ("swap", "5Y", 0.0352), ("swap", "7Y", 0.0353), ("swap", "10Y", 0.0357), ("swap", "15Y", 0.0362),
       ("swap", "20Y", 0.0360), ("swap", "30Y", 0.0352)]
SWAPTIONS = [{"expiry": f"{k}Y", "tenor": f"{10 - k}Y", "vol": v}
             for k, v in zip(range(1, 10), [0.0098, 0.0099, 0.0100, 0.0099, 0.0097, 0.0095, 0.0093, 0.0091, 0.0089])]


def quantlib_swap(ois, six, start, end, rate, notional):
    """The same swap on QuantLib with the same discount factors, or None without QuantLib."""
    try:
        import QuantLib as ql
    except ImportError:
        return None
    today = ql.Date(15, 1, 2024)
    ql.Settings.instance().evaluationDate = today

    def handle(curve):
        p = curve.pillars
        dates = [today] + [ql.Date(d.day, d.month, d.year) for d in p.column("date").to_pylist()]
        return ql.YieldTermStructureHandle(ql.DiscountCurve(dates, [1.0] + p.column("discount").to_pylist(),
                                                            ql.Actual365Fixed()))
    cal = ql.WeekendsOnly()
    index = ql.IborIndex("E6M", ql.Period(6, ql.Months), 0, ql.EURCurrency(), cal, ql.ModifiedFollowing, False,
                         ql.Actual360(), handle(six))
    s, e = (ql.DateParser.parseISO(d) for d in (start, end))

    def schedule(months):
        return ql.Schedule(s, e, ql.Period(months, ql.Months), cal, ql.ModifiedFollowing, ql.ModifiedFollowing,
                           ql.DateGeneration.Forward, False)
    swap = ql.VanillaSwap(ql.VanillaSwap.Payer, notional, schedule(12), rate, ql.Thirty360(ql.Thirty360.BondBasis),
                          schedule(6), index, 0.0, ql.Actual360())
    swap.setPricingEngine(ql.DiscountingSwapEngine(handle(ois)))
    return swap.NPV()


def main():
    print("Rates market from quotes: OIS and 6-month curves, a dual-curve swap, Hull-White calibrated to swaptions")
    ois = tx.bootstrap(PRICING, [{"instrument": "ois", "tenor": t, "rate": r} for t, r in OIS])
    six = tx.bootstrap(PRICING, [{"instrument": i, "tenor": t, "rate": r} for i, t, r in SIX], discount=ois)
    market = tx.Market(PRICING, "EUR", {"EUR": ois}, indices={"EURIBOR6M": six})
    print(f"curves: OIS {len(OIS)} quotes, 6M {len(SIX)} quotes; 5y OIS discount factor "
          f"{ois.discount('2029-01-17'):.8f}, 6M forward 2026-01-19 to 2026-07-20 "
          f"{six.forward_rate('2026-01-19', '2026-07-20'):.6%}")
    start, end, rate, notional = "2024-03-20", "2031-03-20", 0.0342, 1_000_000.0
    swap = tx.instruments.interest_rate_swap(start, end, rate, 1, notional, True, currency="EUR", index="EURIBOR6M")
    value = tx.price(swap, market, tx.Fixed()).price
    reference = quantlib_swap(ois, six, start, end, rate, notional)
    beside = "" if reference is None else f"; QuantLib VanillaSwap {reference:,.6f} (difference {value - reference:+.1e})"
    print(f"7y payer swap, 3.42 % against 6M, notional 1,000,000: {value:,.6f}{beside}")

    model = tx.HullWhiteGrid.calibrate(market, SWAPTIONS, mean_reversion=0.03, index="EURIBOR6M")
    fit = model.calibration.to_pydict()
    worst = max(abs(e) / p for e, p in zip(fit["error"], fit["market_price"]))
    print(f"Hull-White, mean reversion 3 %, vol by expiry fitted to {len(SWAPTIONS)} co-terminal swaptions on 6M "
          f"(largest relative error {worst:.1e}): " + ", ".join(f"{v:.4%}" for v in model.vol))
    bermudan = tx.instruments.bermudan_swaption("2025-01-15", "2034-01-16", 0.0355, 1, 100.0, True, currency="EUR",
                                                index="EURIBOR6M")
    print(f"Bermudan payer swaption 1y into 9y, 3.55 %, on notional 100: "
          f"{tx.price(bermudan, market, model).price:.6f}")
    try:
        import matplotlib
        matplotlib.use("Agg")
    except ImportError:
        return
    OUT.mkdir(parents=True, exist_ok=True)
    ax = tx.plots.curves({"OIS": ois, "6M": six})
    ax.figure.savefig(OUT / "curves.png", dpi=100)
    print(f"Plot written to {OUT}: curves.png")


if __name__ == "__main__":
    main()
