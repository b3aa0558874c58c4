#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/least_squares.hpp"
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
// mean 0 and deviation 1, fitted on the paths where `live` is true by a QR
// factorisation (LeastSquaresQR). Each regressor has one entry per path or one
// entry (a constant, which adds nothing). Basis functions the live paths cannot
// tell apart are dropped; no live path gives an estimate of 0 everywhere.
// Never NaN for finite inputs.
util::ValueVec regression_estimate(const std::vector<util::ValueVec>& regressors, const util::ValueVec& target,
                                   const std::vector<bool>& live, unsigned degree);

// Buffers kept from one regression to the next, so that a walk with many
// choices allocates (and touches fresh pages) once.
struct RegressionWorkspace {
    util::ValueVec weight, y, estimate;
    std::vector<util::ValueVec> x, cols;
    std::vector<unsigned char> take;
    LeastSquaresQR qr;
};

// regression_estimate into `estimate`, with the buffers of `ws`: the caller
// fills ws.weight (1 on the fitted paths, 0 elsewhere) and ws.y (the finite
// target there, 0 elsewhere).
void regression_estimate(RegressionWorkspace& ws, const std::vector<Regressor>& regressors, unsigned degree,
                         util::ValueVec& estimate);

// A polynomial fitted on one regressor r, in x = (d - mean_d) * inv with
// d = r - c about a fitted value c: r scaled to mean 0 and deviation 1 on the
// fitted paths.
struct OneRegressorFit {
    double c, mean_d, inv;
    std::vector<double> coef;  // in x^k
    // The estimate at r; a non-finite r reads as the mean; never NaN.
    double at(double r) const {
        const double x = std::isfinite(r) ? ((r - c) - mean_d) * inv : 0.0;
        double e = coef.back();
        for (std::size_t a = coef.size() - 1; a-- > 0;) e = e * x + coef[a];
        return std::isfinite(e) ? e : 0.0;
    }
};

// Two paths side by side in one 16-byte vector (GCC and Clang vector
// extensions), so that the loops over paths run two at a time.
using PathPair = double __attribute__((vector_size(2 * sizeof(double))));

// x is a finite number; the comparison form vectorises where std::isfinite may not.
inline bool is_finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

// The fit of one regressor r; wy(i) gives the weight (1 on a fitted path, 0
// elsewhere) and the target of path i. Paths where r is not finite are left
// out. Two passes: the mean and deviation of r on the fitted paths, then the
// powers of r so scaled, with the target, as rows of a QR factorisation
// (qr's buffers are reused). None when r does not vary on the fitted paths.
template <class WeightAndTarget>
std::optional<OneRegressorFit> fit_one_regressor(const double* r, std::size_t n, unsigned degree,
                                                 WeightAndTarget wy, LeastSquaresQR& qr) {
    std::size_t first = 0;
    while (first < n && !(wy(first).first != 0.0 && std::isfinite(r[first]))) ++first;
    if (first == n) return std::nullopt;
    const double c = r[first];
    // (fitted, d = r - c, target) of path i; d and the target are 0 on a path left out
    auto path = [&](std::size_t i) {
        const auto [w, y] = wy(i);
        const bool in = (w != 0.0) & is_finite(r[i]);
        return std::tuple{in, in ? r[i] - c : 0.0, in ? y : 0.0};
    };
    // Count, sum and sum of squares of d, two paths at a time with a running
    // sum per lane. The paths before `first` add nothing.
    PathPair s0{}, s1{}, s2{};
    std::size_t i = first;
    for (; i + 2 <= n; i += 2) {
        const auto [ina, da, ya] = path(i);
        const auto [inb, db, yb] = path(i + 1);
        const PathPair d{da, db};
        s0 += PathPair{ina ? 1.0 : 0.0, inb ? 1.0 : 0.0};
        s1 += d;
        s2 += d * d;
    }
    double count = s0[0] + s0[1], sum = s1[0] + s1[1], sq = s2[0] + s2[1];
    if (i < n) {
        const auto [in, d, y] = path(i);
        count += in ? 1.0 : 0.0;
        sum += d;
        sq += d * d;
    }
    if (count < 2.0) return std::nullopt;
    const double mean_d = sum / count;
    const double var = (sq - sum * mean_d) / (count - 1.0);
    if (!(var > 0.0) || !std::isfinite(var)) return std::nullopt;
    const double inv = 1.0 / std::sqrt(var);
    // The rows (1, x, ..., x^degree, target), x = (d - mean_d) * inv.
    qr.reset(degree + 1);
    // `deg` is a compile-time constant for the degrees a dataset may ask for
    // (up to 8), so that the inner loop unrolls.
    auto rows = [&](auto deg) {
        const unsigned D = deg;
        for (std::size_t j = first; j < n; ++j) {
            const auto [in, d, y] = path(j);
            const double x = (d - mean_d) * inv;
            double p = 1.0;
            for (unsigned k = 0; k <= D; ++k) {
                qr.put(k, p);
                p *= x;
            }
            qr.put(D + 1, y);
            qr.keep_row(in);
        }
    };
    switch (degree) {
        case 0: rows(std::integral_constant<unsigned, 0>{}); break;
        case 1: rows(std::integral_constant<unsigned, 1>{}); break;
        case 2: rows(std::integral_constant<unsigned, 2>{}); break;
        case 3: rows(std::integral_constant<unsigned, 3>{}); break;
        case 4: rows(std::integral_constant<unsigned, 4>{}); break;
        case 5: rows(std::integral_constant<unsigned, 5>{}); break;
        case 6: rows(std::integral_constant<unsigned, 6>{}); break;
        case 7: rows(std::integral_constant<unsigned, 7>{}); break;
        case 8: rows(std::integral_constant<unsigned, 8>{}); break;
        default: rows(degree);
    }
    return OneRegressorFit{c, mean_d, inv, qr.solve()};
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
