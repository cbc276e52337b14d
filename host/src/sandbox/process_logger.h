// The process's one logger, as the loader reaches it to write the lines a
// sandboxed module logs in its helper, and to configure it for a host that
// does so through the C interface. The loader does not link the logger (a
// host that does not link it either gets it with its first module, from where
// that module says it lies), so it finds it when first asked: the logger
// loaded in the process already, or else the one beside the loader library,
// loaded now, which modules loaded later then share.
#pragma once

#include <sayhello/result.h>
#include <sayhello/stdlog.h>

#include <span>
#include <string_view>

namespace sayhello::internal {

class ProcessLogger {
 public:
  // Whether the logger discards lines: then nothing need be sent to it.
  bool Discarding() const noexcept { return discarding_(); }
  // Writes the line that a print-line of the one operand `message` writes:
  // the logger's prefix and header, the message, a newline.
  void WriteMessage(std::string_view message) const noexcept {
    const stdlog::internal::Operand operand(message);
    print_operands_(std::span(&operand, 1));
  }
  // The logger's own setters (stdlog.h).
  void SetPrefix(std::string_view prefix) const noexcept { set_prefix_(prefix); }
  void SetFlags(unsigned flags) const noexcept { set_flags_(flags); }
  void SetSink(stdlog::Sink sink) const noexcept { set_sink_(sink); }

 private:
  friend Result<ProcessLogger> FindProcessLogger();

  decltype(&stdlog::internal::Discarding) discarding_ = nullptr;
  decltype(&stdlog::internal::PrintOperands) print_operands_ = nullptr;
  decltype(&stdlog::SetPrefix) set_prefix_ = nullptr;
  decltype(&stdlog::SetFlags) set_flags_ = nullptr;
  decltype(&stdlog::SetSink) set_sink_ = nullptr;
};

// The logger, found once per process.
Result<ProcessLogger> FindProcessLogger();

}  // namespace sayhello::internal
