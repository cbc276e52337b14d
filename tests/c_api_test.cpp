// The loader's C interface (sayhello.h), called from C++ so that its answers
// can be set beside the C++ interface's: the same kind and the same message
// for every failure, the caller's arguments checked, the versioned structs
// read and written only within the caller's size, answers byte for byte, and
// the process logger reached. (tests/hosts/c_api_host.c calls it from C.)
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>
#include <sayhello/sayhello.h>
#include <sayhello/stdlog.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"
#include "support/run_threads.h"
#include "support/scratch_folder.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Resolves a fixture to its absolute canonical path. std::filesystem::canonical throws when the
// file does not exist, so a missing fixture ends the test with an exception rather than showing up
// as a load failure.
std::string Fixture(const std::string& name) { return fs::canonical(std::string(kFixtureDir) + "/" + name); }

// A key well formed that signed nothing.
constexpr char kStrangerKey[] = "RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// What a C call answered: its status and, where it failed, its error.
struct Answered {
  // Defaults to success, so a call that never fails leaves both kinds at SAYHELLO_OK and the
  // message empty.
  sayhello_status status = SAYHELLO_OK;
  // Read from the error object rather than the return value, so tests can check that the two
  // agree.
  sayhello_status error_kind = SAYHELLO_OK;
  std::string message;
};

// Runs call with an error slot, and frees what it stored.
Answered Call(const std::function<sayhello_status(sayhello_error**)>& call) {
  // Starts null: the interface refuses to fill an error slot that already holds one (see
  // AnAnErrorAlreadyThereIsNeverOverwritten below).
  sayhello_error* error = nullptr;
  Answered answered;
  answered.status = call(&error);
  // Both queries run even when no error was stored; WhatTakesNullTakesItQuietly checks that null
  // gives SAYHELLO_OK and "".
  answered.error_kind = sayhello_error_kind(error);
  answered.message = sayhello_error_message(error);
  // The message is copied into a std::string before this, because the text belongs to the error
  // object.
  sayhello_error_free(error);
  return answered;
}

// A module loaded through the C interface, released with the object.
class CModule {
 public:
  // The load runs in the member initialiser and writes into module_. That works only because
  // module_ is declared before answered_: declared after it, its own initialiser would run later
  // and overwrite the loaded module with null.
  explicit CModule(const std::string& path, const sayhello_load_options* options = nullptr)
      : answered_(Call([&](sayhello_error** error) { return sayhello_load(path.c_str(), options, &module_, error); })) {
  }
  // Not copyable, so each loaded module is released exactly once.
  CModule(const CModule&) = delete;
  CModule& operator=(const CModule&) = delete;
  // A failed load leaves module_ null, which sayhello_module_release accepts.
  ~CModule() { sayhello_module_release(module_); }

  sayhello_module* get() const { return module_; }
  const Answered& answered() const { return answered_; }

 private:
  sayhello_module* module_ = nullptr;
  Answered answered_;
};

// CallMe through the C interface: its status and its answer's bytes.
struct CallAnswer {
  Answered answered;
  std::string bytes;
};
// Copies the answer's bytes and frees it in the same call, so callers never own a sayhello_answer.
CallAnswer CallMe(const sayhello_module* module, std::string_view name) {
  CallAnswer result;
  result.answered = Call([&](sayhello_error** error) {
    sayhello_answer answer;
    // The answer starts uninitialised and its bytes are read even when the call fails. Every path
    // of sayhello_call_me must therefore leave a readable, NUL-terminated answer; failing calls
    // below expect it to be empty.
    const sayhello_status status = sayhello_call_me(module, name.data(), name.size(), &answer, error);
    result.bytes.assign(answer.data, answer.size);
    // The answer's bytes are terminated just past their counted size, so C callers can also use
    // them as a string.
    EXPECT_EQ(answer.data[answer.size], '\0');
    sayhello_answer_free(&answer);
    return status;
  });
  return result;
}

