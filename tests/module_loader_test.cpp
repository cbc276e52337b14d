// The loader against good and bad modules, and the module file's own shape.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include "elf/elf_symbol_lookup.h"
#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/module_bytes.h"
#include "support/process_run.h"
#include "support/scratch_folder.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, with no newline translation, so ELF images come back
// unchanged and can be patched by offset.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Joins the fixture folder and a file name with one slash, e.g. Fixture("no_note_module.so") gives
// kFixtureDir + "/no_note_module.so".
std::string Fixture(const std::string& name) { return std::string(kFixtureDir) + "/" + name; }

// A scratch folder for files made to look like modules.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six trailing X characters in place and creates the folder, so the
    // pattern must be a writable array, not a string literal.
    char pattern[] = "/tmp/sayhello-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Copying is deleted so that only one object owns the folder and its destructor removes it
  // exactly once.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // remove_all deletes the folder recursively, together with every file that Write put in it.
  ~ScratchDir() { fs::remove_all(path_); }

  // Creates or truncates the file and returns its full path, which the BadModule rows hand to
  // LoadModule as the module to load.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The greeter module with some bytes of its ELF header replaced.
std::string PatchedPlugin(std::size_t offset, std::string_view bytes) {
  // Starts from the real greeter module, so each patched image differs from a good module only in
  // the replaced bytes.
  std::string image = ReadFile(kPluginPath);
  // Overwrites bytes.size() bytes in place, so the image keeps its length and every later offset
  // stays where it was.
  image.replace(offset, bytes.size(), bytes);
  return image;
}

// Copies the low `size` bytes of value in host byte order, which is little-endian on x86-64, e.g.
// Little(2, 2) gives the bytes 0x02 0x00 and Little(1ULL << 40, 8) gives five zero bytes, then
// 0x01, then two zero bytes.
std::string Little(std::uint64_t value, std::size_t size) {
  std::string bytes(size, '\0');
  std::memcpy(bytes.data(), &value, size);
  return bytes;
}

// The declaration every refusal of SayHelloPlugin shows.
constexpr char kDefinePlugin[] =
    "define it at global scope in one source file as "
    "[[gnu::visibility(\"default\")]] extern constinit const SayHello SayHelloPlugin{};";

// Builds the tail of every refusal of a misshapen SayHelloPlugin, so both the BadModule table and
// MisshapenPluginTest expect the same text.
std::string NotASayHello(const std::string& what) {
  return "its SayHelloPlugin is not a SayHello object (" + what + "): " + kDefinePlugin;
}

// One row of the table of refused modules: how to make the file, the text the message must
// contain, and the failure kind it must carry.
struct BadModule {
  const char* label;
  // Takes the test's scratch folder, so any file it writes lives only as long as that test case.
  std::function<std::string(const ScratchDir&)> make;  // returns the path to load
  std::string cause;                                   // must appear after the path
  FailureKind kind;
  // Makes gtest print only the label when a case fails, rather than the raw bytes of the struct
  // and its std::function.
  friend void PrintTo(const BadModule& bad, std::ostream* out) { *out << bad.label; }
};

class BadModuleTest : public ::testing::TestWithParam<BadModule> {};

// Each case makes its file, loads it, and checks both the message and the kind of failure.
TEST_P(BadModuleTest, IsRefusedWithAMessageNamingFileAndCause) {
  const ScratchDir scratch;
  const std::string path = GetParam().make(scratch);
  // Capture starts after the file is made and before the load, so anything logged while loading,
  // such as output from a module initialiser, shows up in Bytes().
  const LogCapture capture;

  const LoadResult loaded = LoadModule(path);

  ASSERT_FALSE(loaded);
  // Every message must begin with the path exactly as it was passed in, followed by a colon and a
  // space; the cause is only searched for after that prefix.
  const std::string expected_start = "cannot load module '" + path + "': ";
  EXPECT_EQ(loaded.error().substr(0, expected_start.size()), expected_start) << loaded.error();
  EXPECT_NE(loaded.error().find(GetParam().cause), std::string::npos) << loaded.error();
  EXPECT_EQ(loaded.failure().kind(), GetParam().kind) << loaded.error();
  // An empty capture is the evidence that no code of the refused module ran during the attempt.
  EXPECT_EQ(capture.Bytes(), "") << "code of a refused module ran";
}

