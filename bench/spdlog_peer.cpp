#include "peer_loggers.h"

#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "per_descriptor.h"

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

}  // namespace

void SpdlogLine(int fd, std::string_view name) { PerDescriptor<MakeLogger>(fd).info("hello  {}", name); }

}  // namespace sayhello::bench
