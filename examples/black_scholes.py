"""Black-Scholes formulas, the reference values beside the engine's prices."""
import math


def norm_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def bs_call(s, k, r, vol, t):
    d1 = (math.log(s / k) + (r + vol * vol / 2) * t) / (vol * math.sqrt(t))
    d2 = d1 - vol * math.sqrt(t)
    return s * norm_cdf(d1) - k * math.exp(-r * t) * norm_cdf(d2)


def bs_put(s, k, r, vol, t):
    """By put-call parity."""
    return bs_call(s, k, r, vol, t) - s + k * math.exp(-r * t)


def bs_greeks(kind, s, k, r, vol, t):
    """Price, delta, gamma, theta (per year), vega and rho (per unit) of a European call or put."""
    d1 = (math.log(s / k) + (r + vol * vol / 2) * t) / (vol * math.sqrt(t))
    d2 = d1 - vol * math.sqrt(t)
    pdf = math.exp(-d1 * d1 / 2) / math.sqrt(2 * math.pi)
    sign = 1.0 if kind == "call" else -1.0
    df = math.exp(-r * t)
    return {"price": sign * (s * norm_cdf(sign * d1) - k * df * norm_cdf(sign * d2)),
            "delta": norm_cdf(d1) - (kind == "put"), "gamma": pdf / (s * vol * math.sqrt(t)),
            "theta": -s * pdf * vol / (2 * math.sqrt(t)) - sign * r * k * df * norm_cdf(sign * d2),
            "vega": s * pdf * math.sqrt(t), "rho": sign * k * t * df * norm_cdf(sign * d2)}
