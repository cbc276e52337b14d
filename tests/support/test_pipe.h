// Test support: pipes, their readers and writers.
//
// A pipe whose ends close when it goes, or earlier on request.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace sayhello::testing {

class TestPipe {
 public:
  TestPipe() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    write_end_ = ends[1];
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;
  ~TestPipe() {
    CloseReader();
    CloseWriter();
  }

  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }
  void CloseReader() { Close(read_end_); }
  void CloseWriter() { Close(write_end_); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  int read_end_ = -1;
  int write_end_ = -1;
};

// Reads a pipe to its end on a thread of its own, pausing between reads so
// that writers find the pipe full.
class SlowReader {
 public:
  SlowReader(int fd, std::chrono::microseconds pause)
      : thread_([this, fd, pause] {
          char chunk[16384];
          for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0) {
              bytes_.append(chunk, static_cast<std::size_t>(got));
              std::this_thread::sleep_for(pause);
            } else if (got == 0 || errno != EINTR) {
              return;
            }
          }
        }) {}

  std::string Finish() {
    thread_.join();
    return bytes_;
  }

 private:
  std::string bytes_;
  std::thread thread_;
};

// Fills a pipe, so that the next line written to it waits for a reader.
inline std::string FillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string filler;
  const std::string chunk(4096, 'F');
  while (write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) filler += chunk;
  while (write(fd, "F", 1) == 1) filler += 'F';
  fcntl(fd, F_SETFL, flags);
  return filler;
}

}  // namespace sayhello::testing
