#pragma once
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "util/values.hpp"

namespace tamrix::timetable { class TimeTable; }

namespace tamrix::model {

// How the Monte Carlo driver takes a ">" or "<" choice made before the
// contract's last date.
struct ExerciseRule {
    enum class Kind { Pathwise, Regression };
    Kind kind = Kind::Pathwise;
    // Names valued at the choice's time as the regression's state; empty means
    // every asset of the contract that the process supplies there.
    std::vector<std::string> regressors;
    unsigned basis_degree = 2;
};

// The least-squares estimate, on every path, of `target` given the regressors:
// polynomials up to `degree` (cross terms included) in the regressors scaled to
// mean 0 and deviation 1, fitted on the paths where `live` is true. Each
// regressor has one entry per path or one entry (a constant, which adds
// nothing). Basis functions the live paths cannot tell apart are dropped; no
// live path gives an estimate of 0 everywhere. Never NaN for finite inputs.
util::ValueVec regression_estimate(const std::vector<util::ValueVec>& regressors, const util::ValueVec& target,
                                   const std::vector<bool>& live, unsigned degree);

// Buffers kept from one regression to the next, so that a walk with many
// choices allocates (and touches fresh pages) once.
struct RegressionWorkspace {
    util::ValueVec weight, y, wa;
    std::vector<util::ValueVec> x, cols;
};

// regression_estimate into `estimate`, with the buffers of `ws`: the caller
// fills ws.weight (1 on the fitted paths, 0 elsewhere) and ws.y (the finite
// target there, 0 elsewhere).
void regression_estimate(RegressionWorkspace& ws, const std::vector<util::ValueVec>& regressors, unsigned degree,
                         util::ValueVec& estimate);

// Solves (A'A) c = A'y (m x m, row-major) by Cholesky of the Jacobi-scaled
// matrix; a pivot lost to rounding drops its basis function (coefficient 0).
std::vector<double> solve_normal_equations(const std::vector<double>& ata, const std::vector<double>& aty,
                                           std::size_t m);

// A polynomial fitted on one regressor r, in d = r - c about a fitted value c
// (the fit does not depend on the shift or scale of its variable).
struct OneRegressorFit {
    double c, mean_d, inv;
    std::vector<double> coef;  // in (d * inv)^k
    // The estimate at r; a non-finite r reads as the mean; never NaN.
    double at(double r) const {
        const double v = (std::isfinite(r) ? r - c : mean_d) * inv;
        double e = coef.back();
        for (std::size_t a = coef.size() - 1; a-- > 0;) e = e * v + coef[a];
        return std::isfinite(e) ? e : 0.0;
    }
    // From the power sums sum[k] = Σ w d^k (k <= 2 degree) and ty[k] = Σ w y d^k;
    // none when r does not vary on the fitted paths.
    static std::optional<OneRegressorFit> from_sums(double c, const std::vector<double>& sum,
                                                    const std::vector<double>& ty, unsigned degree);
};

// The fit of one regressor r in a single pass; wy(i) gives the weight (1 on a
// fitted path, 0 elsewhere) and the target of path i. Paths where r is not
// finite are left out. None when r does not vary on the fitted paths.
template <class WeightAndTarget>
std::optional<OneRegressorFit> fit_one_regressor(const double* r, std::size_t n, unsigned degree,
                                                 WeightAndTarget wy) {
    std::size_t first = 0;
    while (first < n && !(wy(first).first != 0.0 && std::isfinite(r[first]))) ++first;
    if (first == n) return std::nullopt;
    const double c = r[first];
    std::vector<double> sum(2 * degree + 1, 0.0), ty(degree + 1, 0.0);
    if (degree == 2) {
        // the default basis written out, so that the loop stays tight
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, t0 = 0, t1 = 0, t2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto [w0, y] = wy(i);
            const bool ok = std::isfinite(r[i]);
            const double w = ok ? w0 : 0.0;
            const double d = ok ? r[i] - c : 0.0;
            const double wd = w * d, wd2 = wd * d, wyi = w * y;
            s0 += w;
            s1 += wd;
            s2 += wd2;
            s3 += wd2 * d;
            s4 += wd2 * d * d;
            t0 += wyi;
            t1 += wyi * d;
            t2 += wyi * d * d;
        }
        sum = {s0, s1, s2, s3, s4};
        ty = {t0, t1, t2};
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const auto [w0, y] = wy(i);
            const bool ok = std::isfinite(r[i]);
            const double w = ok ? w0 : 0.0;
            const double d = ok ? r[i] - c : 0.0;
            double p = 1.0;
            for (unsigned e = 0; e <= 2 * degree; ++e) {
                sum[e] += w * p;
                if (e <= degree) ty[e] += w * y * p;
                p *= d;
            }
        }
    }
    return OneRegressorFit::from_sums(c, sum, ty, degree);
}

// The one regressor with an entry per path (of n) when exactly one has; the
// others are constants. Such a regression is fitted in a single pass.
const util::ValueVec* only_path_regressor(const std::vector<util::ValueVec>& regressors, std::size_t n);

// True when a ">" or "<" choice comes before the timetable's last date: its
// tracks may hold value from later events, which a path-by-path choice sees.
bool has_early_choice(const timetable::TimeTable& tt);

}  // namespace tamrix::model
