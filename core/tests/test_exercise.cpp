/*
 * Tests the regression estimator, the choice decided by regression, and the store that keeps
 * regressor copies per event. Estimates are checked against polynomials the fit should reproduce
 * exactly, against live-path masks, against degenerate inputs that must stay finite, and against
 * least squares solved directly in long double. The choice test recomputes the gain and its
 * estimate itself, then requires regression_choice to write the value to track 1 exactly where
 * that estimate is positive. It runs each choice case with and without choice records and requires
 * the same values from both runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ledger/ledger.hpp"
#include "model/exercise.hpp"
#include "model/regressor_store.hpp"
#include "timetable/op.hpp"

namespace {

using tamrix::model::regression_estimate;
using tamrix::util::ValueVec;
namespace ledger = tamrix::ledger;
namespace model = tamrix::model;

// The target is a degree-2 polynomial in x and z, including the cross term x*z, so a degree-2 fit
// on both regressors must reproduce it up to rounding. The tolerance scales with |y|.
TEST(Regression, FitsAPolynomialOfItsDegreeExactly) {
    ValueVec x(50), y(50), z(50);
    for (int i = 0; i < 50; ++i) {
        x[i] = 30.0 + 0.3 * i;
        z[i] = std::sin(i);
        y[i] = 2.0 - 0.5 * x[i] + 0.01 * x[i] * x[i] + 3.0 * x[i] * z[i];
    }
    const auto est = regression_estimate({x, z}, y, std::vector<bool>(50, true), 2);
    for (int i = 0; i < 50; ++i) EXPECT_NEAR(est[i], y[i], 1e-9 * (1.0 + std::abs(y[i]))) << i;
    // one regressor, for each degree's code path
    for (unsigned degree : {2u, 3u}) {
        ValueVec q(50);
        // For degree 3 a cubic term is added, so each degree must reproduce a polynomial of its
        // own degree.
        for (int i = 0; i < 50; ++i) q[i] = 2.0 - 0.5 * x[i] + 0.01 * x[i] * x[i] + (degree == 3 ? 1e-4 * x[i] * x[i] * x[i] : 0.0);
        const auto one = regression_estimate({x}, q, std::vector<bool>(50, true), degree);
        for (int i = 0; i < 50; ++i) EXPECT_NEAR(one[i], q[i], 1e-8 * (1.0 + std::abs(q[i]))) << degree << " " << i;
    }
}

TEST(Regression, FitsOnLivePathsOnlyAndEstimatesEveryPath) {
    // The three live paths lie on y = 10x, while the dead ones carry -100, which would bend the
    // fit if they were used. The dead paths still get the line's value, so x = 5 gives 50.
    ValueVec x{1, 2, 3, 4, 5, 6}, y{10, 20, 30, -100, -100, -100};
    const std::vector<bool> live{true, true, true, false, false, false};
    // Degree 1: a straight line through the live paths.
    const auto est = regression_estimate({x}, y, live, 1);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(est[i], 10.0 * x[i], 1e-9) << i;
}

// Repeated and constant regressors, a single live path, no live path, and
// non-finite targets: never a NaN.
TEST(Regression, DegenerateProblemsGiveFiniteEstimates) {
    const ValueVec x{1, 2, 3, 4}, y{1, 2, 3, 4};
    const std::vector<bool> all(4, true), one{false, true, false, false}, none(4, false);
    struct Case {
        const char* name;
        std::vector<ValueVec> regressors;
        ValueVec target;
        std::vector<bool> live;
    };
    // Each case must return one finite estimate per path, whatever the inputs.
    const std::vector<Case> cases{
        {"repeated", {x, x}, y, all},
        {"constant", {ValueVec(4, 7.0), ValueVec{3.0}}, y, all},
        {"one live path", {x}, y, one},
        {"no live path", {x}, y, none},
        {"nan target", {x}, {1, NAN, 3, INFINITY}, all},
        {"nan regressor", {{1, NAN, 3, 4}}, y, all},
    };
    for (const auto& c : cases) {
        const auto est = regression_estimate(c.regressors, c.target, c.live, 2);
        ASSERT_EQ(est.size(), 4u) << c.name;
        for (double v : est) EXPECT_TRUE(std::isfinite(v)) << c.name;
    }
    // With no live path every estimate is exactly zero, not just finite.
    const auto dead = regression_estimate({x}, y, none, 2);
    for (double v : dead) EXPECT_EQ(v, 0.0);
    // the mean of the live targets where nothing varies
    const auto flat = regression_estimate({ValueVec(4, 7.0)}, y, all, 2);
    for (double v : flat) EXPECT_NEAR(v, 2.5, 1e-12);
}

// The single-pass fit of one regressor against least squares solved directly
// (long double normal equations of 1, s, s^2 on the live, finite paths), on
// paths that leave the two-path loop a tail (not live), with a missing regressor.
TEST(Regression, OneRegressorFitIsTheLeastSquaresFit) {
    const std::size_t n = 1002;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> z;
    ValueVec s(n), y(n);
    std::vector<bool> live(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = 36.0 * std::exp(0.2 * z(rng));
        y[i] = std::max(0.0, 40.0 - s[i]) + z(rng);
        // Every third path is dead, so the fit sees only two thirds of the paths.
        live[i] = i % 3 != 0;
    }
    // Path 7 has no regressor value. The reference fit skips it, and the test only requires its
    // estimate to be finite.
    s[7] = NAN;
    live[n - 1] = false;  // the tail of the two-path loop, left out
    // Augmented normal equations: columns 0 to 2 hold the sums of p[r]*p[c], and column 3 holds
    // the sums of p[r]*y.
    long double a[3][4] = {};
    for (std::size_t i = 0; i < n; ++i) {
        if (!live[i] || !std::isfinite(s[i])) continue;
        const long double p[3] = {1.0L, s[i], static_cast<long double>(s[i]) * s[i]};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) a[r][c] += p[r] * p[c];
            a[r][3] += p[r] * y[i];
        }
    }
    // Forward elimination without pivoting. The pivots stay nonzero because the Gram matrix of 1,
    // s and s^2 over many distinct s is positive definite.
    for (int k = 0; k < 3; ++k)
        for (int r = k + 1; r < 3; ++r) {
            const long double f = a[r][k] / a[k][k];
            for (int c = k; c < 4; ++c) a[r][c] -= f * a[k][c];
        }
    long double coef[3];
    // Back substitution from the last unknown upward gives the coefficients of 1, s and s^2.
    for (int r = 2; r >= 0; --r) {
        coef[r] = a[r][3];
        for (int c = r + 1; c < 3; ++c) coef[r] -= a[r][c] * coef[c];
        coef[r] /= a[r][r];
    }
    const auto est = regression_estimate({s}, y, live, 2);
    EXPECT_TRUE(std::isfinite(est[7]));
    // Dead paths are compared too, since the fitted polynomial is applied on every path.
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 7) continue;
        const double want = static_cast<double>(coef[0] + coef[1] * s[i] + coef[2] * s[i] * s[i]);
        ASSERT_NEAR(est[i], want, 1e-9 * (1.0 + std::abs(want))) << i;
    }
}

// A choice decided by regression takes the value exactly where the value is
// live and the estimate of its gain over the track is positive, as
// regression_estimate fits it; the same with or without the choice records.
TEST(RegressionChoice, TakesTheValueWhereTheEstimatedGainIsPositive) {
    const std::size_t n = 2001;  // odd: the two-path loop has a tail
    std::mt19937_64 rng(7);
    std::normal_distribution<double> z;
    ValueVec spot(n), value(n), hold(n), other(n);
    for (std::size_t i = 0; i < n; ++i) {
        spot[i] = 36.0 * std::exp(0.2 * z(rng));
        value[i] = 40.0 - spot[i];
        // The continuation value on the track is noisy but correlated with spot, so the sign of
        // the estimated gain varies across paths.
        hold[i] = 0.8 * std::max(0.0, 40.0 - spot[i]) + 1.0 + 0.3 * z(rng);
        other[i] = z(rng);
    }
    spot[5] = NAN;  // a regressor missing on one path
    struct Case {
        const char* name;
        const char* op;
        bool broadcast, fresh, two_regressors;
    };
    const std::vector<Case> cases{
        {"max", ">", false, false, false},
        {"min", "<", false, false, false},
        {"one value", ">", true, false, false},
        {"fresh track", ">", false, true, false},
        {"two regressors", ">", false, false, true},
        {"min, two regressors", "<", false, false, true},
    };
    for (const auto& c : cases) {
        const auto op = tamrix::timetable::Op::parse(c.op);
        const bool is_max = op.is_max();
        // The broadcast case passes a single value, read at each path through bcast.
        const ValueVec v = c.broadcast ? ValueVec{3.0} : value;
        const ValueVec h = c.fresh ? ValueVec(n, 0.0) : hold;
        std::vector<ValueVec> x{spot};
        if (c.two_regressors) x.push_back(other);
        std::vector<bool> live(n);
        ValueVec gain(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double vi = tamrix::util::bcast(v, i);
            // For max the gain is value minus hold, for min hold minus value. A max path is live
            // only where the value is positive, a min path wherever it is finite, and the gain
            // must also be finite.
            gain[i] = is_max ? vi - h[i] : h[i] - vi;
            live[i] = (is_max ? vi > 0.0 : std::isfinite(vi)) && std::isfinite(gain[i]);
        }
        const ValueVec estimate = regression_estimate(x, gain, live, 2);
        const std::vector<model::Regressor> spans(x.begin(), x.end());
        std::size_t taken = 0;
        std::vector<ValueVec> results;
        // Run once without records and once with choice and cashflow records, to check that
        // recording does not change the values.
        for (std::uint32_t flags : {0u, ledger::FLAG_CHOICES | ledger::FLAG_CASHFLOW}) {
            ledger::Ledger l(n);
            // Unless the case is fresh, track 1 starts from hold. A fresh track is expected to
            // behave as all zeros.
            if (!c.fresh) l.pvs_by_track_mut()[1] = h;
            model::RegressionWorkspace ws;
            // Track 1, event 9, degree 2, matching the estimate computed above.
            model::regression_choice(l, ws, op, 1, v, 9, flags, spans, 2);
            const ValueVec& pv = **l.pv_vec(1);
            for (std::size_t i = 0; i < n; ++i) {
                const bool take = live[i] && estimate[i] > 0.0;
                ASSERT_EQ(pv[i], take ? tamrix::util::bcast(v, i) : h[i]) << c.name << " path " << i;
                if (flags) {
                    // The choice record for event 9 and track 1 is 1 exactly on taken paths.
                    ASSERT_EQ(l.choices().by_event.at(9).at(1)[i], take ? 1u : 0u) << c.name << " path " << i;
                }
                taken += take;
            }
            results.push_back(pv);
        }
        EXPECT_EQ(results[0], results[1]) << c.name;
        // both decisions occur, so the comparison above says something
        EXPECT_GT(taken, 0u) << c.name;
        // taken counts over both flag runs, so it can reach at most 2n.
        EXPECT_LT(taken, 2 * n) << c.name;
    }
}

TEST(RegressorStore, KeepsCopiesAcrossBlocks) {
    model::RegressorStore store;
    // two regressors of 2^21 entries fill a block (32 MiB) exactly; a third needs another
    const std::size_t big = std::size_t{1} << 21;
    std::vector<std::vector<ValueVec>> recorded;
    for (std::size_t event = 0; event < 3; ++event) {
        ValueVec r(big);
        // Every event gets distinct values, so entries mixed up between blocks would show.
        for (std::size_t i = 0; i < big; ++i) r[i] = static_cast<double>(event * big + i);
        recorded.push_back({r});
        // Event 2 also records a one-entry regressor and an empty one, which must come back with
        // the same sizes.
        if (event == 2) recorded.back().insert(recorded.back().end(), {ValueVec{0.5}, ValueVec{}});
        store.record(event * 10, recorded.back());
    }
    // Key 5 was never recorded, so find returns null rather than a nearby event.
    EXPECT_EQ(store.find(5), nullptr);
    for (std::size_t event = 0; event < 3; ++event) {
        const auto* kept = store.find(event * 10);
        ASSERT_NE(kept, nullptr);
        ASSERT_EQ(kept->size(), recorded[event].size());
        for (std::size_t k = 0; k < kept->size(); ++k)
            EXPECT_EQ(ValueVec((*kept)[k].begin(), (*kept)[k].end()), recorded[event][k]) << event << " " << k;
    }
}

}  // namespace
