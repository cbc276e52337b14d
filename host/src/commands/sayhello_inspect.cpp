// sayhello-inspect: tells what SayHello module files are, without running
// any of their code: the loader's verdict and what the files say of
// themselves, as text or as JSON.
#include <sayhello/trusted_key.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "commands/command_line.h"
#include "commands/command_output.h"
#include "commands/inspection_report.h"
#include "commands/module_inspection.h"
#include "commands/trusted_key_files.h"
#include "libraries/library_search.h"

namespace {

using sayhello::internal::LibrarySearch;
using sayhello::internal::ModuleInspection;
using sayhello::internal::OptionReader;

constexpr char kProgram[] = "sayhello-inspect";
constexpr char kUsage[] = "usage: sayhello-inspect [--json] [--full] [--trusted-key=FILE]... MODULE|FOLDER...\n";
constexpr sayhello::internal::CommandName kCommand{kProgram, kUsage};

constexpr char kHelp[] =
    "Tell what each SayHello module file is, without running any of its code:\n"
    "whether this host's loader would load it and, if not, why (in the loader's\n"
    "own words, or that a library it needs cannot be found); the interface version\n"
    "and C++ runtime it was built for; its name, version and description; what it\n"
    "exports and what it needs; and whether it has immediate binding, RELRO and a\n"
    "non-executable stack; and its signature (MODULE.minisig beside it). Of a file\n"
    "that is not a module (a system library, say), lists longer than 8 entries are\n"
    "counted, not listed.\n"
    "\n"
    "A FOLDER stands for the files in it whose names end in .so and that are\n"
    "regular files or symbolic links to regular files, sorted by name; other\n"
    "entries and subfolders are left out.\n"
    "\n"
    "      --json              print the report as JSON, for scripts (always with\n"
    "                          every entry of every list)\n"
    "      --full              list every export and needed library, also of\n"
    "                          files that are not modules\n"
    "      --trusted-key=FILE  trust the minisign public key in FILE (repeatable):\n"
    "                          verify each signature with the keys, and say\n"
    "                          whether a host requiring them would load the file\n"
    "  -h, --help              print this help and exit\n"
    "      --version           print the version and exit\n"
    "\n"
    "Exit status: 0 when every file is loadable, 1 when at least one is not (or\n"
    "a trusted key cannot be read, or the report cannot be written), 2 on a usage\n"
    "error. A pipe whose reader has gone ends the command by SIGPIPE, as it ends\n"
    "other filters.\n";

constexpr char kVersion[] = SAYHELLO_VERSION_TEXT("sayhello-inspect");

constexpr int kNotLoadable = 1;  // also any other failure to run

// The options without a short letter, numbered above every character.
enum LongOnly : int { kJson = 256, kFull, kTrustedKey, kVersionOption };
constexpr option kOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"full", no_argument, nullptr, kFull},
    {"trusted-key", required_argument, nullptr, kTrustedKey},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

struct Invocation {
  bool json = false;
  bool full = false;
  std::vector<std::string> trusted_key_files;
  std::vector<std::string> operands;
  const char* print_and_exit = nullptr;  // the help or the version text
};

// Options may stand anywhere before "--"; every other argument is a MODULE or
// a FOLDER, and so is every argument after "--". Gives the problem with the
// command line, if it has one.
std::optional<std::string> ParseArguments(int argc, char** argv, Invocation& run) {
  OptionReader options(argc, argv, "h", kOptions, /*options_first=*/false);
  for (int option; (option = options.Next()) != OptionReader::kEnd;) {
    switch (option) {
      case OptionReader::kProblem:
        return options.problem();
      case kJson:
        run.json = true;
        break;
      case kFull:
        run.full = true;
        break;
      case kTrustedKey:
        run.trusted_key_files.emplace_back(options.value());
        break;
      case 'h':
        run.print_and_exit = kHelp;
        return std::nullopt;
      default:  // kVersionOption
        run.print_and_exit = kVersion;
        return std::nullopt;
    }
  }
  for (int at = options.operands_start(); at < argc; ++at) run.operands.emplace_back(argv[at]);
  if (run.operands.empty()) return "MODULE or FOLDER is missing";
  return std::nullopt;
}

bool EndsWithSo(std::string_view name) { return name.size() > 3 && name.ends_with(".so"); }

// The modules of a folder: its entries named *.so that are regular files or
// symbolic links to regular files, sorted by name. A folder that cannot be
// read is reported as one refused entry.
void InspectFolder(const std::string& folder, LibrarySearch& libraries, std::span<const sayhello::TrustedKey> keys,
                   std::vector<ModuleInspection>& inspections) {
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  const std::string prefix = folder.ends_with('/') ? folder : folder + '/';
  std::vector<std::string> paths;
  for (; !error && listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    const std::string name = listing->path().filename().string();
    if (!EndsWithSo(name)) continue;
    std::error_code ignored;  // a dangling link is no regular file
    if (listing->is_regular_file(ignored)) paths.push_back(prefix + name);
  }
  if (error) {
    ModuleInspection unreadable;
    unreadable.path = folder;
    unreadable.refusal = "cannot read folder '" + folder + "': " + error.message();
    inspections.push_back(std::move(unreadable));
    return;
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    inspections.push_back(sayhello::internal::InspectModuleFile(path, libraries, keys));
  }
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Writes text to standard output and flushes it; a failure (a full disk, a
// closed pipe) is reported on standard error, since a lost report must not
// look like success.
bool Printed(std::string_view text, const char* what) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return sayhello::internal::FlushedStandardOutput(kProgram, what);
}

int Run(int argc, char** argv) {
  Invocation run;
  if (const auto problem = ParseArguments(argc, argv, run)) {
    return sayhello::internal::ReportUsageError(kCommand, *problem);
  }
  if (run.print_and_exit == kHelp) return Printed(std::string(kUsage) + kHelp, "the help") ? 0 : kNotLoadable;
  if (run.print_and_exit == kVersion) return Printed(kVersion, "the version") ? 0 : kNotLoadable;

  const auto keys = sayhello::internal::ReadTrustedKeyFiles(kProgram, run.trusted_key_files);
  if (!keys) return kNotLoadable;

  // One search for all the files: the libraries they share are read once.
  LibrarySearch libraries(sayhello::internal::SearchPlaces::OfThisProcess());
  std::vector<ModuleInspection> inspections;
  for (const std::string& operand : run.operands) {
    if (IsFolder(operand)) {
      InspectFolder(operand, libraries, *keys, inspections);
    } else {
      inspections.push_back(sayhello::internal::InspectModuleFile(operand, libraries, *keys));
    }
  }

  std::string report;
  if (run.json) {
    report = sayhello::internal::JsonReport(inspections);
  } else {
    for (const ModuleInspection& inspection : inspections) {
      if (!report.empty()) report += '\n';
      report += sayhello::internal::TextReport(inspection, run.full);
    }
  }
  if (!Printed(report, "the report")) return kNotLoadable;
  const bool all_loadable = std::all_of(inspections.begin(), inspections.end(),
                                        [](const ModuleInspection& inspection) { return inspection.loadable(); });
  return all_loadable ? 0 : kNotLoadable;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {  // out of memory, in practice
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
    return kNotLoadable;
  }
}
