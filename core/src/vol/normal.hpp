#pragma once
// The normal distribution functions the Black formulas need, to full double
// precision far into the tails.

namespace tamrix::vol {

inline constexpr double ONE_OVER_SQRT_TWO_PI = 0.3989422804014326779399460599343818684758586311649;
inline constexpr double SQRT_TWO_PI = 2.506628274631000502415765284811045253006986740610;

// exp(x²)·erfc(x). The C++ library has erfc but not this scaled form, which
// keeps its relative accuracy where erfc underflows or loses digits (x > 5).
double erfcx(double x);

// Φ(z), the standard normal distribution function.
double norm_cdf(double z);

// φ(z), the standard normal density.
double norm_pdf(double z);

// Φ⁻¹(u) to about 1e-16 relative; -inf for u <= 0, +inf for u >= 1.
double inverse_norm_cdf(double u);

}  // namespace tamrix::vol
