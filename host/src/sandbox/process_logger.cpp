#include "sandbox/process_logger.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

#include "sandbox/helper_location.h"
#include "system/error_text.h"

namespace sayhello::internal {
namespace {

// The logger's binary interface, version node STDLOG_1 of its symbol map
// (debian/libsayhello-stdlog1.symbols): these names do not change without a
// new soname.
constexpr char kVersion[] = "STDLOG_1";
constexpr char kDiscarding[] = "_ZN6stdlog8internal10DiscardingEv";
constexpr char kPrintOperands[] = "_ZN6stdlog8internal13PrintOperandsESt4spanIKNS0_7OperandELm18446744073709551615EE";

Result<void*> LoggerLibrary() {
  if (void* loaded = dlopen(SAYHELLO_LOGGER_SONAME, RTLD_NOW | RTLD_NOLOAD)) return loaded;
  auto folder = LoaderFolder();
  if (!folder) return folder.failure();
  const std::string beside = *folder + "/" SAYHELLO_LOGGER_SONAME;
  char resolved[PATH_MAX];
  if (realpath(beside.c_str(), resolved) == nullptr)
    return Failure(FailureKind::kResource, beside + ": " + ErrorText(errno));
  // Held to the helper's rule: nobody but root or this user can have put it there.
  if (auto trusted = CheckChangeableOnlyByUs(resolved); !trusted) return trusted.failure();
  if (void* loaded = dlopen(resolved, RTLD_NOW | RTLD_LOCAL)) return loaded;
  const char* reason = dlerror();
  return Failure(FailureKind::kResource, reason != nullptr ? reason : beside + ": refused by the dynamic loader");
}

}  // namespace

Result<ProcessLogger> FindProcessLogger() {
  static const Result<ProcessLogger> found = []() -> Result<ProcessLogger> {
    auto library = LoggerLibrary();
    if (!library) return library.failure().Prefixed("cannot find the process logger for its lines: ");
    // Never closed: the logger stays for the life of the process.
    ProcessLogger logger;
    logger.discarding_ = reinterpret_cast<decltype(logger.discarding_)>(dlvsym(*library, kDiscarding, kVersion));
    logger.print_operands_ =
        reinterpret_cast<decltype(logger.print_operands_)>(dlvsym(*library, kPrintOperands, kVersion));
    if (logger.discarding_ == nullptr || logger.print_operands_ == nullptr) {
      return Failure(FailureKind::kResource, "cannot find the process logger for its lines: " SAYHELLO_LOGGER_SONAME
                                             " lacks the " +
                                                 std::string(kVersion) + " print-line");
    }
    return logger;
  }();
  return found;
}

}  // namespace sayhello::internal