// One cause of failure, reached through both interfaces.
struct FailureRow {
  const char* label;
  std::function<Result<void>()> cxx;
  std::function<Answered()> c;
  FailureKind kind;
  // Lets the test framework print the row by its label instead of dumping the bytes of its
  // std::function members.
  friend void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.label; }
};

// Keeps only whether the load succeeded and drops the module, so the C++ side returns the same
// shape of answer as CLoad.
Result<void> CxxLoad(const std::string& path, const LoadOptions& options = {}) {
  auto loaded = LoadModule(path, options);
  if (!loaded) return std::move(loaded).failure();
  return Result<void>::Success();
}

// Meant for loads expected to fail: the module must stay null. The answered copy is returned by
// value before the CModule releases anything.
Answered CLoad(const std::string& path, const sayhello_load_options* options = nullptr) {
  const CModule module(path, options);
  EXPECT_EQ(module.get(), nullptr);
  return module.answered();
}

// Loads with options that set field to value, the rest at their defaults.
template <class Field>
Answered CLoadWith(const std::string& path, Field sayhello_load_options::*field, Field value) {
  // Starts from the init function, which sets struct_size; a zero struct_size is refused, as the
  // options tests below check.
  sayhello_load_options options = sayhello_load_options_init();
  options.*field = value;
  return CLoad(path, &options);
}

// Loads the greeter with trusted key files and key texts.
Answered CLoadWithKeys(const std::vector<const char*>& files, const std::vector<const char*>& texts) {
  sayhello_load_options options = sayhello_load_options_init();
  // The vectors' buffers are borrowed, not copied; they outlive the call because the arguments
  // live until CLoad returns. An empty vector gives a count of 0, which the loader accepts
  // whatever data() is.
  options.trusted_key_files = files.data();
  options.trusted_key_file_count = files.size();
  options.trusted_keys = texts.data();
  options.trusted_key_count = texts.size();
  return CLoad(kPluginPath, &options);
}

