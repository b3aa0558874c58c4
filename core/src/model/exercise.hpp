#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/values.hpp"

namespace tamrix::timetable {
class TimeTable;
struct Op;
}  // namespace tamrix::timetable
namespace tamrix::ledger { class Ledger; }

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

// One regressor: an entry per path, or one entry (a constant).
using Regressor = std::span<const double>;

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
    util::ValueVec weight, y, wa, estimate;
    std::vector<util::ValueVec> x, cols;
    std::vector<unsigned char> take;
};

// regression_estimate into `estimate`, with the buffers of `ws`: the caller
// fills ws.weight (1 on the fitted paths, 0 elsewhere) and ws.y (the finite
// target there, 0 elsewhere).
void regression_estimate(RegressionWorkspace& ws, const std::vector<Regressor>& regressors, unsigned degree,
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

// Two paths side by side in one 16-byte vector (GCC and Clang vector
// extensions), so that the loops over paths run two at a time.
using PathPair = double __attribute__((vector_size(2 * sizeof(double))));

// x is a finite number; the comparison form vectorises where std::isfinite may not.
inline bool is_finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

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
    auto weighted = [&](std::size_t i) {
        const auto [w0, y] = wy(i);
        const bool ok = is_finite(r[i]);
        return std::tuple{ok ? w0 : 0.0, ok ? r[i] - c : 0.0, y};
    };
    if (degree == 2) {
        // The default basis written out, two paths at a time: each power sum
        // keeps one running sum per lane, added up at the end. As weights are
        // 0 or 1, a path left out gives d = y = 0 rather than being multiplied
        // by its weight. The paths before `first` add nothing.
        PathPair s0{}, s1{}, s2{}, s3{}, s4{}, t0{}, t1{}, t2{};
        const PathPair zero{}, one{1.0, 1.0};
        auto add = [&](auto in, PathPair d, PathPair y) {
            const PathPair d2 = d * d, d3 = d2 * d, yd = y * d;
            s0 += in ? one : zero;
            s1 += d;
            s2 += d2;
            s3 += d3;
            s4 += d3 * d;
            t0 += y;
            t1 += yd;
            t2 += yd * d;
        };
        std::size_t i = first;
        for (; i + 2 <= n; i += 2) {
            const auto [wa, ya] = wy(i);
            const auto [wb, yb] = wy(i + 1);
            const PathPair ri{r[i], r[i + 1]};
            const auto in = ((ri - ri) == zero) & (PathPair{wa, wb} != zero);  // fitted, r finite
            add(in, in ? ri - c : zero, in ? PathPair{ya, yb} : zero);
        }
        if (i < n) {
            const auto [w, d, y] = weighted(i);
            const bool in = w != 0.0;
            add(zero != PathPair{in ? 1.0 : 0.0, 0.0}, PathPair{in ? d : 0.0, 0.0}, PathPair{in ? y : 0.0, 0.0});
        }
        sum = {s0[0] + s0[1], s1[0] + s1[1], s2[0] + s2[1], s3[0] + s3[1], s4[0] + s4[1]};
        ty = {t0[0] + t0[1], t1[0] + t1[1], t2[0] + t2[1]};
    } else {
        for (std::size_t i = first; i < n; ++i) {
            const auto [w, d, y] = weighted(i);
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
const Regressor* only_path_regressor(const std::vector<Regressor>& regressors, std::size_t n);

// Decides the ">" or "<" choice of `event` on `track` by regression on the
// regressors x: the track takes `value` on the paths where value is live
// (positive for ">", finite for "<") and the estimated gain of taking it over
// the track's own value is positive; elsewhere the track keeps its value. The
// ledger records the choice and its cashflows as `flags` ask.
void regression_choice(ledger::Ledger& ledger, RegressionWorkspace& ws, const timetable::Op& op,
                       std::uint64_t track, const util::ValueVec& value, std::uint64_t event, std::uint32_t flags,
                       const std::vector<Regressor>& x, unsigned degree);

// True when a ">" or "<" choice comes before the timetable's last date: its
// tracks may hold value from later events, which a path-by-path choice sees.
bool has_early_choice(const timetable::TimeTable& tt);

}  // namespace tamrix::model
