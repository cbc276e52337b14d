// The code examples of the README, of the pages in docs/ and of the public
// headers' comments, built as a reader would build them: with the compiler of
// this build and exactly the CMake targets the page names, compiled and
// linked, so that an example that needs a target its page does not name fails
// here as it would for the reader. A page names its targets on a line that
// says "CMake target" (`sayhello::loader`, `sayhello::stdlog`); a header's
// examples build with the target a host links to use it.
//
// A fenced C++ block that includes a header is a translation unit of its own:
// a program where it defines main, a module otherwise. Any other is a run of
// statements, compiled as the body of a function beside the names examples
// use without defining them (below), one program per page.
// An example quoted from a file is marked, on the line before its fence, as
//   <!-- example: examples/subproject/main.cpp -->
// and must stand in that file verbatim; the file is built and run elsewhere.
// Compiler messages name the document and the line of the example.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_run.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = SAYHELLO_TEST_SOURCE_DIR;
const fs::path kWorkDir = SAYHELLO_TEST_DOC_EXAMPLES_DIR;
constexpr char kCompiler[] = SAYHELLO_TEST_CXX;

// A CMake target as a reader's build gets it: its include folders (its usage
// requirements, ':'-separated), the library file linked (none for headers
// alone), and the headers whose names statement examples may use.
struct Target {
  std::string_view name;
  std::string_view include_dirs;
  std::string_view library;
  std::vector<std::string_view> headers;
};

const std::vector<Target> kTargets = {
    {"sayhello::loader",
     SAYHELLO_TEST_LOADER_INCLUDE_DIRS,
     SAYHELLO_TEST_LOADER_LIBRARY,
     {"sayhello/module_loader.h", "sayhello/module_metadata.h", "sayhello/result.h", "sayhello/trusted_key.h",
      "sayhello/say_hello.h"}},
    {"sayhello::stdlog", SAYHELLO_TEST_STDLOG_INCLUDE_DIRS, SAYHELLO_TEST_STDLOG_LIBRARY, {"sayhello/stdlog.h"}},
};

const Target& TargetNamed(std::string_view name) {
  return *std::find_if(kTargets.begin(), kTargets.end(), [name](const Target& target) { return target.name == name; });
}

// What a statement example may use without defining it: a reader's own
// names, and the headers of the targets its page names.
std::string StatementPrelude(const std::vector<const Target*>& targets) {
  std::string prelude;
  bool logger = false;
  for (const Target* target : targets) {
    for (std::string_view header : target->headers) prelude += "#include <" + std::string(header) + ">\n";
    logger = logger || target->name == "sayhello::stdlog";
  }
  prelude += R"(
#include <cstdint>
#include <cstdio>
#include <string>

inline const std::string path = "/opt/my-host/modules/plugin.so";
inline const std::string name = "World";
inline const int port = 8080;
inline const int fd = 1;
inline const int log_fd = 2;
inline int report(const std::string& message) { return std::fputs(message.c_str(), stderr); }
)";
  if (logger) {
    prelude += R"(
struct ReadersSink final : stdlog::LineSink {
  void WriteLine(std::string_view) noexcept override {}
};
inline ReadersSink readers_sink;
inline stdlog::LineSink& my_sink = readers_sink;
)";
  }
  return prelude;
}

struct Example {
  std::string document;  // relative to the source folder
  int line = 0;          // of the example's first line, from 1
  std::string language;  // the fence's info string
  std::string code;
  std::string quoted_from;  // the file it is quoted from, if marked so
};

std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Relative(const fs::path& file) { return fs::relative(file, kSourceDir).string(); }

// The README and every page of docs/.
std::vector<fs::path> Documents() {
  std::vector<fs::path> documents;
  for (const auto& entry : fs::directory_iterator(kSourceDir / "docs")) {
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  }
  std::sort(documents.begin(), documents.end());
  documents.insert(documents.begin(), kSourceDir / "README.md");
  return documents;
}

// The headers installed for hosts and modules: every <component>/include/sayhello/*.h.
std::vector<fs::path> PublicHeaders() {
  std::vector<fs::path> headers;
  for (const auto& component : fs::directory_iterator(kSourceDir)) {
    const fs::path folder = component.path() / "include" / "sayhello";
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".h") headers.push_back(entry.path());
    }
  }
  std::sort(headers.begin(), headers.end());
  return headers;
}

