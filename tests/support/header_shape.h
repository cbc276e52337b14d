// Test support: the shape of a line's header, which depends on the clock, so
// that tests and the line fuzzer can check a header without knowing the time.
// Needs only the logger's public header.
#pragma once

#include <sayhello/stdlog.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace sayhello::testing {

// The shape of the header the flags ask for, 'd' standing for a digit:
// "dddd/dd/dd dd:dd:dd " for the default flags.
inline std::string HeaderShape(unsigned flags) {
  std::string shape;
  if ((flags & stdlog::kDate) != 0) shape += "dddd/dd/dd ";
  if ((flags & stdlog::kTime) != 0) shape += "dd:dd:dd ";
  return shape;
}

// True if text has the shape, 'd' standing for any digit, as its beginning
// (StartsWithShape) or as its exact length (MatchesShape).
inline bool StartsWithShape(std::string_view text, std::string_view shape) {
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

inline bool MatchesShape(std::string_view text, std::string_view shape) {
  return text.size() == shape.size() && StartsWithShape(text, shape);
}

}  // namespace sayhello::testing
