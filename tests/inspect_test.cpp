// sayhello-inspect run as a process on real modules: the greeter, modules the
// loader refuses, a library that is no module, and folders of them. Its
// verdicts must be the loader's own messages, and its JSON must parse.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/process_run.h"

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

// A strict JSON reader (RFC 8259), enough to check the report: any deviation
// fails the parse.
struct Json {
  using Object = std::map<std::string, Json>;
  using Array = std::vector<Json>;
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> value;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string& str() const { return std::get<std::string>(value); }
  bool boolean() const { return std::get<bool>(value); }
  double number() const { return std::get<double>(value); }
  const Array& array() const { return *std::get<std::shared_ptr<Array>>(value); }
  const Json& operator[](const std::string& key) const { return std::get<std::shared_ptr<Object>>(value)->at(key); }
  std::vector<std::string> strings() const {
    std::vector<std::string> items;
    for (const Json& item : array()) items.push_back(item.str());
    return items;
  }
};

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // The document, or nothing (and a test failure naming the place) when the
  // text is not exactly one valid JSON value.
  std::optional<Json> Document() {
    Json json;
    if (!Value(json)) return std::nullopt;
    Space();
    if (at_ != text_.size()) {
      Fail("text after the value");
      return std::nullopt;
    }
    return json;
  }

 private:
  bool Fail(const std::string& what) const {
    ADD_FAILURE() << "invalid JSON at byte " << at_ << ": " << what;
    return false;
  }
  void Space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
      ++at_;
  }
  bool Take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Value(Json& json) {
    Space();
    if (at_ == text_.size()) return Fail("value missing");
    const char c = text_[at_];
    if (c == '{') return Object(json);
    if (c == '[') return Array(json);
    if (c == '"') {
      std::string text;
      if (!String(text)) return false;
      json.value = std::move(text);
      return true;
    }
    if (Take("true")) return json.value = true, true;
    if (Take("false")) return json.value = false, true;
    if (Take("null")) return json.value = nullptr, true;
    return Number(json);
  }

  bool Object(Json& json) {
    auto object = std::make_shared<Json::Object>();
    ++at_;
    Space();
    if (Take("}")) return json.value = object, true;
    for (;;) {
      Space();
      std::string key;
      if (at_ == text_.size() || text_[at_] != '"' || !String(key)) return Fail("object key");
      Space();
      if (!Take(":")) return Fail("':' missing");
      Json member;
      if (!Value(member)) return false;
      if (!object->emplace(key, std::move(member)).second) return Fail("duplicate key " + key);
      Space();
      if (Take("}")) return json.value = object, true;
      if (!Take(",")) return Fail("',' or '}' missing");
    }
  }

  bool Array(Json& json) {
    auto array = std::make_shared<Json::Array>();
    ++at_;
    Space();
    if (Take("]")) return json.value = array, true;
    for (;;) {
      Json item;
      if (!Value(item)) return false;
      array->push_back(std::move(item));
      Space();
      if (Take("]")) return json.value = array, true;
      if (!Take(",")) return Fail("',' or ']' missing");
    }
  }

  bool Number(Json& json) {
    const std::size_t start = at_;
    Take("-");
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    const std::size_t first = at_;
    if (digits() == 0 || (text_[first] == '0' && at_ - first > 1)) return Fail("bad number");
    if (Take(".") && digits() == 0) return Fail("bad fraction");
    if (Take("e") || Take("E")) {
      if (!Take("+")) Take("-");
      if (digits() == 0) return Fail("bad exponent");
    }
    json.value = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
    return true;
  }

  bool Hex4(unsigned& code) {
    if (text_.size() - at_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      code = code * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }

  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // A string: raw characters must be valid UTF-8 and no control character;
  // escapes are the eight of the grammar and \u with surrogates in pairs.
  bool String(std::string& out) {
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fail("raw control character in a string");
      if (c == '\\') {
        ++at_;
        if (at_ == text_.size()) break;
        const char e = text_[at_++];
        static constexpr std::string_view kSimple = "\"\\/bfnrt";
        static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
        if (const auto simple = kSimple.find(e); simple != std::string_view::npos) {
          out += kMeaning[simple];
          continue;
        }
        unsigned code = 0;
        if (e != 'u' || !Hex4(code)) return Fail("bad escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned low = 0;
          if (!Take("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return Fail("lone surrogate");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return Fail("lone surrogate");
        }
        AppendUtf8(out, code);
        continue;
      }
      // Raw UTF-8: the lead byte gives the length; each continuation byte is
      // 10xxxxxx, and the value is neither overlong nor a surrogate.
      const std::size_t length = c < 0x80             ? 1
                                 : (c & 0xE0) == 0xC0 ? 2
                                 : (c & 0xF0) == 0xE0 ? 3
                                 : (c & 0xF8) == 0xF0 ? 4
                                                      : 0;
      if (length == 0 || text_.size() - at_ < length) return Fail("invalid UTF-8");
      unsigned code = length == 1 ? c : c & (0xFF >> (length + 1));
      for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text_[at_ + i]);
        if ((next & 0xC0) != 0x80) return Fail("invalid UTF-8");
        code = (code << 6) | (next & 0x3F);
      }
      static constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return Fail("invalid UTF-8");
      }
      out.append(text_.substr(at_, length));
      at_ += length;
    }
    return Fail("string not closed");
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<Json> ParseJson(std::string_view text) { return JsonParser(text).Document(); }

