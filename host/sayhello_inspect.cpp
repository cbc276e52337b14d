// sayhello-inspect: tells what SayHello module files are, without running
// any of their code: the loader's verdict and what the files say of
// themselves, as text or as JSON.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "src/command_output.h"
#include "src/inspection_report.h"
#include "src/module_inspection.h"

namespace {

using sayhello::internal::ModuleInspection;

constexpr char kUsage[] = "usage: sayhello-inspect [--json] MODULE|FOLDER...\n";

constexpr char kHelp[] =
    "Tell what each SayHello module file is, without running any of its code:\n"
    "whether this host's loader would load it and, if not, why (in the loader's\n"
    "own words); the interface version and C++ runtime it was built for; its name,\n"
    "version and description; what it exports and what it needs; and whether it has\n"
    "immediate binding, RELRO and a non-executable stack.\n"
    "\n"
    "A FOLDER stands for the files in it whose names end in .so and that are\n"
    "regular files or symbolic links to regular files, sorted by name; other\n"
    "entries and subfolders are left out.\n"
    "\n"
    "      --json     print the report as JSON, for scripts\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 when every file is loadable, 1 when at least one is not (or\n"
    "the report cannot be written), 2 on a usage error.\n";

constexpr char kVersion[] = SAYHELLO_VERSION_TEXT("sayhello-inspect");

constexpr int kNotLoadable = 1;  // also any other failure to run
constexpr int kUsageError = 2;

struct Invocation {
  bool json = false;
  std::vector<std::string> operands;
  const char* print_and_exit = nullptr;  // the help or the version text
  std::string usage_error;               // empty when the command line is usable
};

// Options may stand anywhere before "--"; every other argument is a MODULE or
// a FOLDER, and so is every argument after "--".
Invocation ParseArguments(int argc, char** argv) {
  Invocation run;
  bool options_ended = false;
  for (int at = 1; at < argc; ++at) {
    const std::string_view argument = argv[at];
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      run.operands.emplace_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "--json") {
      run.json = true;
    } else if (argument == "-h" || argument == "--help") {
      run.print_and_exit = kHelp;
      return run;
    } else if (argument == "--version") {
      run.print_and_exit = kVersion;
      return run;
    } else {
      const std::string_view name = argument.substr(0, argument.find('='));
      run.usage_error = (name == "--json" || name == "--help" || name == "--version")
                            ? std::string(name) + " takes no value"
                            : "unknown option '" + std::string(name) + "'";
      return run;
    }
  }
  if (run.operands.empty()) run.usage_error = "MODULE or FOLDER is missing";
  return run;
}

bool EndsWithSo(std::string_view name) { return name.size() > 3 && name.ends_with(".so"); }

// The modules of a folder: its entries named *.so that are regular files or
// symbolic links to regular files, sorted by name. A folder that cannot be
// read is reported as one refused entry.
void InspectFolder(const std::string& folder, std::vector<ModuleInspection>& inspections) {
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
  for (const std::string& path : paths) inspections.push_back(sayhello::internal::InspectModuleFile(path));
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
  return sayhello::internal::FlushedStandardOutput("sayhello-inspect", what);
}

int Run(int argc, char** argv) {
  const Invocation run = ParseArguments(argc, argv);
  if (!run.usage_error.empty()) {
    std::fprintf(stderr, "sayhello-inspect: %s\n%sTry 'sayhello-inspect --help' for more information.\n",
                 run.usage_error.c_str(), kUsage);
    return kUsageError;
  }
  if (run.print_and_exit == kHelp) return Printed(std::string(kUsage) + kHelp, "the help") ? 0 : kNotLoadable;
  if (run.print_and_exit == kVersion) return Printed(kVersion, "the version") ? 0 : kNotLoadable;

  std::vector<ModuleInspection> inspections;
  for (const std::string& operand : run.operands) {
    if (IsFolder(operand)) {
      InspectFolder(operand, inspections);
    } else {
      inspections.push_back(sayhello::internal::InspectModuleFile(operand));
    }
  }

  std::string report;
  if (run.json) {
    report = sayhello::internal::JsonReport(inspections);
  } else {
    for (const ModuleInspection& inspection : inspections) {
      if (!report.empty()) report += '\n';
      report += sayhello::internal::TextReport(inspection);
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
    std::fprintf(stderr, "sayhello-inspect: %s\n", error.what());
    return kNotLoadable;
  }
}
