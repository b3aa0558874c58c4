#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::util {

// Why a value vector of `count` entries cannot be allocated: its size in bytes
// overflows, or exceeds the machine's physical memory. None when it may be tried.
// "cannot allocate {count} {noun} ({bytes} bytes per value vector)"
std::optional<std::string> vector_size_problem(unsigned __int128 count, std::string_view noun);

}  // namespace tamrix::util