// The patches touch ELF64 header fields at offsets set by the ELF standard: 4 is the class byte (1
// means 32-bit), 16 is e_type (2 means executable), 18 is e_machine, and 32 is e_phoff, the
// program header offset. Labels become test names, so each one must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BadModuleTest,
    ::testing::Values(
        BadModule{"Missing", [](auto& d) { return d.path() + "/absent.so"; }, "No such file or directory",
                  FailureKind::kNotFound},
        BadModule{"Directory", [](auto& d) { return d.path(); }, "not a regular file", FailureKind::kNotFound},
        BadModule{"Text", [](auto& d) { return d.Write("text.so", "hello\n"); }, "(not an ELF file)",
                  FailureKind::kNotAModule},
        BadModule{"Empty", [](auto& d) { return d.Write("empty.so", ""); }, "(not an ELF file)",
                  FailureKind::kNotAModule},
        BadModule{"HeaderCutShort", [](auto& d) { return d.Write("cut.so", ReadFile(kPluginPath).substr(0, 40)); },
                  "damaged or truncated ELF file (header cut short)", FailureKind::kDamaged},
        BadModule{"ThirtyTwoBit", [](auto& d) { return d.Write("x32.so", PatchedPlugin(4, "\x01")); },
                  "not a shared library for x86-64 Linux (32-bit", FailureKind::kNotAModule},
        BadModule{"OtherMachine", [](auto& d) { return d.Write("arm.so", PatchedPlugin(18, Little(183, 2))); },
                  "not a shared library for x86-64 Linux (built for machine 183, AArch64)", FailureKind::kNotAModule},
        BadModule{"Executable", [](auto& d) { return d.Write("exec.so", PatchedPlugin(16, Little(2, 2))); },
                  "not a shared library for x86-64 Linux (an executable)", FailureKind::kNotAModule},
        // A real program: position-independent with g++, fixed-address with some clang builds.
        BadModule{"RealProgram", [](auto&) { return std::string(kBareHostPath); }, "executable)",
                  FailureKind::kNotAModule},
        // Cut inside the loadable segments (the debug information after them
        // could go without harm).
        BadModule{"Truncated", [](auto& d) { return d.Write("cut.so", ReadFile(kPluginPath).substr(0, 4352)); },
                  "damaged or truncated ELF file (segment", FailureKind::kDamaged},
        BadModule{"ProgramHeadersOutsideFile",
                  [](auto& d) { return d.Write("phoff.so", PatchedPlugin(32, Little(1ULL << 40, 8))); },
                  "damaged or truncated ELF file (program headers lie outside the file)", FailureKind::kDamaged},
        BadModule{"NoCompatibilityNote", [](auto&) { return Fixture("no_note_module.so"); },
                  "not built as a SayHello module (no compatibility note)", FailureKind::kNotAModule},
        BadModule{"OtherApiVersion", [](auto&) { return Fixture("future_api_module.so"); },
                  "built against say_hello.h version 99, this host uses version 1; rebuild it against this host's "
                  "say_hello.h (version 1)",
                  FailureKind::kIncompatible},
        BadModule{"OtherStringAbi", [](auto&) { return Fixture("old_string_abi_module.so"); },
                  "built for the C++ runtime 'libstdc++ copy-on-write strings', this host uses "
                  "'libstdc++ cxx11 strings'",
                  FailureKind::kIncompatible},
        BadModule{"DynamicLoaderRefuses", [](auto&) { return Fixture("missing_dependency_module.so"); },
                  "libfixture_elsewhere.so: cannot open shared object file", FailureKind::kIncompatible},
        BadModule{"NoPluginSymbol", [](auto&) { return Fixture("no_plugin_symbol_module.so"); },
                  "it does not export SayHelloPlugin", FailureKind::kNotAModule},
        // Refused from its symbol table, before its initialiser could log.
        BadModule{"PluginSymbolHidden", [](auto&) { return Fixture("hidden_plugin_module.so"); },
                  "it does not export SayHelloPlugin: " + std::string(kDefinePlugin), FailureKind::kNotAModule},
        // Exported under the right name, but not a SayHello a host can call:
        // refused from its symbol and relocations, before any call.
        BadModule{"PluginIsAFunction", [](auto&) { return Fixture("plugin_function_module.so"); },
                  NotASayHello("it is a function"), FailureKind::kNotAModule},
        BadModule{"PluginIsOneByte", [](auto&) { return Fixture("plugin_byte_module.so"); },
                  NotASayHello("it is 1 byte, and a SayHello is 8"), FailureKind::kNotAModule},
        BadModule{"PluginIsAPointer", [](auto&) { return Fixture("plugin_pointer_module.so"); },
                  NotASayHello("its virtual table's first entry is not code of the module"), FailureKind::kNotAModule},
        BadModule{"PluginIsWritable", [](auto&) { return Fixture("plugin_writable_module.so"); },
                  NotASayHello("it stays writable once loaded"), FailureKind::kNotAModule}),
    [](const ::testing::TestParamInfo<BadModule>& info) { return std::string(info.param.label); });

