/*
 * Checks cooperative cancellation. A util::CancelCheck is polled by CancelTicker, by the grid
 * walk, by the fixed-cash walk, during event-graph set-up and during CSV loading. A check that
 * never says stop leaves results unchanged, while one that says stop ends the work with a
 * cancellation error. CountingCheck records how often it was asked and says stop at a chosen
 * question, so tests can halt at a known point and see that polling ends there. One test also pins
 * the text vector_size_problem gives for sizes too large for 64 bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "arrow_fixture.hpp"
#include "hist/tsdata_csv.hpp"
#include "qdt/fixed.hpp"
#include "qfd/fd1f.hpp"
#include "util/cancel.hpp"
#include "util/sizes.hpp"

namespace {

using namespace tamrix;

// 365 days of 86,400,000 ms each.
constexpr std::int64_t YEAR_MS = 31'536'000'000;

// Says stop at its `stop_at`-th question (never when 0).
class CountingCheck final : public util::CancelCheck {
public:
    explicit CountingCheck(int stop_at) : stop_at_(stop_at) {}
    // asked counts from 1, so a stop_at of 0 never matches and the check only counts.
    bool cancelled() override { return ++asked == stop_at_; }
    int asked = 0;

private:
    int stop_at_;
};

// USD logs of 0 and 10r give a flat zero rate r. STK's forward starts at 100 and grows at r.
asset::Assets flat_market(double r) {
    asset::Assets a;
    a.base = "USD";
    auto usd = asset::AssetLogFwd::create({0.0, 10.0}, {0.0, 10.0 * r}, true);
    auto stk = asset::AssetLogFwd::create({0.0, 10.0}, {std::log(100.0), std::log(100.0) + 10.0 * r}, false);
    a.curves.emplace("USD", std::move(*usd));
    a.curves.emplace("STK", std::move(*stk));
    return a;
}

// n payments of 1 `unit`, one every `step` ms.
timetable::TimeTable payments(std::size_t n, const std::string& unit, std::int64_t step) {
    // Times are step, 2*step, ..., n*step. No payment falls at time 0.
    std::vector<std::int64_t> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<std::int64_t>(i + 1) * step;
    return test::make_timetable({.time = times,
                                 .track = std::vector<std::optional<std::int64_t>>(n, 0),
                                 .op = std::vector<std::optional<std::int64_t>>(n, 0),
                                 .quantity = std::vector<double>(n, 1.0),
                                 .unit = std::vector<std::optional<std::int64_t>>(n, 0),
                                 .track_dict = {"t0"},
                                 .op_dict = {"+"},
                                 .unit_dict = {unit}});
}

// With a budget of 100 and ticks of 1, 250 ticks cross 100 and 200, hence exactly two questions.
// The default ticker has no check, so it never asks, even for ticks of 2^40.
TEST(CancelTicker, AsksOncePerBudgetAndNeverWithoutACheck) {
    CountingCheck check(0);
    util::CancelTicker ticker(&check, 100);
    for (int i = 0; i < 250; ++i) EXPECT_FALSE(ticker.tick(1));
    EXPECT_EQ(check.asked, 2);
    util::CancelTicker none;
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(none.tick(std::uint64_t{1} << 40));
}

// A check that never stops leaves the result bit-identical; one that stops
// ends the valuation with the cancelled error.
TEST(Cancel, StopsTheGridAndTheForwardWalk) {
    // 200 half-widths give 401 nodes. A step of 1/20000 year means a one-year payment takes
    // thousands of steps, so there are many chances to ask.
    const qfd::BlackScholesCN grid{{flat_market(0.05), 200, 1.5, 401, 1.0 / 20'000, 0, 0}, "STK", 0.2};
    const auto stk = payments(1, "STK", YEAR_MS);
    const qdt::Fixed fixed(qdt::FixedParams{flat_market(0.05), 0, 0});
    // 200,000 payments 315,360 ms apart span two years.
    const auto usd = payments(200'000, "USD", YEAR_MS / 100'000);

    auto grid_price = [&](util::CancelCheck* c) {
        auto l = qfd::calculate_fd(grid, stk, c);
        // The error is re-wrapped as unexpected so both lambdas return one type and fit in
        // std::function.
        return l ? qfd::price_fd(grid, *l) : std::unexpected(l.error());
    };
    auto fixed_price = [&](util::CancelCheck* c) {
        auto l = qdt::calculate(fixed, usd, c);
        return l ? qdt::price(fixed, *l) : std::unexpected(l.error());
    };
    // For each pricer, a never-stopping check must give a bit-identical double (EXPECT_EQ, not
    // NEAR), and stopping at the second question must fail.
    for (auto price : {std::function(grid_price), std::function(fixed_price)}) {
        CountingCheck never(0);
        const auto plain = price(nullptr);
        ASSERT_TRUE(plain.has_value());
        const auto checked = price(&never);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(*checked, *plain);
        EXPECT_GT(never.asked, 1);

        CountingCheck second(2);
        const auto stopped = price(&second);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().text(), "Calculation cancelled");
        // Exactly two questions means polling ended once cancellation was answered.
        EXPECT_EQ(second.asked, 2);
    }
}

TEST(VectorSize, ImpossibleSizesAreNamed) {
    // A million paths is no problem, so the result is empty.
    EXPECT_FALSE(util::vector_size_problem(1'000'000, "paths"));
    // 2^40 values at 8 bytes each make 8796093022208 bytes.
    EXPECT_EQ(util::vector_size_problem(std::uint64_t{1} << 40, "paths"),
              "cannot allocate 1099511627776 paths (8796093022208 bytes per value vector)");
    // 2 * UINT64_MAX + 1 is 2^65 - 1, beyond 64 bits. Times 8 bytes it is 2^68 - 8 =
    // 295147905179352825848, so both the count and the byte size need 128-bit arithmetic.
    const unsigned __int128 nodes = 2 * static_cast<unsigned __int128>(UINT64_MAX) + 1;
    EXPECT_EQ(util::vector_size_problem(nodes, "grid nodes"),
              "cannot allocate 36893488147419103231 grid nodes (295147905179352825848 bytes per value vector)");
}

// Cancel checks asked before a walk starts (the event graph) and while a CSV
// file of observations is read and parsed.
TEST(CancelSetUp, TheEventGraphAsksBeforeTheWalk) {
    // Row 0 is before the pricing time: the walk fails at once, so only the
    // set-up can have asked.
    const std::size_t n = 200'000;
    // 200,000 rows at 1000 ms, with row 0 moved to -1 so the walk fails.
    std::vector<std::int64_t> times(n, 1000);
    times[0] = -1;
    const auto tt = test::make_timetable({.time = times,
                                          .track = std::vector<std::optional<std::int64_t>>(n, 0),
                                          .op = std::vector<std::optional<std::int64_t>>(n, 0),
                                          .quantity = std::vector<double>(n, 1.0),
                                          .unit = std::vector<std::optional<std::int64_t>>(n, 0),
                                          .track_dict = {"t0"},
                                          .op_dict = {"+"},
                                          .unit_dict = {"USD"}});
    asset::Assets market;
    market.base = "USD";
    market.curves.emplace("USD", std::move(*asset::AssetLogFwd::create({0.0, 10.0}, {0.0, 0.5}, true)));
    const qdt::Fixed fixed(qdt::FixedParams{market, 0, 0});

    CountingCheck never(0);
    const auto walked = qdt::calculate(fixed, tt, &never);
    ASSERT_FALSE(walked.has_value());
    // The error is the walk's own, not cancellation, yet the check was asked more than once, so
    // those questions came from set-up.
    EXPECT_NE(walked.error().text(), "Calculation cancelled");
    EXPECT_GT(never.asked, 1);

    CountingCheck first(1);
    const auto stopped = qdt::calculate(fixed, tt, &first);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().text(), "Calculation cancelled");
    // Stopping at the very first question ends the call before anything else asks.
    EXPECT_EQ(first.asked, 1);
    EXPECT_EQ(util::CancelScope::current(), nullptr);  // the scope ended with the call
}

TEST(CancelSetUp, CsvLoadAsksWhileReadingAndParsing) {
    // About 10 MB: several questions while reading, more while parsing.
    std::string text = "time,X\n";
    // One million rows of a 13-digit time and the value 1 under column X.
    for (int t = 0; t < 1'000'000; ++t) text += std::to_string(1'700'000'000'000 + t) + ",1\n";
    // The process id in the file name keeps concurrent runs from sharing the file.
    const auto path = (std::filesystem::temp_directory_path() /
                       ("tamrix_cancel_" + std::to_string(::getpid()) + ".csv")).string();
    // Binary mode writes the newlines unchanged.
    std::ofstream(path, std::ios::binary) << text;

    CountingCheck never(0);
    ASSERT_TRUE(hist::TsDataCSV::load(path, "EUR", &never).has_value());
    // More than four questions makes the first and the last distinct stop points.
    ASSERT_GT(never.asked, 4);

    // The first question comes while reading (no line), the last while parsing.
    for (const int stop_at : {1, never.asked}) {
        CountingCheck check(stop_at);
        const auto data = hist::TsDataCSV::load(path, "EUR", &check);
        ASSERT_FALSE(data.has_value());
        EXPECT_EQ(data.error().message, "reading was cancelled");
        EXPECT_EQ(data.error().line == 0, stop_at == 1);
        EXPECT_EQ(check.asked, stop_at);
    }
    std::filesystem::remove(path);
}

}  // namespace
