// sayhello-inspect run as a process on real modules: the greeter, modules the
// loader refuses, a library that is no module, and folders of them. Its
// verdicts must be the loader's own messages, and its JSON must parse.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/process_run.h"
#include "support/run_path_module.h"
#include "support/scratch_folder.h"
#include "support/signing.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kInspectPath[] = SAYHELLO_TEST_INSPECT_PATH;
constexpr char kLibc[] = "/lib/x86_64-linux-gnu/libc.so.6";

std::string Fixture(std::string_view name) { return std::string(kFixtureDir) + "/" + std::string(name); }
std::string ModuleFolder() { return fs::path(kPluginPath).parent_path().string() + "/"; }

ProcessResult Inspect(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kInspectPath);
  return RunProcess(arguments);
}

// What the loader itself says of path: "" when it loads it.
std::string LoaderVerdict(const std::string& path) {
  const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
  return loaded ? "" : loaded.error();
}

using Json = nlohmann::json;

// The report parsed strictly (RFC 8259, and UTF-8 throughout); nothing, and
// a test failure saying where, when it is not valid JSON.
std::optional<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    ADD_FAILURE() << "invalid JSON: " << error.what();
    return std::nullopt;
  }
}

std::vector<std::string> Strings(const Json& array) { return array.get<std::vector<std::string>>(); }

// A scratch folder for copies of modules, which find the logger where their
// run path ($ORIGIN/..) looks for it, as in an installation.
class ModuleCopies : public ScratchFolder {
 public:
  ModuleCopies() : ScratchFolder("sayhello") {
    fs::create_symlink(fs::canonical(kLoggerPath), path() + "/../libsayhello-stdlog.so.1");
  }
};

