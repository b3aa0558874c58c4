/*
 * Checks util::parse_time against texts it must accept, with the epoch milliseconds expected, and
 * texts it must reject, with the fault kind expected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "util/date_parse.hpp"

namespace tamrix {
namespace {

using util::TimeParseError;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kJan2 = 1'704'153'600'000;  // 2024-01-02T00:00:00Z

// "2024-01-02T00:30:00+01:00" is 23:30 UTC the day before, so kJan2 minus 30 minutes, and
// "1969-12-31T23:59:59.999Z" is 1 ms before the epoch. Hour 24, minute 60, second 60 and offset
// hour 24 are out of range, and a space before Z or a one-digit offset hour is malformed.
TEST(DateParse, TimesAndTheirFaults) {
    struct Case {
        std::string text;
        std::expected<std::int64_t, TimeParseError> ms;
    };
    const auto malformed = std::unexpected(TimeParseError::malformed);
    const auto no_zone = std::unexpected(TimeParseError::no_zone);
    // A date-time without a zone reports no_zone rather than malformed, even with only hours and
    // minutes or with a fraction.
    const Case cases[] = {
        {"0", 0},
        {"-1", -1},
        {"+1704153600000", kJan2},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", malformed},
        {"2024-01-02", kJan2},
        {"1970-01-01", 0},
        {"1969-12-31", -kDay},
        {"2024-02-29", kJan2 + 58 * kDay},
        {"2024-01-02T10:00:00Z", kJan2 + 10 * kHour},
        {"2024-01-02t10:00z", kJan2 + 10 * kHour},
        {"2024-01-02 10:00:00Z", kJan2 + 10 * kHour},
        {"2024-01-02T10:00:00.250+02:00", kJan2 + 8 * kHour + 250},
        {"2024-01-02T10:00:00.25-0130", kJan2 + 11 * kHour + 30 * 60'000 + 250},
        {"2024-01-02T10:00+02", kJan2 + 8 * kHour},
        {"2024-01-02T00:30:00+01:00", kJan2 - 30 * 60'000},
        {"2024-01-02T10:00:00.123456789Z", kJan2 + 10 * kHour + 123},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2024-01-02T10:00:00", no_zone},
        {"2024-01-02 10:00", no_zone},
        {"2024-01-02T10:00:00.5", no_zone},
        {"", malformed},
        {"-", malformed},
        {"1.5", malformed},
        {"1e3", malformed},
        {"0x10", malformed},
        {"2023-02-29", malformed},
        {"2024-13-01", malformed},
        {"2024-1-02", malformed},
        {"2024-01-02x", malformed},
        {"2024-01-02Z", malformed},
        {"2024-01-02T", malformed},
        {"2024-01-02T10", malformed},
        {"2024-01-02T24:00:00Z", malformed},
        {"2024-01-02T10:60Z", malformed},
        {"2024-01-02T10:00:60Z", malformed},
        {"2024-01-02T10:00:00.Z", malformed},
        {"2024-01-02T10:00:00.1234567890Z", malformed},
        {"2024-01-02T10:00:00 Z", malformed},
        {"2024-01-02T10:00:00Zx", malformed},
        {"2024-01-02T10:00:00+2:00", malformed},
        {"2024-01-02T10:00:00+24:00", malformed},
        {"2024-01-02T10:00:00+01:", malformed},
    };
    for (const Case& c : cases) EXPECT_EQ(util::parse_time(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace tamrix