// The fenced blocks of a Markdown document.
std::vector<Example> FencedBlocks(const fs::path& document) {
  constexpr std::string_view kFence = "```";
  constexpr std::string_view kMarkStart = "<!-- example: ";
  constexpr std::string_view kMarkEnd = " -->";
  const std::vector<std::string> lines = ReadLines(document);
  std::vector<Example> blocks;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (!lines[at].starts_with(kFence)) continue;
    Example block{Relative(document), static_cast<int>(at + 2), lines[at].substr(kFence.size()), "", ""};
    if (at > 0 && lines[at - 1].starts_with(kMarkStart) && lines[at - 1].ends_with(kMarkEnd)) {
      const std::string& mark = lines[at - 1];
      block.quoted_from = mark.substr(kMarkStart.size(), mark.size() - kMarkStart.size() - kMarkEnd.size());
    }
    for (++at; at < lines.size() && !lines[at].starts_with(kFence); ++at) block.code += lines[at] + "\n";
    blocks.push_back(block);
  }
  return blocks;
}

// Whether lines of code hold a statement: a line that, before any comment,
// ends a statement or opens or closes a block. Indented prose (a table, a
// layout) does not.
bool HoldsStatement(const std::string& code) {
  std::istringstream lines(code);
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find("  //"));
    line.erase(line.find_last_not_of(' ') + 1);
    if (line.ends_with(';') || line.ends_with('{') || line.ends_with('}')) return true;
  }
  return false;
}

// The examples in a header's opening comment: runs of lines indented by at
// least two more blanks than the prose ("//   code") that hold a statement.
std::vector<Example> HeaderExamples(const fs::path& header) {
  const std::vector<std::string> lines = ReadLines(header);
  std::vector<Example> examples;
  Example run;
  const auto finish_run = [&] {
    if (HoldsStatement(run.code)) examples.push_back(run);
    run = Example{};
  };
  for (std::size_t at = 0; at < lines.size() && lines[at].starts_with("//"); ++at) {
    if (lines[at].starts_with("//   ")) {
      if (run.code.empty()) run = Example{Relative(header), static_cast<int>(at + 1), "c++", "", ""};
      run.code += lines[at].substr(2) + "\n";
    } else if (!run.code.empty()) {
      finish_run();
    }
  }
  if (!run.code.empty()) finish_run();
  return examples;
}

bool IsCxx(const Example& example) { return example.language == "c++" || example.language == "cpp"; }
bool IsTranslationUnit(const Example& example) { return example.code.find("#include") != std::string::npos; }

std::string LineDirective(const Example& example) {
  return "#line " + std::to_string(example.line) + " \"" + example.document + "\"\n";
}

// Statements as the body of a function of their own; its return type is
// whatever their return statements give.
std::string AsFunction(const Example& example, int number) {
  return "auto DocumentationExample" + std::to_string(number) + "() {\n" + LineDirective(example) + example.code +
         "}\n";
}

// The paragraphs of a document: its runs of lines between blank lines.
std::vector<std::string> Paragraphs(const fs::path& document) {
  std::vector<std::string> paragraphs(1);
  for (const std::string& line : ReadLines(document)) {
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else {
      paragraphs.back() += line + "\n";
    }
  }
  return paragraphs;
}

// The targets a page names in its paragraphs that say "CMake target", in the
// order of kTargets.
std::vector<const Target*> TargetsNamedBy(const fs::path& document) {
  std::vector<const Target*> named;
  for (const std::string& paragraph : Paragraphs(document)) {
    if (paragraph.find("CMake target") == std::string::npos) continue;
    for (const Target& target : kTargets) {
      const bool in_paragraph = paragraph.find("`" + std::string(target.name) + "`") != std::string::npos;
      if (in_paragraph && std::find(named.begin(), named.end(), &target) == named.end()) named.push_back(&target);
    }
  }
  std::sort(named.begin(), named.end());
  return named;
}