TEST(InspectTest, TheModuleFolderHoldsTheLoadableGreeterWithItsFacts) {
  const ProcessResult run = Inspect({ModuleFolder()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  // The libraries it needs besides the logger depend on the compiler and
  // the sanitizers.
  std::string report = run.out;
  const std::size_t needs = report.find("  needs:                ");
  ASSERT_NE(needs, std::string::npos) << report;
  const std::size_t needs_end = report.find('\n', needs) + 1;
  EXPECT_NE(report.substr(needs, needs_end - needs).find("libsayhello-stdlog.so.1"), std::string::npos) << report;
  report.erase(needs, needs_end - needs);
  EXPECT_EQ(report, ModuleFolder() +
                        "plugin.so\n"
                        "  verdict:              loadable\n"
                        "  signature:            unsigned\n"
                        "  interface version:    " +
                        std::to_string(SAYHELLO_API_VERSION) +
                        "\n"
                        "  C++ runtime:          " SAYHELLO_CXX_RUNTIME_ABI
                        "\n"
                        "  name:                 plugin\n"
                        "  version:              " SAYHELLO_TEST_PROJECT_VERSION
                        "\n"
                        "  description:          The greeter: logs a greeting for each name it is given\n"
                        "  exports:              SayHelloPlugin\n"
                        "  immediate binding:    yes\n"
                        "  RELRO:                yes\n"
                        "  non-executable stack: yes\n");
}

// Each refused file: exit 1, the verdict in the loader's own words, and what
// could still be read of it.
TEST(InspectTest, RefusedFilesGiveTheLoadersCauseAndWhatCanStillBeRead) {
  struct Case {
    std::string path;
    std::string cause;       // a part of the loader's message, to be sure of the case
    std::string also_shown;  // a line that the report still carries
  };
  const Case cases[] = {
      {Fixture("future_api_module.so"),
       "built against say_hello.h version 99, this host uses version 1; rebuild it against this host's say_hello.h "
       "(version 1)",
       "  interface version:    99\n"},
      {Fixture("old_string_abi_module.so"), "built for the C++ runtime", "  exports:              SayHelloPlugin\n"},
      {Fixture("no_note_module.so"), "no compatibility note", "  interface version:    unknown\n"},
      {Fixture("no_plugin_symbol_module.so"), "it does not export SayHelloPlugin", "  exports:              (none)\n"},
      // Exported under the right name, but no SayHello a host can call.
      {Fixture("plugin_function_module.so"), "its SayHelloPlugin is not a SayHello object (it is a function)",
       "  exports:              SayHelloPlugin\n"},
      {Fixture("plugin_byte_module.so"), "its SayHelloPlugin is not a SayHello object (it is 1 byte",
       "  exports:              SayHelloPlugin\n"},
      {Fixture("plugin_pointer_module.so"),
       "its SayHelloPlugin is not a SayHello object (its virtual table's first entry is not code of the module)",
       "  exports:              SayHelloPlugin\n"},
      {Fixture("plugin_writable_module.so"), "its SayHelloPlugin is not a SayHello object (it stays writable",
       "  exports:              SayHelloPlugin\n"},
      {kLibc, "not built as a SayHello module", "  interface version:    unknown\n"},
      {"no-such-module.so", "No such file or directory", "  exports:              unknown\n"},
  };
  for (const Case& c : cases) {
    const std::string verdict = LoaderVerdict(c.path);
    ASSERT_NE(verdict.find(c.cause), std::string::npos) << verdict;
    const ProcessResult run = Inspect({c.path});
    EXPECT_EQ(run.exit_code, 1) << c.path;
    EXPECT_TRUE(run.out.starts_with(c.path + "\n  verdict:              " + verdict + "\n")) << run.out;
    EXPECT_NE(run.out.find(c.also_shown), std::string::npos) << run.out;
  }
}

// SayHelloPlugin set by packed relative relocations, or by relocations naming
// the module's own symbols, is a SayHello as the loader sees it.
TEST(InspectTest, PluginsSetByOtherRelocationsAreLoadable) {
  for (const char* name : {"packed_relocations_module.so", "exported_vtable_module.so"}) {
    const std::string path = Fixture(name);
    ASSERT_EQ(LoaderVerdict(path), "");
    const ProcessResult run = Inspect({path});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with(path + "\n  verdict:              loadable\n")) << run.out;
  }
}

// A file that is not a module gets its verdict and the few facts that explain
// it, not the thousands of symbols a system library exports; --full and the
// JSON report list them all.
TEST(InspectTest, AFileThatIsNoModuleFitsAScreenUnlessAllIsAskedFor) {
  const ProcessResult brief = Inspect({kLibc});
  EXPECT_EQ(brief.exit_code, 1);
  EXPECT_LE(std::count(brief.out.begin(), brief.out.end(), '\n'), 40) << brief.out;
  EXPECT_TRUE(brief.out.starts_with(std::string(kLibc) + "\n  verdict:              " + LoaderVerdict(kLibc) + "\n"))
      << brief.out;
  EXPECT_NE(brief.out.find("  interface version:    unknown\n"), std::string::npos) << brief.out;

  const ProcessResult json = Inspect({"--json", kLibc});
  const std::optional<Json> report = ParseJson(json.out);
  ASSERT_TRUE(report);
  const std::vector<std::string> exports = Strings(report->at("modules")[0].at("exports"));
  ASSERT_GT(exports.size(), 100U);
  EXPECT_EQ(Strings(report->at("modules")[0].at("export_symbols")).size(), exports.size());
  EXPECT_NE(
      brief.out.find("  exports:              " + std::to_string(exports.size()) + " symbols (--full lists them)\n"),
      std::string::npos)
      << brief.out;

  const ProcessResult full = Inspect({"--full", kLibc});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.out.find("  exports:              " + exports.front() + "\n"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find(std::string(24, ' ') + exports.back() + "\n"), std::string::npos) << exports.back();
  EXPECT_GT(static_cast<std::size_t>(std::count(full.out.begin(), full.out.end(), '\n')), exports.size());

  // A module's lists are all shown without asking.
  const ProcessResult module = Inspect({kPluginPath});
  EXPECT_NE(module.out.find("  exports:              SayHelloPlugin\n"), std::string::npos) << module.out;
}

TEST(InspectTest, OneRefusedFileAmongLoadableOnesMakesTheExitStatusOne) {
  const ProcessResult run = Inspect({kPluginPath, Fixture("future_api_module.so"), Fixture("cet_module.so")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("\n\n" + Fixture("future_api_module.so") + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n\n" + Fixture("cet_module.so") + "\n  verdict:              loadable\n"),
            std::string::npos);
}

// The JSON report parses strictly and says what the loader and the text
// report say.
TEST(InspectTest, JsonReportParsesAndCarriesTheSameFacts) {
  const std::vector<std::string> paths = {kPluginPath, Fixture("future_api_module.so"), kLibc,
                                          Fixture("described_module.so"), "no-such-module.so"};
  std::vector<std::string> arguments = {"--json"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  const ProcessResult run = Inspect(arguments);
  EXPECT_EQ(run.exit_code, 1);
  const std::optional<Json> report = ParseJson(run.out);
  ASSERT_TRUE(report) << run.out;
  const Json& modules = report->at("modules");
  ASSERT_EQ(modules.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Json& module = modules[i];
    const std::string verdict = LoaderVerdict(paths[i]);
    EXPECT_EQ(module.at("path").get<std::string>(), paths[i]);
    EXPECT_EQ(module.at("loadable").get<bool>(), verdict.empty()) << paths[i];
    EXPECT_EQ(module.at("refusal").is_null() ? "" : module.at("refusal").get<std::string>(), verdict);
  }

  const Json& greeter = modules[0];
  EXPECT_EQ(greeter.at("api_version").get<int>(), SAYHELLO_API_VERSION);
  EXPECT_EQ(greeter.at("runtime_abi").get<std::string>(), SAYHELLO_CXX_RUNTIME_ABI);
  EXPECT_EQ(greeter.at("metadata").at("name").get<std::string>(), "plugin");
  EXPECT_EQ(greeter.at("metadata").at("version").get<std::string>(), SAYHELLO_TEST_PROJECT_VERSION);
  EXPECT_EQ(Strings(greeter.at("exports")), std::vector<std::string>{"SayHelloPlugin"});
  const std::vector<std::string> needs = Strings(greeter.at("needs"));
  EXPECT_NE(std::find(needs.begin(), needs.end(), "libsayhello-stdlog.so.1"), needs.end());
  for (const char* flag : {"immediate_binding", "relro", "non_executable_stack"}) {
    EXPECT_TRUE(greeter.at(flag).get<bool>()) << flag;
  }

  EXPECT_EQ(modules[1].at("api_version").get<int>(), 99);
  EXPECT_TRUE(modules[2].at("metadata").is_null());  // libc has no note
  EXPECT_EQ(modules[3].at("metadata").at("version").get<std::string>(), "2.5-rc1");
  EXPECT_EQ(modules[3].at("metadata").at("description").get<std::string>(),
            "Says \"hello\" \\ and, on a second line,\ngoodbye");
  EXPECT_TRUE(modules[4].at("exports").is_null());
}

// Paths may hold any byte: the JSON stays valid (bytes that are not UTF-8
// become U+FFFD) and the text report passes no control byte to a terminal
// (valid UTF-8 such as U+2028 is shown as it is).
TEST(InspectTest, ArbitraryBytesInPathsAreEscaped) {
  const ModuleCopies folder;
  const std::string name = std::string("say \"hi\"\\\x01\x1b[31m\xff\xc3\xa9\xe2\x80\xa8 \t.so");
  fs::copy_file(kPluginPath, folder / name);

  const ProcessResult json = Inspect({"--json", folder.path()});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const std::optional<Json> report = ParseJson(json.out);
  ASSERT_TRUE(report) << json.out;
  EXPECT_EQ(report->at("modules").at(0).at("path").get<std::string>(),
            folder / "say \"hi\"\\\x01\x1b[31m\xef\xbf\xbd\xc3\xa9\xe2\x80\xa8 \t.so");
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);

  const ProcessResult text = Inspect({folder.path()});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_TRUE(text.out.starts_with(folder / "say \"hi\"\\\\\\x01\\x1b[31m\\xff\xc3\xa9\xe2\x80\xa8 \\t.so\n"))
      << text.out;
}

// A folder lists its regular files and links to them whose names end in .so,
// sorted; other entries are left out.
TEST(InspectTest, FolderListsItsSoFilesAndLinksToThemInOrder) {
  const ModuleCopies folder;
  fs::copy_file(kPluginPath, folder / "b.so");
  fs::create_symlink("b.so", folder / "a.so");
  fs::create_symlink("gone", folder / "dangling.so");
  fs::create_directory(folder / "sub.so");
  fs::copy_file(kPluginPath, folder / "sub.so/inner.so");
  fs::copy_file(Fixture("future_api_module.so"), folder / "future.so.1");
  fs::copy_file(Fixture("future_api_module.so"), folder / "notes.txt");
  fs::copy_file(Fixture("future_api_module.so"), folder / ".so");
  ASSERT_EQ(mkfifo((folder / "pipe.so").c_str(), 0600), 0);

  const ProcessResult run = Inspect({"--json", folder.path()});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const std::optional<Json> report = ParseJson(run.out);
  ASSERT_TRUE(report);
  std::vector<std::string> listed;
  for (const Json& module : report->at("modules")) listed.push_back(module.at("path").get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{folder / "a.so", folder / "b.so"}));

  // A subfolder named on the command line is listed; a file named with a
  // trailing slash is neither file nor folder.
  const ProcessResult nested = Inspect({"--json", folder / "sub.so/", (folder / "b.so") + "/"});
  EXPECT_EQ(nested.exit_code, 1);
  const std::optional<Json> nested_report = ParseJson(nested.out);
  ASSERT_TRUE(nested_report);
  const Json& modules = nested_report->at("modules");
  ASSERT_EQ(modules.size(), 2U);
  EXPECT_EQ(modules[0].at("path").get<std::string>(), folder / "sub.so/inner.so");
  EXPECT_EQ(modules[1].at("refusal").get<std::string>(),
            "cannot load module '" + folder / "b.so/" + "': Not a directory");
}

TEST(InspectTest, UsageHelpAndVersionFollowGnuConventions) {
  const std::string usage = "usage: sayhello-inspect [--json] [--full] [--trusted-key=FILE]... MODULE|FOLDER...\n";
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"--bogus", kPluginPath},
                                             {"-x", kPluginPath},
                                             {"--json=yes", kPluginPath},
                                             {"--json"},
                                             {"--trusted-key"},
                                             {kPluginPath, "--trusted-key"}}) {
    const ProcessResult run = Inspect(arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("sayhello-inspect: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(usage + "Try 'sayhello-inspect --help' for more information.\n")) << run.err;
  }
  for (const char* help : {"-h", "--help"}) {
    const ProcessResult run = Inspect({kPluginPath, help});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.starts_with(usage)) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const ProcessResult version = Inspect({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("sayhello-inspect (SayHello) " SAYHELLO_TEST_PROJECT_VERSION "\n"));

  // "--" ends the options: a file named like one is a file.
  const ProcessResult dashed = Inspect({"--", "--help"});
  EXPECT_EQ(dashed.exit_code, 1);
  EXPECT_TRUE(dashed.out.starts_with("--help\n  verdict:              cannot load module '--help': ")) << dashed.out;
}

// A report, help or version text that cannot be written is an error, not a
// silent success.
TEST(InspectTest, AFailedWriteIsReported) {
  for (const std::string& arguments :
       std::vector<std::string>{"--help", "--version", "--json " + std::string(kPluginPath)}) {
    const ProcessResult run = RunProcess({"/bin/sh", "-c", "exec \"$0\" " + arguments + " >/dev/full", kInspectPath});
    EXPECT_EQ(run.exit_code, 1) << arguments;
    EXPECT_TRUE(run.err.starts_with("sayhello-inspect: cannot write the ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(": No space left on device\n")) << run.err;
  }
}

// A library the module needs that cannot be found makes it not loadable, as
// the loader then finds (in the dynamic loader's words), without any of its
// code running; found through LD_LIBRARY_PATH, it is loadable.
TEST(InspectTest, ALibraryThatCannotBeFoundMakesAModuleNotLoadable) {
  struct Case {
    std::string module;
    std::string cause;
    std::string not_found;  // the report's line
  };
  for (const Case& each : std::vector<Case>{
           {Fixture("missing_dependency_module.so"), "it needs libfixture_elsewhere.so, which cannot be found",
            "libfixture_elsewhere.so"},
           {Fixture("needs_through_module.so"),
            "it needs libfixture_needs_elsewhere.so, which needs libfixture_elsewhere.so, which cannot be found",
            "libfixture_elsewhere.so (through libfixture_needs_elsewhere.so)"},
       }) {
    EXPECT_NE(LoaderVerdict(each.module).find("libfixture_elsewhere.so: cannot open shared object file"),
              std::string::npos);
    const ProcessResult run = Inspect({each.module});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with(each.module + "\n  verdict:              cannot load module '" + each.module +
                                    "': " + each.cause + "\n"))
        << run.out;
    EXPECT_NE(run.out.find("\n  not found:            " + each.not_found + "\n"), std::string::npos) << run.out;

    const ProcessResult found = RunProcess({"/bin/sh", "-c", "LD_LIBRARY_PATH=\"$1\" exec \"$0\" \"$2\"", kInspectPath,
                                            SAYHELLO_TEST_ELSEWHERE_DIR, each.module});
    EXPECT_EQ(found.exit_code, 0) << found.out;
    EXPECT_EQ(found.out.find("not found"), std::string::npos) << found.out;
  }

  const ProcessResult json = Inspect({"--json", Fixture("needs_through_module.so"), kPluginPath});
  const std::optional<Json> report = ParseJson(json.out);
  ASSERT_TRUE(report) << json.out;
  const Json& through = report->at("modules").at(0);
  EXPECT_FALSE(through.at("loadable").get<bool>());
  ASSERT_EQ(through.at("not_found").size(), 1U);
  EXPECT_EQ(through.at("not_found").at(0).at("name").get<std::string>(), "libfixture_elsewhere.so");
  EXPECT_EQ(Strings(through.at("not_found").at(0).at("through")),
            std::vector<std::string>{"libfixture_needs_elsewhere.so"});
  EXPECT_TRUE(report->at("modules").at(1).at("not_found").empty());
}

// Each file is read once: every module, and every library the modules need,
// however many of them need it, with trusted keys too, where each is read
// whole to verify its signature. The kernel reports each open of a watched
// file; reads and closes are watched too, so that two opens in a row are not
// merged into one event.
TEST(InspectTest, ReadsEachModuleAndEachLibraryOnce) {
  SAYHELLO_REQUIRE_MINISIGN();
  for (const bool with_keys : {false, true}) {
    const ScratchFolder folder("sayhello");
    const std::vector<std::string> files = {folder / "a.so", folder / "b.so", folder / "../libsayhello-stdlog.so.1"};
    fs::copy_file(kPluginPath, files[0]);
    fs::copy_file(kPluginPath, files[1]);
    // A copy of its own, which no other test opens while this one watches it.
    fs::copy_file(fs::canonical(kLoggerPath), files[2]);
    const SigningKey key;
    for (const std::string& file : files) key.Sign(file);

    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    std::vector<int> watches;
    for (const std::string& file : files) {
      watches.push_back(inotify_add_watch(watcher, file.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE));
      ASSERT_GE(watches.back(), 0) << file;
    }

    std::vector<std::string> arguments = {folder.path()};
    if (with_keys) arguments.insert(arguments.begin(), "--trusted-key=" + key.public_key_file());
    const ProcessResult run = Inspect(arguments);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

    // The events of a finished process are all queued by now.
    std::vector<int> opens(files.size(), 0);
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = read(watcher, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        const auto watch = std::find(watches.begin(), watches.end(), event.wd);
        if ((event.mask & IN_OPEN) != 0 && watch != watches.end()) ++opens[watch - watches.begin()];
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    close(watcher);
    EXPECT_EQ(opens, (std::vector<int>{1, 1, 1})) << (with_keys ? "with" : "without") << " trusted keys";
  }
}

// A module whose run path does not reach the logger: inspect, which sees no
// host, reports it as not loadable, as a host that does not link the logger
// finds; a host that does (sayhello-host) has it loaded already and loads it.
TEST(InspectTest, AModuleAwayFromTheLoggerIsNotLoadableForAHostWithoutIt) {
  const ScratchFolder folder("sayhello");
  const std::string copy = folder / "plugin.so";
  fs::copy_file(kPluginPath, copy);
  const ProcessResult run = Inspect({copy});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("': it needs libsayhello-stdlog.so.1, which cannot be found\n"), std::string::npos) << run.out;
  const ProcessResult bare = RunProcess({kBareHostPath, copy, "N"});
  EXPECT_NE(bare.exit_code, 0);
  EXPECT_NE(bare.err.find("libsayhello-stdlog.so.1: cannot open shared object file"), std::string::npos) << bare.err;
  const ProcessResult host = RunProcess({kDemoHostPath, "--discard", copy, "N"});
  EXPECT_EQ(host.exit_code, 0) << host.err;
}

// Exports are shown as C++ spells them; the JSON keeps the symbols' names
// beside them, in the same order.
TEST(InspectTest, ExportsAreShownDemangled) {
  const std::string library = Fixture("no_note_module.so");  // built without the rules: it exports all
  const ProcessResult text = Inspect({library});
  // One export a line, the first beside the label, the others under it.
  for (const char* name : {"vtable for SayHello", "typeinfo for SayHello", "SayHelloPlugin", "SayHello::CallMe"}) {
    const bool listed = text.out.find("\n  exports:              " + std::string(name)) != std::string::npos ||
                        text.out.find("\n                        " + std::string(name)) != std::string::npos;
    EXPECT_TRUE(listed) << name << "\n" << text.out;
  }
  EXPECT_EQ(text.out.find("_ZTV8SayHello"), std::string::npos) << text.out;

  const std::optional<Json> report = ParseJson(Inspect({"--json", library}).out);
  ASSERT_TRUE(report);
  const std::vector<std::string> exports = Strings(report->at("modules").at(0).at("exports"));
  const std::vector<std::string> symbols = Strings(report->at("modules").at(0).at("export_symbols"));
  ASSERT_EQ(exports.size(), symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i].starts_with("_Z")) {
      EXPECT_NE(exports[i], symbols[i]);
    } else {
      EXPECT_EQ(exports[i], symbols[i]);
    }
  }
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "_ZTV8SayHello"), symbols.end());
  EXPECT_NE(std::find(exports.begin(), exports.end(), "vtable for SayHello"), exports.end());
}

