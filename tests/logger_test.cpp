// The process logger's API as a host uses it directly.
#include <gtest/gtest.h>

#include <sayhello/stdlog.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/process_run.h"
#include "support/time_limits.h"

namespace sayhello::testing {
namespace {

TEST(PrintLineTest, JoinsOperandsWithOneBlankInTheirPlainForm) {
  const LogCapture capture;
  stdlog::SetFlags(0);
  const std::string owned = "owned";
  stdlog::PrintLine("text ", std::string_view("view"), owned, 42, -7, std::uint64_t{18446744073709551615u}, 1.5, true,
                    'c', static_cast<const char*>(nullptr), "end");
  EXPECT_EQ(capture.Bytes(), "text  view owned 42 -7 18446744073709551615 1.5 true c  end\n");
}

TEST(PrintLineTest, EachLineIsOneWholeWriteWithPrefixAndHeader) {
  const LogCapture capture;
  stdlog::SetPrefix("[p] ");
  stdlog::PrintLine("first");
  stdlog::PrintLine("second", 2);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.substr(0, 4), "[p] ");
    EXPECT_TRUE(HasDateTimeHeader(line.substr(4))) << line;
  }
  EXPECT_EQ(lines[0].substr(4 + kHeaderSize), "first\n");
  EXPECT_EQ(lines[1].substr(4 + kHeaderSize), "second 2\n");
}

TEST(ConfigurationTest, ReadsBackWhatWasSet) {
  const LoggerConfigRestorer restore;
  stdlog::SetPrefix(std::string("a\0b", 3));
  EXPECT_EQ(stdlog::GetPrefix(), std::string("a\0b", 3));
  stdlog::SetFlags(stdlog::kTime);
  EXPECT_EQ(stdlog::GetFlags(), stdlog::kTime);
  stdlog::SetSink(stdlog::Sink::Descriptor(7));
  EXPECT_EQ(stdlog::GetSink(), stdlog::Sink::Descriptor(7));
  stdlog::SetSink(stdlog::Sink::Discard());
  EXPECT_EQ(stdlog::GetSink().kind(), stdlog::Sink::Kind::kDiscard);
}

TEST(ConfigurationTest, DefaultsAreStandardErrorNoPrefixDateAndTime) {
  // Nothing in this test binary changes the defaults without restoring them.
  EXPECT_EQ(stdlog::GetSink(), stdlog::Sink::Descriptor(2));
  EXPECT_EQ(stdlog::GetPrefix(), "");
  EXPECT_EQ(stdlog::GetFlags(), 3u);
  EXPECT_FALSE(stdlog::internal::Discarding());
}