// A scratch folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/sayhello-inspect-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
    EXPECT_FALSE(path_.empty());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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
      {Fixture("future_api_module.so"), "built against say_hello.h version 99", "  interface version:    99\n"},
      {Fixture("old_string_abi_module.so"), "built for the C++ runtime", "  exports:              SayHelloPlugin\n"},
      {Fixture("no_note_module.so"), "no compatibility note", "  interface version:    unknown\n"},
      {Fixture("no_plugin_symbol_module.so"), "it does not export SayHelloPlugin", "  exports:              (none)\n"},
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
  const Json::Array& modules = (*report)["modules"].array();
  ASSERT_EQ(modules.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Json& module = modules[i];
    const std::string verdict = LoaderVerdict(paths[i]);
    EXPECT_EQ(module["path"].str(), paths[i]);
    EXPECT_EQ(module["loadable"].boolean(), verdict.empty()) << paths[i];
    EXPECT_EQ(module["refusal"].is_null() ? "" : module["refusal"].str(), verdict);
  }

  const Json& greeter = modules[0];
  EXPECT_EQ(greeter["api_version"].number(), SAYHELLO_API_VERSION);
  EXPECT_EQ(greeter["runtime_abi"].str(), SAYHELLO_CXX_RUNTIME_ABI);
  EXPECT_EQ(greeter["metadata"]["name"].str(), "plugin");
  EXPECT_EQ(greeter["metadata"]["version"].str(), SAYHELLO_TEST_PROJECT_VERSION);
  EXPECT_EQ(greeter["exports"].strings(), std::vector<std::string>{"SayHelloPlugin"});
  const std::vector<std::string> needs = greeter["needs"].strings();
  EXPECT_NE(std::find(needs.begin(), needs.end(), "libsayhello-stdlog.so.1"), needs.end());
  for (const char* flag : {"immediate_binding", "relro", "non_executable_stack"}) {
    EXPECT_TRUE(greeter[flag].boolean()) << flag;
  }

  EXPECT_EQ(modules[1]["api_version"].number(), 99);
  EXPECT_TRUE(modules[2]["metadata"].is_null());  // libc has no note
  EXPECT_EQ(modules[3]["metadata"]["version"].str(), "2.5-rc1");
  EXPECT_EQ(modules[3]["metadata"]["description"].str(), "Says \"hello\" \\ and, on a second line,\ngoodbye");
  EXPECT_TRUE(modules[4]["exports"].is_null());
}

// Paths may hold any byte: the JSON stays valid (bytes that are not UTF-8
// become U+FFFD) and the text report passes no control byte to a terminal
// (valid UTF-8 such as U+2028 is shown as it is).
TEST(InspectTest, ArbitraryBytesInPathsAreEscaped) {
  const ScratchFolder folder;
  const std::string name = std::string("say \"hi\"\\\x01\x1b[31m\xff\xc3\xa9\xe2\x80\xa8 \t.so");
  fs::copy_file(kPluginPath, folder / name);

  const ProcessResult json = Inspect({"--json", folder.path()});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const std::optional<Json> report = ParseJson(json.out);
  ASSERT_TRUE(report) << json.out;
  EXPECT_EQ((*report)["modules"].array().at(0)["path"].str(),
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
  const ScratchFolder folder;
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
  for (const Json& module : (*report)["modules"].array()) listed.push_back(module["path"].str());
  EXPECT_EQ(listed, (std::vector<std::string>{folder / "a.so", folder / "b.so"}));

  // A subfolder named on the command line is listed; a file named with a
  // trailing slash is neither file nor folder.
  const ProcessResult nested = Inspect({"--json", folder / "sub.so/", (folder / "b.so") + "/"});
  EXPECT_EQ(nested.exit_code, 1);
  const std::optional<Json> nested_report = ParseJson(nested.out);
  ASSERT_TRUE(nested_report);
  const Json::Array& modules = (*nested_report)["modules"].array();
  ASSERT_EQ(modules.size(), 2U);
  EXPECT_EQ(modules[0]["path"].str(), folder / "sub.so/inner.so");
  EXPECT_EQ(modules[1]["refusal"].str(), "cannot load module '" + folder / "b.so/" + "': Not a directory");
}

TEST(InspectTest, UsageHelpAndVersionFollowGnuConventions) {
  const std::string usage = "usage: sayhello-inspect [--json] MODULE|FOLDER...\n";
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--bogus", kPluginPath}, {"--json=yes", kPluginPath}, {"--json"}}) {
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

}  // namespace
}  // namespace sayhello::testing