// A fixture and what it comes to: the cause of its refusal, or its answer.
struct ShapedModule {
  // Row name used both in test names and in failure output.
  const char* label;
  std::string path;
  // For MisshapenPluginTest this is the parenthesised cause of the refusal; for
  // WellShapedPluginTest it is the exact reply of CallMe.
  const char* outcome;
  friend void PrintTo(const ShapedModule& row, std::ostream* out) { *out << row.label; }
};

// A misshapen SayHelloPlugin is refused before a helper process loads it as
// before the host does: with isolation, and in a sandbox.
struct LoadWay {
  const char* label;
  // Designated initialisers set only the one option that is being tested; every other field keeps
  // its default.
  LoadOptions options;
  friend void PrintTo(const LoadWay& row, std::ostream* out) { *out << row.label; }
};

// Each case is a pair of a load option and a misshapen module.
class MisshapenPluginTest : public ::testing::TestWithParam<std::tuple<LoadWay, ShapedModule>> {};

TEST_P(MisshapenPluginTest, IsRefusedHoweverItIsLoaded) {
  // The tuple comes from Combine, so every way of loading is paired with every module.
  const auto& [way, module] = GetParam();
  const LogCapture capture;

  const LoadResult loaded = LoadModule(module.path, way.options);

  ASSERT_FALSE(loaded);
  // Exact equality, unlike the substring check in BadModuleTest, so the whole message has to be
  // identical whether the load is isolated or sandboxed.
  EXPECT_EQ(loaded.error(), "cannot load module '" + module.path + "': " + NotASayHello(module.outcome));
  EXPECT_EQ(loaded.failure().kind(), FailureKind::kNotAModule);
  // Even with isolation or a sandbox, the refusal must come before any code of the module runs.
  EXPECT_EQ(capture.Bytes(), "") << "code of a refused module ran";
}

// Two ways times two modules gives four cases, named by joining the labels, e.g. IsolatedFunction
// and SandboxedPointer.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MisshapenPluginTest,
    ::testing::Combine(
        ::testing::Values(LoadWay{"Isolated", {.isolate = true}}, LoadWay{"Sandboxed", {.sandbox = true}}),
        ::testing::Values(ShapedModule{"Function", Fixture("plugin_function_module.so"), "it is a function"},
                          ShapedModule{"Pointer", Fixture("plugin_pointer_module.so"),
                                       "its virtual table's first entry is not code of the module"})),
    [](const auto& info) { return std::string(std::get<0>(info.param).label) + std::get<1>(info.param).label; });

// SayHelloPlugin as the compilers and linkers set it: its first word and its
// table's first entry by relative relocations in DT_RELA (the greeter), packed
// in DT_RELR, or by relocations naming the module's own symbols where it
// exports its virtual table.
class WellShapedPluginTest : public ::testing::TestWithParam<ShapedModule> {};

