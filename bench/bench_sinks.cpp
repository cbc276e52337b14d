/*
 * Opens the three descriptors the benchmarks write to, once per process: /dev/null, an unlinked
 * temporary file, and a pipe whose read end a detached thread keeps emptying. Any failure to open
 * one prints perror's message and exits with 1.
 */
#include "bench_sinks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace sayhello::bench {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int OpenDevNull() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) Fail("/dev/null");
  return fd;
}

int OpenRegularFile() {
  char path[] = "/tmp/sayhello-bench-XXXXXX";
  // O_APPEND puts each write at the current end, so after ftruncate the writes start again from
  // offset zero.
  const int fd = mkostemp(path, O_CLOEXEC | O_APPEND);
  if (fd < 0) Fail("temporary file");
  // Unlinked at once: the open descriptor keeps the file alive, and no file remains after the
  // process ends.
  unlink(path);
  return fd;
}

int OpenDrainedPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) Fail("pipe");
  // The detached reader keeps the pipe from filling. It loops until read returns end of file or
  // fails with an error other than EINTR.
  std::thread([reader = ends[0]] {
    static char chunk[1 << 16];
    while (read(reader, chunk, sizeof chunk) > 0 || errno == EINTR) {
    }
  }).detach();
  return ends[1];
}

}  // namespace

const char* SinkName(SinkKind kind) {
  switch (kind) {
    case SinkKind::kDevNull:
      return "devnull";
    case SinkKind::kRegularFile:
      return "file";
    case SinkKind::kDrainedPipe:
      return "pipe";
  }
  return "?";
}

int SinkDescriptor(SinkKind kind) {
  // All three open on the first call, whichever kind asks, because control passes every
  // declaration; later calls return the same descriptors.
  static const int dev_null = OpenDevNull();
  static const int regular_file = OpenRegularFile();
  static const int drained_pipe = OpenDrainedPipe();
  switch (kind) {
    case SinkKind::kDevNull:
      return dev_null;
    case SinkKind::kRegularFile:
      return regular_file;
    case SinkKind::kDrainedPipe:
      return drained_pipe;
  }
  return -1;
}

void RewindSink(SinkKind kind) {
  if (kind == SinkKind::kRegularFile && ftruncate(SinkDescriptor(kind), 0) != 0) Fail("ftruncate");
}

}  // namespace sayhello::bench
