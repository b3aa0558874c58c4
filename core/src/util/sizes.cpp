/*
 * Decides whether a vector of doubles with a given count is worth trying to allocate. It compares
 * the byte size with physical memory, capped at PTRDIFF_MAX, and writes the 128-bit figures in
 * decimal for the message.
 */
#include "util/sizes.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace tamrix::util {

namespace {

std::string decimal(unsigned __int128 v) {
    std::string out;
    // A do-while, so that zero still prints as "0".
    do {
        out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

unsigned __int128 physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // When sysconf cannot tell, no physical bound applies, which leaves only the ptrdiff_t cap
    // below.
    if (pages <= 0 || page <= 0) return std::numeric_limits<std::size_t>::max();
    return static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page);
}

}  // namespace

std::optional<std::string> vector_size_problem(unsigned __int128 count, std::string_view noun) {
    // count < 2^65 wherever it comes from (a 64-bit size, doubled plus one), so bytes cannot overflow.
    const unsigned __int128 bytes = count * sizeof(double);
    const unsigned __int128 limit =
        std::min<unsigned __int128>(physical_memory_bytes(), std::numeric_limits<std::ptrdiff_t>::max());
    if (bytes <= limit) return std::nullopt;
    return "cannot allocate " + decimal(count) + " " + std::string(noun) + " (" + decimal(bytes) +
           " bytes per value vector)";
}

}  // namespace tamrix::util
