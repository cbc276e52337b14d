/*
 * Runs a module's trial load in the isolation helper and turns the helper's one-line answer into a
 * result. LoadInHelper finds the helper, makes the answer pipe, copies the module, pipe and
 * library descriptors above the numbers they take in the helper, and starts it. It then drops its
 * own copies and waits for the answer within the time limit plus a grace. Interpret maps the
 * answer text onto a failure kind and message.
 */
#include "sandbox/isolated_load.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "sandbox/child_wait.h"
#include "sandbox/helper_spawn.h"
#include "sandbox/isolation_protocol.h"
#include "system/descriptor.h"
#include "system/error_text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): <unistd.h> declares it only with _GNU_SOURCE

namespace sayhello::internal {
namespace {

// Time the helper gets beyond the module's time limit to start, wait and answer.
constexpr std::chrono::seconds kHelperGrace{5};

// The helper's answer; the dynamic loader's message in it names the module
// and the libraries by the helper's descriptors.
Result<void> Interpret(const std::string& answer, std::chrono::milliseconds time_limit, const std::string& real_path,
                  const std::vector<LibraryDescriptor>& libraries) {
  if (answer == kLoaded) return Result<void>::Success();
  if (answer.starts_with(kRefused)) {
    // sizeof counts the terminating NUL, so minus one starts the message right after the prefix:
    // "refused: X" gives "X".
    return DynamicLoaderRefusal(std::string_view(answer).substr(sizeof kRefused - 1), kHelperModuleFd, real_path,
                                NumberedFrom(libraries, kHelperFirstLibraryFd));
  }
  if (answer.starts_with(kSignal)) {
    int signal = 0;
    const std::string number = answer.substr(sizeof kSignal - 1);
    // Where the number does not parse, signal stays 0.
    std::from_chars(number.data(), number.data() + number.size(), signal);
    return Failure(FailureKind::kModuleFailed, "crashed with " + SignalName(signal) + " while loading");
  }
  if (answer.starts_with(kStatus)) {
    return Failure(FailureKind::kModuleFailed,
                   "exited with status " + answer.substr(sizeof kStatus - 1) + " while loading");
  }
  if (answer == kTimeout)
    return Failure(FailureKind::kModuleFailed, "did not finish loading within " + DurationText(time_limit));
  // Any other text, an empty answer included, ends here.
  return Failure(FailureKind::kModuleFailed, "the isolation helper ended without an answer");
}

}  // namespace

Result<void> LoadInHelper(int fd, const std::string& real_path, const std::vector<LibraryDescriptor>& libraries,
                          std::chrono::milliseconds time_limit) {
  auto helper = TrustedHelper();
  if (!helper) return helper.failure();
  std::string program = std::move(helper).value();
  auto cannot_start = [&program](const std::string& why) {
    return Failure(FailureKind::kResource, "cannot start the isolation helper " + program + ": " + why);
  };

  int pipe_ends[2];
  // The host's read end is non-blocking and closed on exec, so other children started later do not
  // inherit it.
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return cannot_start(ErrorText(errno));
  const Descriptor answer(pipe_ends[0]);
  Descriptor answer_sink(pipe_ends[1]);
  // The helper writes its answer blocking; the host's end stays non-blocking.
  fcntl(answer_sink.get(), F_SETFL, 0);

  // Copies numbered above every descriptor the helper is to get.
  std::vector<int> originals{fd, answer_sink.get()};
  for (const LibraryDescriptor& library : libraries) originals.push_back(library.fd);
  // With two libraries, the helper gets 3 to 6, so copies must lie above 7 and cannot be
  // overwritten while the placements are made.
  auto copies = CopiesAbove(originals, kHelperFirstLibraryFd + static_cast<int>(libraries.size()));
  if (!copies) return cannot_start(copies.error());
  std::vector<Placement> placements;
  for (std::size_t i = 0; i < copies->size(); ++i) {
    // The order of originals gives the module 3, the answer pipe 4 and the libraries 5 on.
    placements.push_back({(*copies)[i].get(), kHelperModuleFd + static_cast<int>(i)});
  }

  // The time limit in milliseconds, then each library's needed name in descriptor order.
  std::vector<std::string> arguments{program, std::to_string(time_limit.count())};
  for (const LibraryDescriptor& library : libraries) arguments.push_back(library.needed);

  auto pid = SpawnHelper(program, arguments, placements, environ);
  if (!pid) return cannot_start(pid.error());
  // The helper's copy is now the only write end, and the host keeps nothing the helper got.
  answer_sink.Reset();
  copies->clear();

  // SaturatingSum keeps a huge limit plus the grace from overflowing.
  const ChildEnd end = AwaitChild(*pid, answer.get(), SaturatingSum(time_limit, kHelperGrace));
  if (!end.in_time) return Failure(FailureKind::kModuleFailed, "did not finish loading within " + DurationText(time_limit));
  return Interpret(end.said, time_limit, real_path, libraries);
}

}  // namespace sayhello::internal
