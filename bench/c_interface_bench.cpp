// What CallMe costs through the C interface (sayhello.h) beside the C++ call
// on the same loaded module, with the logger discarding so that the call is
// all there is: batches of C++ calls and of C calls (sayhello_call_me, then
// sayhello_answer_free) alternate in one run, so that both see the same
// machine. cxx_ns and c_ns are the time of one call each, x_cxx their ratio;
// cxx_cpu_ns, c_cpu_ns and cpu_x_cxx the same in the processor time the
// thread spent, which a busy machine's preemptions leave out.
// The module constructs its answer right in the caller's sayhello_answer, so
// the C call adds no allocation and no copy: its cost over C++ is two calls
// into the library (the call and the free) and a few checks. Their floor
// runs beside: the C++ call with two calls into the library that do nothing
// (sayhello_error_kind of no error); c_x_floor is the C call's processor
// time over it.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/sayhello.h>
#include <sayhello/stdlog.h>

#include <chrono>
#include <string>

#include <time.h>

namespace sayhello::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;

double Nanoseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::nano>(elapsed).count(); }

// The processor time this thread has used, in nanoseconds.
double ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

void CallBesideCxx(benchmark::State& state) {
  stdlog::SetSink(stdlog::Sink::Discard());
  const LoadResult loaded = LoadModule(SAYHELLO_BENCH_PLUGIN_PATH);
  sayhello_module* module = nullptr;
  if (!loaded || sayhello_load(SAYHELLO_BENCH_PLUGIN_PATH, nullptr, &module, nullptr) != SAYHELLO_OK) {
    state.SkipWithError("cannot load the module");
    return;
  }
  const SayHello& plugin = loaded->plugin();
  Clock::duration cxx{};
  Clock::duration c{};
  double cxx_cpu = 0;
  double c_cpu = 0;
  double floor_cpu = 0;
  for (auto _ : state) {
    const double start_cpu = ThreadCpuNanoseconds();
    const auto start = Clock::now();
    for (int call = 0; call < kBatch; ++call) {
      const std::string answer = plugin.CallMe("World");
      benchmark::DoNotOptimize(answer.data());
    }
    const auto cxx_end = Clock::now();
    const double cxx_end_cpu = ThreadCpuNanoseconds();
    for (int call = 0; call < kBatch; ++call) {
      sayhello_answer answer;
      if (sayhello_call_me(module, "World", 5, &answer, nullptr) != SAYHELLO_OK) state.SkipWithError("call failed");
      benchmark::DoNotOptimize(answer.data);
      sayhello_answer_free(&answer);
    }
    const auto end = Clock::now();
    const double end_cpu = ThreadCpuNanoseconds();
    for (int call = 0; call < kBatch; ++call) {
      benchmark::DoNotOptimize(sayhello_error_kind(nullptr));
      const std::string answer = plugin.CallMe("World");
      benchmark::DoNotOptimize(answer.data());
      benchmark::DoNotOptimize(sayhello_error_kind(nullptr));
    }
    floor_cpu += ThreadCpuNanoseconds() - end_cpu;
    cxx += cxx_end - start;
    c += end - cxx_end;
    cxx_cpu += cxx_end_cpu - start_cpu;
    c_cpu += end_cpu - cxx_end_cpu;
  }
  sayhello_module_release(module);
  stdlog::SetSink(stdlog::Sink::Descriptor(2));
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["cxx_ns"] = Nanoseconds(cxx) / calls;
  state.counters["c_ns"] = Nanoseconds(c) / calls;
  state.counters["x_cxx"] = Nanoseconds(c) / Nanoseconds(cxx);
  state.counters["cxx_cpu_ns"] = cxx_cpu / calls;
  state.counters["c_cpu_ns"] = c_cpu / calls;
  state.counters["cpu_x_cxx"] = c_cpu / cxx_cpu;
  state.counters["c_x_floor"] = c_cpu / floor_cpu;
}
BENCHMARK(CallBesideCxx)->Name("CInterface/call-beside-cxx")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sayhello::bench
