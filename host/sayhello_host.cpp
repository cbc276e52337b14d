// sayhello-host: the demo host. Configures the shared logger, loads a module
// and calls CallMe for each name given, or for each line of standard input.
#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "src/command_output.h"

namespace {

constexpr char kUsage[] = "usage: sayhello-host [OPTION]... MODULE [NAME...]\n";

constexpr char kHelp[] =
    "Load the SayHello module MODULE and call CallMe for each NAME, or for each line\n"
    "of standard input when no NAME is given; print each answer on standard output.\n"
    "The module's log lines go to standard error.\n"
    "\n"
    "  -p, --prefix=TEXT  put TEXT in front of every log line\n"
    "  -f, --flags=N      log line header: 0 none, 1 date, 2 time, 3 date and time\n"
    "                     (the default)\n"
    "  -d, --discard      discard the log lines\n"
    "      --isolate      load the module in a helper process first, so that a\n"
    "                     module that crashes or hangs while loading is refused\n"
    "                     with a message instead of taking the host down\n"
    "  -h, --help         print this help and exit\n"
    "      --version      print the version and exit\n"
    "\n"
    "Options come before MODULE; every argument after it is a NAME, even one that\n"
    "starts with a dash.\n"
    "\n"
    "Exit status: 0 on success, 1 when the module cannot be loaded or the answers\n"
    "cannot be written, 2 on a usage error.\n";

constexpr char kVersion[] = SAYHELLO_VERSION_TEXT("sayhello-host");

constexpr int kLoadFailed = 1;  // also any other failure to run
constexpr int kUsageError = 2;

struct Invocation {
  std::string_view prefix;
  bool set_prefix = false;
  unsigned flags = stdlog::kStandardFlags;
  bool set_flags = false;
  bool discard = false;
  bool isolate = false;  // load the module in a helper process first
  std::string module;
  std::vector<std::string_view> names;
  const char* print_and_exit = nullptr;  // the help or the version text
};

// A command line that cannot be run, with what is wrong with it.
struct UsageError {
  std::string problem;
};

std::variant<unsigned, UsageError> ParseFlags(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool whole = !text.empty() && end == text.data() + text.size();
  if (whole && error == std::errc::result_out_of_range) {
    return UsageError{"--flags: '" + std::string(text) + "' is out of range (0 to " +
                      std::to_string(std::numeric_limits<unsigned>::max()) + ")"};
  }
  if (!whole || error != std::errc()) {
    return UsageError{"--flags wants a non-negative number, got '" + std::string(text) + "'"};
  }
  return value;
}

// An option of the command line, by its long and its short name.
enum class Option : unsigned char { kPrefix, kFlags, kDiscard, kIsolate, kHelp, kVersion };
struct OptionName {
  std::string_view long_name;
  char short_name;  // '\0' when it has none
  bool takes_value;
  Option option;
};
constexpr OptionName kOptions[] = {
    {"--prefix", 'p', true, Option::kPrefix},     {"--flags", 'f', true, Option::kFlags},
    {"--discard", 'd', false, Option::kDiscard},  {"--help", 'h', false, Option::kHelp},
    {"--isolate", '\0', false, Option::kIsolate}, {"--version", '\0', false, Option::kVersion},
};

// Options come first; the first other argument is the module and the rest are
// names, taken as they are even when they start with a dash. A value follows
// its option as "--option=value", "--option value", "-xvalue" or "-x value".
std::variant<Invocation, UsageError> ParseArguments(int argc, char** argv) {
  Invocation run;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view argument = argv[at];
    if (argument == "--") {
      ++at;
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') break;
    const bool is_long = argument[1] == '-';
    const std::string_view name = is_long ? argument.substr(0, argument.find('=')) : argument.substr(0, 2);
    const OptionName* known = nullptr;
    for (const OptionName& candidate : kOptions) {
      if (is_long ? candidate.long_name == name : candidate.short_name == name[1]) known = &candidate;
    }
    if (known == nullptr) return UsageError{"unknown option '" + std::string(name) + "'"};

    std::optional<std::string_view> value;
    if (name.size() < argument.size()) {
      value = argument.substr(name.size() + (is_long ? 1 : 0));
      if (!known->takes_value) return UsageError{std::string(known->long_name) + " takes no value"};
    } else if (known->takes_value) {
      if (at + 1 >= argc) return UsageError{std::string(known->long_name) + " wants a value"};
      value = argv[++at];
    }

    switch (known->option) {
      case Option::kPrefix:
        run.prefix = *value;
        run.set_prefix = true;
        break;
      case Option::kFlags: {
        const auto flags = ParseFlags(*value);
        if (const auto* problem = std::get_if<UsageError>(&flags)) return *problem;
        run.flags = std::get<unsigned>(flags);
        run.set_flags = true;
        break;
      }
      case Option::kDiscard:
        run.discard = true;
        break;
      case Option::kIsolate:
        run.isolate = true;
        break;
      case Option::kHelp:
        run.print_and_exit = kHelp;
        return run;
      case Option::kVersion:
        run.print_and_exit = kVersion;
        return run;
    }
  }
  if (at >= argc) return UsageError{"MODULE is missing"};
  run.module = argv[at++];
  for (; at < argc; ++at) run.names.emplace_back(argv[at]);
  return run;
}

bool FlushedStandardOutput(const char* what) {
  return sayhello::internal::FlushedStandardOutput("sayhello-host", what);
}

void Answer(const SayHello& plugin, std::string_view name) {
  const std::string answer = plugin.CallMe(name);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fputc('\n', stdout);
}

// Each line of standard input is one name, without its newline; the last
// line counts even without one.
void AnswerStandardInput(const SayHello& plugin) {
  char* line = nullptr;
  std::size_t capacity = 0;
  for (ssize_t length; (length = getline(&line, &capacity, stdin)) >= 0;) {
    std::string_view name(line, static_cast<std::size_t>(length));
    if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
    Answer(plugin, name);
  }
  std::free(line);
}

int Run(int argc, char** argv) {
  const auto parsed = ParseArguments(argc, argv);
  if (const auto* usage_error = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "sayhello-host: %s\n%sTry 'sayhello-host --help' for more information.\n",
                 usage_error->problem.c_str(), kUsage);
    return kUsageError;
  }
  const Invocation& run = *std::get_if<Invocation>(&parsed);
  if (run.print_and_exit != nullptr) {
    if (run.print_and_exit == kHelp) std::fputs(kUsage, stdout);
    std::fputs(run.print_and_exit, stdout);
    return FlushedStandardOutput(run.print_and_exit == kHelp ? "the help" : "the version") ? 0 : kLoadFailed;
  }

  // The logger is configured before loading, so the module's first line
  // already follows it.
  if (run.set_prefix) stdlog::SetPrefix(run.prefix);
  if (run.set_flags) stdlog::SetFlags(run.flags);
  if (run.discard) stdlog::SetSink(stdlog::Sink::Discard());

  const sayhello::LoadResult loaded = sayhello::LoadModule(run.module, {.isolate = run.isolate});
  if (!loaded) {
    std::fprintf(stderr, "sayhello-host: %s\n", loaded.error().c_str());
    return kLoadFailed;
  }
  const SayHello& plugin = loaded->plugin();

  if (run.names.empty()) {
    AnswerStandardInput(plugin);
  } else {
    for (const std::string_view name : run.names) Answer(plugin, name);
  }

  return FlushedStandardOutput("the answers") ? 0 : kLoadFailed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {  // out of memory, in practice
    std::fprintf(stderr, "sayhello-host: %s\n", error.what());
    return kLoadFailed;
  }
}
