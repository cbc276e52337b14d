// The ways of writing a log line that the benchmarks compare. Every contender
// writes "hello  <name>" after a date and time header to one descriptor, one
// write(2) per line, safe from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace sayhello::bench {

// Writes one line; made for one descriptor and one name.
using LineWriter = std::function<void()>;

struct Contender {
  std::string_view name;
  // Names longer than this the contender would cut, so it is not measured
  // with them.
  std::size_t longest_name;
  // Points the contender at fd and returns its per-line call for name, which
  // must outlive the call.
  LineWriter (*prepare)(int fd, const std::string& name);
};

// The floor: the same bytes CallMe writes, stamped once, one write(2) per line
// under a std::mutex. No synchronous logger can do less.
const Contender& Floor();

// The floor first, then CallMe through the loaded module, the usual
// hand-rolled way, and the other loggers this build found.
std::span<const Contender> Contenders();

// CallMe with the logger set to discard its lines: the cost without a write.
const Contender& CallMeDiscarding();

// A loop that writes nothing: what the harness itself costs per line.
const Contender& BareLoop();

// The contender called name, or nullptr.
const Contender* FindContender(std::string_view name);

}  // namespace sayhello::bench
