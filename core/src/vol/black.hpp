#pragma once
// Black's formula for options on a forward, in the normalised form that keeps
// full relative accuracy far out of the money.
//
// With x = ln(F/K) and s = σ·√T (the total standard deviation), the
// normalised call price is
//     b(x, s) = Φ(x/s + s/2)·exp(x/2) - Φ(x/s - s/2)·exp(-x/2),
// the undiscounted call price divided by √(F·K).

namespace tamrix::vol {

// b(x, s) for s >= 0; b(x, 0) is the intrinsic value max(exp(x/2) - exp(-x/2), 0).
double normalised_black_call(double x, double s);

// ∂b/∂s = φ(x/s + s/2)·exp(x/2).
double normalised_vega(double x, double s);

struct BlackAndVega {
    double b;
    double vega;
};

// b(x, s) and ∂b/∂s together, sharing their exponential.
BlackAndVega normalised_black_call_and_vega(double x, double s);

// ln(F/K) for positive finite F and K, also where F/K is out of range.
double log_moneyness(double forward, double strike);

// The discounted Black price of a call (or put) on the forward with the
// given strike, expiry in years and volatility. Zero volatility or expiry
// gives the intrinsic value, an infinite volatility the forward (strike for a
// put). NaN for a non-positive forward or strike, a negative expiry or
// volatility, and NaN inputs.
double black_price(double forward, double strike, double expiry, double vol, double discount, bool is_call);

}  // namespace tamrix::vol
