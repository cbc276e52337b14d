// The cost of loading a module through the loader, beside the dynamic loader
// alone on the same file: check, load, look up and unload against dlopen,
// dlsym and dlclose, in turns in one run so that both see the same machine.
// x_plain is their ratio. Beside them runs the floor of a load that keeps the
// loaded bytes the bytes read: the file read, a sealed memfd written with its
// loadable bytes and loaded by its /proc/self/fd name, without a check;
// x_floor is the checked load's ratio to it. The same three again for 1 to
// 500 distinct modules loaded one after the other and kept loaded, per
// module. The checks alone, and the isolated load, which starts a helper
// process first, are reported on their own.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf/module_file.h"
#include "scratch_folder.h"
#include "spent_time.h"

namespace sayhello::bench {
namespace {

// A module loaded as the floor loads it, with no check: the file's first
// bytes.size() bytes read into bytes and loaded from a sealed copy; unloaded,
// and its copy closed, when it goes. loaded(): it loaded and has the plugin.
class FloorModule {
 public:
  FloorModule(const std::string& path, std::vector<unsigned char>& bytes) {
    const std::size_t loadable = bytes.size();
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) return;
    struct stat status {};
    const bool read =
        fstat(file, &status) == 0 && pread(file, bytes.data(), loadable, 0) == static_cast<ssize_t>(loadable);
    close(file);
    if (!read) return;
    copy_ = memfd_create("floor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy_ < 0) return;
    if (write(copy_, bytes.data(), loadable) == static_cast<ssize_t>(loadable) &&
        fcntl(copy_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
      library_ = dlopen(("/proc/self/fd/" + std::to_string(copy_)).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  FloorModule(FloorModule&& other) noexcept
      : copy_(std::exchange(other.copy_, -1)), library_(std::exchange(other.library_, nullptr)) {}
  FloorModule(const FloorModule&) = delete;
  FloorModule& operator=(const FloorModule&) = delete;
  FloorModule& operator=(FloorModule&&) = delete;
  ~FloorModule() {
    if (library_ != nullptr) dlclose(library_);
    if (copy_ >= 0) close(copy_);
  }

  bool loaded() const { return library_ != nullptr && dlsym(library_, kPluginSymbol) != nullptr; }

 private:
  int copy_ = -1;
  void* library_ = nullptr;
};

// A module loaded by the dynamic loader alone, unloaded when it goes.
class PlainModule {
 public:
  explicit PlainModule(const std::string& path) : library_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  PlainModule(PlainModule&& other) noexcept : library_(std::exchange(other.library_, nullptr)) {}
  PlainModule(const PlainModule&) = delete;
  PlainModule& operator=(const PlainModule&) = delete;
  PlainModule& operator=(PlainModule&&) = delete;
  ~PlainModule() {
    if (library_ != nullptr) dlclose(library_);
  }

  bool loaded() const { return library_ != nullptr && dlsym(library_, kPluginSymbol) != nullptr; }

 private:
  void* library_;
};

// The part of the file at path that the loader copies: what the dynamic loader
// reads of it, as the loader's own reader finds it.
std::vector<unsigned char> LoadableBytes(benchmark::State& state, const std::string& path) {
  auto read = internal::ReadModuleFile(path);
  if (!read) {
    state.SkipWithError(read.error().c_str());
    return {};
  }
  return std::move(read->bytes);
}

// The time of the three loads, run in turns (spent_time.h), and their ratios
// as counters: on the clock, and (_cpu) on this thread's processor.
class ThreeLoads {
 public:
  // Runs checked, floor and plain once each.
  void Run(std::function<void()> checked, std::function<void()> floor, std::function<void()> plain) {
    turns_.Run({std::move(checked), std::move(floor), std::move(plain)}, spent_);
  }

  // Per load of each, over loads.
  void Report(benchmark::State& state, double loads) const {
    const double checked = Microseconds(spent_[0].wall);
    const double floor = Microseconds(spent_[1].wall);
    const double plain = Microseconds(spent_[2].wall);
    state.counters["checked_us"] = checked / loads;
    state.counters["floor_us"] = floor / loads;
    state.counters["plain_us"] = plain / loads;
    state.counters["x_plain"] = checked / plain;
    state.counters["floor_x_plain"] = floor / plain;
    state.counters["x_floor"] = checked / floor;
    state.counters["x_plain_cpu"] = Microseconds(spent_[0].cpu) / Microseconds(spent_[2].cpu);
    state.counters["x_floor_cpu"] = Microseconds(spent_[0].cpu) / Microseconds(spent_[1].cpu);
  }

 private:
  Turns<3> turns_;
  std::array<Spent, 3> spent_{};
};

void CheckedBesidePlainLoad(benchmark::State& state) {
  const std::string path = SAYHELLO_BENCH_MODULE_COPY_PATH;
  stdlog::SetSink(stdlog::Sink::Discard());  // each load announces itself
  std::vector<unsigned char> bytes = LoadableBytes(state, path);
  ThreeLoads loads;
  for (auto _ : state) {
    loads.Run(
        [&] {
          const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
          if (!loaded) state.SkipWithError(loaded.error().c_str());
        },
        [&] {
          if (!FloorModule(path, bytes).loaded()) state.SkipWithError("the floor's load failed");
        },
        [&] {
          if (!PlainModule(path).loaded()) state.SkipWithError("dlopen failed");
        });
  }
  loads.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(CheckedBesidePlainLoad)->Name("LoadModule/checked-beside-plain");

// Copies of the greeter, each a file of its own in a scratch folder, as a host
// with many modules has them: the dynamic loader and the loader know each by
// its own identity. Made once for the run, up to the most asked for.
class GreeterCopies {
 public:
  static constexpr int kMost = 500;

  static const GreeterCopies& Get() {
    static const GreeterCopies copies;
    return copies;
  }
  GreeterCopies(const GreeterCopies&) = delete;
  GreeterCopies& operator=(const GreeterCopies&) = delete;

  const std::string& failure() const { return failure_; }
  const std::string& path(int index) const { return paths_[static_cast<std::size_t>(index)]; }

 private:
  GreeterCopies() {
    if (folder_.path().empty()) {
      failure_ = "cannot make a scratch folder";
      return;
    }
    std::error_code error;
    for (int i = 0; i < kMost && !error; ++i) {
      paths_.push_back(folder_.path() + "/greeter-" + std::to_string(i) + ".so");
      std::filesystem::copy_file(SAYHELLO_BENCH_MODULE_COPY_PATH, paths_.back(), error);
    }
    if (error) failure_ = "cannot copy the greeter: " + error.message();
  }

  ScratchFolder folder_;
  std::string failure_;
  std::vector<std::string> paths_;
};

// Every module loaded holds a descriptor of its sealed copy, the floor's too:
// more than the usual soft limit of 1024 with 500 of each.
void AllowEveryDescriptor() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The cost of a load as modules grow: distinct modules loaded one after the
// other and kept loaded, checked, floor and plain in turns for each, as a
// host that loads many modules at start-up does; all are unloaded between
// rounds, untimed. Per module, as above.
void DistinctModules(benchmark::State& state) {
  const GreeterCopies& copies = GreeterCopies::Get();
  if (!copies.failure().empty()) {
    state.SkipWithError(copies.failure().c_str());
    return;
  }
  AllowEveryDescriptor();
  stdlog::SetSink(stdlog::Sink::Discard());
  const auto count = static_cast<int>(state.range(0));
  std::vector<unsigned char> bytes = LoadableBytes(state, copies.path(0));
  ThreeLoads loads;
  std::vector<LoadResult> checked_modules;
  std::vector<FloorModule> floor_modules;
  std::vector<PlainModule> plain_modules;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      const std::string& path = copies.path(i);
      loads.Run([&] { checked_modules.push_back(LoadModule(path, {.unload_when_released = true})); },
                [&] { floor_modules.emplace_back(path, bytes); }, [&] { plain_modules.emplace_back(path); });
      if (!checked_modules.back()) state.SkipWithError(checked_modules.back().error().c_str());
      if (!floor_modules.back().loaded()) state.SkipWithError("the floor's load failed");
      if (!plain_modules.back().loaded()) state.SkipWithError("dlopen failed");
    }
    state.PauseTiming();
    checked_modules.clear();
    floor_modules.clear();
    plain_modules.clear();
    state.ResumeTiming();
  }
  loads.Report(state, static_cast<double>(state.iterations()) * count);
}
BENCHMARK(DistinctModules)
    ->Name("LoadModule/distinct-modules")
    ->ArgName("modules")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(GreeterCopies::kMost)
    ->Unit(benchmark::kMillisecond);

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
