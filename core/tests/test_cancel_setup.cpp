// Cancel checks asked before a walk starts (the event graph) and while a CSV
// file of observations is read and parsed.
#include <gtest/gtest.h>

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
#include "util/cancel.hpp"

namespace {

using namespace tamrix;

// Says stop at its `stop_at`-th question (never when 0).
class CountingCheck final : public util::CancelCheck {
public:
    explicit CountingCheck(int stop_at) : stop_at_(stop_at) {}
    bool cancelled() override { return ++asked == stop_at_; }
    int asked = 0;

private:
    int stop_at_;
};

TEST(CancelSetUp, TheEventGraphAsksBeforeTheWalk) {
    // Row 0 is before the pricing time: the walk fails at once, so only the
    // set-up can have asked.
    const std::size_t n = 200'000;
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
    EXPECT_NE(walked.error().text(), "Calculation cancelled");
    EXPECT_GT(never.asked, 1);

    CountingCheck first(1);
    const auto stopped = qdt::calculate(fixed, tt, &first);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().text(), "Calculation cancelled");
    EXPECT_EQ(first.asked, 1);
    EXPECT_EQ(util::CancelScope::current(), nullptr);  // the scope ended with the call
}

TEST(CancelSetUp, CsvLoadAsksWhileReadingAndParsing) {
    // About 10 MB: several questions while reading, more while parsing.
    std::string text = "time,X\n";
    for (int t = 0; t < 1'000'000; ++t) text += std::to_string(1'700'000'000'000 + t) + ",1\n";
    const auto path = (std::filesystem::temp_directory_path() /
                       ("tamrix_cancel_" + std::to_string(::getpid()) + ".csv")).string();
    std::ofstream(path, std::ios::binary) << text;

    CountingCheck never(0);
    ASSERT_TRUE(hist::TsDataCSV::load(path, "EUR", &never).has_value());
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
