#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>

#include "qfd/factored_step.hpp"
#include "qfd/mesh.hpp"

namespace {

using namespace tamrix;
using qfd::FactoredStep;
using qfd::StepTerms;
using util::ValueVec;

class ConcentratedMesh : public testing::TestWithParam<std::tuple<double, double>> {};

TEST_P(ConcentratedMesh, DecreasesThroughZeroAtTheCentreAndIsFinestAtItsCentre) {
    const auto [center, density] = GetParam();
    const std::uint64_t n_x = 50;
    const double max_x = 1.0;
    const ValueVec x = qfd::concentrated_mesh(n_x, max_x, center, density);
    ASSERT_EQ(x.size(), 101u);
    EXPECT_EQ(x[n_x], 0.0);
    EXPECT_GE(x.front(), max_x * (1 - 1e-12));
    EXPECT_LE(x.back(), -max_x * (1 - 1e-12));
    std::size_t finest = 0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        ASSERT_GT(x[i], x[i + 1]) << i;
        if (x[i] - x[i + 1] < x[finest] - x[finest + 1]) finest = i;
    }
    // the finest interval brackets the centre when the centre lies inside the grid
    if (std::abs(center) < max_x) {
        EXPECT_NEAR(0.5 * (x[finest] + x[finest + 1]), center, 2 * (x[finest] - x[finest + 1]));
    }
}

INSTANTIATE_TEST_SUITE_P(Centres, ConcentratedMesh,
                         testing::Combine(testing::Values(0.0, 0.3, -0.7, 2.5), testing::Values(0.05, 0.1, 1.0)));

// On a uniform mesh the step built from terms is the model's own Crank-Nicolson
// step: the same matrices up to rounding, so the same values.
TEST(FactoredStep, BuiltFromTermsMatchesTheUniformGridMatrices) {
    const std::uint64_t n_x = 20;
    const double max_x = 0.8, dx = max_x / n_x;
    const ValueVec x = qfd::uniform_mesh(n_x, max_x);
    const StepTerms t{0.01, 0.5 * 0.3 * 0.3, 0.02, -0.4, 0.03, 0.7};
    // the driver's matrices: b, c and e as the grid models write them
    const double b = 2 * t.diffusion * (t.dt / 4) / (dx * dx);
    ValueVec c(x.size()), e(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        c[i] = (t.drift + t.drift_x * x[i]) * (t.dt / 4) / dx;
        e[i] = (t.rate + t.rate_x * x[i]) * (t.dt / 2);
    }
    FactoredStep own, built;
    own.factor(qfd::cn_matrices(x.size(), b, c, e));
    built.build(qfd::mesh_weights(x), x, t);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    ValueVec v(x.size()), w(x.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = w[i] = u(rng);
    ValueVec work, work2, v2 = v, w2 = w;
    own.cn_step(v, work);
    built.cn_step(w, work);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(w[i], v[i], 1e-13) << i;
    // two vectors at once give the same values as one at a time
    built.cn_step(v2, w2, work, work2);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v2[i], w[i]) << i;
}

// Constants are only discounted: by (1 + r dt/2)^-2 over two implicit half
// steps, by (1 - r dt/2) / (1 + r dt/2) over a Crank-Nicolson step.
TEST(FactoredStep, ImplicitHalfStepsOfAConstantDiscountAtTheRate) {
    const ValueVec x = qfd::concentrated_mesh(30, 1.0, 0.2, 0.1);
    const StepTerms t{0.02, 0.02, 0.01, 0.0, 0.05, 0.0};
    FactoredStep s;
    s.build(qfd::mesh_weights(x), x, t);
    ValueVec v(x.size(), 3.0), work;
    s.implicit_step(v);
    s.implicit_step(v);
    for (double vi : v) EXPECT_NEAR(vi, 3.0 / std::pow(1 + 0.05 * 0.01, 2), 1e-14);
    ValueVec cn(x.size(), 3.0);
    s.cn_step(cn, work);
    for (double vi : cn) EXPECT_NEAR(vi, 3.0 * (1 - 0.05 * 0.01) / (1 + 0.05 * 0.01), 1e-14);
}

TEST(MeshWeights, DifferentiateAParabolaExactlyInside) {
    const ValueVec x = qfd::concentrated_mesh(10, 1.0, -0.3, 0.2);
    const auto w = qfd::mesh_weights(x);
    auto f = [](double s) { return 2 * s * s - 3 * s + 1; };
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
        const double d1 = w.d1l[i] * f(x[i - 1]) + w.d1c[i] * f(x[i]) + w.d1u[i] * f(x[i + 1]);
        const double d2 = w.d2l[i] * f(x[i - 1]) + w.d2c[i] * f(x[i]) + w.d2u[i] * f(x[i + 1]);
        EXPECT_NEAR(d1, 4 * x[i] - 3, 1e-9) << i;
        EXPECT_NEAR(d2, 4.0, 1e-8) << i;
    }
}

}  // namespace