// A copy of the greeter cut short, within its program headers, in a folder
// that lives as long as the test program.
std::string TruncatedPlugin() {
  // Static, so the path stays valid for both interfaces' lambdas in the same row and for the rest
  // of the program.
  static const ScratchFolder folder;
  std::string path = folder / "truncated.so";
  std::ifstream in(kPluginPath, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Rewritten on every call with the greeter's first 200 bytes, so the C++ and C loads read the
  // same truncated file.
  std::ofstream(path, std::ios::binary) << bytes.substr(0, 200);
  return path;
}

// Each row is run through both interfaces and their failures compared.
class FailureTest : public ::testing::TestWithParam<FailureRow> {};

TEST_P(FailureTest, IsTheCxxInterfacesKindAndMessage) {
  // The C++ side must fail first; otherwise there is no error to compare with.
  const Result<void> cxx = GetParam().cxx();
  ASSERT_FALSE(cxx);
  const Answered c = GetParam().c();
  // The kinds are compared as integers because the C status and the C++ FailureKind are separate
  // types that must share values.
  EXPECT_EQ(static_cast<int>(cxx.failure().kind()), static_cast<int>(GetParam().kind)) << cxx.error();
  EXPECT_EQ(static_cast<int>(c.status), static_cast<int>(GetParam().kind)) << c.message;
  // The stored error's kind must repeat the returned status.
  EXPECT_EQ(c.error_kind, c.status);
  // The C message must be the same text as the C++ one, byte for byte.
  EXPECT_EQ(c.message, cxx.error());
}

// Parsed once, when the test program starts; the dereference assumes the text parses.
const TrustedKey kStranger = *ParseTrustedKey(kStrangerKey);

INSTANTIATE_TEST_SUITE_P(
    EveryKind, FailureTest,
    ::testing::Values(
        FailureRow{"Missing", [] { return CxxLoad("/nonexistent/module.so"); },
                   [] { return CLoad("/nonexistent/module.so"); }, FailureKind::kNotFound},
        FailureRow{"NoPluginSymbol", [] { return CxxLoad(Fixture("no_plugin_symbol_module.so")); },
                   [] { return CLoad(Fixture("no_plugin_symbol_module.so")); }, FailureKind::kNotAModule},
        FailureRow{"OtherStringAbi", [] { return CxxLoad(Fixture("old_string_abi_module.so")); },
                   [] { return CLoad(Fixture("old_string_abi_module.so")); }, FailureKind::kIncompatible},
        FailureRow{"Truncated", [] { return CxxLoad(TruncatedPlugin()); }, [] { return CLoad(TruncatedPlugin()); },
                   FailureKind::kDamaged},
        FailureRow{"NotSignedByTheKey",
                   [] {
                     // The key is well formed but signed nothing, so the greeter must be refused
                     // as not trusted rather than as a bad key.
                     const TrustedKey keys[] = {kStranger};
                     return CxxLoad(kPluginPath, {.trusted_keys = keys});
                   },
                   [] { return CLoadWithKeys({}, {kStrangerKey}); }, FailureKind::kNotTrusted},
        FailureRow{"NotAKey", [] { return Result<void>(ParseTrustedKey("RWQ").failure()); },
                   [] { return CLoadWithKeys({}, {"RWQ"}); }, FailureKind::kNotTrusted},
        FailureRow{"KeyFileMissing", [] { return Result<void>(ReadTrustedKey("/nonexistent/key.pub").failure()); },
                   [] { return CLoadWithKeys({"/nonexistent/key.pub"}, {}); }, FailureKind::kNotFound},
        FailureRow{"CrashWhileLoadingIsolated",
                   [] { return CxxLoad(Fixture("crash_on_load_module.so"), {.isolate = true}); },
                   [] { return CLoadWith(Fixture("crash_on_load_module.so"), &sayhello_load_options::isolate, 1); },
                   FailureKind::kModuleFailed},
        FailureRow{"CrashWhileLoadingSandboxed",
                   [] { return CxxLoad(Fixture("sandbox_null_deref_on_load_module.so"), {.sandbox = true}); },
                   [] {
                     return CLoadWith(Fixture("sandbox_null_deref_on_load_module.so"), &sayhello_load_options::sandbox,
                                      1);
                   },
                   FailureKind::kModuleFailed},
        FailureRow{"EmptyPath", [] { return CxxLoad(""); }, [] { return CLoad(""); }, FailureKind::kInvalidArgument}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.label); });

// A file that passes the check must answer OK through C; a failing one must give the same kind and
// message as CheckModuleFile.
TEST(CInterfaceTest, CheckingAFileAnswersAsTheCxxCheck) {
  const Answered good = Call([](sayhello_error** error) { return sayhello_check_module_file(kPluginPath, error); });
  EXPECT_EQ(good.status, SAYHELLO_OK) << good.message;
  const std::string bad = Fixture("no_plugin_symbol_module.so");
  const Answered c = Call([&](sayhello_error** error) { return sayhello_check_module_file(bad.c_str(), error); });
  const Result<void> cxx = CheckModuleFile(bad);
  ASSERT_FALSE(cxx);
  EXPECT_EQ(static_cast<int>(c.status), static_cast<int>(cxx.failure().kind()));
  EXPECT_EQ(c.message, cxx.error());
}

// Runs in a child process because a descriptor limit of zero would also starve the test program
// itself.
TEST(CInterfaceTest, RunningOutOfDescriptorsIsAResource) {
  const ChildEnd end = RunInChild(
      [] {
        const rlimit none{.rlim_cur = 0, .rlim_max = 0};
        // Exit code 100 marks that the limit could not be set, so the test does not misread that
        // case as a load result.
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 100;
        sayhello_module* module = nullptr;
        // No error slot is asked for: only the status reaches the parent, as the child's exit
        // code.
        const sayhello_status status = sayhello_load(kPluginPath, nullptr, &module, nullptr);
        sayhello_module_release(module);
        return static_cast<int>(status);
      },
      std::chrono::minutes(5));
  EXPECT_TRUE(end.ExitedWith(SAYHELLO_RESOURCE)) << end;
}

