// The built shared objects as the dynamic loader sees them: what each exports
// and how the module is linked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"

namespace sayhello::testing {
namespace {

// Lists the file's defined dynamic symbols through nm, demangled; the check below expects each
// line to keep its newline. A failing nm is recorded, yet its lines are still returned.
std::vector<std::string> DefinedDynamicSymbols(const std::string& file) {
  const ProcessResult nm = RunProcess({"/usr/bin/nm", "-D", "-C", "--defined-only", file});
  EXPECT_EQ(nm.exit_code, 0) << nm.err;
  return SplitLines(nm.out);
}

TEST(SharedObjectTest, ModuleExportsSayHelloPluginAndNothingElse) {
  const auto symbols = DefinedDynamicSymbols(kPluginPath);
  // Exactly one symbol, the entry point as initialised data (nm type D), so no function of the
  // module is reachable by name.
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_TRUE(symbols[0].ends_with(" D SayHelloPlugin\n")) << symbols[0];
}

// The loader's public API is its C++ namespace and its C interface's
// functions (sayhello.h), all named sayhello_.
TEST(SharedObjectTest, LibrariesExportOnlyTheirPublicApi) {
  const std::vector<std::string> logger_api = {" T stdlog::"};
  const std::vector<std::string> loader_api = {" T sayhello::", " T sayhello_"};
  // Each library with the prefixes its public names may carry; nm's " T " marks code in the text
  // section.
  for (const auto& [library, api] : {std::pair{kLoggerPath, logger_api}, std::pair{kLoaderPath, loader_api}}) {
    const auto symbols = DefinedDynamicSymbols(library);
    // More than one line, so an empty listing cannot pass the loop below unchecked.
    EXPECT_GT(symbols.size(), 1u);
    for (const std::string& symbol : symbols) {
      // Absolute symbols (type A) are the version nodes and hold no code.
      const bool version_node = symbol.find(" A ") != std::string::npos;
      const bool public_api = std::any_of(
          api.begin(), api.end(), [&](const std::string& prefix) { return symbol.find(prefix) != std::string::npos; });
      EXPECT_TRUE(version_node || public_api) << library << " leaks " << symbol;
    }
  }
}

TEST(SharedObjectTest, ModuleIsLinkedHardenedAndFindsTheLoggerBesideItself) {
  const ProcessResult readelf = RunProcess({"/usr/bin/readelf", "-dlW", kPluginPath});
  ASSERT_EQ(readelf.exit_code, 0) << readelf.err;
  const std::string& out = readelf.out;
  // BIND_NOW binds every symbol at load, so GNU_RELRO can make the relocated data read-only
  // afterwards.
  EXPECT_NE(out.find("(FLAGS)              BIND_NOW"), std::string::npos) << "-z now";
  EXPECT_NE(out.find("GNU_RELRO"), std::string::npos) << "-z relro";
  // $ORIGIN/.. makes the dynamic loader look for the logger one folder above the module's own.
  EXPECT_NE(out.find("Library runpath: [$ORIGIN/..]"), std::string::npos);
  EXPECT_NE(out.find("Shared library: [libsayhello-stdlog.so.1]"), std::string::npos);
  const std::size_t stack = out.find("GNU_STACK");
  ASSERT_NE(stack, std::string::npos);
  // From GNU_STACK to the end of its line; RWE there would mean an executable stack.
  const std::string stack_line = out.substr(stack, out.find('\n', stack) - stack);
  EXPECT_EQ(stack_line.find("RWE"), std::string::npos) << stack_line;
}

}  // namespace
}  // namespace sayhello::testing
