#include "vol/implied_vol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vol/black.hpp"
#include "vol/normal.hpp"

namespace tamrix::vol {

namespace {

constexpr double EPS = std::numeric_limits<double>::epsilon();
constexpr double TINY = std::numeric_limits<double>::min();
constexpr double HUGE_VALUE = std::numeric_limits<double>::max();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double SQRT_THREE = 1.732050807568877293527446341505872366942805253810;
constexpr double SQRT_ONE_OVER_THREE = 0.577350269189625764509148780501957455647601751270;
constexpr double TWO_PI = 6.283185307179586476925286766559005768394338798750;
constexpr double TWO_PI_OVER_SQRT_TWENTY_SEVEN = 1.209199576156145233729385505094770488189377498728;
constexpr double PI_OVER_SIX = 0.523598775598298873077107230546583814032861566563;
constexpr double SQRT_PI_OVER_TWO = 1.253314137315500251207882642405522626503493370305;

// Two steps of third order from the rational guesses reach machine precision;
// more are taken only while the last step was above ε^(1/3) relative (whose
// cube is below ε), which happens for extreme |x| or after bisection.
constexpr int USUAL_ITERATIONS = 2;
constexpr int MAX_ITERATIONS = 12;
const double CONVERGED_STEP = std::cbrt(EPS);

// Control parameters of the rational cubic (Delbourgo & Gregory 1985): above
// the maximum it is linear, below the minimum it would have a pole.
constexpr double MIN_CONTROL = -(1.0 - 1.4901161193847656e-08);  // -(1 - √ε)
constexpr double MAX_CONTROL = 2.0 / (EPS * EPS);

bool is_zero(double x) { return std::fabs(x) < TINY; }

// The rational cubic through (x_l, y_l) and (x_r, y_r) with slopes d_l, d_r
// and control parameter r, at x.
double rational_cubic(double x, double x_l, double x_r, double y_l, double y_r, double d_l, double d_r, double r) {
    const double h = x_r - x_l;
    if (std::fabs(h) <= 0) return 0.5 * (y_l + y_r);
    const double t = (x - x_l) / h;
    if (r >= MAX_CONTROL) return y_r * t + y_l * (1 - t);
    const double omt = 1 - t;
    const double t2 = t * t;
    const double omt2 = omt * omt;
    return (y_r * t2 * t + (r * y_r - h * d_r) * t2 * omt + (r * y_l + h * d_l) * t * omt2 + y_l * omt2 * omt) /
           (1 + (r - 3) * t * omt);
}

// The least control parameter that keeps the cubic monotonic and convex (or
// concave) where the data are; s is the secant's slope.
double minimum_control(double d_l, double d_r, double s, bool prefer_shape) {
    const bool monotonic = d_l * s >= 0 && d_r * s >= 0;
    const bool convex = d_l <= s && s <= d_r;
    const bool concave = d_l >= s && s >= d_r;
    if (!monotonic && !convex && !concave) return MIN_CONTROL;
    double r1 = -HUGE_VALUE;
    double r2 = -HUGE_VALUE;
    if (monotonic) {
        if (!is_zero(s)) r1 = (d_r + d_l) / s;
        else if (prefer_shape) r1 = MAX_CONTROL;
    }
    if (convex || concave) {
        if (!is_zero(s - d_l) && !is_zero(d_r - s))
            r2 = std::max(std::fabs((d_r - d_l) / (d_r - s)), std::fabs((d_r - d_l) / (s - d_l)));
        else if (prefer_shape) r2 = MAX_CONTROL;
    } else if (monotonic && prefer_shape) {
        r2 = MAX_CONTROL;
    }
    return std::max({MIN_CONTROL, r1, r2});
}

// The control parameter that gives the cubic the second derivative `second`
// at its left (or right) end, raised to keep its shape.
double control_for_second_derivative(bool left, double x_l, double x_r, double y_l, double y_r, double d_l,
                                     double d_r, double second, bool prefer_shape) {
    const double h = x_r - x_l;
    const double secant = (y_r - y_l) / h;
    const double numerator = 0.5 * h * second + (d_r - d_l);
    const double denominator = left ? secant - d_l : d_r - secant;
    double r;
    if (is_zero(numerator)) r = 0;
    else if (is_zero(denominator)) r = numerator > 0 ? MAX_CONTROL : MIN_CONTROL;
    else r = numerator / denominator;
    return std::max(r, minimum_control(d_l, d_r, secant, prefer_shape));
}

struct MapValue {
    double f;    // the map
    double fp;   // its derivative in b
    double fpp;  // its second derivative in b
};

// The lowest branch's map f(b) = 2π/√27·|x|·Φ(-|x|/(√3·s))³, nearly linear in b
// as b -> 0, and its derivatives in b at s.
MapValue lower_map(double x, double s) {
    const double ax = std::fabs(x);
    const double z = SQRT_ONE_OVER_THREE * ax / s;
    const double y = z * z;
    const double s2 = s * s;
    const double phi_lower = norm_cdf(-z);
    const double density = norm_pdf(z);
    const double phi2 = phi_lower * phi_lower;
    const double growth = std::exp(y + 0.125 * s2);
    return {
        .f = TWO_PI_OVER_SQRT_TWENTY_SEVEN * ax * (phi2 * phi_lower),
        .fp = TWO_PI * y * phi2 * growth,
        .fpp = PI_OVER_SIX * y / (s2 * s) * phi_lower *
               (8 * SQRT_THREE * s * ax + (3 * s2 * (s2 - 8) - 8 * x * x) * phi_lower / density) * (growth * growth),
    };
}

double inverse_lower_map(double x, double f) {
    if (!(f > 0)) return 0;
    const double phi = std::cbrt(f / (TWO_PI_OVER_SQRT_TWENTY_SEVEN * std::fabs(x)));  // Φ(-|x|/(√3·s))
    return std::fabs(x / (SQRT_THREE * inverse_norm_cdf(phi)));
}

// The highest branch's map f(b) = Φ(-s/2), and its derivatives in b at s.
MapValue upper_map(double x, double s) {
    const double w = (x / s) * (x / s);
    return {
        .f = norm_cdf(-0.5 * s),
        .fp = -0.5 * std::exp(0.5 * w),
        .fpp = SQRT_PI_OVER_TWO * std::exp(w + 0.125 * s * s) * w / s,
    };
}

double inverse_upper_map(double f) { return -2.0 * inverse_norm_cdf(f); }

// The objective whose root the Householder steps find: 1/ln(b) - 1/ln(β) on
// the lowest branch, ln((b_max - β)/(b_max - b)) on the highest (where β is
// above half its bound), b - β between.
enum class Objective { lower, middle, upper };

// s + newton·[1 + halley·newton/2] / [1 + newton·(halley + hh3·newton/6)], where
// newton = -g/g', halley = g''/g' and hh3 = g'''/g' for the objective g.
double householder_step(double newton, double halley, double hh3) {
    return newton * (1 + 0.5 * halley * newton) / (1 + newton * (halley + hh3 * newton / 6));
}

// Refines s within (s_left, s_right); falls back to bisection when a step
// leaves the bracket or the steps keep reversing.
double refine(double beta, double x, double b_max, double s, double s_left, double s_right, Objective objective) {
    const double ln_beta = objective == Objective::lower ? std::log(beta) : 0.0;
    double ds = 0;
    double ds_previous = 0;
    int reversals = 0;
    for (int i = 0; i < MAX_ITERATIONS; ++i) {
        if (i > 0) {
            if (std::fabs(ds) <= (i < USUAL_ITERATIONS ? EPS : CONVERGED_STEP) * s) break;
            if (ds * ds_previous < 0) ++reversals;
            if (reversals == 3 || !(s > s_left && s < s_right)) {
                s = 0.5 * (s_left + s_right);
                if (s_right - s_left <= EPS * s) break;
                reversals = 0;
                ds = 0;
            }
        }
        ds_previous = ds;
        const auto [b, bp] = normalised_black_call_and_vega(x, s);
        if (b > beta && s < s_right) s_right = s;
        else if (b < beta && s > s_left) s_left = s;
        // b''/b' and b'''/b' of the normalised price in s.
        const double b_halley = (x / s) * (x / s) / s - 0.25 * s;
        const double b_hh3 = b_halley * b_halley - 3 * (x / (s * s)) * (x / (s * s)) - 0.25;
        switch (objective) {
            case Objective::lower:
                if (b <= 0 || bp <= 0) {
                    ds = 0.5 * (s_left + s_right) - s;  // underflow: bisect
                } else {
                    const double ln_b = std::log(b);
                    const double bpob = bp / b;
                    const double newton = (ln_beta - ln_b) * ln_b / ln_beta / bpob;
                    const double halley = b_halley - bpob * (1 + 2 / ln_b);
                    const double hh3 = b_hh3 + 2 * bpob * bpob * (1 + 3 / ln_b * (1 + 1 / ln_b)) -
                                       3 * b_halley * bpob * (1 + 2 / ln_b);
                    ds = householder_step(newton, halley, hh3);
                }
                break;
            case Objective::upper:
                if (b >= b_max || bp <= TINY) {
                    ds = 0.5 * (s_left + s_right) - s;
                } else {
                    const double gp = bp / (b_max - b);
                    const double newton = -std::log((b_max - beta) / (b_max - b)) / gp;
                    ds = householder_step(newton, b_halley + gp, b_hh3 + gp * (2 * gp + 3 * b_halley));
                }
                break;
            case Objective::middle:
                ds = householder_step((beta - b) / bp, b_halley, b_hh3);
                break;
        }
        ds = std::max(-0.5 * s, ds);
        s += ds;
    }
    return s;
}

}  // namespace

double normalised_implied_vol(double beta, double x) {
    if (std::isnan(beta) || std::isnan(x)) return NAN_VALUE;
    if (beta <= 0) return 0;
    const double b_max = std::exp(0.5 * x);
    if (beta >= b_max) return INF;

    // The four branches are split at the inflection point s_c and at the
    // points s_l, s_h where the tangent there meets 0 and b_max.
    const double s_c = std::sqrt(std::fabs(2 * x));
    const auto [b_c, v_c] = normalised_black_call_and_vega(x, s_c);
    if (beta < b_c) {
        const double s_l = s_c - b_c / v_c;
        const double b_l = normalised_black_call(x, s_l);
        if (beta < b_l) {
            const MapValue m = lower_map(x, s_l);
            const double r = control_for_second_derivative(false, 0, b_l, 0, m.f, 1, m.fp, m.fpp, true);
            double f = rational_cubic(beta, 0, b_l, 0, m.f, 1, m.fp, r);
            if (!(f > 0)) {
                // Round-off for extreme |x|: the quadratic with f(0) = 0, f'(0) = 1 and f(b_l).
                const double t = beta / b_l;
                f = (m.f * t + b_l * (1 - t)) * t;
            }
            return refine(beta, x, b_max, inverse_lower_map(x, f), TINY, s_l, Objective::lower);
        }
        const double v_l = normalised_vega(x, s_l);
        const double r = control_for_second_derivative(false, b_l, b_c, s_l, s_c, 1 / v_l, 1 / v_c, 0, false);
        const double s = rational_cubic(beta, b_l, b_c, s_l, s_c, 1 / v_l, 1 / v_c, r);
        return refine(beta, x, b_max, s, s_l, s_c, Objective::middle);
    }
    const double s_h = v_c > TINY ? s_c + (b_max - b_c) / v_c : s_c;
    const double b_h = normalised_black_call(x, s_h);
    if (beta <= b_h) {
        const double v_h = normalised_vega(x, s_h);
        const double r = control_for_second_derivative(true, b_c, b_h, s_c, s_h, 1 / v_c, 1 / v_h, 0, false);
        const double s = rational_cubic(beta, b_c, b_h, s_c, s_h, 1 / v_c, 1 / v_h, r);
        return refine(beta, x, b_max, s, s_c, s_h, Objective::middle);
    }
    const MapValue m = upper_map(x, s_h);
    const double limit = std::sqrt(HUGE_VALUE);
    double f = -HUGE_VALUE;
    if (m.fpp > -limit && m.fpp < limit) {
        const double r = control_for_second_derivative(true, b_h, b_max, m.f, 0, m.fp, -0.5, m.fpp, true);
        f = rational_cubic(beta, b_h, b_max, m.f, 0, m.fp, -0.5, r);
    }
    if (!(f > 0)) {
        // The quadratic with f(b_h), f(b_max) = 0 and f'(b_max) = -1/2.
        const double h = b_max - b_h;
        const double t = (beta - b_h) / h;
        f = (m.f * (1 - t) + 0.5 * h * t) * (1 - t);
    }
    // Near b_max the logarithmic objective; below half of it b - β is better.
    return refine(beta, x, b_max, inverse_upper_map(f), s_h, HUGE_VALUE,
                  beta > 0.5 * b_max ? Objective::upper : Objective::middle);
}

double implied_vol(double price, double forward, double strike, double expiry, double discount, bool is_call) {
    if (!std::isfinite(price) || !std::isfinite(forward) || !std::isfinite(strike) || !std::isfinite(expiry) ||
        !std::isfinite(discount))
        return NAN_VALUE;
    if (!(forward > 0) || !(strike > 0) || !(expiry >= 0) || !(discount > 0)) return NAN_VALUE;
    const double p = price / discount;
    const double intrinsic = std::max(is_call ? forward - strike : strike - forward, 0.0);
    const double upper = is_call ? forward : strike;
    // Prices within a few roundings of a bound (as a price discounted and
    // divided by the discount again) count as at the bound.
    const double fuzz = 4 * EPS;
    if (p <= intrinsic) return p >= intrinsic * (1 - fuzz) ? 0.0 : NAN_VALUE;
    if (p >= upper) return p <= upper * (1 + fuzz) && expiry > 0 ? INF : NAN_VALUE;
    if (expiry == 0) return NAN_VALUE;  // time value with no time left
    const double x = -std::fabs(log_moneyness(forward, strike));
    const double beta = (p - intrinsic) / (std::sqrt(forward) * std::sqrt(strike));
    return normalised_implied_vol(beta, x) / std::sqrt(expiry);
}

}  // namespace tamrix::vol
