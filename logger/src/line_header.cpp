#include "line_header.h"

#include <sayhello/stdlog.h>

#include <charconv>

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
  for (auto width = end - digits; width < 4; ++width) *out++ = '0';
  for (const char* d = digits; d != end; ++d) *out++ = *d;
  return out;
}

}  // namespace

std::size_t FormatHeader(unsigned flags, std::time_t seconds, char* out) noexcept {
  if ((flags & (kDate | kTime)) == 0) return 0;
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) local = std::tm{};  // year out of range: zero fields

  char* p = out;
  if ((flags & kDate) != 0) {
    p = PutYear(p, 1900LL + local.tm_year);
    *p++ = '/';
    p = PutTwoDigits(p, local.tm_mon + 1);
    *p++ = '/';
    p = PutTwoDigits(p, local.tm_mday);
    *p++ = ' ';
  }
  if ((flags & kTime) != 0) {
    p = PutTwoDigits(p, local.tm_hour);
    *p++ = ':';
    p = PutTwoDigits(p, local.tm_min);
    *p++ = ':';
    p = PutTwoDigits(p, local.tm_sec);  // a leap second shows as 60, as the clock says
    *p++ = ' ';
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace stdlog::internal
