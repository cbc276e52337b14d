// sayhello-host: the demo host. Configures the shared logger, loads a module
// and calls CallMe for each name given, or for each line of standard input.
#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "commands/command_line.h"
#include "commands/command_output.h"
#include "commands/installed_modules.h"
#include "commands/trusted_key_files.h"

namespace {

using sayhello::internal::OptionReader;

constexpr char kProgram[] = "sayhello-host";
constexpr char kUsage[] = "usage: sayhello-host [OPTION]... MODULE [NAME...]\n";
constexpr sayhello::internal::CommandName kCommand{kProgram, kUsage};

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
    "      --trusted-key=FILE\n"
    "                     load the module only when it is signed (MODULE.minisig)\n"
    "                     by the minisign public key in FILE; repeatable: any of\n"
    "                     the keys will do\n"
    "      --sandbox      run the module confined in a helper process for its whole\n"
    "                     life: a module that crashes, hangs, exits or makes a\n"
    "                     forbidden system call is reported and ends the command\n"
    "  -h, --help         print this help and exit\n"
    "      --version      print the version and exit\n"
    "\n"
    "MODULE is a path (a module is never searched for). Options come before\n"
    "MODULE; every argument after it is a NAME, even one that starts with a dash.\n"
    "\n"
    "Exit status: 0 on success, 1 when a trusted key cannot be read, the module\n"
    "cannot be loaded, a sandboxed module fails, standard input cannot be read or\n"
    "the answers cannot be written, 2 on a usage error. A pipe whose reader has\n"
    "gone ends the command by SIGPIPE, as it ends other filters.\n";

constexpr char kVersion[] = SAYHELLO_VERSION_TEXT("sayhello-host");

constexpr int kFailed = 1;  // a key or the module cannot be loaded, or input or output failed

// The options without a short letter, numbered above every character.
enum LongOnly : int { kIsolate = 256, kTrustedKey, kSandbox, kVersionOption };
constexpr option kOptions[] = {
    {"prefix", required_argument, nullptr, 'p'},
    {"flags", required_argument, nullptr, 'f'},
    {"discard", no_argument, nullptr, 'd'},
    {"isolate", no_argument, nullptr, kIsolate},
    {"trusted-key", required_argument, nullptr, kTrustedKey},
    {"sandbox", no_argument, nullptr, kSandbox},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

struct Invocation {
  std::optional<std::string_view> prefix;
  std::optional<unsigned> flags;
  bool discard = false;
  bool isolate = false;                        // load the module in a helper process first
  std::vector<std::string> trusted_key_files;  // require a signature by one of these keys
  bool sandbox = false;                        // run the module confined in a helper process
  std::string module;
  std::vector<std::string_view> names;
  const char* print_and_exit = nullptr;  // the help or the version text
};

// The header flags the logger knows: bit 0 the date, bit 1 the time.
std::optional<unsigned> ParseFlags(std::string_view text, std::string& problem) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool whole = !text.empty() && end == text.data() + text.size();
  if (whole && (error == std::errc::result_out_of_range || (error == std::errc() && value > stdlog::kStandardFlags))) {
    problem = "--flags: '" + std::string(text) + "' is out of range (0 to 3)";
    return std::nullopt;
  }
  if (!whole || error != std::errc()) {
    problem = "--flags wants a number from 0 to 3, got '" + std::string(text) + "'";
    return std::nullopt;
  }
  return value;
}

// Options come first; the first other argument is the module and the rest
// are names, taken as they are even when they start with a dash. Gives the
// problem with the command line, if it has one.
std::optional<std::string> ParseArguments(int argc, char** argv, Invocation& run) {
  OptionReader options(argc, argv, "p:f:dh", kOptions, /*options_first=*/true);
  std::string problem;
  for (int option; (option = options.Next()) != OptionReader::kEnd;) {
    switch (option) {
      case OptionReader::kProblem:
        return options.problem();
      case 'p':
        run.prefix = options.value();
        break;
      case 'f':
        run.flags = ParseFlags(options.value(), problem);
        if (!run.flags) return problem;
        break;
      case 'd':
        run.discard = true;
        break;
      case kIsolate:
        run.isolate = true;
        break;
      case kTrustedKey:
        run.trusted_key_files.emplace_back(options.value());
        break;
      case kSandbox:
        run.sandbox = true;
        break;
      case 'h':
        run.print_and_exit = kHelp;
        return std::nullopt;
      default:  // kVersionOption
        run.print_and_exit = kVersion;
        return std::nullopt;
    }
  }
  int at = options.operands_start();
  if (at >= argc) return "MODULE is missing";
  run.module = argv[at++];
  for (; at < argc; ++at) run.names.emplace_back(argv[at]);
  return std::nullopt;
}

bool FlushedStandardOutput(const char* what) { return sayhello::internal::FlushedStandardOutput(kProgram, what); }

// Prints the answer to name; false, with nothing printed, where the module
// failed in its sandbox (an in-process module never does).
bool Answer(const sayhello::Module& module, std::string_view name) {
  const std::string answer = module.plugin().CallMe(name);
  if (module.failed()) return false;
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fputc('\n', stdout);
  return true;
}

// Each line of standard input is one name, without its newline; the last
// line counts even without one. Answering stops once an answer cannot be
// written. A failure to read is no end of input: it is reported as
// "cannot read standard input: CAUSE", and false returned. A closed standard
// input is none, and holds no names.
bool AnswerStandardInput(const sayhello::Module& module) {
  char* line = nullptr;
  std::size_t capacity = 0;
  int read_error = 0;
  for (;;) {
    errno = 0;
    const ssize_t length = getline(&line, &capacity, stdin);
    if (length < 0) {
      if (std::ferror(stdin) != 0 && errno != EBADF) read_error = errno != 0 ? errno : EIO;
      break;
    }
    std::string_view name(line, static_cast<std::size_t>(length));
    if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
    if (!Answer(module, name) || std::ferror(stdout) != 0) break;
  }
  std::free(line);
  if (read_error == 0) return true;
  const std::string reason = std::generic_category().message(read_error);
  std::fprintf(stderr, "%s: cannot read standard input: %s\n", kProgram, reason.c_str());
  return false;
}

// A module named without a slash is a file in the current folder, never one
// searched for; where there is none, the user most likely meant an installed
// module, so say where those are.
void PointToInstalledModules(const std::string& module) {
  struct stat status {};
  if (module.find('/') != std::string::npos || lstat(module.c_str(), &status) == 0 || errno != ENOENT) return;
  const std::optional<std::string> folder = sayhello::internal::InstalledModuleFolder();
  std::string hint = "a module is given by its path, never searched for";
  if (folder) {
    hint += "; installed modules are in " + *folder + "/";
    for (const std::string& candidate : {*folder + "/" + module, *folder + "/" + module + ".so"}) {
      if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        hint += ": give the path: sayhello-host " + candidate;
        break;
      }
    }
  }
  std::fprintf(stderr, "%s: %s\n", kProgram, hint.c_str());
}

