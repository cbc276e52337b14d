/*
 * Captures logger output in an anonymous memory file and snapshots and restores the logger's sink,
 * prefix and flags around a test. The helpers split captured bytes into lines and check headers
 * and per-thread greeting order. A LoggerConfigRestorer must outlive any LogCapture, because the
 * capture's destructor leaves the sink on Discard.
 */
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sayhello::testing {

// Takes all three settings at construction, and the destructor puts them back in the same set.
LoggerConfigRestorer::LoggerConfigRestorer()
    : sink_(stdlog::GetSink()), prefix_(stdlog::GetPrefix()), flags_(stdlog::GetFlags()) {}

LoggerConfigRestorer::~LoggerConfigRestorer() {
  stdlog::SetSink(sink_);
  stdlog::SetPrefix(prefix_);
  stdlog::SetFlags(flags_);
}

LogCapture::LogCapture() : fd_(memfd_create("captured-log", MFD_CLOEXEC)) {
  if (fd_ < 0) ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
  // Appending: a forked child sharing the file must not write over the
  // parent's lines (a memory file's offset is not updated atomically).
  fcntl(fd_, F_SETFL, O_APPEND);
  // The sink is installed only after O_APPEND is set, so no line is written before appending takes
  // effect.
  stdlog::SetSink(stdlog::Sink::Descriptor(fd_));
}

LogCapture::~LogCapture() {
  stdlog::SetSink(stdlog::Sink::Discard());  // the restorer puts back the real one
  close(fd_);
}

// pread at explicit offsets, 64 KiB at a time, leaves the file offset alone, so logging can go on
// after a read. The loop stops at end of file (0) or on an error (-1).
std::string LogCapture::Bytes() const {
  std::string bytes;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd_, chunk, sizeof chunk, at);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return bytes;
}

std::vector<std::string> LogCapture::Lines() const { return SplitLines(Bytes()); }

// Each line keeps its '\n', and a tail with no newline stays as its own element. For example,
// "a\nb" gives {"a\n", "b"}.
std::vector<std::string> SplitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.emplace_back(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  return lines;
}

// Formats t in local time in the same shape as the standard header, with a trailing space.
std::string ExpectedHeader(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, size);
}

bool HasDateTimeHeader(std::string_view line) { return StartsWithShape(line, HeaderShape(stdlog::kStandardFlags)); }

// Returns, for each thread number, one past the last call number seen. name_of(thread, n) gives
// the exact text expected after "hello  ", and the line must match it including its newline.
std::map<int, int> CheckGreetingLines(std::string_view bytes, const std::function<std::string(int, int)>& name_of) {
  std::map<int, int> next;
  int bad = 0;
  for (const std::string& line : SplitLines(bytes)) {
    int thread = -1, n = -1;
    const bool parsed = HasDateTimeHeader(line) && line.size() > kHeaderSize + 7 &&
                        std::sscanf(line.c_str() + kHeaderSize, "hello  %d:%d:", &thread, &n) == 2;
    if (!parsed || line.substr(kHeaderSize) != "hello  " + name_of(thread, n) + "\n") {
      // Only the first five bad lines are reported, to keep the output short.
      if (++bad <= 5) ADD_FAILURE() << "not a whole greeting: " << line.substr(0, 80);
      continue;
    }
    if (n != next[thread] && ++bad <= 5) ADD_FAILURE() << "thread " << thread << " out of order at " << n;
    // The map value starts at 0 for a new thread. Because it is reset to n + 1 even after a
    // mismatch, a single gap is reported once rather than on every later line.
    next[thread] = n + 1;
  }
  return next;
}

}  // namespace sayhello::testing
