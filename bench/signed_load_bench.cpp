// What verifying a module's signature adds to a load: a signed checked load
// (trusted keys given), an unsigned checked load and a plain dlopen of the
// same file, in turns in one run so that all three see the same machine; for
// the greeter and for a module padded to 1 MiB, as verification reads and
// hashes the whole file. verify_us is the signed load less the unsigned one,
// verify_cpu_us the same in this thread's processor time. hash_us is the
// BLAKE2b-512 of the whole file alone, what a minisign signature signs and no
// verification can skip, by OpenSSL's libcrypto, which the loader uses.
//
// LoadModule/signature-cost splits verification into a part per MiB of file
// and a fixed part, from both modules in turns, and sets them beside the
// cryptography they cannot do without, by OpenSSL and, where it is installed,
// by libsodium, the other well-kept library for it: BLAKE2b-512 per MiB, and
// the two Ed25519 verifications of a minisign signature (of the hash, and of
// the trusted comment).
//
// The key and signatures are made at start-up by the stock minisign, in a
// scratch folder removed at the end.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#if SAYHELLO_BENCH_HAVE_SODIUM
#include <sodium.h>
#endif
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch_folder.h"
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
  ~SignedModules() = default;

  const std::string& failure() const { return failure_; }
  const TrustedKey& key() const { return key_; }
  const std::string& module(int index) const { return modules_[static_cast<std::size_t>(index)]; }

 private:
  SignedModules() {
    if (folder_.path().empty()) {
      failure_ = "cannot make a scratch folder";
      return;
    }
    const std::string public_key = folder_.path() + "/minisign.pub";
    const std::string secret_key = folder_.path() + "/minisign.key";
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
      const std::string copy = folder_.path() + "/" + fs::path(built).filename().string();
      fs::copy_file(built, copy);
      if (!Minisign({"-S", "-s", secret_key, "-m", copy, "-t", "for the benchmark"})) {
        failure_ = "minisign could not sign " + copy;
        return;
      }
      modules_.push_back(copy);
    }
  }

  ScratchFolder folder_;
  std::string failure_;
  TrustedKey key_;
  std::vector<std::string> modules_;
};

using Bytes = std::span<const unsigned char>;

std::vector<unsigned char> FileBytes(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

constexpr std::size_t kHashSize = 64;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// The two Ed25519 signatures a minisign signature holds, by a key made for
// the run: of a file's hash, and of that signature followed by its trusted
// comment.
struct MinisignSignatures {
  std::array<unsigned char, kPublicKeySize> public_key{};
  std::array<unsigned char, kHashSize> hash{};
  std::array<unsigned char, kSignatureSize> of_hash{};
  std::vector<unsigned char> signature_and_comment;
  std::array<unsigned char, kSignatureSize> of_comment{};
  bool made = false;
};

// Each library's hash and verification, called the way the loader would call
// it: a verification starts from the public key's bytes.
struct OpenSsl {
  static bool Hash(Bytes bytes) {
    static EVP_MD* const blake2b512 = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    unsigned char digest[kHashSize];
    unsigned int size = 0;
    const bool hashed = EVP_Digest(bytes.data(), bytes.size(), digest, &size, blake2b512, nullptr) == 1;
    benchmark::DoNotOptimize(digest);
    return hashed;
  }
  static bool Verifies(Bytes signature, Bytes message, Bytes public_key) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  }
};

#if SAYHELLO_BENCH_HAVE_SODIUM
struct Sodium {
  static bool Hash(Bytes bytes) {
    unsigned char digest[kHashSize];
    const bool hashed = crypto_generichash(digest, sizeof digest, bytes.data(), bytes.size(), nullptr, 0) == 0;
    benchmark::DoNotOptimize(digest);
    return hashed;
  }
  static bool Verifies(Bytes signature, Bytes message, Bytes public_key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
  }
};
#endif

template <class Library>
bool VerifiesBoth(const MinisignSignatures& signatures) {
  return Library::Verifies(signatures.of_hash, signatures.hash, signatures.public_key) &&
         Library::Verifies(signatures.of_comment, signatures.signature_and_comment, signatures.public_key);
}

MinisignSignatures MakeSignatures() {
  MinisignSignatures made;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                &EVP_PKEY_free);
  std::size_t size = made.public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), made.public_key.data(), &size) != 1) return made;
  const auto sign = [&key](Bytes message, std::array<unsigned char, kSignatureSize>& into) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = into.size();
    return context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestSign(context.get(), into.data(), &length, message.data(), message.size()) == 1;
  };
  made.hash.fill(0x5a);
  const std::string comment = "for the benchmark";
  if (!sign(made.hash, made.of_hash)) return made;
  made.signature_and_comment.assign(made.of_hash.begin(), made.of_hash.end());
  made.signature_and_comment.insert(made.signature_and_comment.end(), comment.begin(), comment.end());
  made.made = sign(made.signature_and_comment, made.of_comment);
  return made;
}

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
  const std::vector<unsigned char> bytes = FileBytes(path);
  const std::array<std::function<void()>, 4> phases = {
      [&] { load({.unload_when_released = true, .trusted_keys = keys}); },
      [&] { load({.unload_when_released = true}); },
      [&] {
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr || dlsym(library, kPluginSymbol) == nullptr) state.SkipWithError("dlopen failed");
        if (library != nullptr) dlclose(library);
      },
      [&] {
        if (!OpenSsl::Hash(bytes)) state.SkipWithError("OpenSSL cannot hash");
      },
  };
  std::array<Spent, 4> spent{};
  Turns<4> in_turns;
  for (auto _ : state) in_turns.Run(phases, spent);
  const Spent& signed_load = spent[0];
  const Spent& unsigned_load = spent[1];
  const Spent& plain_load = spent[2];
  const Spent& hash = spent[3];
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

