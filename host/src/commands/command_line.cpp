#include "commands/command_line.h"

#include <cstdio>
#include <string_view>

namespace sayhello::internal {

int ReportUsageError(const CommandName& command, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", command.program, problem.c_str(),
               command.usage, command.program);
  return kUsageError;
}

OptionReader::OptionReader(int argc, char** argv, const char* short_options, const option* long_options,
                           bool options_first)
    // '+' stops at the first operand; ':' has getopt report a missing value
    // apart from an unknown option, and print nothing itself.
    : argc_(argc),
      argv_(argv),
      short_options_(std::string(options_first ? "+:" : ":") + short_options),
      long_options_(long_options) {
  optind = 0;  // glibc: start over, and read the environment again
}

int OptionReader::Next() {
  // getopt_long keeps its place in globals: commands read their options once,
  // on the main thread, before any other thread starts.
  const int found = getopt_long(argc_, argv_, short_options_.c_str(), long_options_,  // NOLINT(concurrency-mt-unsafe)
                                nullptr);
  if (found == -1) return kEnd;
  if (found == ':') {
    problem_ = LongName(optopt) + " wants a value";
    return kProblem;
  }
  if (found != '?') return found;
  if (optopt != 0 && !LongName(optopt).empty() && std::string_view(argv_[optind - 1]).starts_with("--")) {
    // A long option it knows, given a value it does not take.
    problem_ = LongName(optopt) + " takes no value";
  } else if (optopt != 0) {
    problem_ = "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
  } else {
    const std::string_view given = argv_[optind - 1];
    problem_ = "unknown option '" + std::string(given.substr(0, given.find('='))) + "'";
  }
  return kProblem;
}

std::string OptionReader::LongName(int id) const {
  for (const option* each = long_options_; each->name != nullptr; ++each) {
    if (each->val == id && each->flag == nullptr) return std::string("--") + each->name;
  }
  return {};
}

}  // namespace sayhello::internal
