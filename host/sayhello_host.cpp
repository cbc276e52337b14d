// sayhello-host: the demo host. Configures the shared logger, loads a module
// and calls CallMe for each name given, or for each line of standard input.
#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace {

constexpr char kUsage[] = "usage: sayhello-host [--prefix TEXT] [--flags N] [--discard] [--isolate] MODULE [NAME...]\n";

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
  bool help = false;
};

// A command line that cannot be run, with what is wrong with it.
struct UsageError {
  std::string problem;
};

std::optional<unsigned> ParseFlags(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Options come first; the first other argument is the module and the rest are
// names, taken as they are even when they start with a dash.
std::variant<Invocation, UsageError> ParseArguments(int argc, char** argv) {
  Invocation run;
  int at = 1;
  // The value of an option: "--option=value" or the next argument.
  auto value_of = [&](std::string_view option, std::string_view argument) -> std::optional<std::string_view> {
    if (argument.size() > option.size()) return argument.substr(option.size() + 1);
    if (at + 1 >= argc) return std::nullopt;
    return argv[++at];
  };
  for (; at < argc; ++at) {
    const std::string_view argument = argv[at];
    if (argument == "--") {
      ++at;
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') break;
    const std::string_view option = argument.substr(0, argument.find('='));
    if (option == "--help") {
      run.help = true;
      return run;
    }
    if (option == "--prefix" || option == "--flags") {
      const std::optional<std::string_view> value = value_of(option, argument);
      if (!value) return UsageError{std::string(option) + " wants a value"};
      if (option == "--prefix") {
        run.prefix = *value;
        run.set_prefix = true;
        continue;
      }
      const std::optional<unsigned> flags = ParseFlags(*value);
      if (!flags) return UsageError{"--flags wants a non-negative number, got '" + std::string(*value) + "'"};
      run.flags = *flags;
      run.set_flags = true;
    } else if (argument == "--discard") {
      run.discard = true;
    } else if (argument == "--isolate") {
      run.isolate = true;
    } else {
      return UsageError{"unknown option '" + std::string(argument) + "'"};
    }
  }
  if (at >= argc) return UsageError{"MODULE is missing"};
  run.module = argv[at++];
  for (; at < argc; ++at) run.names.emplace_back(argv[at]);
  return run;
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
    std::fprintf(stderr, "sayhello-host: %s\n%s", usage_error->problem.c_str(), kUsage);
    return kUsageError;
  }
  const Invocation& run = *std::get_if<Invocation>(&parsed);
  if (run.help) {
    std::fputs(kUsage, stdout);
    return 0;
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

  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    std::fprintf(stderr, "sayhello-host: cannot write the answers: %s\n", reason.c_str());
    return kLoadFailed;
  }
  return 0;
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
