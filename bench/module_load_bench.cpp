// The cost of loading a module through the loader, beside the dynamic loader
// alone on the same file: check, load, look up and unload against dlopen,
// dlsym and dlclose, alternating in one run so that both see the same machine.
// x_plain is their ratio. The checks alone, and the isolated load, which
// starts a helper process first, are reported on their own.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <chrono>

#include <dlfcn.h>

namespace sayhello::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

void CheckedBesidePlainLoad(benchmark::State& state) {
  const char* path = SAYHELLO_BENCH_MODULE_COPY_PATH;
  stdlog::SetSink(stdlog::Sink::Discard());  // each load announces itself
  Clock::duration checked{};
  Clock::duration plain{};
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
      if (!loaded) state.SkipWithError(loaded.error().c_str());
    }
    const auto middle = Clock::now();
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr || dlsym(library, kPluginSymbol) == nullptr) state.SkipWithError("dlopen failed");
    if (library != nullptr) dlclose(library);
    const auto end = Clock::now();
    checked += middle - start;
    plain += end - middle;
  }
  const auto loads = static_cast<double>(state.iterations());
  state.counters["checked_us"] = Microseconds(checked) / loads;
  state.counters["plain_us"] = Microseconds(plain) / loads;
  state.counters["x_plain"] = Microseconds(checked) / Microseconds(plain);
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
