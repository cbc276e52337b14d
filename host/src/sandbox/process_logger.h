// The process's one logger, as the loader reaches it to write the lines a
// sandboxed module logs in its helper. The loader does not link the logger
// (a host that does not link it either gets it with its first module, from
// where that module says it lies), so it finds it when a sandboxed module is
// loaded: the logger loaded in the process already, or else the one beside the
// loader library, loaded now, which modules loaded later then share.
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

 private:
  friend Result<ProcessLogger> FindProcessLogger();

  decltype(&stdlog::internal::Discarding) discarding_ = nullptr;
  decltype(&stdlog::internal::PrintOperands) print_operands_ = nullptr;
};

// The logger, found once per process.
Result<ProcessLogger> FindProcessLogger();

}  // namespace sayhello::internal
