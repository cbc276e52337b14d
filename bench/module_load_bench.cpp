// The cost of loading a module through the loader, beside the dynamic loader
// alone on the same file: check, load, look up and unload against dlopen,
// dlsym and dlclose, alternating in one run so that both see the same machine.
// x_plain is their ratio. Between them runs the floor of a load that keeps
// the loaded bytes the bytes read: the file read, a sealed memfd written with
// its loadable bytes and loaded by its /proc/self/fd name, without a check;
// x_floor is the checked load's ratio to it. The checks alone, and the
// isolated load, which starts a helper process first, are reported on their
// own.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf/module_file.h"

namespace sayhello::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

// The floor: what any load that keeps its promise does, and no check: the
// file's first bytes.size() bytes read into bytes and loaded from a sealed
// copy. True when it loaded and found the plugin.
bool FloorLoad(const char* path, std::vector<unsigned char>& bytes) {
  const std::size_t loadable = bytes.size();
  const int file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) return false;
  struct stat status {};
  const bool read =
      fstat(file, &status) == 0 && pread(file, bytes.data(), loadable, 0) == static_cast<ssize_t>(loadable);
  close(file);
  if (!read) return false;
  const int copy = memfd_create("floor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return false;
  bool found = false;
  if (write(copy, bytes.data(), loadable) == static_cast<ssize_t>(loadable) &&
      fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
    void* library = dlopen(("/proc/self/fd/" + std::to_string(copy)).c_str(), RTLD_NOW | RTLD_LOCAL);
    found = library != nullptr && dlsym(library, kPluginSymbol) != nullptr;
    if (library != nullptr) dlclose(library);
  }
  close(copy);
  return found;
}

void CheckedBesidePlainLoad(benchmark::State& state) {
  const char* path = SAYHELLO_BENCH_MODULE_COPY_PATH;
  stdlog::SetSink(stdlog::Sink::Discard());  // each load announces itself
  // The part of the file the loader copies: what the dynamic loader reads.
  auto read = internal::ReadModuleFile(path);
  if (!read) state.SkipWithError(read.error().c_str());
  std::vector<unsigned char> bytes = read ? std::move(read->bytes) : std::vector<unsigned char>();
  Clock::duration checked{};
  Clock::duration floor{};
  Clock::duration plain{};
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
      if (!loaded) state.SkipWithError(loaded.error().c_str());
    }
    const auto checked_end = Clock::now();
    if (!FloorLoad(path, bytes)) state.SkipWithError("the floor's load failed");
    const auto floor_end = Clock::now();
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr || dlsym(library, kPluginSymbol) == nullptr) state.SkipWithError("dlopen failed");
    if (library != nullptr) dlclose(library);
    const auto end = Clock::now();
    checked += checked_end - start;
    floor += floor_end - checked_end;
    plain += end - floor_end;
  }
  const auto loads = static_cast<double>(state.iterations());
  state.counters["checked_us"] = Microseconds(checked) / loads;
  state.counters["floor_us"] = Microseconds(floor) / loads;
  state.counters["plain_us"] = Microseconds(plain) / loads;
  state.counters["x_plain"] = Microseconds(checked) / Microseconds(plain);
  state.counters["floor_x_plain"] = Microseconds(floor) / Microseconds(plain);
  state.counters["x_floor"] = Microseconds(checked) / Microseconds(floor);
}
BENCHMARK(CheckedBesidePlainLoad)->Name("LoadModule/checked-beside-plain");

// The checks alone: open, read and check the file, as CheckModuleFile does;
// the rest of a checked load is the copy and the dynamic loader's work.
void ChecksAlone(benchmark::State& state) {
  for (auto _ : state) {
    const Result<void> checked = CheckModuleFile(SAYHELLO_BENCH_MODULE_COPY_PATH);
    if (!checked) state.SkipWithError(checked.error().c_str());
  }
}
BENCHMARK(ChecksAlone)->Name("LoadModule/checks-alone")->Unit(benchmark::kMicrosecond);

void IsolatedLoad(benchmark::State& state) {
  stdlog::SetSink(stdlog::Sink::Discard());
  for (auto _ : state) {
    const LoadResult loaded =
        LoadModule(SAYHELLO_BENCH_MODULE_COPY_PATH, {.unload_when_released = true, .isolate = true});
    if (!loaded) state.SkipWithError(loaded.error().c_str());
  }
}
BENCHMARK(IsolatedLoad)->Name("LoadModule/isolated")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sayhello::bench
