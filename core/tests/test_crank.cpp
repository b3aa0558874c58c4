/*
 * Exercises the finite-difference pricer. The tridiagonal solver is checked against dense Gaussian
 * elimination, then the Black-Scholes and Hull-White step terms and grid, then full valuations
 * against closed-form and reference prices. Further tests cover the order in which the backward
 * walk visits times, and its error texts. Contracts are timetables from test::make_timetable: rows
 * at one time apply last row first, and price_fd reads track 0. ProbeCN meets the FDCN concept
 * with identity steps and logs each (from, to) step into a vector owned by the test, so walk tests
 * see the time path while values stay unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arrow_fixture.hpp"
#include "qfd/fd1f.hpp"
#include "util/internal_error.hpp"

namespace {

using namespace tamrix;
using qfd::BlackScholesCN;
using qfd::CnMatrices;
using qfd::FD1FParams;
using qfd::FdState;
using qfd::HullWhiteCN;
using qfd::Tridiagonal;
using util::ValueVec;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t YEAR_MS = 31'536'000'000;

// ---- Tridiagonal ----

using Dense = std::vector<std::vector<double>>;

// lower[i] goes left of the diagonal and upper[i] right of it. lower[0] and upper[n-1] have no
// place and are dropped.
Dense dense_of(const Tridiagonal& t) {
    const std::size_t n = t.size;
    Dense a(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        a[i][i] = t.diag[i];
        if (i > 0) a[i][i - 1] = t.lower[i];
        if (i + 1 < n) a[i][i + 1] = t.upper[i];
    }
    return a;
}

// Gaussian elimination with partial pivoting.
ValueVec dense_solve(Dense a, ValueVec b) {
    const std::size_t n = b.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Partial pivoting picks the largest |a[i][k]| in the column, so no row is divided by a
        // tiny pivot when a larger one exists.
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::abs(a[i][k]) > std::abs(a[p][k])) p = i;
        // Rows of a and b are swapped together to keep the system the same.
        std::swap(a[k], a[p]);
        std::swap(b[k], b[p]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double m = a[i][k] / a[k][k];
            for (std::size_t j = k; j < n; ++j) a[i][j] -= m * a[k][j];
            b[i] -= m * b[k];
        }
    }
    ValueVec x(n);
    // i-- > 0 runs i from n-1 down to 0 without wrapping the unsigned counter.
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t j = i + 1; j < n; ++j) s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    return x;
}

// A diagonally dominant matrix whose unused corners are NaN, so reading them shows.
Tridiagonal random_matrix(std::size_t n, std::mt19937& rng) {
    // Off-diagonal entries fall in (-1, 1). The diagonal has a random sign and a magnitude in
    // (1.5, 3.5).
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Tridiagonal t{ValueVec(n), ValueVec(n), ValueVec(n), n};
    for (std::size_t i = 0; i < n; ++i) {
        t.lower[i] = u(rng);
        t.upper[i] = u(rng);
        t.diag[i] = (u(rng) < 0 ? -1.0 : 1.0) * (2.5 + u(rng));
    }
    // If solve or product read either corner, the NaN would spread into the result and the
    // tolerance checks would fail.
    t.lower[0] = nan;
    t.upper[n - 1] = nan;
    return t;
}

TEST(Tridiagonal, SolveAndProductAgreeWithDenseAlgebra) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    // Sizes 1 and 2 cover matrices where the first and last rows meet or coincide.
    for (std::size_t n : {1, 2, 3, 5, 40}) {
        for (int round = 0; round < 5; ++round) {
            const Tridiagonal t = random_matrix(n, rng);
            ValueVec v(n);
            for (double& x : v) x = u(rng);
            Dense a = dense_of(t);
            if (n == 1) a[0][0] = t.diag[0];

            const ValueVec x = t.solve(v);
            const ValueVec want_x = dense_solve(a, v);
            const ValueVec y = t.product(v);
            ASSERT_EQ(x.size(), n);
            ASSERT_EQ(y.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                // The tolerance is absolute near zero and relative for large values.
                EXPECT_NEAR(x[i], want_x[i], 1e-12 * (1.0 + std::abs(want_x[i]))) << "n " << n << " entry " << i;
                double want_y = 0.0;
                for (std::size_t j = 0; j < n; ++j) want_y += a[i][j] * v[j];
                EXPECT_NEAR(y[i], want_y, 1e-12 * (1.0 + std::abs(want_y))) << "n " << n << " entry " << i;
            }
            if (n == 1) {
                // For one entry, solve must be the exact division.
                EXPECT_EQ(x[0], v[0] / t.diag[0]);
            }
        }
    }
}

// A right-hand side shorter than size, or a diagonal shorter than size, throws InternalError.
TEST(Tridiagonal, ShortVectorsAreAnInternalError) {
    const Tridiagonal t{ValueVec(3, 1.0), ValueVec(3, 2.0), ValueVec(3, 1.0), 3};
    EXPECT_THROW(t.product(ValueVec(2, 1.0)), InternalError);
    EXPECT_THROW(t.solve(ValueVec(1, 1.0)), InternalError);
    const Tridiagonal short_diag{ValueVec(3, 1.0), ValueVec(2, 2.0), ValueVec(3, 1.0), 3};
    EXPECT_THROW(short_diag.solve(ValueVec(3, 1.0)), InternalError);
}

// ---- market data and models ----

asset::AssetLogFwd curve(std::vector<double> t, std::vector<double> y, bool is_base) {
    // Throws with the build error's text so fixtures stay one line long.
    auto c = asset::AssetLogFwd::create(std::move(t), std::move(y), is_base);
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
}

// Base "USD" on flat zero rates r; "STK" a forward from spot s0 growing at r - q.
asset::Assets flat_market(double r, double s0 = 100.0, double q = 0.0) {
    asset::Assets a;
    a.base = "USD";
    // USD is a flat zero rate r. STK's log forward rises linearly from log s0 at slope r - q.
    a.curves.emplace("USD", curve({0.0, 10.0}, {0.0, 10.0 * r}, true));
    a.curves.emplace("STK", curve({0.0, 10.0}, {std::log(s0), std::log(s0) + 10.0 * (r - q)}, false));
    return a;
}

FD1FParams grid_params(asset::Assets assets, std::uint64_t n_x, double max_x, double timestep) {
    // The fourth field is 2*n_x + 1, the node count: n_x = 3 gives the 7-entry vectors below, and
    // n_x = 2 gives 5 nodes.
    return FD1FParams{std::move(assets), n_x, max_x, 2 * n_x + 1, timestep, 0, 0};
}

// "+" rows on one track, each paying `quantity` of `unit` at its time.
timetable::TimeTable payments(const std::vector<std::int64_t>& times, double quantity, const std::string& unit) {
    const std::size_t n = times.size();
    return test::make_timetable({.time = times,
                                 .track = std::vector<std::optional<std::int64_t>>(n, 0),
                                 .op = std::vector<std::optional<std::int64_t>>(n, 0),
                                 .quantity = std::vector<double>(n, quantity),
                                 .unit = std::vector<std::optional<std::int64_t>>(n, 0),
                                 .track_dict = {"t0"},
                                 .op_dict = {"+"},
                                 .unit_dict = {unit}});
}

// Throws on a ledger or pricing failure with its text, so tests compare plain doubles.
template <class M>
double price_of(const M& model, const timetable::TimeTable& tt) {
    auto ledger = qfd::calculate_fd(model, tt);
    if (!ledger) throw std::runtime_error(ledger.error().text());
    auto p = qfd::price_fd(model, *ledger);
    if (!p) throw std::runtime_error(p.error().text());
    return *p;
}

// "<no error>" makes an unexpected success show up as a mismatched string.
template <class M>
std::string error_of(const M& model, const timetable::TimeTable& tt) {
    auto ledger = qfd::calculate_fd(model, tt);
    if (ledger) return "<no error>";
    return ledger.error().text();
}

TEST(BlackScholesCN, ConstantVectorIsScaledByTheStepDiscount) {
    asset::Assets a;
    a.base = "USD";
    // zero rates 5% to 1y, 6% to 2y: the forward rate from 1.5y to 2y is 7%
    a.curves.emplace("USD", curve({1.0, 2.0}, {0.05, 0.12}, true));
    a.curves.emplace("STK", curve({0.0, 2.0}, {std::log(100.0), std::log(100.0) + 0.02}, false));
    const BlackScholesCN m{grid_params(std::move(a), 3, 0.5, 0.25), "STK", 0.3};
    // A 7-node state at 2y. Tracks 0 and 3 get constants.
    FdState s = FdState::create(3, 0.5, 2 * YEAR_MS);
    s.ledger.pvs_by_track_mut()[0] = ValueVec(7, 7.0);
    s.ledger.pvs_by_track_mut()[3] = ValueVec(7, -2.0);

    // step_back moves the state time to its target.
    ASSERT_TRUE(qfd::step_back(m, s, 3 * YEAR_MS / 2));
    EXPECT_EQ(s.ts, 3 * YEAR_MS / 2);
    // y(1.5) = 0.085 and y(2) = 0.12, so the forward rate is 0.07 and e = 0.25 * 0.07 = 0.0175. A
    // constant vector feels only discounting, scaled by 0.9825 / 1.0175, about 0.9656.
    const double e = 0.25 * 0.07;
    for (auto [track, c] : {std::pair{0, 7.0}, std::pair{3, -2.0}}) {
        const ValueVec& v = s.ledger.pvs_by_track().at(track);
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c * (1 - e) / (1 + e), 1e-13) << "node " << i;
    }
}

TEST(BlackScholesCN, GridIsCentredOnLogSpotAndDrivesOnlyItsAsset) {
    // n_x = 2 and max_x = 1 give dx = 0.5 and five nodes from log 80 + 1 down to log 80 - 1,
    // highest first. The centre node, index 2, holds spot 80.
    const BlackScholesCN m{grid_params(flat_market(0.05, 80.0), 2, 1.0, 0.1), "STK", 0.2};
    const auto tt = payments({YEAR_MS}, 1.0, "USD");
    auto s = qfd::create_state_cn(m, tt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ts, YEAR_MS);
    EXPECT_EQ(s->dx, 0.5);
    const ValueVec want{1.0, 0.5, 0.0, -0.5, -1.0};
    ASSERT_EQ(s->grid.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(s->grid[i], std::log(80.0) + want[i], 1e-14);

    const auto own = qfd::get_model_val_cn(m, *s, "STK");
    ASSERT_TRUE(own);
    EXPECT_NEAR((*own)[2], 80.0, 1e-12);
    // Lookup is case-sensitive, and only the model's own asset gets node values. The base currency
    // gets none.
    EXPECT_FALSE(qfd::get_model_val_cn(m, *s, "stk"));
    EXPECT_FALSE(qfd::get_model_val_cn(m, *s, "USD"));
}

TEST(HullWhiteCN, ConvexityHasTheHoLeeLimit) {
    const double vol = 0.015, t = 3.3;
    // The limit is 0.015^2 * 3.3^2 / 2 = 0.001225125.
    const double limit = vol * vol * t * t / 2;
    // a of zero or 1e-300 must still give the limit rather than dividing by a.
    for (double a : {0.0, 1e-300, -1e-300}) EXPECT_NEAR(qfd::hw_convexity(a, vol, t), limit, 1e-15 * limit) << a;
    // first order in a: limit * (1 - a t)
    for (double a : {1e-13, 1e-9, -1e-9})
        EXPECT_NEAR(qfd::hw_convexity(a, vol, t), limit * (1 - a * t), 1e-15 * limit) << a;
    for (double a : {0.05, -0.02, 2.0}) {
        const double g = (1 - std::exp(-a * t)) / a;
        // For ordinary a the value is vol^2 / 2 * g^2 with g = (1 - e^{-at}) / a.
        EXPECT_NEAR(qfd::hw_convexity(a, vol, t), vol * vol / 2 * g * g, 1e-14 * limit) << a;
    }
    EXPECT_EQ(qfd::hw_convexity(0.05, vol, 0.0), 0.0);
}

// ---- the driver on real contracts ----

double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Track "opt" takes the better of nothing and track "pay" at maturity, where
// "pay" is sign * (STK - K).
timetable::TimeTable european(double strike, bool call, std::int64_t maturity) {
    // Applied last row first: pay adds sign STK, then pay adds -sign*K USD, then opt takes the
    // larger of itself and track pay. Unit "pay" names that track.
    const double sign = call ? 1.0 : -1.0;
    return test::make_timetable({.time = {maturity, maturity, maturity},
                                 .track = {0, 1, 1},
                                 .op = {0, 1, 1},
                                 .quantity = {1, -sign * strike, sign},
                                 .unit = {0, 1, 2},
                                 .track_dict = {"opt", "pay"},
                                 .op_dict = {">", "+"},
                                 .unit_dict = {"pay", "USD", "STK"}});
}

TEST(FdDriver, EuropeanOptionsMatchBlackScholes) {
    const double s0 = 100, k = 100, r = 0.05, vol = 0.2, t = 1.0;
    // With s0 = k the log term is 0, so d1 = 0.07 / 0.2 = 0.35 and d2 = 0.15.
    const double d1 = (std::log(s0 / k) + (r + vol * vol / 2) * t) / (vol * std::sqrt(t));
    const double d2 = d1 - vol * std::sqrt(t);
    const double call = s0 * norm_cdf(d1) - k * std::exp(-r * t) * norm_cdf(d2);
    // The put comes from put-call parity.
    const double put = call - s0 + k * std::exp(-r * t);
    ASSERT_NEAR(call, 10.450584, 1e-6);
    ASSERT_NEAR(put, 5.573526, 1e-6);

    // 801 nodes over +-1.5 in log spot with daily steps. Prices must agree within 1e-3.
    const BlackScholesCN m{grid_params(flat_market(r, s0), 400, 1.5, 1.0 / 365), "STK", vol};
    EXPECT_NEAR(price_of(m, european(k, true, YEAR_MS)), call, 1e-3);
    EXPECT_NEAR(price_of(m, european(k, false, YEAR_MS)), put, 1e-3);
}

// An American put exercised at every lattice time from the pricing time to
// maturity. At each time, last row first: track "ex" is emptied (except at
// maturity, where it does not exist yet), gets K USD - 1 STK, and track "opt"
// takes the better of its continuation and "ex".
timetable::TimeTable american_put(double strike, int n_steps, std::int64_t step) {
    test::EventRows rows{.time = {},
                         .track = {},
                         .op = {},
                         .quantity = {},
                         .unit = {},
                         .track_dict = {"opt", "ex"},
                         .op_dict = {">", "+"},
                         .unit_dict = {"ex", "USD", "STK"}};
    auto row = [&](std::int64_t t, std::int64_t track, std::int64_t op, double q, std::int64_t unit) {
        rows.time.push_back(t);
        rows.track.push_back(track);
        rows.op.push_back(op);
        rows.quantity.push_back(q);
        rows.unit.push_back(unit);
    };
    // k runs from 0, so exercise is also allowed at time 0.
    for (int k = 0; k <= n_steps; ++k) {
        const std::int64_t t = k * step;
        row(t, 0, 0, 1.0, 0);
        row(t, 1, 1, strike, 1);
        row(t, 1, 1, -1.0, 2);
        // A quantity of -1 in unit "ex" adds minus track ex to itself, emptying it. Because it is
        // the last row it runs first at that time, before the exercise payoff is added.
        if (k < n_steps) row(t, 1, 1, -1.0, 0);
    }
    return test::make_timetable(rows);
}

struct AmericanCase {
    double spot, vol, years, reference;
};

class AmericanPut : public testing::TestWithParam<AmericanCase> {};

TEST_P(AmericanPut, MatchesPublishedFiniteDifferenceValues) {
    const auto c = GetParam();
    const double timestep = 0.01;
    const BlackScholesCN m{grid_params(flat_market(0.06, c.spot), 200, 1.5, timestep), "STK", c.vol};
    // 1y gives 100 steps and 2y gives 200.
    const int n_steps = static_cast<int>(std::lround(c.years / timestep));
    // The row spacing uses the walk's own lattice step, so every exercise time lands on a lattice
    // time.
    const double price = price_of(m, american_put(40.0, n_steps, qfd::lattice_step_ms(timestep)));
    EXPECT_NEAR(price, c.reference, 0.01);
}

// Strike 40, flat rate 6%, reference put values, tolerance 0.01.
INSTANTIATE_TEST_SUITE_P(LongstaffSchwartzTable1, AmericanPut,
                         testing::Values(AmericanCase{36, 0.2, 1, 4.478}, AmericanCase{36, 0.2, 2, 4.840},
                                         AmericanCase{36, 0.4, 1, 7.101}, AmericanCase{38, 0.2, 1, 3.250},
                                         AmericanCase{40, 0.2, 1, 2.314}, AmericanCase{42, 0.2, 1, 1.617},
                                         AmericanCase{44, 0.2, 1, 1.110}, AmericanCase{40, 0.4, 2, 6.920},
                                         AmericanCase{44, 0.4, 2, 5.647}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             // Builds names such as S36_vol20_T1, distinct across the rows.
                             return "S" + std::to_string(int(c.spot)) + "_vol" + std::to_string(int(c.vol * 100)) +
                                    "_T" + std::to_string(int(c.years));
                         });

TEST(FdDriver, HullWhiteZeroCouponBondMatchesTheCurve) {
    asset::Assets a;
    a.base = "USD";
    const std::vector<double> t{0.5, 1, 2, 3, 5}, r{0.02, 0.025, 0.03, 0.032, 0.035};
    std::vector<double> y;
    // Zero rates become y = t * r.
    for (std::size_t i = 0; i < t.size(); ++i) y.push_back(t[i] * r[i]);
    a.curves.emplace("USD", curve(t, y, true));
    // 3.3 lies between 3 (0.096) and 5 (0.175): 0.096 + 0.15 * 0.079 = 0.10785.
    const double want = std::exp(-*a.curves.at("USD").y(3.3));
    // 3.3 * 31,536,000,000 ms.
    const std::int64_t maturity = 104'068'800'000;  // 3.3 years
    const auto tt = payments({maturity}, 1.0, "USD");
    // Mean reversion 0.0 is the case hw_convexity must handle through its limit.
    for (double meanrev : {0.05, 0.0}) {
        const HullWhiteCN m{grid_params(a, 100, 0.2, 1.0 / 12), meanrev, 0.01};
        // The bond must match the curve's discount factor within a relative 1e-4.
        EXPECT_NEAR(price_of(m, tt) / want, 1.0, 1e-4) << "meanrev " << meanrev;
    }
}

// ---- the walk, seen through a model that logs its steps and leaves values alone ----

struct ProbeCN {
    FD1FParams params;
    // Owned by the test. Const model functions append through the pointer.
    std::vector<std::pair<std::int64_t, std::int64_t>>* steps;
    // The times parameter_times reports, which the walk must step onto.
    std::vector<std::int64_t> changes{};
};

std::vector<std::int64_t> parameter_times(const ProbeCN& m) { return m.changes; }

// Starts the state at the timetable's grid maturity and passes its error through.
std::expected<FdState, model::ModelError> create_state_cn(const ProbeCN& m, const timetable::TimeTable& tt) {
    auto maturity = qfd::grid_maturity(tt);
    if (!maturity) return std::unexpected(maturity.error());
    return FdState::create(m.params.n_x, m.params.max_x, *maturity);
}

// Gives no node values for any name. EventsApplyLastRowFirstWithTheirValues then sees STK valued
// at its curve forward.
const ValueVec* get_model_val_cn(const ProbeCN&, const FdState&, const std::string&) { return nullptr; }

std::expected<qfd::StepTerms, model::ModelError> step_terms(const ProbeCN& m, const FdState& s, std::int64_t t) {
    // Records the current state time and the target of each step.
    m.steps->emplace_back(s.ts, t);
    return qfd::StepTerms{};
}

std::expected<CnMatrices, model::ModelError> cn_coefficients(const ProbeCN&, const FdState& s, std::int64_t) {
    // Zero coefficients make every step the identity, so values never change.
    return qfd::cn_matrices(s.size, 0.0, {0.0}, {0.0});  // the identity step
}

void build_step(const ProbeCN&, FdState& s, const qfd::StepTerms& terms) { s.step.build(s.weights, s.grid, terms); }

// Compile-time check that the probe and both real models meet FDCN.
static_assert(qfd::FDCN<ProbeCN>);
static_assert(qfd::FDCN<BlackScholesCN>);
static_assert(qfd::FDCN<HullWhiteCN>);

using Steps = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct WalkCase {
    std::string name;
    std::vector<std::int64_t> times;
    std::int64_t prc_ts;
    Steps steps;
    std::vector<std::int64_t> changes{};  // the model's parameter times
};

class FdWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(FdWalk, StepsDownTheLatticeWithExactStepsToEventsAndPricingTime) {
    const auto& c = GetParam();
    Steps steps;
    // 1000.5 ms in years truncates to a lattice step of 1000 ms
    ProbeCN m{grid_params(flat_market(0.0), 1, 1.0, 1000.5 / asset::MS_PER_YEAR), &steps};
    // Set after construction, because grid_params always starts from pricing time 0.
    m.params.prc_ts = c.prc_ts;
    m.changes = c.changes;
    const std::size_t n = c.times.size();
    const auto tt = payments(c.times, 1.0, "USD");
    auto ledger = qfd::calculate_fd(m, tt);
    ASSERT_TRUE(ledger) << ledger.error().text();
    EXPECT_EQ(steps, c.steps);
    // Identity steps leave each payment worth 1, so the price is the row count.
    EXPECT_EQ(*qfd::price_fd(m, *ledger), static_cast<double>(n));
}

// The walk starts at the last row's time and steps through multiples of 1000 plus event times.
// 1000 and 1003 count as one time, but 1004 gets its own step. A row at 3000, before a row at 2000
// in the table, adds no step. Events below a pricing time of 2000 are still stepped down to.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdWalk,
    testing::Values(
        WalkCase{"between_lattice_times", {0, 2500, 5000}, 0,
                 {{5000, 4000}, {4000, 3000}, {3000, 2500}, {2500, 2000}, {2000, 1000}, {1000, 0}}},
        WalkCase{"same_time_and_on_lattice", {2000, 2000, 4000}, 0,
                 {{4000, 3000}, {3000, 2000}, {2000, 1000}, {1000, 0}}},
        WalkCase{"three_ms_apart_is_one_time", {1000, 1003, 5000}, 0,
                 {{5000, 4000}, {4000, 3000}, {3000, 2000}, {2000, 1003}, {1003, 0}}},
        WalkCase{"four_ms_apart_steps", {1000, 1004, 5000}, 0,
                 {{5000, 4000}, {4000, 3000}, {3000, 2000}, {2000, 1004}, {1004, 1000}, {1000, 0}}},
        WalkCase{"row_later_than_state_applies_in_place", {3000, 1000, 2000}, 0, {{2000, 1000}, {1000, 0}}},
        WalkCase{"ends_exactly_at_pricing_time", {2000}, 300, {{2000, 1000}, {1000, 300}}},
        WalkCase{"events_before_pricing_time", {1000, 3000}, 2000, {{3000, 2000}, {2000, 1000}}},
        // parameter changes are stepped onto, the lattice going on below them; changes at an
        // event, after the last event or before the pricing time add nothing
        WalkCase{"onto_parameter_changes",
                 {1000, 5000},
                 0,
                 {{5000, 4000}, {4000, 3500}, {3500, 3000}, {3000, 2000}, {2000, 1000}, {1000, 700}, {700, 0}},
                 {-500, 700, 1000, 3500, 6000}}),
    [](const auto& info) { return info.param.name; });

TEST(FdWalk, EventsApplyLastRowFirstWithTheirValues) {
    Steps steps;
    auto market = flat_market(0.0);
    // STK now runs from 100 to 100 e^0.1 over one year.
    market.curves.insert_or_assign("STK", curve({0.0, 1.0}, {std::log(100.0), std::log(100.0) + 0.1}, false));
    const ProbeCN m{grid_params(std::move(market), 1, 1.0, 0.1), &steps};
    const std::int64_t half = YEAR_MS / 2;
    // rows 0, 1 at the same time: "+3" applies before "> 5"; row 2 reads track 1
    // (2 STK at half a year) times its quantity 2
    const auto tt = test::make_timetable({.time = {half, half, half, YEAR_MS},
                                          .track = {0, 0, 0, 1},
                                          .op = {0, 1, 1, 1},
                                          .quantity = {5, 3, 2, 2},
                                          .unit = {0, 0, 2, 1},
                                          .track_dict = {"opt", "stk"},
                                          .op_dict = {">", "+"},
                                          .unit_dict = {"USD", "STK", "stk"}});
    // 2 * 100 * e^0.1 is about 221.03, set at 1y and carried unchanged. The price is max(5, 3 +
    // 442.07) = 445.07.
    const double stk_value = 2 * 100 * std::exp(0.1);
    EXPECT_NEAR(price_of(m, tt), std::max(5.0, 3.0 + 2 * stk_value), 1e-12);
    const auto last = payments({half}, 2.0, "STK");
    // 2 STK paid at half a year are worth 2 * 100 * e^0.05, about 210.25.
    EXPECT_NEAR(price_of(m, last), 2 * 100 * std::exp(0.05), 1e-12);
}

// ---- failures ----

struct EventFailure {
    std::string name;
    std::optional<std::int64_t> track, op, unit;
    std::string cause;
};

class FdEventFailure : public testing::TestWithParam<EventFailure> {};

TEST_P(FdEventFailure, IsWrappedWithTheEventDescription) {
    const auto& c = GetParam();
    timetable::Expressions ex;
    // Snapper "snp" yields a snap named "snapped". Both callables return their empty input.
    ex.snappers.emplace("snp", expr::Snapper{{"snapped"}, test::fn_phrase({}, [](auto in) { return in; })});
    ex.phrases.emplace("phr", test::fn_phrase({}, [](auto in) { return in; }));
    const auto tt = test::make_timetable({.time = {1000},
                                          .track = {c.track},
                                          .op = {c.op},
                                          .quantity = {1},
                                          .unit = {c.unit},
                                          .track_dict = {"t0", "t1"},
                                          .op_dict = {"+", "cond"},
                                          .unit_dict = {"USD", "t1", "snp", "snapped", "phr", std::nullopt, "XYZ"}},
                                         std::move(ex));
    const HullWhiteCN m{grid_params(flat_market(0.03), 10, 0.2, 0.1), 0.05, 0.01};
    // Event errors gain the event description and a "caused by" line.
    EXPECT_EQ(error_of(m, tt), "Error at event:\n  " + tt.event_desc(0) + ", caused by \n" + c.cause);
}

// Unit indices point into unit_dict. 1 is track t1, which never got values; 5 is the unnamed
// entry; 6 is an asset the market lacks.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdEventFailure,
    testing::Values(
        EventFailure{"missing_unit", 0, 0, std::nullopt, "Error in Event Specs: Missing Unit Name"},
        EventFailure{"unnamed_unit", 0, 0, 5, "Error in Event Specs: Unknown Unit"},
        EventFailure{"snapper", 0, 0, 2, "Feature Not Implemented: `Snapper in FD: snp`"},
        EventFailure{"snap", 0, 0, 3, "Feature Not Implemented: `Snap in FD: snapped`"},
        EventFailure{"phrase_without_output", 0, 0, 4, "No output from phrase"},
        EventFailure{"track_without_values", 0, 0, 1, "Track 1 not found"},
        EventFailure{"missing_asset", 0, 0, 6, "Asset 'XYZ' not found in snaps, expressions, or in dataset[ASSETS]"},
        EventFailure{"named_op", 0, 1, 0, "Error in Op, caused by \nUnknown Op 'cond'"},
        EventFailure{"no_track", std::nullopt, 0, 0, "No track specified at event#0"}),
    [](const auto& info) { return info.param.name; });

TEST(FdFailure, StepErrorsAreNotWrapped) {
    asset::Assets a;
    a.base = "USD";
    // The curve ends at 1y. The first quarter-year step, from 2y to 1.75y, needs
    // discount_rate(2.0, 1.75), which fails, and that text comes back with no event wrapper.
    a.curves.emplace("USD", curve({0.5, 1.0}, {0.01, 0.02}, true));
    const HullWhiteCN m{grid_params(a, 10, 0.2, 0.25), 0.05, 0.01};
    const auto tt = payments({2 * YEAR_MS}, 1.0, "USD");
    EXPECT_EQ(error_of(m, tt), a.discount_rate(2.0, 1.75).error().text());
}

TEST(FdFailure, GridsTheWalkCannotUseAreRejected) {
    const auto tt = payments({YEAR_MS}, 1.0, "USD");
    struct Case {
        std::uint64_t n_x;
        double max_x, timestep;
        std::string text;
    };
    // 1e-12 year is about 0.03 ms, which truncates to 0 ms. The texts print it in fixed notation
    // and print NaN and inf by name.
    const std::vector<Case> cases{
        {0, 1.0, 0.1, "Cannot build a grid with N_X = 0"},
        {10, 0.0, 0.1, "Cannot build a grid with MAX_X = 0"},
        {10, -1.0, 0.1, "Cannot build a grid with MAX_X = -1"},
        {10, nan, 0.1, "Cannot build a grid with MAX_X = NaN"},
        {10, std::numeric_limits<double>::infinity(), 0.1, "Cannot build a grid with MAX_X = inf"},
        {10, 1.0, 0.0, "Cannot build a grid with TIMESTEP = 0: the step must be at least one millisecond"},
        {10, 1.0, -0.1, "Cannot build a grid with TIMESTEP = -0.1: the step must be at least one millisecond"},
        {10, 1.0, nan, "Cannot build a grid with TIMESTEP = NaN: the step must be at least one millisecond"},
        {10, 1.0, 1e-12,
         "Cannot build a grid with TIMESTEP = 0.000000000001: the step must be at least one millisecond"},
    };
    for (const auto& c : cases) {
        const BlackScholesCN m{grid_params(flat_market(0.05), c.n_x, c.max_x, c.timestep), "STK", 0.2};
        EXPECT_EQ(error_of(m, tt), c.text);
    }
    const auto empty = payments({}, 1.0, "USD");
    const HullWhiteCN hw{grid_params(flat_market(0.05), 10, 0.2, 0.1), 0.0, 0.0};
    // A timetable without events has no maturity to start the grid from.
    EXPECT_EQ(error_of(hw, empty), "Cannot build a grid for a timetable without events");
}

TEST(FdFailure, PriceNeedsTrackZero) {
    const HullWhiteCN m{grid_params(flat_market(0.05), 1, 0.2, 0.1), 0.05, 0.01};
    // A three-node ledger holding only track 1.
    ledger::Ledger l(3);
    l.pvs_by_track_mut()[1] = ValueVec(3, 1.0);
    EXPECT_EQ(qfd::price_fd(m, l).error().text(), "Track 0 not found");
}

TEST(LatticeStep, TruncatesTowardZeroAndSaturates) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // 1/12 year is 2,628,000,000 ms. +-2.9 ms truncate toward zero to +-2. NaN gives 0. Huge or
    // infinite inputs saturate at the int64 limits.
    const std::vector<std::pair<double, std::int64_t>> cases{
        {1.0 / 12, 2'628'000'000},   {2.9 / asset::MS_PER_YEAR, 2}, {-2.9 / asset::MS_PER_YEAR, -2},
        {nan, 0},                    {1e300, max},                  {-1e300, min},
        {std::numeric_limits<double>::infinity(), max}};
    for (auto [years, ms] : cases) EXPECT_EQ(qfd::lattice_step_ms(years), ms) << years;
}

}  // namespace