// Each argument the interface needs, given as a null pointer (or a size
// without its bytes): refused with a message naming it, never a crash.
struct ArgumentRow {
  // One pointer argument left null, the call that passes it, and the exact message expected.
  const char* label;
  std::function<sayhello_status(sayhello_error**)> call;
  const char* message;
  friend void PrintTo(const ArgumentRow& row, std::ostream* out) { *out << row.label; }
};

class NullArgumentTest : public ::testing::TestWithParam<ArgumentRow> {};

TEST_P(NullArgumentTest, IsRefusedByName) {
  // First run with an error slot, to check the stored kind and message.
  const Answered answered = Call(GetParam().call);
  EXPECT_EQ(answered.status, SAYHELLO_INVALID_ARGUMENT);
  EXPECT_EQ(answered.error_kind, SAYHELLO_INVALID_ARGUMENT);
  EXPECT_EQ(answered.message, GetParam().message);
  // Asked without an error, the same status.
  EXPECT_EQ(GetParam().call(nullptr), SAYHELLO_INVALID_ARGUMENT);
}

// Loaded once, on first use, and shared by every test that calls it; a failed load is reported at
// each use.
const sayhello_module* CGreeter() {
  static const CModule module(kPluginPath);
  EXPECT_EQ(module.answered().status, SAYHELLO_OK) << module.answered().message;
  return module.get();
}

INSTANTIATE_TEST_SUITE_P(
    EveryPointer, NullArgumentTest,
    ::testing::Values(
        ArgumentRow{"LoadPath",
                    [](sayhello_error** error) {
                      sayhello_module* module = nullptr;
                      // Only the path is null; the module slot is valid, so the message must name
                      // the path.
                      return sayhello_load(nullptr, nullptr, &module, error);
                    },
                    "sayhello_load: path is a null pointer"},
        ArgumentRow{"LoadModule",
                    [](sayhello_error** error) { return sayhello_load(kPluginPath, nullptr, nullptr, error); },
                    "sayhello_load: module is a null pointer"},
        ArgumentRow{"LoadKeyList",
                    [](sayhello_error** error) {
                      sayhello_load_options options = sayhello_load_options_init();
                      // A count with no list is refused, while an empty list with count 0
                      // (CLoadWithKeys({}, ...)) is accepted.
                      options.trusted_key_file_count = 2;
                      sayhello_module* module = nullptr;
                      return sayhello_load(kPluginPath, &options, &module, error);
                    },
                    "sayhello_load: options.trusted_key_files is a null pointer, and its count 2"},
        ArgumentRow{"LoadKeyInList",
                    [](sayhello_error** error) {
                      // The first entry is valid, so the message must point at index 1.
                      const char* const texts[] = {kStrangerKey, nullptr};
                      sayhello_load_options options = sayhello_load_options_init();
                      options.trusted_keys = texts;
                      options.trusted_key_count = 2;
                      sayhello_module* module = nullptr;
                      return sayhello_load(kPluginPath, &options, &module, error);
                    },
                    "sayhello_load: options.trusted_keys[1] is a null pointer"},
        ArgumentRow{"CheckPath", [](sayhello_error** error) { return sayhello_check_module_file(nullptr, error); },
                    "sayhello_check_module_file: path is a null pointer"},
        ArgumentRow{"CallModule",
                    [](sayhello_error** error) {
                      sayhello_answer answer;
                      // The answer is left uninitialised, so the refusal must not rely on it
                      // holding anything.
                      return sayhello_call_me(nullptr, "World", 5, &answer, error);
                    },
                    "sayhello_call_me: module is a null pointer"},
        ArgumentRow{"CallAnswer",
                    [](sayhello_error** error) { return sayhello_call_me(CGreeter(), "World", 5, nullptr, error); },
                    "sayhello_call_me: answer is a null pointer"},
        ArgumentRow{"CallName",
                    [](sayhello_error** error) {
                      sayhello_answer answer;
                      // A null name with a non-zero size is refused; a null name with size 0 is an
                      // empty name (see WhatTakesNullTakesItQuietly).
                      return sayhello_call_me(CGreeter(), nullptr, 5, &answer, error);
                    },
                    "sayhello_call_me: name is a null pointer, and its size not 0"},
        ArgumentRow{"InfoModule",
                    [](sayhello_error** error) {
                      sayhello_module_info info = sayhello_module_info_init();
                      return sayhello_module_get_info(nullptr, &info, error);
                    },
                    "sayhello_module_get_info: module is a null pointer"},
        ArgumentRow{"InfoInfo",
                    [](sayhello_error** error) { return sayhello_module_get_info(CGreeter(), nullptr, error); },
                    "sayhello_module_get_info: info is a null pointer"},
        ArgumentRow{"StatusModule", [](sayhello_error** error) { return sayhello_module_status(nullptr, error); },
                    "sayhello_module_status: module is a null pointer"},
        ArgumentRow{"LogPrefix", [](sayhello_error** error) { return sayhello_log_set_prefix(nullptr, 3, error); },
                    "sayhello_log_set_prefix: prefix is a null pointer, and its size not 0"},
        ArgumentRow{"LogDescriptor", [](sayhello_error** error) { return sayhello_log_set_descriptor(-1, error); },
                    "sayhello_log_set_descriptor: fd is negative"},
        ArgumentRow{"LogMessage", [](sayhello_error** error) { return sayhello_log_print(nullptr, 3, error); },
                    "sayhello_log_print: message is a null pointer, and its size not 0"}),
    [](const ::testing::TestParamInfo<ArgumentRow>& info) { return std::string(info.param.label); });