// Standard output a pipe whose reader has gone ends the command by SIGPIPE
// without a word, as it ends other filters; where SIGPIPE is ignored, the
// failed write is reported with status 1.
TEST(InspectTest, AReaderThatHasGoneEndsTheCommandBySigpipe) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{kInspectPath, kPluginPath},
                                                    std::vector<std::string>{kInspectPath, "--json", kPluginPath}}) {
    std::string err;
    const ChildEnd killed = RunWithOutputReaderGone(arguments, {}, false, err);
    EXPECT_EQ(killed.signal, SIGPIPE) << killed;
    EXPECT_EQ(err, "");

    err.clear();
    const ChildEnd reported = RunWithOutputReaderGone(arguments, {}, true, err);
    EXPECT_TRUE(reported.ExitedWith(1)) << reported;
    EXPECT_EQ(err, "sayhello-inspect: cannot write the report: Broken pipe\n");
  }
}

// A copy of the greeter beside a link to the logger, both signed by a key
// made for the test, and a second key that signed neither.
struct SignedCopies {
  ModuleCopies copies;
  std::string module = copies / "plugin.so";
  std::string logger = copies.path() + "/../libsayhello-stdlog.so.1";
  SigningKey key;
  SigningKey other;

  SignedCopies() {
    fs::copy_file(kPluginPath, module);
    key.Sign(module, "greeter 1.0");
    key.Sign(logger);
  }
  std::string Refusal(const std::string& cause) const { return "cannot load module '" + module + "': " + cause; }
};

