#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/exercise.hpp"

namespace {

using tamrix::model::regression_estimate;
using tamrix::util::ValueVec;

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
        for (int i = 0; i < 50; ++i) q[i] = 2.0 - 0.5 * x[i] + 0.01 * x[i] * x[i] + (degree == 3 ? 1e-4 * x[i] * x[i] * x[i] : 0.0);
        const auto one = regression_estimate({x}, q, std::vector<bool>(50, true), degree);
        for (int i = 0; i < 50; ++i) EXPECT_NEAR(one[i], q[i], 1e-8 * (1.0 + std::abs(q[i]))) << degree << " " << i;
    }
}

TEST(Regression, FitsOnLivePathsOnlyAndEstimatesEveryPath) {
    ValueVec x{1, 2, 3, 4, 5, 6}, y{10, 20, 30, -100, -100, -100};
    const std::vector<bool> live{true, true, true, false, false, false};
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
    const auto dead = regression_estimate({x}, y, none, 2);
    for (double v : dead) EXPECT_EQ(v, 0.0);
    // the mean of the live targets where nothing varies
    const auto flat = regression_estimate({ValueVec(4, 7.0)}, y, all, 2);
    for (double v : flat) EXPECT_NEAR(v, 2.5, 1e-12);
}

}  // namespace