// Release and free functions accept null, and a zeroed answer, so cleanup code needs no checks.
TEST(CInterfaceTest, WhatTakesNullTakesItQuietly) {
  EXPECT_EQ(sayhello_error_kind(nullptr), SAYHELLO_OK);
  EXPECT_STREQ(sayhello_error_message(nullptr), "");
  sayhello_error_free(nullptr);
  sayhello_module_release(nullptr);
  sayhello_answer_free(nullptr);
  sayhello_answer zeroed{};
  sayhello_answer_free(&zeroed);
  // Empty names need no bytes.
  const CallAnswer empty = CallMe(CGreeter(), std::string_view());
  EXPECT_EQ(empty.answered.status, SAYHELLO_OK);
  EXPECT_EQ(empty.bytes, "I am plugin");
}

// Once the slot holds an error, every later call that would write one is refused instead, and the
// first error stays as it was.
TEST(CInterfaceTest, AnErrorAlreadyThereIsNeverOverwritten) {
  sayhello_error* first = nullptr;
  sayhello_module* module = nullptr;
  ASSERT_EQ(sayhello_load("/nonexistent/a.so", nullptr, &module, &first), SAYHELLO_NOT_FOUND);
  sayhello_error* const kept = first;
  // This path would fail anyway, but with a different kind; the invalid-argument status shows the
  // full slot is checked first.
  EXPECT_EQ(sayhello_load("/nonexistent/b.so", nullptr, &module, &first), SAYHELLO_INVALID_ARGUMENT);
  // A load that would succeed is refused as well, and leaves the module slot null.
  EXPECT_EQ(sayhello_load(kPluginPath, nullptr, &module, &first), SAYHELLO_INVALID_ARGUMENT);
  EXPECT_EQ(module, nullptr);
  sayhello_answer answer;
  EXPECT_EQ(sayhello_call_me(CGreeter(), "World", 5, &answer, &first), SAYHELLO_INVALID_ARGUMENT);
  // A refused call still leaves a valid, empty answer.
  EXPECT_EQ(answer.size, 0U);
  EXPECT_EQ(sayhello_log_set_descriptor(-1, &first), SAYHELLO_INVALID_ARGUMENT);
  EXPECT_EQ(first, kept);
  EXPECT_EQ(sayhello_error_message(first), "cannot load module '/nonexistent/a.so': No such file or directory"s);
  sayhello_error_free(first);
}