// Without keys, inspect shows what a signature claims, unverified; with the
// signer's key, whether a host requiring it would load the file, in the
// loader's words, reading nothing else of a file whose signature fails.
TEST(InspectTest, ShowsEachSignatureAndWithTrustedKeysWhetherItWouldLoad) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SignedCopies signed_copies;
  const std::string& module = signed_copies.module;
  const std::string line = "\n  verdict:              ";

  const ProcessResult without_keys = Inspect({module});
  EXPECT_EQ(without_keys.exit_code, 0) << without_keys.out;
  EXPECT_NE(without_keys.out.find(line + "loadable\n  signature:            by key " + signed_copies.key.id_text() +
                                  ", not verified (no trusted key given)\n  trusted comment:      greeter 1.0\n"),
            std::string::npos)
      << without_keys.out;

  const ProcessResult trusted = Inspect({"--trusted-key=" + signed_copies.key.public_key_file(), module});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.out;
  EXPECT_NE(trusted.out.find(line + "loadable\n  signature:            verified, by trusted key " +
                             signed_copies.key.id_text() + "\n  trusted comment:      greeter 1.0\n"),
            std::string::npos)
      << trusted.out;

  const std::string untrusted_cause = "signature file '" + module + ".minisig': signed by key " +
                                      signed_copies.key.id_text() + ", which is not a trusted key";
  const ProcessResult untrusted = Inspect({"--trusted-key", signed_copies.other.public_key_file(), module});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_EQ(untrusted.out, module + line + signed_copies.Refusal(untrusted_cause) +
                               "\n  signature:            invalid: " + untrusted_cause +
                               "\n  interface version:    unknown\n"
                               "  C++ runtime:          unknown\n"
                               "  exports:              unknown\n"
                               "  needs:                unknown\n"
                               "  immediate binding:    unknown\n"
                               "  RELRO:                unknown\n"
                               "  non-executable stack: unknown\n");
  // What the loader says with the same key.
  const TrustedKey keys[] = {signed_copies.other.trusted()};
  const LoadResult loaded = LoadModule(module, {.unload_when_released = true, .trusted_keys = keys});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), signed_copies.Refusal(untrusted_cause));

  // Any of the keys will do.
  const ProcessResult either = Inspect({"--trusted-key=" + signed_copies.other.public_key_file(),
                                        "--trusted-key=" + signed_copies.key.public_key_file(), module});
  EXPECT_EQ(either.exit_code, 0) << either.out;
}

