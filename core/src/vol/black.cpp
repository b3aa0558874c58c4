#include "vol/black.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "vol/normal.hpp"

namespace tamrix::vol {

namespace {

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double ONE_OVER_SQRT_TWO = 0.7071067811865475244008443621048490392848359376887;
// h = x/s below this: the asymptotic expansion of b is accurate to 1.6e-16.
constexpr double ASYMPTOTIC_H = -10.0;
// t = s/2 below this: the small-t expansion of b is accurate to 2.2e-16 (2·ε^(1/16)).
const double SMALL_T = 2.0 * std::pow(std::numeric_limits<double>::epsilon(), 1.0 / 16.0);

// Coefficients of the asymptotic series below: C(2k+1, 2j+1) for j <= k < 18.
constexpr int ASYMPTOTIC_ORDER = 17;
constexpr auto ODD_BINOMIALS = [] {
    std::array<std::array<double, ASYMPTOTIC_ORDER + 1>, ASYMPTOTIC_ORDER + 1> c{};
    for (int k = 0; k <= ASYMPTOTIC_ORDER; ++k) {
        const int n = 2 * k + 1;
        double binomial = 1;  // C(n, m), m running up to n
        for (int m = 1; m <= n; ++m) {
            binomial = binomial * (n - m + 1) / m;
            if (m % 2 == 1) c[k][(m - 1) / 2] = binomial;
        }
    }
    return c;
}();

// b = exp(-(h² + t²)/2)/√(2π)·(t/r)·A for large negative h - |t|, r = (h+t)(h-t),
// from the asymptotic series Φ(z) = φ(z)/|z|·[1 - 1/z² + 3/z⁴ - ...] (Abramowitz &
// Stegun 26.2.12): A = 2·Σ_k (-1)^k (2k-1)!!·q^k·Σ_j C(2k+1, 2j+1)·e^j with
// q = (h/r)² and e = (t/h)², to 17th order (1.6e-16 relative for h <= -10).
// Successive terms shrink by about (2k+1)/(h+t)² <= 0.35, so the sum stops
// once a term is below a quarter of the last digit.
double asymptotic_black(double h, double t, double e_factor) {
    const double e = (t / h) * (t / h);
    const double r = (h + t) * (h - t);
    const double q = (h / r) * (h / r);
    double sum = 0;
    double c = 2;  // 2·(-1)^k (2k-1)!!·q^k
    for (int k = 0; k <= ASYMPTOTIC_ORDER; ++k) {
        double p = 0;
        for (int j = k; j >= 0; --j) p = p * e + ODD_BINOMIALS[k][j];
        const double term = c * p;
        sum += term;
        if (std::fabs(term) <= 0.25 * std::numeric_limits<double>::epsilon() * std::fabs(sum)) break;
        c *= -(2 * k + 1) * q;
    }
    return std::max(ONE_OVER_SQRT_TWO_PI * e_factor * (t / r) * sum, 0.0);
}

// b for small t and h <= 0 by the expansion of Y(h+t) - Y(h-t) to 12th order
// in t, with a = 1 + h·Y(h) from erfcx.
double small_t_black(double h, double t, double e_factor) {
    const double a = 1.0 + h * (0.5 * SQRT_TWO_PI) * erfcx(-ONE_OVER_SQRT_TWO * h);
    const double w = t * t;
    const double h2 = h * h;
    // clang-format off
    const double expansion = 2*t*(a+w*((-1+3*a+a*h2)/6+w*((-7+15*a+h2*(-1+10*a+a*h2))/120+w*((-57+105*a+h2*(-18+105*a+h2*(-1+21*a+a*h2)))/5040+w*((-561+945*a+h2*(-285+1260*a+h2*(-33+378*a+h2*(-1+36*a+a*h2))))/362880+w*((-6555+10395*a+h2*(-4680+17325*a+h2*(-840+6930*a+h2*(-52+990*a+h2*(-1+55*a+a*h2)))))/39916800+((-89055+135135*a+h2*(-82845+270270*a+h2*(-20370+135135*a+h2*(-1926+25740*a+h2*(-75+2145*a+h2*(-1+78*a+a*h2))))))*w)/6227020800.0))))));
    // clang-format on
    return std::max(ONE_OVER_SQRT_TWO_PI * e_factor * expansion, 0.0);
}

// b = ½·exp(-(h² + t²)/2)·[erfcx(-(h+t)/√2) - erfcx(-(h-t)/√2)]: one exponential
// instead of the four of Φ·exp, so that deep out of the money keeps its digits.
double erfcx_black(double h, double t, double e_factor) {
    const double b = 0.5 * e_factor * (erfcx(-ONE_OVER_SQRT_TWO * (h + t)) - erfcx(-ONE_OVER_SQRT_TWO * (h - t)));
    return std::max(b, 0.0);
}

// b by the cumulative normal, when the first term dominates (h + t > 0.85).
double cdf_black(double x, double h, double t) {
    const double b_max = std::exp(0.5 * x);
    return std::max(norm_cdf(h + t) * b_max - norm_cdf(h - t) / b_max, 0.0);
}

// exp(x/2) - exp(-x/2) for x > 0, by its series where that cancels.
double normalised_intrinsic(double x) {
    if (x <= 0) return 0.0;
    const double x2 = x * x;
    if (x2 < 98.0 * std::sqrt(std::sqrt(std::numeric_limits<double>::epsilon())))
        return x * (1 + x2 * (1.0 / 24.0 + x2 * (1.0 / 1920.0 + x2 * (1.0 / 322560.0 + x2 / 92897280.0))));
    return 2.0 * std::sinh(0.5 * x);
}

}  // namespace

double log_moneyness(double forward, double strike) {
    const double ratio = forward / strike;
    // ln(F/K) keeps its digits near the money; the difference of the logarithms
    // serves where the ratio overflows or underflows.
    if (std::isnormal(ratio)) return std::log(ratio);
    return std::log(forward) - std::log(strike);
}

BlackAndVega normalised_black_call_and_vega(double x, double s) {
    // An in-the-money call is its intrinsic value plus the out-of-the-money
    // call at -x (put-call parity with reciprocal strike); the vega is even in x.
    if (x > 0) {
        BlackAndVega otm = normalised_black_call_and_vega(-x, s);
        otm.b += normalised_intrinsic(x);
        return otm;
    }
    if (!(s > 0)) return {0.0, x == 0 ? ONE_OVER_SQRT_TWO_PI : 0.0};
    if (std::isinf(s)) return {std::exp(0.5 * x), 0.0};
    const double h = x / s;
    const double t = 0.5 * s;
    // exp(-(h² + t²)/2): √(2π) times the vega, and a factor of b in three regions.
    const double e_factor = std::exp(-0.5 * (h * h + t * t));
    double b;
    // The regions of Jäckel's "Let's Be Rational", tested without dividing by s.
    if (x < s * ASYMPTOTIC_H && 0.5 * s * s + x < s * (SMALL_T + ASYMPTOTIC_H)) b = asymptotic_black(h, t, e_factor);
    else if (t < SMALL_T) b = small_t_black(h, t, e_factor);
    else if (x + 0.5 * s * s > 0.85 * s) b = cdf_black(x, h, t);
    else b = erfcx_black(h, t, e_factor);
    return {b, ONE_OVER_SQRT_TWO_PI * e_factor};
}

double normalised_black_call(double x, double s) { return normalised_black_call_and_vega(x, s).b; }

double normalised_vega(double x, double s) {
    if (!(s > 0)) return x == 0 ? ONE_OVER_SQRT_TWO_PI : 0.0;
    const double h = x / s;
    const double t = 0.5 * s;
    return ONE_OVER_SQRT_TWO_PI * std::exp(-0.5 * (h * h + t * t));
}

double black_price(double forward, double strike, double expiry, double vol, double discount, bool is_call) {
    if (!(forward > 0) || !(strike > 0) || !(expiry >= 0) || !(vol >= 0) || std::isnan(discount)) return NAN_VALUE;
    if (std::isinf(forward) || std::isinf(strike)) return NAN_VALUE;
    const double intrinsic = std::max(is_call ? forward - strike : strike - forward, 0.0);
    const double s = vol * std::sqrt(expiry);
    // 0·inf: an infinite volatility over no time leaves the intrinsic value.
    if (!(s > 0)) return discount * intrinsic;
    // The time value is the out-of-the-money option's: b at -|x| (a call for
    // F < K, a put for F > K by symmetry of the normalised formula).
    const double x = log_moneyness(forward, strike);
    const double time_value = std::sqrt(forward) * std::sqrt(strike) * normalised_black_call(-std::fabs(x), s);
    // Rounding must not lift the price above its bound.
    return discount * std::min(intrinsic + time_value, is_call ? forward : strike);
}

}  // namespace tamrix::vol
