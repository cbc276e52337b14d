// The process logger through the C interface, reached as the sandbox reaches
// it (sandbox/process_logger.h): a host that does not link the logger never
// needs to.
#include <sayhello/sayhello.h>

#include <string_view>

#include "c_api/c_errors.h"
#include "sandbox/process_logger.h"

namespace {

using sayhello::Result;
using sayhello::internal::ProcessLogger;

// Runs use on the process logger, found or loaded now.
template <class Use>
sayhello_status WithLogger(sayhello_error** error, Use&& use) noexcept {
  // Guarded refuses a non-free error slot before the logger is looked up, and turns anything
  // thrown while finding the logger or inside use into a status.
  return sayhello::c_api::Guarded(error, [&]() -> Result<void> {
    auto logger = sayhello::internal::FindProcessLogger();
    // A logger that cannot be found or loaded is reported with its own failure kind, and use is
    // never run.
    if (!logger) return logger.failure();
    use(*logger);
    return Result<void>::Success();
  });
}

}  // namespace

extern "C" {

// Arguments are checked before WithLogger, so a bad argument is reported without finding or
// loading the logger.
sayhello_status sayhello_log_set_prefix(const char* prefix, std::size_t size, sayhello_error** error) {
  // A null prefix with size 0 is accepted: string_view(nullptr, 0) is empty, so the call sets an
  // empty prefix.
  if (prefix == nullptr && size != 0) {
    return sayhello::c_api::InvalidArgument("sayhello_log_set_prefix", "prefix is a null pointer, and its size not 0",
                                            error);
  }
  return WithLogger(error, [&](const ProcessLogger& logger) { logger.SetPrefix(std::string_view(prefix, size)); });
}

sayhello_status sayhello_log_set_flags(unsigned flags, sayhello_error** error) {
  return WithLogger(error, [&](const ProcessLogger& logger) { logger.SetFlags(flags); });
}

sayhello_status sayhello_log_set_descriptor(int fd, sayhello_error** error) {
  // Only the sign of fd is checked here, so a negative fd never reaches the logger.
  if (fd < 0) return sayhello::c_api::InvalidArgument("sayhello_log_set_descriptor", "fd is negative", error);
  return WithLogger(error, [&](const ProcessLogger& logger) { logger.SetSink(stdlog::Sink::Descriptor(fd)); });
}

sayhello_status sayhello_log_discard(sayhello_error** error) {
  return WithLogger(error, [&](const ProcessLogger& logger) { logger.SetSink(stdlog::Sink::Discard()); });
}

sayhello_status sayhello_log_print(const char* message, std::size_t size, sayhello_error** error) {
  if (message == nullptr && size != 0) {
    return sayhello::c_api::InvalidArgument("sayhello_log_print", "message is a null pointer, and its size not 0",
                                            error);
  }
  return WithLogger(error, [&](const ProcessLogger& logger) {
    // While the logger is discarding, nothing is written, yet the call still answers SAYHELLO_OK.
    if (!logger.Discarding()) logger.WriteMessage(std::string_view(message, size));
  });
}

}  // extern "C"