// The libraries the loader would load from the module's folder must be
// signed too; inspect has none of them loaded.
TEST(InspectTest, WithTrustedKeysAnUnsignedLibraryBesideTheModuleMakesItNotLoadable) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SignedCopies signed_copies;
  fs::remove(signed_copies.logger + ".minisig");
  const ProcessResult run = Inspect({"--trusted-key=" + signed_copies.key.public_key_file(), signed_copies.module});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("verdict:              " + signed_copies.Refusal("library '" + signed_copies.logger +
                                                                          "': not signed: there is no signature "
                                                                          "file '" +
                                                                          signed_copies.logger + ".minisig'")),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("signature:            verified, by trusted key"), std::string::npos) << run.out;
}

// With trusted keys, a library the loader would load itself from anywhere
// but the dynamic loader's default folders must be signed, however the run
// path spells its way there; inspect's verdict is the loader's.
TEST(InspectTest, WithTrustedKeysAnUnsignedLibraryWhereverTheRunPathLeadsMakesItNotLoadable) {
  SAYHELLO_REQUIRE_MINISIGN();
  struct Case {
    const char* label;
    std::string entry;           // after $ORIGIN/.., which finds the logger; CURRENT for the current folder
    std::string library_folder;  // CURRENT for the current folder
  };
  for (const Case& each : std::vector<Case>{
           {"the module's folder, by its absolute path", "MODULES", "MODULES"},
           {"an empty entry: the current folder", "", "CURRENT"},
           {"a relative entry: below the current folder", "lib", "CURRENT/lib"},
       }) {
    SignedCopies signed_copies;
    const ScratchFolder current;
    const auto place = [&](std::string text) {
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"MODULES", signed_copies.copies.path()},
                                        std::pair<std::string, std::string>{"CURRENT", current.path()}}) {
        if (text.starts_with(mark)) text.replace(0, mark.size(), value);
      }
      return text;
    };
    const std::string& module = signed_copies.module;
    fs::remove(module);
    WriteRunPathModule(module, "$ORIGIN/..:" + place(each.entry));
    signed_copies.key.Sign(module, "greeter 1.0");
    const std::string library = CopyRunPathLibrary(place(each.library_folder));
    const std::vector<std::string> command = {
        "/bin/sh",    "-c",           "cd \"$1\" && exec \"$0\" \"$2\" \"$3\"",
        kInspectPath, current.path(), "--trusted-key=" + signed_copies.key.public_key_file(),
        module};

    const ProcessResult unsigned_library = RunProcess(command);
    EXPECT_EQ(unsigned_library.exit_code, 1) << each.label << "\n" << unsigned_library.out;
    std::string cause = "library '" + library + "': not signed: there is no signature file '";
    cause += library + ".minisig'";
    EXPECT_NE(unsigned_library.out.find("verdict:              " + signed_copies.Refusal(cause)), std::string::npos)
        << each.label << "\n"
        << unsigned_library.out;

    signed_copies.key.Sign(library);
    const ProcessResult signed_library = RunProcess(command);
    EXPECT_EQ(signed_library.exit_code, 0) << each.label << "\n" << signed_library.out;
  }
}