int Run(int argc, char** argv) {
  Invocation run;
  if (const auto problem = ParseArguments(argc, argv, run)) {
    return sayhello::internal::ReportUsageError(kCommand, *problem);
  }
  if (run.print_and_exit != nullptr) {
    if (run.print_and_exit == kHelp) std::fputs(kUsage, stdout);
    std::fputs(run.print_and_exit, stdout);
    return FlushedStandardOutput(run.print_and_exit == kHelp ? "the help" : "the version") ? 0 : kFailed;
  }

  // The logger is configured before loading, so the module's first line
  // already follows it.
  if (run.prefix) stdlog::SetPrefix(*run.prefix);
  if (run.flags) stdlog::SetFlags(*run.flags);
  if (run.discard) stdlog::SetSink(stdlog::Sink::Discard());

  const auto keys = sayhello::internal::ReadTrustedKeyFiles(kProgram, run.trusted_key_files);
  if (!keys) return kFailed;

  const sayhello::LoadResult loaded =
      sayhello::LoadModule(run.module, {.isolate = run.isolate, .trusted_keys = *keys, .sandbox = run.sandbox});
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", kProgram, loaded.error().c_str());
    PointToInstalledModules(run.module);
    return kFailed;
  }

  bool read = true;
  if (run.names.empty()) {
    read = AnswerStandardInput(*loaded);
  } else {
    for (const std::string_view name : run.names) {
      if (!Answer(*loaded, name) || std::ferror(stdout) != 0) break;
    }
  }
  const bool written = FlushedStandardOutput("the answers");
  if (loaded->failed()) {
    std::fprintf(stderr, "%s: module '%s' failed: %s\n", kProgram, loaded->path().c_str(), loaded->failure().c_str());
    return kFailed;
  }
  return read && written ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {  // out of memory, in practice
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
    return kFailed;
  }
}