// A struct_size larger than this loader's struct means the host was built against a newer header;
// it is refused as incompatible, with a message naming both sizes.
TEST(CInterfaceTest, OptionsOfANewerHeaderAreRefusedAndOfNoneAskedFor) {
  sayhello_load_options options = sayhello_load_options_init();
  options.struct_size = sizeof options + 8;
  const Answered newer = CLoad(kPluginPath, &options);
  EXPECT_EQ(newer.status, SAYHELLO_INCOMPATIBLE);
  EXPECT_EQ(newer.message, "the host was built against a newer loader: its sayhello_load_options is " +
                               std::to_string(sizeof options + 8) + " bytes, this loader's " +
                               std::to_string(sizeof options) +
                               "; install the libsayhello-loader the host was built against");
  // Zero means the struct was not initialised, which is refused as an invalid argument.
  options.struct_size = 0;
  const Answered unset = CLoad(kPluginPath, &options);
  EXPECT_EQ(unset.status, SAYHELLO_INVALID_ARGUMENT);
  EXPECT_EQ(unset.message,
            "sayhello_load: options.struct_size is 0: start from sayhello_load_options_init(), which sets it");
}

// Cuts the struct off just before trusted_key_files. The later fields, which here hold a count
// with no list and a sandbox request, must be ignored.
TEST(CInterfaceTest, OptionsOfAnOlderHeaderAreReadOnlyAsFarAsItReaches) {
  // An older header's struct ends before the trusted keys: what lies beyond
  // (here, a list the loader would reject) is not the caller's and is not read.
  sayhello_load_options options = sayhello_load_options_init();
  options.struct_size = offsetof(sayhello_load_options, trusted_key_files);
  options.trusted_key_file_count = 3;
  options.sandbox = 1;
  const CModule module(kPluginPath, &options);
  // A load that read the count of 3 would fail like the LoadKeyList row; success shows the field
  // was not read.
  ASSERT_EQ(module.answered().status, SAYHELLO_OK) << module.answered().message;
  sayhello_module_info info = sayhello_module_info_init();
  ASSERT_EQ(sayhello_module_get_info(module.get(), &info, nullptr), SAYHELLO_OK);
  // The sandbox flag lies beyond the struct's size too, so the module is loaded without a sandbox.
  EXPECT_EQ(info.sandboxed, 0);
}

TEST(CInterfaceTest, ATimeLimitIsInMilliseconds) {
  sayhello_load_options options = sayhello_load_options_init();
  options.sandbox = 1;
  // The limit is in milliseconds, and the message must report that value.
  options.sandbox_call_time_limit_ms = 300;
  const CModule module(Fixture("sandbox_sleep_module.so"), &options);
  ASSERT_EQ(module.answered().status, SAYHELLO_OK) << module.answered().message;
  const CallAnswer call = CallMe(module.get(), "World");
  EXPECT_EQ(call.answered.status, SAYHELLO_MODULE_FAILED);
  EXPECT_EQ(call.answered.message, "did not answer within 300 ms");
}

TEST(CInterfaceTest, InfoIsWhatTheCxxModuleSays) {
  const std::string path = Fixture("described_module.so");
  const CModule module(path);
  ASSERT_EQ(module.answered().status, SAYHELLO_OK) << module.answered().message;
  const LoadResult cxx = LoadModule(path);
  ASSERT_TRUE(cxx) << cxx.error();
  sayhello_module_info info = sayhello_module_info_init();
  ASSERT_EQ(sayhello_module_get_info(module.get(), &info, nullptr), SAYHELLO_OK);
  EXPECT_EQ(info.path, cxx->path());
  EXPECT_EQ(info.name, cxx->metadata().name);
  // Checked against a literal, so the C copy is checked for the exact text as well as for matching
  // the C++ metadata.
  EXPECT_EQ(info.version, "2.5-rc1"s);
  EXPECT_EQ(info.description, cxx->metadata().description);
  // The described module was loaded without trusted keys, so its signing fields come back empty.
  EXPECT_EQ(info.signing_key_id, ""s);
  EXPECT_EQ(info.trusted_comment, ""s);
  EXPECT_EQ(info.sandboxed, 0);
}

