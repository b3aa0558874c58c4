#pragma once
// Black implied volatility to machine precision by Jäckel's "Let's Be
// Rational": a rational initial guess on one of four branches of the
// normalised price, then at most two Householder steps of order three.

namespace tamrix::vol {

// The total standard deviation s >= 0 with normalised_black_call(x, s) = beta
// for x <= 0 (an out-of-the-money call); 0 for beta <= 0 and +inf for beta
// at or above the upper bound exp(x/2).
double normalised_implied_vol(double beta, double x);

// The volatility whose black_price is `price`. 0 at the intrinsic value; +inf
// at the upper bound (forward for a call, strike for a put, discounted). NaN
// outside those bounds, above intrinsic at zero expiry, and for a
// non-positive forward, strike or discount, a negative expiry or a
// non-finite input.
double implied_vol(double price, double forward, double strike, double expiry, double discount, bool is_call);

}  // namespace tamrix::vol
