/*
 * Formats the header in front of each line. Refresh converts a second to local time, rereading the
 * zone only when TZ may have moved. It writes the date and then the time into one text, and
 * records where the date ends so that Text can return either part or both.
 */
#include "line_header.h"

#include <charconv>
#include <cstring>

namespace stdlog::internal {
namespace {

char* PutTwoDigits(char* out, int value) noexcept {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

char* PutYear(char* out, long long year) noexcept {
  if (year < 0) {
    *out++ = '-';
    year = -year;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, year).ptr;
  // Pads the year to four digits: year 987 gives 0987.
  for (auto width = end - digits; width < 4; ++width) *out++ = '0';
  std::memcpy(out, digits, static_cast<std::size_t>(end - digits));
  return out + (end - digits);
}

}  // namespace

void ZoneVariable::Note() noexcept {
  environment_ = environ;
  index_ = 0;
  if (environment_ != nullptr) {
    while (environment_[index_] != nullptr && std::strncmp(environment_[index_], "TZ=", 3) != 0) ++index_;
  }
  // With TZ unset, index_ stands on the terminating null, so an entry later put at that index
  // reads as a change.
  entry_ = environment_ != nullptr ? environment_[index_] : nullptr;
  noted_ = true;
}

void HeaderFormatter::Refresh(std::time_t seconds) noexcept {
  if (!zone_.Unchanged()) {
    zone_.Note();
    // localtime_r need not read TZ itself, so tzset makes it use the changed zone.
    tzset();
  }
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) local = std::tm{};  // year out of range: zero fields

  char* date = PutYear(text_, 1900LL + local.tm_year);
  *date++ = '/';
  date = PutTwoDigits(date, local.tm_mon + 1);
  *date++ = '/';
  date = PutTwoDigits(date, local.tm_mday);
  *date++ = ' ';
  date_size_ = static_cast<std::size_t>(date - text_);

  char* time = PutTwoDigits(date, local.tm_hour);
  *time++ = ':';
  time = PutTwoDigits(time, local.tm_min);
  *time++ = ':';
  time = PutTwoDigits(time, local.tm_sec);  // a leap second shows as 60, as the clock says
  *time = ' ';

  second_ = seconds;
  valid_ = true;
}

}  // namespace stdlog::internal
