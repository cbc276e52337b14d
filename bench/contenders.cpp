/*
 * Builds each contender's per-line writer. Each Prepare function takes a descriptor and a name and
 * returns a closure that writes one stamped "hello  name" line there. The greeter module loads
 * once per process and stays loaded. The floor stamps its line once at preparation, while the
 * hand-rolled way formats the time on every call. The fixed table and the two contenders kept
 * outside it are reached through accessors, or found by name.
 */
#include "contenders.h"

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include "peer_loggers.h"

namespace sayhello::bench {
namespace {

// The largest size_t, so no name is too long for a contender with this limit.
constexpr std::size_t kAnyName = static_cast<std::size_t>(-1);

const SayHello& Greeter() {
  // Loaded on the first call and kept for the process; a failed load prints the loader's error and
  // exits with 1.
  static const Module greeter = [] {
    LoadResult loaded = LoadModule(SAYHELLO_BENCH_PLUGIN_PATH);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      std::exit(1);
    }
    return std::move(loaded).value();
  }();
  return greeter.plugin();
}

void WriteAll(int fd, const char* data, std::size_t size) {
  // The result is ignored, so a short or failed write goes unreported.
  [[maybe_unused]] const ssize_t written = write(fd, data, size);
}

std::mutex write_mutex;  // the floor's and the hand-rolled way's lock

// The line CallMe(name) writes, stamped now.
std::string StampedLine(std::string_view name) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> header{};
  // strftime returns the length without the terminator, which is how many header bytes the line
  // takes.
  const std::size_t size = std::strftime(header.data(), header.size(), "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(header.data(), size).append("hello  ").append(name).append("\n");
}

LineWriter PrepareFloor(int fd, const std::string& name) {
  // The line is built once here, so every call writes the same timestamp. The mutex keeps writes
  // from concurrent threads from overlapping.
  return [fd, line = StampedLine(name)] {
    const std::lock_guard hold(write_mutex);
    WriteAll(fd, line.data(), line.size());
  };
}

LineWriter PrepareCallMe(int fd, const std::string& name) {
  const SayHello& greeter = Greeter();
  // The sink is set at preparation, not per line. The closure holds greeter and name by reference,
  // so name must outlive it.
  stdlog::SetSink(stdlog::Sink::Descriptor(fd));
  return [&greeter, &name] { greeter.CallMe(name); };
}

LineWriter PrepareCallMeDiscarding(int /*fd*/, const std::string& name) {
  const SayHello& greeter = Greeter();
  stdlog::SetSink(stdlog::Sink::Discard());
  return [&greeter, &name] { greeter.CallMe(name); };
}

// Local time and snprintf for every line into a buffer of the thread's own.
LineWriter PrepareHandRolled(int fd, const std::string& name) {
  return [fd, &name] {
    static thread_local std::string line;
    // Room for the name plus the header and the fixed text. snprintf's return value then gives the
    // exact line length.
    line.resize(name.size() + 64);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    const int size = std::snprintf(line.data(), line.size(), "%04d/%02d/%02d %02d:%02d:%02d hello  %.*s\n",
                                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                   local.tm_sec, static_cast<int>(name.size()), name.data());
    // The lock covers only the write, so threads format their lines in parallel.
    const std::lock_guard hold(write_mutex);
    WriteAll(fd, line.data(), static_cast<std::size_t>(size));
  };
}

#if SAYHELLO_BENCH_HAVE_SPDLOG
LineWriter PrepareSpdlog(int fd, const std::string& name) {
  return [fd, &name] { SpdlogLine(fd, name); };
}
#endif

#if SAYHELLO_BENCH_HAVE_GLOG
LineWriter PrepareGlog(int fd, const std::string& name) {
  return [fd, &name] { GlogLine(fd, name); };
}
#endif

LineWriter PrepareBareLoop(int /*fd*/, const std::string& /*name*/) {
  return [] {};
}

// The floor must stay first: Floor() returns element 0, and line_instructions reads its second
// measurement as the floor.
const Contender kContenders[] = {
    {"floor", kAnyName, PrepareFloor},
    {"CallMe", kAnyName, PrepareCallMe},
    {"hand-rolled", kAnyName, PrepareHandRolled},
#if SAYHELLO_BENCH_HAVE_SPDLOG
    {"spdlog", kAnyName, PrepareSpdlog},
#endif
#if SAYHELLO_BENCH_HAVE_GLOG
    {"glog", kGlogLongestName, PrepareGlog},
#endif
};

const Contender kCallMeDiscarding{"CallMe-discard", kAnyName, PrepareCallMeDiscarding};
const Contender kBareLoop{"bare-loop", kAnyName, PrepareBareLoop};

}  // namespace

const Contender& Floor() { return kContenders[0]; }

std::span<const Contender> Contenders() { return kContenders; }

const Contender& CallMeDiscarding() { return kCallMeDiscarding; }

const Contender& BareLoop() { return kBareLoop; }

// Searches the table first, then the two contenders kept outside it.
const Contender* FindContender(std::string_view name) {
  for (const Contender& contender : kContenders) {
    if (contender.name == name) return &contender;
  }
  if (name == kCallMeDiscarding.name) return &kCallMeDiscarding;
  if (name == kBareLoop.name) return &kBareLoop;
  return nullptr;
}

}  // namespace sayhello::bench
