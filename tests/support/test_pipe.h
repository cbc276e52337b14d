// Test support: a pipe whose ends close when it goes, or earlier on request.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace sayhello::testing