// The phases of one turn of the signature cost, in the order they are listed.
enum Phase : std::size_t {
  kSignedGreeter,
  kUnsignedGreeter,
  kSignedPadded,
  kUnsignedPadded,
  kOpenSslHashGreeter,
  kOpenSslHashPadded,
  kOpenSslVerifyBoth,
  kSodiumHashGreeter,
  kSodiumHashPadded,
  kSodiumVerifyBoth,
  kPhases
};

// Verification split into a part per MiB of file (from the greeter and the
// padded module) and a fixed part (the greeter's verification less the hash
// of its bytes), beside each library's BLAKE2b-512 per MiB (from the same two
// files) and its two Ed25519 verifications. x_hash is the
// part per MiB over the faster library's hash per MiB; x_verify the fixed part
// over the two verifications by OpenSSL, which the loader uses; _cpu, the
// same in this thread's processor time.
void SignatureCost(benchmark::State& state) {
  const SignedModules& modules = SignedModules::Get();
  if (!modules.failure().empty()) {
    state.SkipWithError(modules.failure().c_str());
    return;
  }
  const MinisignSignatures signatures = MakeSignatures();
  if (!signatures.made) {
    state.SkipWithError("OpenSSL cannot make an Ed25519 key");
    return;
  }
  const TrustedKey keys[] = {modules.key()};
  const std::string& greeter = modules.module(0);
  const std::string& padded = modules.module(1);
  const std::vector<unsigned char> greeter_bytes = FileBytes(greeter);
  const std::vector<unsigned char> padded_bytes = FileBytes(padded);
  stdlog::SetSink(stdlog::Sink::Discard());
  const auto load = [&state](const std::string& path, const LoadOptions& options) {
    const LoadResult loaded = LoadModule(path, options);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
  };
  const auto check = [&state](bool done) {
    if (!done) state.SkipWithError("a library's hash or verification failed");
  };
#if SAYHELLO_BENCH_HAVE_SODIUM
  if (sodium_init() < 0) state.SkipWithError("libsodium cannot start");
#endif
  const std::array<std::function<void()>, kPhases> phases = {
    [&] { load(greeter, {.unload_when_released = true, .trusted_keys = keys}); },
    [&] { load(greeter, {.unload_when_released = true}); },
    [&] { load(padded, {.unload_when_released = true, .trusted_keys = keys}); },
    [&] { load(padded, {.unload_when_released = true}); },
    [&] { check(OpenSsl::Hash(greeter_bytes)); },
    [&] { check(OpenSsl::Hash(padded_bytes)); },
    [&] { check(VerifiesBoth<OpenSsl>(signatures)); },
#if SAYHELLO_BENCH_HAVE_SODIUM
    [&] { check(Sodium::Hash(greeter_bytes)); },
    [&] { check(Sodium::Hash(padded_bytes)); },
    [&] { check(VerifiesBoth<Sodium>(signatures)); },
#else
    [] {},
    [] {},
    [] {},
#endif
  };
  std::array<Spent, kPhases> spent{};
  Turns<kPhases> in_turns;
  for (auto _ : state) in_turns.Run(phases, spent);

  const auto turns = static_cast<double>(state.iterations());
  const double greeter_mib = static_cast<double>(greeter_bytes.size()) / (1024.0 * 1024.0);
  const double padded_mib = static_cast<double>(padded_bytes.size()) / (1024.0 * 1024.0);
  const auto report = [&](const char* suffix, auto time) {
    const auto us = [&](Phase phase) { return Microseconds(time(spent[phase])) / turns; };
    const auto name = [suffix](const char* counter) { return std::string(counter) + suffix; };
    const double verify_greeter = us(kSignedGreeter) - us(kUnsignedGreeter);
    const double verify_padded = us(kSignedPadded) - us(kUnsignedPadded);
    const double per_mib = (verify_padded - verify_greeter) / (padded_mib - greeter_mib);
    // What verification adds beyond the hash, from the smaller file, where
    // the hash weighs least.
    const double fixed = verify_greeter - us(kOpenSslHashGreeter);
    const double openssl_hash = (us(kOpenSslHashPadded) - us(kOpenSslHashGreeter)) / (padded_mib - greeter_mib);
    double fastest_hash = openssl_hash;
    state.counters[name("verify_per_MiB_us")] = per_mib;
    state.counters[name("verify_fixed_us")] = fixed;
    state.counters[name("openssl_hash_per_MiB_us")] = openssl_hash;
    state.counters[name("openssl_verify2_us")] = us(kOpenSslVerifyBoth);
#if SAYHELLO_BENCH_HAVE_SODIUM
    const double sodium_hash = (us(kSodiumHashPadded) - us(kSodiumHashGreeter)) / (padded_mib - greeter_mib);
    fastest_hash = std::min(fastest_hash, sodium_hash);
    state.counters[name("sodium_hash_per_MiB_us")] = sodium_hash;
    state.counters[name("sodium_verify2_us")] = us(kSodiumVerifyBoth);
#endif
    state.counters[name("x_hash")] = per_mib / fastest_hash;
    state.counters[name("x_verify")] = fixed / us(kOpenSslVerifyBoth);
  };
  report("", [](const Spent& phase) { return phase.wall; });
  report("_cpu", [](const Spent& phase) { return phase.cpu; });
}
BENCHMARK(SignatureCost)->Name("LoadModule/signature-cost")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sayhello::bench