class RecordingSink final : public stdlog::LineSink {
 public:
  void WriteLine(std::string_view line) noexcept override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(HostSinkTest, ReceivesEachWholeLineOnce) {
  const LoggerConfigRestorer restore;
  RecordingSink sink;
  stdlog::SetSink(stdlog::Sink::Host(sink));
  stdlog::SetFlags(0);
  stdlog::PrintLine("one\ntwo");
  stdlog::PrintLine("three");
  stdlog::SetSink(stdlog::Sink::Discard());
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one\ntwo\n", "three\n"}));
}

// Many threads logging at once to a host's sink: each line reaches the sink
// on the thread that logged it (the sink may keep per-thread context), one at
// a time.
TEST(HostSinkTest, IsCalledOnTheThreadThatLogged) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  class ThreadCheckingSink final : public stdlog::LineSink {
   public:
    void WriteLine(std::string_view line) noexcept override {
      if (inside_.exchange(true)) overlaps_.fetch_add(1);
      // The line is "<thread index>\n"; the index names the logging thread.
      const int thread = std::stoi(std::string(line));
      if (std::this_thread::get_id() != ids_[static_cast<std::size_t>(thread)].load()) elsewhere_.fetch_add(1);
      lines_.fetch_add(1);
      inside_.store(false);
    }
    std::array<std::atomic<std::thread::id>, kThreads> ids_{};
    std::atomic<bool> inside_{false};
    std::atomic<int> overlaps_{0};
    std::atomic<int> elsewhere_{0};
    std::atomic<int> lines_{0};
  };
  const LoggerConfigRestorer restore;
  ThreadCheckingSink sink;
  stdlog::SetFlags(0);
  stdlog::SetSink(stdlog::Sink::Host(sink));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      sink.ids_[static_cast<std::size_t>(t)].store(std::this_thread::get_id());
      for (int i = 0; i < kLinesPerThread; ++i) stdlog::PrintLine(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  stdlog::SetSink(stdlog::Sink::Discard());
  EXPECT_EQ(sink.lines_.load(), kThreads * kLinesPerThread);
  EXPECT_EQ(sink.elsewhere_.load(), 0);
  EXPECT_EQ(sink.overlaps_.load(), 0);
}

// A sink that logs, reads and changes the configuration from inside the
// logger: its line is dropped, the getters answer, the setters do nothing.
class ReentrantSink final : public stdlog::LineSink {
 public:
  void WriteLine(std::string_view line) noexcept override {
    lines.emplace_back(line);
    stdlog::PrintLine("from inside the sink");
    flags_seen = stdlog::GetFlags();
    prefix_seen = stdlog::GetPrefix();
    stdlog::SetFlags(stdlog::kDate);
    stdlog::SetPrefix("changed ");
  }
  std::vector<std::string> lines;
  unsigned flags_seen = 99;
  std::string prefix_seen;
};

TEST(DroppedLinesTest, CountsLinesLoggedFromInsideTheLoggerAndFailedWrites) {
  const LoggerConfigRestorer restore;
  stdlog::SetFlags(0);
  stdlog::SetPrefix("p ");
  const std::uint64_t before = stdlog::DroppedLines();

  ReentrantSink sink;
  stdlog::SetSink(stdlog::Sink::Host(sink));
  stdlog::PrintLine("to the sink");
  EXPECT_EQ(sink.lines, std::vector<std::string>{"p to the sink\n"});
  EXPECT_EQ(sink.flags_seen, 0u);
  EXPECT_EQ(sink.prefix_seen, "p ");
  EXPECT_EQ(stdlog::GetFlags(), 0u) << "a setter called from the sink took effect";
  EXPECT_EQ(stdlog::DroppedLines() - before, 1u);

  stdlog::SetSink(stdlog::Sink::Descriptor(-1));  // not open
  stdlog::PrintLine("nowhere");
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  stdlog::SetSink(stdlog::Sink::Descriptor(full));  // every write fails
  stdlog::PrintLine("no room");
  stdlog::SetSink(stdlog::Sink::Discard());  // discarding is not dropping
  stdlog::PrintLine("discarded");
  close(full);
  EXPECT_EQ(stdlog::DroppedLines() - before, 3u);
}

// The second by the clock the logger stamps lines with. time() reads a
// coarser clock, which may still show the second before.
std::time_t RealtimeSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// Two zones with the same names (EST, EDT), offset and daylight flag: one on
// daylight time all year, the other only on one day half a year from now. A
// line logged right after the switch, in the same second, shows the second
// zone's hour, though nothing tzset() publishes tells the zones apart.
TEST(TimeZoneTest, LinesFollowASwitchBetweenZonesThatShareNamesAndOffset) {
  const ChildEnd end = RunInChild(
      [] {
        std::tm utc{};
        const std::time_t today = std::time(nullptr);
        gmtime_r(&today, &utc);
        const int far_day = (utc.tm_yday + 182) % 365 + 1;
        const std::string zones[] = {"EST5EDT,0/0,J365/25",
                                     "EST5EDT,J" + std::to_string(far_day) + ",J" + std::to_string(far_day % 365 + 1)};
        const LogCapture capture;
        std::vector<std::string> expected[2];
        for (int i = 0; i < 2; ++i) {
          setenv("TZ", zones[i].c_str(), 1);
          tzset();
          const std::time_t before = RealtimeSeconds();
          stdlog::PrintLine("zone", i);
          const std::time_t after = RealtimeSeconds();
          expected[i] = {ExpectedHeader(before), ExpectedHeader(after)};
        }
        if (expected[0][0].substr(11, 2) == expected[1][0].substr(11, 2)) return 3;  // the zones agree now
        const auto lines = capture.Lines();
        if (lines.size() != 2) return 2;
        for (int i = 0; i < 2; ++i) {
          const std::string header = lines[static_cast<std::size_t>(i)].substr(0, kHeaderSize);
          if (header != expected[i][0] && header != expected[i][1]) return 1;
        }
        return 0;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: a line stamped in the zone before; 2: lines lost; 3: bad zones)";
}

TEST(ErrnoTest, LoggingLeavesErrnoAsTheCallerHadIt) {
  const LogCapture capture;
  errno = EDOM;
  stdlog::PrintLine("kept");
  EXPECT_EQ(errno, EDOM);
  stdlog::SetSink(stdlog::Sink::Descriptor(-1));  // every write fails
  errno = ERANGE;
  stdlog::PrintLine("dropped");
  EXPECT_EQ(errno, ERANGE);
}

}  // namespace
}  // namespace sayhello::testing
