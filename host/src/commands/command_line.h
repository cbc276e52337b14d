// The command-line conventions both commands follow: options read by glibc's
// getopt_long, and one way of telling the user that a command line cannot be
// run.
#pragma once

#include <getopt.h>

#include <string>

namespace sayhello::internal {

// The exit status of a command line that cannot be run.
inline constexpr int kUsageError = 2;

// What a command's usage error message needs to know of it.
struct CommandName {
  const char* program;  // "sayhello-host"
  const char* usage;    // "usage: sayhello-host ...\n"
};

// Prints "PROGRAM: PROBLEM", the usage line and "Try 'PROGRAM --help' for
// more information." on standard error; returns kUsageError.
int ReportUsageError(const CommandName& command, const std::string& problem);

// Reads a command's options with getopt_long, turning what it refuses into
// the problem to report. Options are the long ones, ended by an all-zero
// entry, each with its short letter as its value where it has one and a value
// above any character where it has none; short_options lists the letters as
// getopt does, without a leading '+' or ':'. With options_first, the first
// argument that is no option ends the options, as "--" does; otherwise
// options may stand anywhere among the operands.
class OptionReader {
 public:
  static constexpr int kEnd = -1;      // no more options: operands from operands_start()
  static constexpr int kProblem = -2;  // problem() says what is wrong

  OptionReader(int argc, char** argv, const char* short_options, const option* long_options, bool options_first);

  // The next option's value (its short letter or its number), kEnd or kProblem.
  int Next();
  // The value given to the option Next() returned, where it takes one.
  const char* value() const { return optarg; }
  const std::string& problem() const { return problem_; }
  int operands_start() const { return optind; }

 private:
  // "--name" of the option whose value is id.
  std::string LongName(int id) const;

  int argc_;
  char** argv_;
  std::string short_options_;
  const option* long_options_;
  std::string problem_;
};

}  // namespace sayhello::internal
