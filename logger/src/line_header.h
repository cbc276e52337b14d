// The date and time header in front of each message.
#pragma once

#include <cstddef>
#include <ctime>

namespace stdlog::internal {

// Longest header a HeaderFormatter produces: a date with a ten-digit signed
// year and a time.
inline constexpr std::size_t kMaxHeaderSize = 32;

// Formats the header for a line's flags and second. Converting a second to
// local time is the costly part, so it is done once per second and reused for
// every line stamped with the same second, as long as the process's time zone
// stays the same (a daylight-saving change always falls on a new second). Not
// thread-safe: the logger uses it under its lock. Constant-initialised and
// trivially destructible.
class HeaderFormatter {
 public:
  constexpr HeaderFormatter() noexcept = default;
  HeaderFormatter(const HeaderFormatter&) = delete;
  HeaderFormatter& operator=(const HeaderFormatter&) = delete;

  // Writes the header for flags at local time seconds to out, which has room
  // for kMaxHeaderSize bytes, and returns its length. Date: "YYYY/MM/DD " with
  // the year zero-padded to at least four digits; time: "HH:MM:SS ".
  std::size_t Format(unsigned flags, std::time_t seconds, char* out) noexcept;

  // Drops the remembered second, so that the next Format starts afresh: how a
  // forked child leaves a refresh that another thread of its parent may have
  // been in the middle of.
  void Forget() noexcept { valid_ = false; }

 private:
  bool StillValidFor(std::time_t seconds) const noexcept;
  void Refresh(std::time_t seconds) noexcept;

  bool valid_ = false;
  std::time_t second_ = 0;
  // The process's time zone as tzset() last published it.
  const char* zone_names_[2] = {nullptr, nullptr};
  long zone_offset_ = 0;
  int zone_has_daylight_saving_ = 0;

  char date_[kMaxHeaderSize - 9] = {};
  std::size_t date_size_ = 0;
  char time_[9] = {};
};

}  // namespace stdlog::internal
