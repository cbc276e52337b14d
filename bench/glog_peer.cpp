#include "peer_loggers.h"

#include <glog/logging.h>

#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

#include "per_descriptor.h"

namespace sayhello::bench {
namespace {

// glog calls send() under its own lock, once per line, with the message
// without its prefix; ToString formats the prefix the way glog's own log
// files have it ("I20260101 12:00:00.123456  1234 file.cpp:12] ...").
class DescriptorSink final : public google::LogSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}

  void send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override {
    std::string text = ToString(severity, base_filename, line, time, message, message_len);
    text += '\n';
    [[maybe_unused]] const ssize_t written = write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
};

std::unique_ptr<DescriptorSink> MakeSink(int fd) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { google::InitGoogleLogging("sayhello-bench"); });
  return std::make_unique<DescriptorSink>(fd);
}

}  // namespace

void GlogLine(int fd, std::string_view name) {
  LOG_TO_SINK_BUT_NOT_TO_LOGFILE(&PerDescriptor<MakeSink>(fd), INFO) << "hello  " << name;
}

}  // namespace sayhello::bench
