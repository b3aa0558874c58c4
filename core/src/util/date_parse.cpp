/*
 * Turns text into epoch milliseconds in UTC. An optional sign followed only by digits goes through
 * epoch_millis. Anything else is read at fixed positions as a date, an optional time and a zone.
 * read_digits reads each fixed-width field and fails on short text or non-digits, which guards the
 * indexing that follows it.
 */
#include "util/date_parse.hpp"

#include <charconv>
#include <chrono>

namespace tamrix::util {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// n decimal digits at s[pos..pos+n) into out.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(s[i])) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Only reached for an optional sign followed by digits, so s is never empty here; '+' is dropped
// because from_chars rejects it, and a value beyond int64 is malformed.
std::expected<std::int64_t, TimeParseError> epoch_millis(std::string_view s) {
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::unexpected(TimeParseError::malformed);
    return v;
}

}  // namespace

std::expected<std::int64_t, TimeParseError> parse_time(std::string_view s) {
    using namespace std::chrono;
    const auto malformed = std::unexpected(TimeParseError::malformed);
    if (s.empty()) return malformed;

    const std::size_t first = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    bool all_digits = first < s.size();
    for (std::size_t i = first; i < s.size() && all_digits; ++i) all_digits = is_digit(s[i]);
    if (all_digits) return epoch_millis(s);

    int y = 0, mo = 0, d = 0;
    if (!read_digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
        !read_digits(s, 8, 2, d))
        return malformed;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return malformed;
    // Days since 1970-01-01 times milliseconds per day: "1970-01-02" gives 86400000.
    const std::int64_t midnight = sys_days{ymd}.time_since_epoch().count() * std::int64_t{86'400'000};
    if (s.size() == 10) return midnight;

    int hh = 0, mm = 0, ss = 0, frac_ms = 0;
    if ((s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, hh) || s.size() < 14 ||
        s[13] != ':' || !read_digits(s, 14, 2, mm))
        return malformed;
    std::size_t pos = 16;
    if (pos < s.size() && s[pos] == ':') {
        if (!read_digits(s, pos + 1, 2, ss)) return malformed;
        pos += 3;
        if (pos < s.size() && s[pos] == '.') {
            const std::size_t start = ++pos;
            // Up to nine fraction digits are read but only the first three are kept; ".25" gives
            // 25, scaled below to 250, and a tenth digit is malformed.
            while (pos < s.size() && is_digit(s[pos]) && pos - start < 9) {
                if (pos - start < 3) frac_ms = frac_ms * 10 + (s[pos] - '0');
                ++pos;
            }
            const std::size_t n = pos - start;
            if (n == 0 || (pos < s.size() && is_digit(s[pos]))) return malformed;
            for (std::size_t k = n; k < 3; ++k) frac_ms *= 10;
        }
    }
    // Ranges are checked only after every field is read; seconds stay 0 when absent.
    if (hh > 23 || mm > 59 || ss > 59) return malformed;
    const std::int64_t local = midnight + ((hh * 60 + mm) * 60 + ss) * std::int64_t{1000} + frac_ms;

    if (pos == s.size()) return std::unexpected(TimeParseError::no_zone);
    if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return local;
    if (s[pos] != '+' && s[pos] != '-') return malformed;
    const int sign = s[pos] == '+' ? 1 : -1;
    int oh = 0, om = 0;
    if (!read_digits(s, pos + 1, 2, oh)) return malformed;
    pos += 3;
    if (pos < s.size()) {
        // The colon before the minutes is optional and the minutes may be absent: "+05:30",
        // "+0530" and "+05" all pass.
        if (s[pos] == ':') ++pos;
        if (!read_digits(s, pos, 2, om)) return malformed;
        pos += 2;
    }
    if (pos != s.size() || oh > 23 || om > 59) return malformed;
    // Subtracting the offset yields UTC: "10:00+02:00" becomes 08:00 UTC.
    return local - sign * (oh * 60 + om) * std::int64_t{60'000};
}

}  // namespace tamrix::util