TEST(CInterfaceTest, InfoOfAnOlderHeaderIsWrittenOnlyAsFarAsItReaches) {
  sayhello_module_info info = sayhello_module_info_init();
  const char* const untouched = "untouched";
  // Only the fields that come before description are written; description and sandboxed must keep
  // their old values.
  info.struct_size = offsetof(sayhello_module_info, description);
  info.description = untouched;
  info.sandboxed = 7;
  ASSERT_EQ(sayhello_module_get_info(CGreeter(), &info, nullptr), SAYHELLO_OK);
  EXPECT_EQ(info.name, "plugin"s);
  EXPECT_EQ(info.description, untouched);
  EXPECT_EQ(info.sandboxed, 7);

  // The same size rules as for the load options: larger is incompatible and zero is invalid.
  info.struct_size = sizeof info + 8;
  const Answered newer =
      Call([&](sayhello_error** error) { return sayhello_module_get_info(CGreeter(), &info, error); });
  EXPECT_EQ(newer.status, SAYHELLO_INCOMPATIBLE);
  EXPECT_NE(newer.message.find("its sayhello_module_info is"), std::string::npos) << newer.message;
  info.struct_size = 0;
  const Answered unset =
      Call([&](sayhello_error** error) { return sayhello_module_get_info(CGreeter(), &info, error); });
  EXPECT_EQ(unset.status, SAYHELLO_INVALID_ARGUMENT);
  EXPECT_EQ(unset.message,
            "sayhello_module_get_info: info.struct_size is 0: start from sayhello_module_info_init(), which sets it");
}

TEST(CInterfaceTest, AnswersAreTheModulesBytesShortAndLong) {
  sayhello_load_options options = sayhello_load_options_init();
  options.sandbox = 1;
  // The sandboxed echo module returns the name it is given, so the answer's bytes can be compared
  // with what was sent.
  const CModule echo(Fixture("sandbox_echo_module.so"), &options);
  ASSERT_EQ(echo.answered().status, SAYHELLO_OK) << echo.answered().message;
  const LogCapture capture;
  std::string mebibyte(std::size_t{1} << 20, 'x');
  // A NUL and a 0xff byte inside a mebibyte check that answers are carried by their size, not as C
  // strings, even at large sizes.
  mebibyte[7] = '\0';
  mebibyte[8] = '\xff';
  for (const std::string& name :
       {"World"s, "\0a\xff\n"s, std::string(15, 'n'), std::string(16, 'n'), std::string(40, 'n'), mebibyte}) {
    const CallAnswer call = CallMe(echo.get(), name);
    EXPECT_EQ(call.answered.status, SAYHELLO_OK) << call.answered.message;
    EXPECT_EQ(call.bytes, name) << name.size() << " bytes";
  }
  // The plain greeter still answers normally after the large echoes.
  EXPECT_EQ(CallMe(CGreeter(), "World").bytes, "I am plugin");
}

TEST(CInterfaceTest, ASandboxedModuleThatCrashesFailsItsCallsWithTheCause) {
  sayhello_load_options options = sayhello_load_options_init();
  options.sandbox = 1;
  const CModule module(Fixture("sandbox_null_deref_module.so"), &options);
  ASSERT_EQ(module.answered().status, SAYHELLO_OK) << module.answered().message;
  // Before any call the sandboxed module reports itself healthy.
  const Answered before = Call([&](sayhello_error** error) { return sayhello_module_status(module.get(), error); });
  EXPECT_EQ(before.status, SAYHELLO_OK);
  // Calls it twice: a module that crashed keeps failing later calls with the same cause and an
  // empty answer.
  for (int call = 0; call < 2; ++call) {
    const CallAnswer crashed = CallMe(module.get(), "World");
    EXPECT_EQ(crashed.answered.status, SAYHELLO_MODULE_FAILED);
    EXPECT_EQ(crashed.answered.message, "crashed with SIGSEGV in CallMe");
    EXPECT_EQ(crashed.bytes, "");
  }
  // After the crash, the module's status reports the crash.
  const Answered after = Call([&](sayhello_error** error) { return sayhello_module_status(module.get(), error); });
  EXPECT_EQ(after.status, SAYHELLO_MODULE_FAILED);
  EXPECT_EQ(after.message, "crashed with SIGSEGV in CallMe");
}

