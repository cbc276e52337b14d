// The header formatter at instants the real clock cannot be made to show:
// daylight-saving changes, a time zone switch within one second (also
// between zones with the same names and offset, and without tzset()), far
// years.
#include <gtest/gtest.h>

#include <sayhello/stdlog.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "line_header.h"
#include "support/log_capture.h"

namespace stdlog::internal {
namespace {

// Sets TZ for the test and puts the previous one back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    Use(zone);
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;
  ~TimeZone() {
    had_previous_ ? setenv("TZ", previous_.c_str(), 1) : unsetenv("TZ");
    tzset();
  }
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool had_previous_ = false;
  std::string previous_;
};

// What the logger does for each line: refresh when stale, then format.
std::string Header(HeaderFormatter& formatter, unsigned flags, std::time_t seconds) {
  if (formatter.Stale(seconds)) formatter.Refresh(seconds);
  return std::string(formatter.Text(flags));
}

TEST(HeaderFormatterTest, FollowsADaylightSavingChangeAtTheSecondItHappens) {
  const TimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  HeaderFormatter formatter;
  constexpr std::time_t kSpringForward = 1772953200;  // 2026-03-08 07:00:00 UTC
  EXPECT_EQ(Header(formatter, kStandardFlags, kSpringForward - 1), "2026/03/08 01:59:59 ");
  EXPECT_EQ(Header(formatter, kStandardFlags, kSpringForward), "2026/03/08 03:00:00 ");
  EXPECT_EQ(Header(formatter, kStandardFlags, kSpringForward), "2026/03/08 03:00:00 ");
}

TEST(HeaderFormatterTest, FollowsATimeZoneSwitchWithinTheSameSecond) {
  const TimeZone zone("UTC0");
  HeaderFormatter formatter;
  constexpr std::time_t kNoon = 1772971200;  // 2026-03-08 12:00:00 UTC
  EXPECT_EQ(Header(formatter, kStandardFlags, kNoon), "2026/03/08 12:00:00 ");
  TimeZone::Use("<+0530>-5:30");
  EXPECT_EQ(Header(formatter, kStandardFlags, kNoon), "2026/03/08 17:30:00 ");
  TimeZone::Use("<-10>10");
  EXPECT_EQ(Header(formatter, kStandardFlags, kNoon), "2026/03/08 02:00:00 ");
}

// Two zones whose names ("EST", "EDT"), offset and daylight flag are the same
// but whose daylight-saving rules differ: on 2026-03-14 at 04:00 UTC the
// first keeps daylight time (00:00), the second not yet (23:00 the day
// before). tzset() publishes nothing that tells them apart, so the switch
// must be noticed in TZ itself.
TEST(HeaderFormatterTest, FollowsASwitchBetweenZonesThatShareNamesAndOffset) {
  constexpr char kMarchRule[] = "EST5EDT,M3.2.0,M11.1.0";
  constexpr char kAprilRule[] = "EST5EDT,M4.1.0,M10.5.0";
  constexpr std::time_t kInstant = 1773460800;  // 2026-03-14 04:00:00 UTC
  const TimeZone zone(kMarchRule);
  HeaderFormatter formatter;
  EXPECT_EQ(Header(formatter, kStandardFlags, kInstant), "2026/03/14 00:00:00 ");
  TimeZone::Use(kAprilRule);
  EXPECT_EQ(Header(formatter, kStandardFlags, kInstant), "2026/03/13 23:00:00 ");
  // Changed without tzset(): the header follows TZ, as localtime() does.
  setenv("TZ", kMarchRule, 1);
  EXPECT_EQ(Header(formatter, kStandardFlags, kInstant), "2026/03/14 00:00:00 ");
  unsetenv("TZ");
  const std::string system_zone = Header(formatter, kStandardFlags, kInstant);
  EXPECT_EQ(system_zone, sayhello::testing::ExpectedHeader(kInstant));  // after the formatter's tzset()
  setenv("TZ", kAprilRule, 1);
  EXPECT_EQ(Header(formatter, kStandardFlags, kInstant), "2026/03/13 23:00:00 ");
}

TEST(HeaderFormatterTest, ShowsTheFieldsTheFlagsAskFor) {
  const TimeZone zone("UTC0");
  HeaderFormatter formatter;
  constexpr std::time_t kNoon = 1772971200;
  EXPECT_EQ(Header(formatter, 0, kNoon), "");
  EXPECT_EQ(Header(formatter, kDate, kNoon), "2026/03/08 ");
  EXPECT_EQ(Header(formatter, kTime, kNoon), "12:00:00 ");
  EXPECT_EQ(Header(formatter, kDate | kTime | 0xf0, kNoon), "2026/03/08 12:00:00 ");
}

TEST(HeaderFormatterTest, PadsTheYearToFourDigitsAndNoFurther) {
  const TimeZone zone("UTC0");
  HeaderFormatter formatter;
  EXPECT_EQ(Header(formatter, kStandardFlags, -30641760000), "0999/01/01 00:00:00 ");
  EXPECT_EQ(Header(formatter, kStandardFlags, 253402300800), "10000/01/01 00:00:00 ");
}

}  // namespace
}  // namespace stdlog::internal
