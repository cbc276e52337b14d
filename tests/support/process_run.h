// Test support: running a program of ours as its own process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sayhello::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] with argv, feeding input on its standard input and collecting
// its standard output and standard error.
ProcessResult RunProcess(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace sayhello::testing