TEST(InspectTest, JsonCarriesTheSignatureState) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SignedCopies signed_copies;
  const std::string unsigned_copy = signed_copies.copies / "unsigned.so";
  fs::copy_file(kPluginPath, unsigned_copy);
  const std::string bad_copy = signed_copies.copies / "bad.so";
  fs::copy_file(kPluginPath, bad_copy);
  std::ofstream(bad_copy + ".minisig") << "not a signature\n";

  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "with the key" : "without keys");
    std::vector<std::string> arguments = {"--json", signed_copies.module, unsigned_copy, bad_copy};
    if (with_key) arguments.push_back("--trusted-key=" + signed_copies.key.public_key_file());
    const ProcessResult run = Inspect(arguments);
    EXPECT_EQ(run.exit_code, with_key ? 1 : 0);
    const std::optional<Json> report = ParseJson(run.out);
    ASSERT_TRUE(report) << run.out;
    const Json& modules = report->at("modules");
    ASSERT_EQ(modules.size(), 3U);

    const Json& signed_module = modules[0].at("signature");
    EXPECT_EQ(signed_module.at("state").get<std::string>(), with_key ? "verified" : "unverified");
    EXPECT_EQ(signed_module.at("key_id").get<std::string>(), signed_copies.key.id_text());
    EXPECT_EQ(signed_module.at("trusted_comment").get<std::string>(), "greeter 1.0");
    EXPECT_TRUE(signed_module.at("problem").is_null());
    EXPECT_EQ(modules[0].at("loadable").get<bool>(), true);

    const Json& unsigned_module = modules[1].at("signature");
    EXPECT_EQ(unsigned_module.at("state").get<std::string>(), "unsigned");
    EXPECT_TRUE(unsigned_module.at("key_id").is_null());
    EXPECT_EQ(modules[1].at("loadable").get<bool>(), !with_key);

    const Json& bad = modules[2].at("signature");
    EXPECT_EQ(bad.at("state").get<std::string>(), "invalid");
    EXPECT_EQ(bad.at("problem").get<std::string>(),
              "signature file '" + bad_copy +
                  ".minisig': not a minisign signature: its first line does not start with \"untrusted comment: \"");
    EXPECT_TRUE(bad.at("trusted_comment").is_null());
    EXPECT_EQ(modules[2].at("loadable").get<bool>(), !with_key);
  }
}

TEST(InspectTest, ATrustedKeyThatCannotBeReadIsAnErrorBeforeAnyReport) {
  const ScratchFolder folder;
  const ProcessResult run = Inspect({"--trusted-key=" + (folder / "missing.pub"), kPluginPath});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sayhello-inspect: cannot read trusted key '" + (folder / "missing.pub") +
                         "': No such file or directory\n");
}

}  // namespace
}  // namespace sayhello::testing
