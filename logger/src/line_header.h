// The date and time header in front of each message.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include <unistd.h>

#include <sayhello/stdlog.h>

namespace stdlog::internal {

// Longest header a HeaderFormatter produces: a date with a ten-digit signed
// year and a time.
inline constexpr std::size_t kMaxHeaderSize = 32;

// Where the TZ variable stands in the environment. setenv() and unsetenv()
// change the entry or the array, so comparing two pointers tells whether TZ
// may have changed, without reading the environment's strings.
class ZoneVariable {
 public:
  // Looks TZ up in the environment afresh.
  void Note() noexcept;
  // Whether TZ is where and what it was when last noted. False before the
  // first Note.
  bool Unchanged() const noexcept {
    return noted_ && environ == environment_ && (environment_ == nullptr || environment_[index_] == entry_);
  }

 private:
  char** environment_ = nullptr;  // environ when noted
  std::size_t index_ = 0;         // TZ's entry in it, or its terminating null when TZ is not set
  const char* entry_ = nullptr;   // what stood there
  bool noted_ = false;
};

// Formats the header for a line's flags and second. Converting a second to
// local time is the costly part, so it is done once per second and reused for
// every line stamped with the same second, as long as the process's time zone
// stays the same (a daylight-saving change always falls on a new second).
// Not thread-safe: the logger uses it under its lock. Constant-initialised
// and trivially destructible.
//
// The time zone follows the TZ variable as localtime() does: a line stamped
// after TZ changed (setenv(), unsetenv(), putenv() of a new entry) calls
// tzset(), so that the header shows the new zone's time even within the same
// second and between zones whose names and offsets are the same but whose
// daylight-saving rules differ.
class HeaderFormatter {
 public:
  constexpr HeaderFormatter() noexcept = default;
  HeaderFormatter(const HeaderFormatter&) = delete;
  HeaderFormatter& operator=(const HeaderFormatter&) = delete;

  // Whether a line stamped `seconds` needs Refresh before Format.
  bool Stale(std::time_t seconds) const noexcept { return !valid_ || seconds != second_ || !zone_.Unchanged(); }
  // Converts `seconds` to local time for the lines that follow.
  void Refresh(std::time_t seconds) noexcept;

  // The header for flags at the second last refreshed, at most
  // kMaxHeaderSize bytes. Date: "YYYY/MM/DD " with the year zero-padded to at
  // least four digits; time: "HH:MM:SS ".
  std::string_view Text(unsigned flags) const noexcept {
    const std::size_t start = (flags & kDate) != 0 ? 0 : date_size_;
    const std::size_t end = date_size_ + ((flags & kTime) != 0 ? kTimeSize : 0);
    return {text_ + start, end - start};
  }

 private:
  static constexpr std::size_t kTimeSize = 9;

  bool valid_ = false;
  std::time_t second_ = 0;
  ZoneVariable zone_;

  // The date, then the time.
  char text_[kMaxHeaderSize] = {};
  std::size_t date_size_ = 0;
};

}  // namespace stdlog::internal