// Loads each module in the current process and checks the answer through the SayHello interface.
TEST_P(WellShapedPluginTest, LoadsAndAnswers) {
  const LoadResult loaded = LoadModule(GetParam().path);
  ASSERT_TRUE(loaded) << loaded.error();
  // The answer tells the modules apart: the exported-vtable fixture replies differently from the
  // greeter.
  EXPECT_EQ(loaded->plugin().CallMe("shape"), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Relocations, WellShapedPluginTest,
    ::testing::Values(ShapedModule{"Relative", kPluginPath, "I am plugin"},
                      ShapedModule{"Packed", Fixture("packed_relocations_module.so"), "I am plugin"},
                      ShapedModule{"SymbolRelocated", Fixture("exported_vtable_module.so"), "I am exported"}),
    [](const ::testing::TestParamInfo<ShapedModule>& info) { return std::string(info.param.label); });

// The fixtures above are what they say they are.
TEST(ShapeFixturesTest, UseTheRelocationsTheyStandFor) {
  // Guards against a fixture build that silently falls back to ordinary relocations; without
  // DT_RELR, the Packed case would test nothing new.
  const ModuleBytes packed(Fixture("packed_relocations_module.so"));
  EXPECT_TRUE(packed.original().Has(DT_RELR));
  const ModuleBytes exported(Fixture("exported_vtable_module.so"));
  // _ZTV8SayHello is the Itanium-mangled name of SayHello's virtual table, so a definition of it
  // means the module exports its own vtable.
  EXPECT_TRUE(internal::FindDefinition(exported.original(), "_ZTV8SayHello"));
}

// The kinds of failure the table above cannot show, each from a cause of its
// own.
struct FailureCause {
  // Label used in the test name and in failure output.
  const char* label;
  // Every cause is reduced to a Result<void>, so loads, key parsing and child processes can all
  // share one column of the table.
  std::function<Result<void>()> load;
  FailureKind kind;
  // A substring check, so only the distinctive part of each message has to be listed.
  std::string cause;  // must appear in the message
  friend void PrintTo(const FailureCause& row, std::ostream* out) { *out << row.label; }
};

// Drops the loaded module on success and passes on only the failure, moving it out of the result
// rather than copying it.
Result<void> Loaded(const std::string& path, const LoadOptions& options = {}) {
  auto loaded = LoadModule(path, options);
  // Returns before Success is built, so the failure's kind and message reach the test unchanged.
  if (!loaded) return std::move(loaded).failure();
  return Result<void>::Success();
}

class FailureKindTest : public ::testing::TestWithParam<FailureCause> {};

TEST_P(FailureKindTest, IsTheKindOfItsCause) {
  // Runs the row's action, which must end in a failure.
  const Result<void> loaded = GetParam().load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.failure().kind(), GetParam().kind) << loaded.error();
  EXPECT_NE(loaded.error().find(GetParam().cause), std::string::npos) << loaded.error();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureKindTest,
    ::testing::Values(
        FailureCause{"EmptyPath", [] { return Loaded(""); }, FailureKind::kInvalidArgument, "empty path"},
        FailureCause{"Unsigned",
                     [] {
                       // A well-formed key that signed nothing: no module is signed by it.
                       auto key = ParseTrustedKey("RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
                       // If the key text itself were rejected, that failure would be returned here
                       // with a different message, so the "not signed" check would catch it.
                       if (!key) return Result<void>(key.failure());
                       // A single trusted key is given, so the greeter module, which no key here
                       // has signed, has to be refused as not trusted.
                       const TrustedKey keys[] = {*key};
                       return Loaded(kPluginPath, {.trusted_keys = keys});
                     },
                     FailureKind::kNotTrusted, "not signed"},
        FailureCause{"NotAKey", [] { return Result<void>(ParseTrustedKey("RWQ").failure()); }, FailureKind::kNotTrusted,
                     "invalid trusted key"},
        FailureCause{"KeyFileMissing", [] { return Result<void>(ReadTrustedKey("/nonexistent/key.pub").failure()); },
                     FailureKind::kNotFound, "cannot read trusted key '/nonexistent/key.pub'"},
        FailureCause{"CrashWhileLoading", [] { return Loaded(Fixture("crash_on_load_module.so"), {.isolate = true}); },
                     FailureKind::kModuleFailed, "crashed with SIGSEGV while loading"},
        FailureCause{"NewerHostOptions",
                     [] {
                       // Claims an options struct 8 bytes larger than this loader knows, the way a
                       // host built against a newer header would; the loader must refuse it rather
                       // than read fields it does not have.
                       LoadOptions options{.struct_size = LoadOptionsSize(sizeof(LoadOptions) + 8)};
                       return Loaded(kPluginPath, options);
                     },
                     FailureKind::kIncompatible, "the host was built against a newer loader"},
        FailureCause{"NoDescriptorLeft",
                     [] {
                       // In a process of its own, whose descriptors have all been used up.
                       const ChildEnd end = RunInChild(
                           [] {
                             // With a limit of zero, the child cannot open any new descriptor, so
                             // the first file open inside LoadModule fails; the limit only affects
                             // the child, not the test process.
                             const rlimit none{.rlim_cur = 0, .rlim_max = 0};
                             // Exit codes 100 and 101 mark setup failure and unexpected success;
                             // both differ from the expected kind's number, so either one fails
                             // the test.
                             if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 100;
                             auto loaded = LoadModule(kPluginPath);
                             // The failure kind is passed back to the parent as the child's exit
                             // status.
                             return loaded ? 101 : static_cast<int>(loaded.failure().kind());
                           },
                           std::chrono::minutes(5));
                       // Only an exit with kResource's number turns into the expected failure; a
                       // crash, a timeout or any other code gives kInvalidArgument, which the kind
                       // check then rejects.
                       if (end.ExitedWith(static_cast<int>(FailureKind::kResource))) {
                         return Result<void>::Failure(FailureKind::kResource, "no descriptor left");
                       }
                       return Result<void>::Failure(FailureKind::kInvalidArgument, "the child ended otherwise");
                     },
                     FailureKind::kResource, "no descriptor left"}),
    [](const ::testing::TestParamInfo<FailureCause>& info) { return std::string(info.param.label); });

// A host built against the result.h of the loader's releases 1.0 and 1.1,
// whose failures had no kind, goes on loading, calling and reading messages.
TEST(LoadModuleTest, HostsOfTheFirstReleasesKeepWorking) {
  // The text file is used both as a non-ELF module and as a key file that is not a key, giving the
  // old host one failure for each call it makes.
  const ScratchDir scratch;
  const std::string text = scratch.Write("text.so", "hello\n");

  // The release-1 host runs as a separate program and prints one line per call, so its whole
  // behaviour can be checked through standard output.
  const ProcessResult run = RunProcess({kRelease1HostPath, kPluginPath, text});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Matching the full output checks both that success still reads "ok" and that messages keep the
  // same text for hosts whose failures carry no kind.
  EXPECT_EQ(
      run.out,
      "LoadModule: ok\n"
      "CallMe: I am plugin\n"
      "LoadModule: cannot load module '" +
          text +
          "': not a shared library for x86-64 Linux (not an ELF file)\n"
          "CheckModuleFile: ok\n"
          "CheckModuleFile: cannot load module '" +
          text +
          "': not a shared library for x86-64 Linux (not an ELF file)\n"
          "ReadTrustedKey: cannot read trusted key '" +
          text +
          "': not a minisign public key: "
          "its key line is not the base64 of a minisign public key (42 bytes)\n"
          "ParseTrustedKey: invalid trusted key: its key line is not the base64 of a minisign public key (42 bytes)\n");
}

TEST(LoadModuleTest, LoadingAgainYieldsTheSameInstanceAndNoSecondAnnouncement) {
  // The greeter is loaded before the capture starts, so any announcement made by its first load is
  // not counted.
  const SayHello& first = Greeter();
  const LogCapture capture;
  const LoadResult again = LoadModule(kPluginPath);
  ASSERT_TRUE(again) << again.error();
  // Same address: the second load hands back the instance that is already loaded instead of making
  // a new one.
  EXPECT_EQ(&again->plugin(), &first);
  // The path reported is canonical, not the spelling that was passed in.
  EXPECT_EQ(again->path(), fs::canonical(kPluginPath).string());
  EXPECT_EQ(capture.Bytes(), "");
}

TEST(LoadModuleTest, ModuleSymbolsStayOutOfTheGlobalScope) {
  Greeter();
  // RTLD_DEFAULT searches the global scope, so a null result means the loaded greeter's
  // SayHelloPlugin was not added to it.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, kPluginSymbol), nullptr);
}

TEST(LoadModuleTest, PathWithoutSlashNamesAFileNotALibrarySearch) {
  const SayHello& greeter = Greeter();
  // libc.so.6 is found by a library search, but is no file in this folder.
  const auto [here, searched] = [] {
    // The working folder changes only for the lambda's scope; both loads run inside it, and the
    // previous folder is back before the results are checked.
    const WorkingFolder in(fs::path(kPluginPath).parent_path());
    // "plugin.so" is resolved against the current folder, where the greeter lives, so it must give
    // the greeter's own instance.
    return std::pair{LoadModule("plugin.so"), LoadModule("libc.so.6")};
  }();

  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(&here->plugin(), &greeter);
  ASSERT_FALSE(searched);
  // The plain "No such file or directory" shows that a name without a slash is looked up only as a
  // file, never through the library search path.
  EXPECT_EQ(searched.error(), "cannot load module 'libc.so.6': No such file or directory");
}

TEST(LoadModuleTest, StaysLoadedUnlessTheHostAsksToUnload) {
  // A copy of its own, which no other test loads.
  const ScratchFolder folder;
  const std::string path = folder / "module.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), path);
  const LogCapture capture;
  std::string answer;
  {
    // Only this load asks to be unloaded when its result is released, which happens at the end of
    // the enclosing block.
    const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
    ASSERT_TRUE(loaded) << loaded.error();
    // Copies the answer out before the module is unloaded.
    answer = loaded->plugin().CallMe("copy");
  }
  EXPECT_FALSE(IsLoadedByTheLoader(path)) << "released with unload_when_released, yet still loaded";
  // The string must stay valid after the module is gone, so none of its storage may belong to the
  // module.
  EXPECT_EQ(answer, "I am plugin") << "the answer belongs to the caller, not to the module";
  {
    // Loaded without unload_when_released, so releasing the result at the end of this block must
    // leave the module loaded.
    const LoadResult loaded = LoadModule(path);
    ASSERT_TRUE(loaded) << loaded.error();
  }
  EXPECT_TRUE(IsLoadedByTheLoader(path)) << "unloaded although the host did not ask";
}

}  // namespace
}  // namespace sayhello::testing