// The target a host links to use a public header: the loader's for its own
// headers and for the interface between host and module, which comes with it.
const Target& TargetOfHeader(const fs::path& header) {
  const std::string component = fs::relative(header, kSourceDir).begin()->string();
  return TargetNamed(component == "logger" ? "sayhello::stdlog" : "sayhello::loader");
}

std::string Names(const std::vector<const Target*>& targets) {
  std::string names;
  for (const Target* target : targets) names += (names.empty() ? "" : " ") + std::string(target->name);
  return names;
}

bool DefinesMain(const std::string& code) { return code.find("int main(") != std::string::npos; }

// Builds source, written to the work folder as file_name, as a reader whose
// build links exactly targets would: compiled with their include folders,
// with warnings as errors, and linked with their libraries, into a program
// where it defines main and into a module otherwise. Only the example's own
// references must be resolved; the libraries' own needs are not the reader's
// (and sanitized builds of them need a runtime the example is not built with).
// extra_flags loosen what examples may leave unfinished.
ProcessResult Build(const std::string& file_name, const std::string& source, const std::vector<const Target*>& targets,
                    const std::vector<std::string>& extra_flags = {}) {
  fs::create_directories(kWorkDir);
  const fs::path file = kWorkDir / file_name;
  std::ofstream(file, std::ios::binary) << source;
  std::vector<std::string> command = {kCompiler, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Werror"};
  for (const Target* target : targets) {
    std::istringstream dirs{std::string(target->include_dirs)};
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty()) command.push_back("-I" + dir);
    }
  }
  command.insert(command.end(), extra_flags.begin(), extra_flags.end());
  if (!DefinesMain(source)) command.insert(command.end(), {"-fPIC", "-shared", "-Wl,--no-undefined"});
  command.insert(command.end(), {file.string(), "-o", fs::path(file).replace_extension().string()});
  for (const Target* target : targets) {
    if (!target->library.empty()) command.emplace_back(target->library);
  }
  command.emplace_back("-Wl,--unresolved-symbols=ignore-in-shared-libs");
  return RunProcess(command);
}

// Statements may leave what they compute unused, and end a function whose
// other path returns a value.
const std::vector<std::string> kStatementFlags = {"-Wno-unused-variable", "-Wno-unused-but-set-variable",
                                                  "-Wno-return-type"};

// A program of statement examples: each the body of a function of its own.
std::string StatementProgram(const std::vector<const Target*>& targets, const std::vector<Example>& examples) {
  std::string program = StatementPrelude(targets);
  int number = 0;
  for (const Example& example : examples) program += AsFunction(example, ++number);
  return program + "int main() {}\n";
}

TEST(DocExamplesTest, QuotedExamplesStandVerbatimInTheirFiles) {
  int quoted = 0;
  for (const fs::path& document : Documents()) {
    for (const Example& block : FencedBlocks(document)) {
      if (block.quoted_from.empty()) continue;
      ++quoted;
      const fs::path file = kSourceDir / block.quoted_from;
      ASSERT_TRUE(fs::is_regular_file(file))
          << block.document << ":" << block.line << " quotes " << block.quoted_from << ", which does not exist";
      EXPECT_NE(ReadText(file).find(block.code), std::string::npos)
          << block.document << ":" << block.line << " is not what " << block.quoted_from << " says:\n"
          << block.code;
    }
  }
  EXPECT_GE(quoted, 2) << "the README quotes its host and its module";
}

TEST(DocExamplesTest, CxxBlocksBuildWithTheTargetsTheirPageNames) {
  int statement_examples = 0;
  int units = 0;
  for (const fs::path& document : Documents()) {
    const std::string page = fs::path(document).stem().string();
    std::vector<Example> statements;
    std::vector<Example> translation_units;
    for (const Example& block : FencedBlocks(document)) {
      if (!IsCxx(block) || !block.quoted_from.empty()) continue;
      (IsTranslationUnit(block) ? translation_units : statements).push_back(block);
    }
    if (statements.empty() && translation_units.empty()) continue;
    const std::vector<const Target*> targets = TargetsNamedBy(document);
    EXPECT_FALSE(targets.empty()) << Relative(document)
                                  << " has C++ examples but names no CMake target to build them with";
    for (const Example& unit : translation_units) {
      const std::string file_name = page + "_unit" + std::to_string(++units) + ".cpp";
      const ProcessResult built = Build(file_name, LineDirective(unit) + unit.code, targets);
      EXPECT_EQ(built.exit_code, 0) << unit.document << ":" << unit.line << " does not build with " << Names(targets)
                                    << ":\n"
                                    << built.err;
    }
    if (statements.empty()) continue;
    statement_examples += static_cast<int>(statements.size());
    const ProcessResult built =
        Build(page + "_statements.cpp", StatementProgram(targets, statements), targets, kStatementFlags);
    EXPECT_EQ(built.exit_code, 0) << "statement examples of " << Relative(document) << " do not build with "
                                  << Names(targets) << ":\n"
                                  << built.err;
  }
  EXPECT_GT(statement_examples, 0) << "statement examples went missing: is the fence still ```c++?";
  EXPECT_GT(units, 0) << "translation unit examples went missing: is the fence still ```c++?";
}

