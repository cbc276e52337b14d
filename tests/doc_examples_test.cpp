// The code examples of the README, of the pages in docs/ and of the public
// headers' comments, compiled as a reader would use them, with the compiler
// of this build. A fenced C++ block that includes a header is a translation
// unit of its own; any other is a run of statements, compiled as the body of
// a function beside the names examples use without defining them (below).
// An example quoted from a file is marked, on the line before its fence, as
//   <!-- example: examples/subproject/main.cpp -->
// and must stand in that file verbatim; the file is built and run elsewhere.
// Compiler messages name the document and the line of the example.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
constexpr char kIncludeDirs[] = SAYHELLO_TEST_PUBLIC_INCLUDE_DIRS;  // separated by ':'

// What a statement example may use without defining it: a reader's own names.
constexpr char kStatementPrelude[] = R"(#include <sayhello/module_loader.h>
#include <sayhello/module_metadata.h>
#include <sayhello/result.h>
#include <sayhello/say_hello.h>
#include <sayhello/stdlog.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern const std::string path;
extern const std::string name;
extern const int port;
extern const int fd;
extern const int log_fd;
extern stdlog::LineSink& my_sink;
int report(const std::string& message);
)";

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

// Compiles source, written to the work folder as file_name, for syntax and
// meaning, with warnings as errors; extra_flags loosen what examples may
// leave unfinished.
ProcessResult Compile(const std::string& file_name, const std::string& source,
                      const std::vector<std::string>& extra_flags = {}) {
  fs::create_directories(kWorkDir);
  const fs::path file = kWorkDir / file_name;
  std::ofstream(file, std::ios::binary) << source;
  std::vector<std::string> command = {kCompiler, "-std=c++20", "-fsyntax-only", "-Wall",
                                      "-Wextra", "-Wpedantic", "-Werror"};
  std::istringstream dirs(kIncludeDirs);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty()) command.push_back("-I" + dir);
  }
  command.insert(command.end(), extra_flags.begin(), extra_flags.end());
  command.push_back(file.string());
  return RunProcess(command);
}

// Statements may leave what they compute unused, and end a function whose
// other path returns a value.
const std::vector<std::string> kStatementFlags = {"-Wno-unused-variable", "-Wno-unused-but-set-variable",
                                                  "-Wno-return-type"};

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

TEST(DocExamplesTest, CxxBlocksOfTheDocumentationCompile) {
  std::string statements = kStatementPrelude;
  int functions = 0;
  int units = 0;
  for (const fs::path& document : Documents()) {
    for (const Example& block : FencedBlocks(document)) {
      if (!IsCxx(block) || !block.quoted_from.empty()) continue;
      if (IsTranslationUnit(block)) {
        const std::string file_name = "unit" + std::to_string(++units) + ".cpp";
        const ProcessResult compiled = Compile(file_name, LineDirective(block) + block.code);
        EXPECT_EQ(compiled.exit_code, 0) << block.document << ":" << block.line << " does not compile:\n"
                                         << compiled.err;
      } else {
        statements += AsFunction(block, ++functions);
      }
    }
  }
  const ProcessResult compiled = Compile("statements.cpp", statements, kStatementFlags);
  EXPECT_EQ(compiled.exit_code, 0) << "statement examples do not compile:\n" << compiled.err;
  EXPECT_GT(functions, 0) << "statement examples went missing: is the fence still ```c++?";
  EXPECT_GT(units, 0) << "translation unit examples went missing: is the fence still ```c++?";
}

TEST(DocExamplesTest, HeaderCommentExamplesCompile) {
  std::string statements = kStatementPrelude;
  int functions = 0;
  for (const fs::path& header : PublicHeaders()) {
    for (const Example& example : HeaderExamples(header)) statements += AsFunction(example, ++functions);
  }
  const ProcessResult compiled = Compile("header_examples.cpp", statements, kStatementFlags);
  EXPECT_EQ(compiled.exit_code, 0) << "header examples do not compile:\n" << compiled.err;
  EXPECT_GE(functions, 4) << "examples went missing from the headers' comments";
}

}  // namespace
}  // namespace sayhello::testing
