#pragma once
#include <cstdint>
#include <expected>
#include <string_view>

namespace tamrix::util {

enum class TimeParseError {
    malformed,  // neither a date, a zoned date-time nor an integer
    no_zone,    // a well-formed date-time without Z or an offset
};

// Epoch milliseconds from one of
//   - integer epoch milliseconds with an optional sign: "1704153600000", "-5";
//   - a date, taken as midnight UTC: "2024-01-02";
//   - a date-time with 'T', 't' or a space before the time, optional seconds
//     and fraction, and Z or an offset (+HH:MM, +HHMM or +HH):
//     "2024-01-02T10:00Z", "2024-01-02 10:00:00.250+02:00".
// Fractions finer than a millisecond are dropped. Years run 0000..9999.
std::expected<std::int64_t, TimeParseError> parse_time(std::string_view text);

}  // namespace tamrix::util
