// The date and time header in front of each message.
#pragma once

#include <cstddef>
#include <ctime>

namespace stdlog::internal {

// Longest header FormatHeader can produce: a date with a ten-digit signed year
// and a time.
inline constexpr std::size_t kMaxHeaderSize = 32;

// Writes the header for `flags` at local time `seconds` to out, which has room
// for kMaxHeaderSize bytes, and returns its length. Date: "YYYY/MM/DD " with
// the year zero-padded to at least four digits; time: "HH:MM:SS ".
std::size_t FormatHeader(unsigned flags, std::time_t seconds, char* out) noexcept;

}  // namespace stdlog::internal
