#include "peer_loggers.h"

#include <map>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace sayhello::bench {
namespace {

std::shared_ptr<spdlog::logger> MakeLogger(int fd) {
  // The console sink writes each line with one fwrite and one fflush: one
  // write(2) per line on a stream of its own over the same descriptor.
  FILE* stream = fdopen(dup(fd), "a");
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(stream);
  auto logger = std::make_shared<spdlog::logger>("peer", std::move(sink));
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  return logger;
}

spdlog::logger& LoggerFor(int fd) {
  static std::mutex guard;
  static std::map<int, std::shared_ptr<spdlog::logger>> loggers;
  const std::lock_guard hold(guard);
  auto& logger = loggers[fd];
  if (!logger) logger = MakeLogger(fd);
  return *logger;
}

}  // namespace

void SpdlogLine(int fd, std::string_view name) {
  static thread_local int cached_fd = -1;
  static thread_local spdlog::logger* cached = nullptr;
  if (fd != cached_fd) {
    cached = &LoggerFor(fd);
    cached_fd = fd;
  }
  cached->info("hello  {}", name);
}

}  // namespace sayhello::bench
