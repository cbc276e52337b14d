// Test support: what really reaches the logger's descriptor.
#pragma once

#include <sayhello/stdlog.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "header_shape.h"

namespace sayhello::testing {

// Restores the logger's sink, prefix and flags when it goes out of scope, so
// a test that reconfigures the one process logger leaves no trace.
class LoggerConfigRestorer {
 public:
  LoggerConfigRestorer();
  LoggerConfigRestorer(const LoggerConfigRestorer&) = delete;
  LoggerConfigRestorer& operator=(const LoggerConfigRestorer&) = delete;
  ~LoggerConfigRestorer();

 private:
  stdlog::Sink sink_;
  std::string prefix_;
  unsigned flags_;
};

// Points the logger at a fresh memory file for its lifetime and reads back
// every byte written to it.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  int fd() const { return fd_; }
  std::string Bytes() const;
  // The captured bytes split after each newline; each piece keeps its newline.
  std::vector<std::string> Lines() const;

 private:
  LoggerConfigRestorer restore_;
  int fd_;
};

// The default header, "YYYY/MM/DD HH:MM:SS ", at local time t, formatted
// independently of the logger.
std::string ExpectedHeader(std::time_t t);
inline constexpr std::size_t kHeaderSize = 20;

// True if line starts with a date and time header of the default shape.
bool HasDateTimeHeader(std::string_view line);

// Checks that each line of bytes is whole: a header of the default shape,
// then "hello  " and the name name_of(thread, n) for its thread's n-th line,
// where the name starts "<thread>:<n>:"; and that each thread's lines come in
// order. Returns how many lines each thread has.
std::map<int, int> CheckGreetingLines(std::string_view bytes, const std::function<std::string(int, int)>& name_of);

std::vector<std::string> SplitLines(std::string_view bytes);

}  // namespace sayhello::testing
