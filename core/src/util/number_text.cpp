/*
 * Prints a double in plain positional notation. It takes the shortest round-trip digits from
 * to_chars in scientific form, then shifts the decimal point by the exponent.
 */
#include "util/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tamrix::util {

std::string number_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

    char buf[64];
    // With no precision given, to_chars produces the shortest digits that read back exactly, e.g.
    // 1234.5 as "1.2345e+03".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (ec != std::errc{}) return "NaN";
    std::string sci(buf, end);

    std::string out;
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e_pos; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);

    // The value is 0.d1d2d3... x 10^(exponent + 1).
    const int int_digits = exponent + 1;
    // Tracing 1234.5: digits "12345" and exponent 3 give int_digits 4, which splits it as
    // "1234.5"; 1e-7 has int_digits -6 and gets six zeros after "0.".
    if (int_digits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-int_digits), '0');
        out += digits;
    } else if (static_cast<std::size_t>(int_digits) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(int_digits) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(int_digits));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(int_digits), std::string::npos);
    }
    return out;
}

}  // namespace tamrix::util