TEST(DocExamplesTest, HeaderCommentExamplesBuildWithTheirHeadersTarget) {
  std::map<const Target*, std::vector<Example>> by_target;
  int examples = 0;
  for (const fs::path& header : PublicHeaders()) {
    for (Example& example : HeaderExamples(header)) {
      by_target[&TargetOfHeader(header)].push_back(std::move(example));
      ++examples;
    }
  }
  for (const auto& [target, statements] : by_target) {
    const std::vector<const Target*> targets = {target};
    const std::string file_name = "header_examples_" + std::string(target->name.substr(target->name.find(':') + 2));
    const ProcessResult built =
        Build(file_name + ".cpp", StatementProgram(targets, statements), targets, kStatementFlags);
    EXPECT_EQ(built.exit_code, 0) << "header examples do not build with " << target->name << ":\n" << built.err;
  }
  EXPECT_GE(examples, 4) << "examples went missing from the headers' comments";
}

// A heading's anchor as Markdown renderers make it: lower case, blanks made
// '-', and other punctuation than '-' and '_' left out.
std::string Anchor(std::string_view heading) {
  heading.remove_prefix(std::min(heading.find_first_not_of("# "), heading.size()));
  std::string anchor;
  for (const char c : heading) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(byte));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

// A document's lines outside its fenced blocks.
std::vector<std::string> ProseLines(const fs::path& document) {
  std::vector<std::string> prose;
  bool fenced = false;
  for (const std::string& line : ReadLines(document)) {
    if (line.starts_with("```")) fenced = !fenced;
    if (!fenced) prose.push_back(line);
  }
  return prose;
}

// The targets of the Markdown links on a line: what stands in "](TARGET)".
std::vector<std::string> LinkTargets(const std::string& line) {
  std::vector<std::string> targets;
  for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
    const std::size_t end = line.find(')', at + 2);
    if (end == std::string::npos) break;
    const std::string target = line.substr(at + 2, end - at - 2);
    if (!target.empty() && target.find(' ') == std::string::npos) targets.push_back(target);
  }
  return targets;
}

std::set<std::string> Anchors(const fs::path& document) {
  std::set<std::string> anchors;
  for (const std::string& line : ProseLines(document)) {
    if (line.starts_with('#')) anchors.insert(Anchor(line));
  }
  return anchors;
}

TEST(DocLinksTest, EveryLinkReachesItsFileAndHeading) {
  int links = 0;
  for (const fs::path& document : Documents()) {
    for (const std::string& line : ProseLines(document)) {
      for (const std::string& target : LinkTargets(line)) {
        if (target.starts_with("http://") || target.starts_with("https://")) continue;
        ++links;
        const std::size_t hash = target.find('#');
        const fs::path file = hash == 0 ? document : document.parent_path() / target.substr(0, hash);
        ASSERT_TRUE(fs::exists(file)) << Relative(document) << " links to " << target << ", which does not exist";
        if (hash == std::string::npos) continue;
        const std::set<std::string> anchors = Anchors(file);
        EXPECT_TRUE(anchors.contains(target.substr(hash + 1)))
            << Relative(document) << " links to " << target << ", a heading " << Relative(file) << " does not have";
      }
    }
  }
  EXPECT_GT(links, 20) << "links went missing";
}

}  // namespace
}  // namespace sayhello::testing