TEST(CInterfaceTest, TheLoggerSettersAreTheProcessLoggers) {
  // Restores the logger's settings when the test ends, so its prefix, flags and sink do not carry
  // over into other tests.
  const LoggerConfigRestorer restore;
  // Five bytes with a NUL inside: the prefix is taken by size and kept whole.
  ASSERT_EQ(sayhello_log_set_prefix("[c]\0 ", 5, nullptr), SAYHELLO_OK);
  EXPECT_EQ(stdlog::GetPrefix(), "[c]\0 "s);
  ASSERT_EQ(sayhello_log_set_flags(SAYHELLO_LOG_TIME, nullptr), SAYHELLO_OK);
  EXPECT_EQ(stdlog::GetFlags(), stdlog::kTime);
  ASSERT_EQ(sayhello_log_set_descriptor(7, nullptr), SAYHELLO_OK);
  EXPECT_EQ(stdlog::GetSink(), stdlog::Sink::Descriptor(7));
  ASSERT_EQ(sayhello_log_discard(nullptr), SAYHELLO_OK);
  EXPECT_EQ(stdlog::GetSink(), stdlog::Sink::Discard());
}

TEST(CInterfaceTest, LinesOfTheHostAndTheModuleReachTheDescriptor) {
  // Loading first keeps the module's "plugin init" line out of the capture.
  const sayhello_module* greeter = CGreeter();  // loaded, and announced, before the capture
  const LogCapture capture;
  // Flags 0 turn off the date and time header, so each line is only prefix, operands and newline.
  ASSERT_EQ(sayhello_log_set_flags(0, nullptr), SAYHELLO_OK);
  ASSERT_EQ(sayhello_log_set_prefix("[c] ", 4, nullptr), SAYHELLO_OK);
  ASSERT_EQ(sayhello_log_print("a\0b", 3, nullptr), SAYHELLO_OK);
  ASSERT_EQ(CallMe(greeter, "World").bytes, "I am plugin");
  // The greeter logs two operands, "hello " and "World", joined by one blank: "[c] " + "hello " +
  // " " + "World" + "\n" gives the two blanks. The host's line keeps its NUL and gets its newline
  // from the logger.
  EXPECT_EQ(capture.Bytes(), "[c] a\0b\n[c] hello  World\n"s);
}

TEST(CInterfaceTest, ManyThreadsCallAtOnceEachLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  // Each name is unique and identifies its thread and call, such as "3:41:", so every captured
  // line can be traced back to its call.
  const auto name_of = [](int thread, int n) { return std::to_string(thread) + ":" + std::to_string(n) + ":"; };
  const sayhello_module* greeter = CGreeter();
  const LogCapture capture;
  // One counter per thread, so the threads never write to the same element.
  std::vector<int> wrong(kThreads, 0);
  RunThreads(kThreads, [&](int thread) {
    for (int n = 0; n < kCalls; ++n) {
      if (CallMe(greeter, name_of(thread, n)).bytes != "I am plugin") ++wrong[thread];
    }
  });
  // Counts whole greeting lines per thread; mixed or broken lines would not be counted, so a
  // thread would fall short of kCalls.
  const auto lines_of = CheckGreetingLines(capture.Bytes(), name_of);
  for (int thread = 0; thread < kThreads; ++thread) {
    // A thread with no lines has no entry, and at() would throw, so it counts as 0.
    EXPECT_EQ(lines_of.count(thread) != 0 ? lines_of.at(thread) : 0, kCalls) << "thread " << thread;
    EXPECT_EQ(wrong[thread], 0);
  }
}

}  // namespace
}  // namespace sayhello::testing
