// What verifying a module's signature adds to a load: a signed checked load
// (trusted keys given), an unsigned checked load and a plain dlopen of the
// same file, alternating in one run so that all three see the same machine;
// for the greeter and for a module padded to 1 MiB, as verification reads and
// hashes the whole file. verify_us is the signed load less the unsigned one,
// verify_cpu_us the same in this thread's processor time. hash_us is
// libsodium's BLAKE2b-512 of the whole file alone, what a minisign signature
// signs and no verification can skip.
// The key and signatures are made at start-up by the stock minisign, in a
// scratch folder removed at the end.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spent_time.h"

extern char** environ;

namespace sayhello::bench {
namespace {

namespace fs = std::filesystem;

// Runs the stock minisign with arguments, its output discarded; whether it
// succeeded.
bool Minisign(std::vector<std::string> arguments) {
  const std::string minisign = SAYHELLO_BENCH_MINISIGN_PATH;
  if (minisign.empty()) return false;
  arguments.insert(arguments.begin(), minisign);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Both modules copied into a scratch folder and signed there by a key made
// for the run, or the reason there are none.
class SignedModules {
 public:
  static const SignedModules& Get() {
    static const SignedModules modules;
    return modules;
  }
  SignedModules(const SignedModules&) = delete;
  SignedModules& operator=(const SignedModules&) = delete;
  ~SignedModules() {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  const std::string& failure() const { return failure_; }
  const TrustedKey& key() const { return key_; }
  const std::string& module(int index) const { return modules_[static_cast<std::size_t>(index)]; }

 private:
  SignedModules() {
    char pattern[] = "/tmp/sayhello-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      failure_ = "cannot make a scratch folder";
      return;
    }
    folder_ = pattern;
    const std::string public_key = folder_ + "/minisign.pub";
    const std::string secret_key = folder_ + "/minisign.key";
    if (!Minisign({"-G", "-W", "-p", public_key, "-s", secret_key})) {
      failure_ = "minisign not found or failed (Debian: minisign)";
      return;
    }
    const auto key = ReadTrustedKey(public_key);
    if (!key) {
      failure_ = key.error();
      return;
    }
    key_ = *key;
    for (const char* built : {SAYHELLO_BENCH_MODULE_COPY_PATH, SAYHELLO_BENCH_PADDED_MODULE_PATH}) {
      const std::string copy = folder_ + "/" + fs::path(built).filename().string();
      fs::copy_file(built, copy);
      if (!Minisign({"-S", "-s", secret_key, "-m", copy, "-t", "for the benchmark"})) {
        failure_ = "minisign could not sign " + copy;
        return;
      }
      modules_.push_back(copy);
    }
  }

  std::string folder_;
  std::string failure_;
  TrustedKey key_;
  std::vector<std::string> modules_;
};

void SignedBesideUnsignedAndPlainLoad(benchmark::State& state) {
  const SignedModules& modules = SignedModules::Get();
  if (!modules.failure().empty()) {
    state.SkipWithError(modules.failure().c_str());
    return;
  }
  const std::string& path = modules.module(static_cast<int>(state.range(0)));
  const TrustedKey keys[] = {modules.key()};
  stdlog::SetSink(stdlog::Sink::Discard());  // each load announces itself
  const auto load = [&state, &path](const LoadOptions& options) {
    const LoadResult loaded = LoadModule(path, options);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
  };
  std::ifstream input(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  if (sodium_init() < 0) state.SkipWithError("libsodium cannot start");
  Spent signed_load;
  Spent unsigned_load;
  Spent plain_load;
  Spent hash;
  for (auto _ : state) {
    Time(hash, [&] {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, bytes.data(), bytes.size(), nullptr, 0);
      benchmark::DoNotOptimize(digest);
    });
    Time(signed_load, [&] { load({.unload_when_released = true, .trusted_keys = keys}); });
    Time(unsigned_load, [&] { load({.unload_when_released = true}); });
    Time(plain_load, [&] {
      void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr || dlsym(library, kPluginSymbol) == nullptr) state.SkipWithError("dlopen failed");
      if (library != nullptr) dlclose(library);
    });
  }
  const auto loads = static_cast<double>(state.iterations());
  state.counters["signed_us"] = Microseconds(signed_load.wall) / loads;
  state.counters["unsigned_us"] = Microseconds(unsigned_load.wall) / loads;
  state.counters["plain_us"] = Microseconds(plain_load.wall) / loads;
  state.counters["verify_us"] = Microseconds(signed_load.wall - unsigned_load.wall) / loads;
  state.counters["verify_cpu_us"] = Microseconds(signed_load.cpu - unsigned_load.cpu) / loads;
  state.counters["hash_us"] = Microseconds(hash.wall) / loads;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(SignedBesideUnsignedAndPlainLoad)
    ->Name("LoadModule/signed-beside-unsigned-and-plain")
    ->ArgName("padded")
    ->Arg(0)
    ->Arg(1);

}  // namespace
}  // namespace sayhello::bench
