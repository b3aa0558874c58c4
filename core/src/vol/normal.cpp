/*
 * Provides the scaled complementary error function erfcx, the normal density, the cumulative
 * normal and its inverse as stateless free functions. erfcx evaluates one of three rational
 * approximations on |x|, then reflects negative arguments through 2·exp(x²), using exp_square so
 * that the rounding of x² is not magnified. The inverse uses one rational in q = u - 0.5 near the
 * centre and two in √(-ln p) in the tails, restoring the sign by symmetry. Every coefficient table
 * is evaluated by the same Horner helper, poly.
 */
#include "vol/normal.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tamrix::vol {

namespace {

constexpr double ONE_OVER_SQRT_TWO = 0.7071067811865475244008443621048490392848359376887;
constexpr double ONE_OVER_SQRT_PI = 0.56418958354775628695;

// exp(x²) without the rounding of x² magnified by the exponential: x is split
// into a part with four fractional bits, whose square is exact, and the rest.
double exp_square(double x) {
    if (std::fabs(x) < 1.0) return std::exp(x * x);  // x² rounds to within ε/2 of below 1
    // For x = 2.3, head = trunc(36.8)/16 = 2.25, whose square 5.0625 is exact; the remainder
    // factor is (0.05)(4.55) = 0.2275, a small exponent whose rounding stays small.
    const double head = std::trunc(x * 16.0) / 16.0;
    return std::exp(head * head) * std::exp((x - head) * (x + head));
}

// c[0] + c[1]·y + c[2]·y² + ... by Horner's rule.
template <std::size_t N>
double poly(const double (&c)[N], double y) {
    double r = c[N - 1];
    // The condition i-- > 0 counts an unsigned index down without wrapping: for N = 5 the body
    // runs with i = 3, 2, 1, 0 after starting from c[4].
    for (std::size_t i = N - 1; i-- > 0;) r = r * y + c[i];
    return r;
}

}  // namespace

double erfcx(double x) {
    // W. J. Cody's rational Chebyshev approximations (Math. Comp. 1969): erf on
    // |x| <= 0.46875, erfcx itself on 0.46875 < |x| <= 4 and in 1/x² beyond.
    if (std::isnan(x)) return x;
    const double y = std::fabs(x);
    double r;
    if (y <= 0.46875) {
        static constexpr double a[] = {3209.37758913846947, 377.485237685302021, 113.864154151050156,
                                       3.1611237438705656, 0.185777706184603153};
        static constexpr double b[] = {2844.23683343917062, 1282.61652607737228, 244.024637934444173,
                                       23.6012909523441209, 1.0};
        const double ysq = y * y;
        // This uses the signed x rather than y because erf is odd, so 1 - erf(x) gives erfc for
        // both signs and this branch needs no reflection.
        return (1.0 - x * poly(a, ysq) / poly(b, ysq)) * std::exp(ysq);
    }
    if (y <= 4.0) {
        static constexpr double c[] = {1230.33935479799725, 2051.07837782607147, 1712.04761263407058,
                                       881.95222124176909,  298.635138197400131, 66.1191906371416295,
                                       8.88314979438837594, 0.564188496988670089, 2.15311535474403846e-8};
        static constexpr double d[] = {1230.33935480374942, 3439.36767414372164, 4362.61909014324716,
                                       3290.79923573345963, 1621.38957456669019, 537.181101862009858,
                                       117.693950891312499, 15.7449261107098347, 1.0};
        r = poly(c, y) / poly(d, y);
    } else if (y >= 6.71e7) {
        r = ONE_OVER_SQRT_PI / y;  // the next term, below 1/(2y²), is lost in rounding
    } else {
        static constexpr double p[] = {6.58749161529837803e-4, 0.0160837851487422766, 0.125781726111229246,
                                       0.360344899949804439,   0.305326634961232344,  0.0163153871373020978};
        static constexpr double q[] = {0.00233520497626869185, 0.0605183413124413191, 0.527905102951428412,
                                       1.87295284992346047,    2.56852019228982242,   1.0};
        const double z = 1.0 / (y * y);
        // The series is in z = 1/y², and the bracket tends to 1/√π as y grows, which matches
        // erfcx(y) ≈ 1/(y√π).
        r = (ONE_OVER_SQRT_PI - z * poly(p, z) / poly(q, z)) / y;
    }
    // For positive x, r is already erfcx(x); for x = 0 the first branch has already returned.
    if (x > 0) return r;
    // erfcx(-y) = 2·exp(y²) - erfcx(y), which overflows below -26.628.
    if (x < -26.628) return std::numeric_limits<double>::infinity();
    // For x = -5 this returns 2·exp(25) - erfcx(5), and exp_square keeps the first term's relative
    // accuracy.
    return 2.0 * exp_square(x) - r;
}

double norm_pdf(double z) { return ONE_OVER_SQRT_TWO_PI * std::exp(-0.5 * z * z); }

// Writing Φ(z) as erfc(-z/√2)/2 keeps relative accuracy deep in the lower tail, where 1 - Φ(-z)
// would cancel to zero.
double norm_cdf(double z) { return 0.5 * std::erfc(-z * ONE_OVER_SQRT_TWO); }

double inverse_norm_cdf(double u) {
    // Wichura's algorithm AS 241 (Appl. Statist. 1988), PPND16.
    if (u <= 0) return -std::numeric_limits<double>::infinity();
    if (u >= 1) return std::numeric_limits<double>::infinity();
    const double q = u - 0.5;
    // The central region covers 0.075 <= u <= 0.925, and r = 0.425² - q² stays within [0,
    // 0.180625].
    if (std::fabs(q) <= 0.425) {
        static constexpr double a[] = {3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
                                       1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                                       3.3430575583588128105e+4, 2.5090809287301226727e+3};
        static constexpr double b[] = {1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2,
                                       5.3941960214247511077e+3, 2.1213794301586595867e+4, 3.9307895800092710610e+4,
                                       2.8729085735721942674e+4, 5.2264952788528545610e+3};
        const double r = 0.180625 - q * q;
        return q * poly(a, r) / poly(b, r);
    }
    // The smaller of u and 1 - u is the tail probability p, so r = √(-ln p) is positive and grows
    // into the tail.
    double r = std::sqrt(-std::log(q < 0 ? u : 1.0 - u));
    double z;
    // r < 5 means p > e^-25; smaller tail probabilities use the second rational, shifted by 5.
    if (r < 5.0) {
        static constexpr double c[] = {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
                                       3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
                                       2.27238449892691845833e-2, 7.74545014278341407640e-4};
        static constexpr double d[] = {1.0, 2.05319162663775882187e0, 1.67638483018380384940e0,
                                       6.89767334985100004550e-1, 1.48103976427480074590e-1, 1.51986665636164571966e-2,
                                       5.47593808499534494600e-4, 1.05075007164441684324e-9};
        r -= 1.6;
        z = poly(c, r) / poly(d, r);
    } else {
        static constexpr double e[] = {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
                                       2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                                       2.71155556874348757815e-5, 2.01033439929228813265e-7};
        static constexpr double f[] = {1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1,
                                       1.48753612908506148525e-2, 7.86869131145613259100e-4, 1.84631831751005468180e-5,
                                       1.42151175831644588870e-7, 2.04426310338993978564e-15};
        r -= 5.0;
        z = poly(e, r) / poly(f, r);
    }
    // Both tail rationals give the upper-tail quantile, so the sign of q supplies the lower tail
    // by symmetry.
    return q < 0 ? -z : z;
}

}  // namespace tamrix::vol
