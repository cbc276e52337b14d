#include "sandbox/sandbox_process.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <new>
#include <utility>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/deadline.h"
#include "sandbox/frame_send.h"
#include "sandbox/helper_spawn.h"
#include "sandbox/sandbox_protocol.h"
#include "sandbox/system_call_name.h"
#include "system/error_text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): <unistd.h> declares it only with _GNU_SOURCE

namespace sayhello::internal {
namespace {

using sandbox::FrameKind;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kAuditor[] = "sayhello-sandbox-audit.so";
constexpr char kModuleProcess[] = "sayhello-module-process";

// How long the helper gets to start (both its programs) before it begins
// to load the module, which has its own time limit: a busy machine's slow
// start does not count against the module.
constexpr milliseconds kStartLimit{10000};

// How long the supervisor gets to report how the module's process ended,
// once it is asked to end it, and to exit: it kills and reaps it and sends
// one message.
constexpr milliseconds kReportGrace{5000};

// How many times the process has been forked (in the child) since the loader
// was loaded: a helper belongs to the process of the generation it was
// started in, and a process forked from that one holds a copy only.
std::atomic<std::uint64_t> fork_generation{0};

std::uint64_t ForkGeneration() {
  static const bool counting = [] {
    return pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  (void)counting;
  return fork_generation.load(std::memory_order_relaxed);
}

// No cancellation point acts while it lives: a call never unwinds through
// the noexcept CallMe, and a cancellation requested meanwhile acts at the
// thread's next cancellation point after the call, as it would for a module
// in the process whose CallMe reaches none.
class CancellationDeferred {
 public:
  CancellationDeferred() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  CancellationDeferred(const CancellationDeferred&) = delete;
  CancellationDeferred& operator=(const CancellationDeferred&) = delete;
  ~CancellationDeferred() { pthread_setcancelstate(previous_, nullptr); }

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

template <class Number>
Number ParsedOr(std::string_view text, Number otherwise) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : otherwise;
}

// The name of the forbidden system call a kForbidden frame reports.
std::string ForbiddenCall(std::string_view payload) {
  const std::size_t blank = payload.find(' ');
  const int number = ParsedOr(payload.substr(0, blank), -1);
  const auto arch = ParsedOr<std::uint32_t>(blank == std::string_view::npos ? "" : payload.substr(blank + 1), 0);
  return SystemCallName(number, arch);
}

static_assert(sandbox::kResourceKind == static_cast<char>(FailureKind::kResource));

// The kinds a helper refuses a load with.
std::optional<FailureKind> RefusalKind(char byte) {
  const auto kind = static_cast<FailureKind>(static_cast<unsigned char>(byte));
  switch (kind) {
    case FailureKind::kIncompatible:
    case FailureKind::kNotAModule:
    case FailureKind::kResource:
      return kind;
    default:
      return std::nullopt;
  }
}

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The environment the module's process gets beyond the supervisor's, which
// runs without them: the host's preloaded libraries, and the auditor for a
// sandboxed module (the host's own auditors for a trial load).
std::vector<std::string> ModuleEnvironment(SandboxProcess::Mode mode, const std::string& auditor) {
  std::vector<std::string> extra;
  [[maybe_unused]] std::string tunables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = NameOf(*entry);
    if (name == "LD_PRELOAD" || (name == "LD_AUDIT" && mode == SandboxProcess::Mode::kTrial)) {
      extra.emplace_back(*entry);
    }
    if (name == "GLIBC_TUNABLES") tunables = std::string(*entry) + ":";
  }
  if (mode == SandboxProcess::Mode::kSandbox) {
    extra.push_back("LD_AUDIT=" + auditor);
#ifdef SAYHELLO_SANITIZED
    // An audit library takes the static TLS that ThreadSanitizer's runtime
    // needs beyond the program's own: sanitizer builds (for tests) reserve
    // more.
    if (tunables.empty()) tunables = "GLIBC_TUNABLES=";
    extra.push_back(tunables + "glibc.rtld.optional_static_tls=1048576");
#endif
  }
  return extra;
}

// The supervisor's environment: the host's, without what loads libraries
// into it.
std::vector<char*> SupervisorEnvironment() {
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = NameOf(*entry);
    if (name != "LD_PRELOAD" && name != "LD_AUDIT") environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  return environment;
}

// Sockets carry messages of up to the largest message: each end's send
// buffer must hold one.
void HoldLargestMessage(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  constexpr int kWanted = 2 * static_cast<int>(sandbox::kLargestMessage);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size < kWanted) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kWanted, sizeof kWanted);
  }
}

Result<std::pair<Descriptor, Descriptor>> SocketPair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return Failure(FailureKind::kResource, ErrorText(errno));
  }
  for (const int end : ends) HoldLargestMessage(end);
  return std::pair{Descriptor(ends[0]), Descriptor(ends[1])};
}

}  // namespace

SandboxProcess::SandboxProcess(pid_t pid, Descriptor process, Descriptor channel, Descriptor report,
                               ProcessLogger logger, std::string program, const SandboxLimits& limits,
                               Mode mode) noexcept
    : pid_(pid),
      generation_(ForkGeneration()),
      process_(std::move(process)),
      channel_(std::move(channel)),
      report_(std::move(report)),
      logger_(logger),
      program_(std::move(program)),
      limits_(limits),
      mode_(mode) {}

SandboxProcess::~SandboxProcess() {
  // A copy in a forked process: the helper is the other process's, and its
  // descriptors here close with the copy.
  if (ForkedCopy()) return;
  const std::lock_guard turn(turn_);
  if (ended_) return;
  ended_ = true;
  End();
}

Result<std::unique_ptr<SandboxProcess>> SandboxProcess::Start(int module_fd, const std::string& real_path,
                                                              const std::vector<LibraryDescriptor>& libraries,
                                                              const SandboxLimits& limits, Mode mode) {
  const bool sandboxed = mode == Mode::kSandbox;
  // Forks are counted from before the first helper is started.
  ForkGeneration();
  // A trial load's logger discards: it writes nothing there.
  ProcessLogger logger;
  if (sandboxed) {
    auto found = FindProcessLogger();
    if (!found) return found.failure();
    logger = *found;
  }
  auto supervisor = TrustedHelper();
  if (!supervisor) return supervisor.failure();
  auto cannot_start = [&supervisor](const std::string& why) {
    return Failure(FailureKind::kResource, "cannot start the isolation helper " + *supervisor + ": " + why);
  };
  auto program = TrustedHelperFile(kModuleProcess);
  if (!program) return program.failure();
  std::string auditor;
  if (sandboxed) {
    auto found = TrustedHelperFile(kAuditor);
    if (!found) return found.failure();
    auditor = std::move(found).value();
    // LD_AUDIT is a list separated by colons.
    if (auditor.find(':') != std::string::npos) return cannot_start(auditor + " holds a ':'");
  }

  auto channel = SocketPair();
  if (!channel) return cannot_start(channel.error());
  auto report = SocketPair();
  if (!report) return cannot_start(report.error());

  std::vector<int> originals{module_fd, report->second.get(), channel->second.get()};
  for (const LibraryDescriptor& library : libraries) originals.push_back(library.fd);
  auto copies = CopiesAbove(originals, sandbox::kFirstLibraryFd + static_cast<int>(libraries.size()));
  if (!copies) return cannot_start(copies.error());
  std::vector<Placement> placements{{(*copies)[0].get(), sandbox::kModuleFd},
                                    {(*copies)[1].get(), sandbox::kReportFd},
                                    {(*copies)[2].get(), sandbox::kChannelFd}};
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    placements.push_back({(*copies)[3 + i].get(), sandbox::kFirstLibraryFd + static_cast<int>(i)});
  }

  const std::vector<std::string> extra = ModuleEnvironment(mode, auditor);
  std::vector<std::string> arguments{*supervisor, std::to_string(getpid()), *program, std::to_string(extra.size())};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.insert(arguments.end(),
                   {sandboxed ? sandbox::kSandboxMode : sandbox::kTrialMode, std::to_string(limits.memory_bytes),
                    std::to_string(limits.cpu_seconds), sandboxed && !logger.Discarding() ? "1" : "0"});
  for (const LibraryDescriptor& library : libraries) arguments.push_back(library.needed);

  auto pid = SpawnHelper(*supervisor, arguments, placements, SupervisorEnvironment().data());
  if (!pid) return cannot_start(pid.error());
  copies->clear();
  channel->second.Reset();
  report->second.Reset();
  // The pid stays the supervisor's until it is reaped, which only a waiter
  // in this process can do.
  Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));

  std::unique_ptr<SandboxProcess> started(new SandboxProcess(*pid, std::move(process), std::move(channel->first),
                                                             std::move(report->first), logger,
                                                             std::move(program).value(), limits, mode));
  Reply loaded(HelperStage::kLoading);
  std::unique_lock turn(started->turn_);
  started->awaited_ = &loaded;
  started->awaited_deadline_ = DeadlineAfter(kStartLimit);
  started->Await(loaded, turn);
  if (!loaded.failure) return started;
  if (loaded.failure->kind() != FailureKind::kIncompatible) return *loaded.failure;
  // The dynamic loader's message names the module and the libraries by the
  // module process's descriptors.
  return DynamicLoaderRefusal(loaded.failure->message(), sandbox::kModuleFd, real_path,
                              NumberedFrom(libraries, sandbox::kFirstLibraryFd));
}

bool SandboxProcess::ForkedCopy() const noexcept { return ForkGeneration() != generation_; }

std::string SandboxProcess::Call(std::string_view name) noexcept {
  const CancellationDeferred deferred;
  if (ForkedCopy()) return {};
  return CallTurn(name);
}

std::string SandboxProcess::CallTurn(std::string_view name) {
  Reply reply(HelperStage::kCalling);
  std::unique_lock turn(turn_);
  // The helper takes a request once it has sent the reply to the one before.
  // A reply still coming to a caller away writing its lines (whose sink may
  // be what calls now) is received for it first.
  while (!ended_ && awaited_ != nullptr) ReceiveFor(*awaited_);
  if (ended_) return {};
  const auto deadline = DeadlineAfter(limits_.call_time);
  awaited_ = &reply;
  awaited_deadline_ = deadline;
  switch (SendRequest(name, deadline)) {
    case Received::kMessage:
      break;
    case Received::kTimedOut:
      Finish(Timeout(reply));
      break;
    default:
      Finish(std::nullopt);
      break;
  }
  Await(reply, turn);
  return reply.failure ? std::string() : std::move(reply.answer);
}

void SandboxProcess::Await(Reply& reply, std::unique_lock<std::mutex>& turn) {
  for (;;) {
    while (!reply.done && reply.lines.empty()) ReceiveFor(reply);
    if (reply.lines.empty()) return;
    // Written on this thread, after the turn: a call made meanwhile, by the
    // host's sink say, takes its turn as any other, and receives what is
    // left of this reply for it first.
    const std::vector<std::string> lines = std::exchange(reply.lines, {});
    const bool done = reply.done;
    turn.unlock();
    for (const std::string& line : lines) logger_.WriteMessage(line);
    if (done) return;
    turn.lock();
  }
}

void SandboxProcess::ReceiveFor(Reply& reply) {
  std::optional<Failure> failure;
  bool ended = true;
  try {
    switch (ReceiveMessage(awaited_deadline_)) {
      case Received::kMessage:
        failure = TakeFrames(reply);
        ended = failure.has_value();
        break;
      case Received::kTimedOut:
        failure = Timeout(reply);
        break;
      case Received::kGarbage:
        failure = Garbage(reply.stage);
        break;
      case Received::kEnded:
        break;
    }
  } catch (const std::bad_alloc&) {
    // What this process allocates for a reply: a helper that goes on cannot
    // be told from one that does not.
    failure = Failure(FailureKind::kModuleFailed, "left an answer or a line this process has no memory for");
  }
  if (ended) Finish(std::move(failure));
}

SandboxProcess::Received SandboxProcess::ReceiveMessage(steady_clock::time_point deadline) {
  for (;;) {
    // The time left, as the channel's receive timeout (0: none): set where
    // it differs from the one set by a millisecond or more, which it does
    // not for the first receive of a call, each call having the same limit.
    microseconds left{0};
    if (deadline != steady_clock::time_point::max()) {
      left = std::chrono::ceil<microseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return Received::kTimedOut;
    }
    const auto difference = left > receive_timeout_ ? left - receive_timeout_ : receive_timeout_ - left;
    if (difference >= milliseconds(1) || (left.count() == 0) != (receive_timeout_.count() == 0)) {
      const timeval timeout{static_cast<time_t>(left.count() / 1000000),
                            static_cast<suseconds_t>(left.count() % 1000000)};
      setsockopt(channel_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      receive_timeout_ = left;
    }
    const auto room = reader_.Room();
    // MSG_TRUNC: the message's whole size, which for every message of the
    // module's process fits the room given.
    const ssize_t got = recv(channel_.get(), room.data(), room.size(), MSG_TRUNC);
    if (got > 0) {
      if (static_cast<std::size_t>(got) > room.size()) return Received::kGarbage;
      reader_.Received(static_cast<std::size_t>(got));
      return Received::kMessage;
    }
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) return Received::kEnded;
  }
}

std::optional<Failure> SandboxProcess::TakeFrames(Reply& reply) {
  const bool loading = reply.stage == HelperStage::kLoading;
  while (const auto frame = reader_.Next()) {
    switch (frame->kind) {
      case FrameKind::kStarted:
        if (!loading || reply.started) return Garbage(reply.stage);
        reply.started = true;
        awaited_deadline_ = DeadlineAfter(limits_.load_time);
        continue;
      case FrameKind::kLogLine:
        ++lines_received_;
        reply.lines.emplace_back(frame->payload);
        continue;
      case FrameKind::kForbidden:
        return Failure(FailureKind::kModuleFailed, "made a forbidden system call" +
                                                       std::string(loading ? " while loading" : "") + ": " +
                                                       ForbiddenCall(frame->payload));
      case FrameKind::kOutOfMemory:
        return Failure(FailureKind::kModuleFailed, OutOfMemory(reply.stage, Limits()));
      case FrameKind::kRefused: {
        const auto kind = frame->payload.empty() ? std::nullopt : RefusalKind(frame->payload[0]);
        if (!loading || !kind) return Garbage(reply.stage);
        return Failure(*kind, std::string(frame->payload.substr(1)));
      }
      case FrameKind::kLoaded:
        if (!loading || !reply.started) return Garbage(reply.stage);
        break;
      case FrameKind::kAnswer:
        if (loading) return Garbage(reply.stage);
        reply.answer = frame->payload;
        break;
      default:
        return Garbage(reply.stage);
    }
    reply.done = true;
    awaited_ = nullptr;
    return std::nullopt;
  }
  // A frame that cannot be one of the module process's is garbage as soon as
  // it shows it, rather than after the time limit; so is one larger than
  // its memory, which it cannot send.
  const std::uint64_t largest = limits_.memory_bytes != 0 ? limits_.memory_bytes : UINT64_MAX;
  if (const auto kind = reader_.PendingKind(); kind && !sandbox::SentByModuleProcess(*kind)) {
    return Garbage(reply.stage);
  }
  if (const auto size = reader_.AnnouncedSize(); size && *size > largest) return Garbage(reply.stage);
  return std::nullopt;
}

SandboxProcess::Received SandboxProcess::SendRequest(std::string_view name, steady_clock::time_point deadline) {
  OutgoingFrames request;
  request.Add(logger_.Discarding() ? FrameKind::kQuietCall : FrameKind::kCall, name);
  // A request it does not take in time is a call it does not answer in time;
  // one it cannot take has ended, which the channel then tells.
  while (!request.Send(channel_.get(), MSG_DONTWAIT)) {
    if (errno != EAGAIN) return Received::kEnded;
    if (!WaitFor(channel_.get(), POLLOUT, deadline)) return Received::kTimedOut;
  }
  return Received::kMessage;
}

void SandboxProcess::Finish(std::optional<Failure> cause) {
  Reply& reply = *awaited_;
  // The supervisor ends the module's process, and reports the lines it
  // logged last and how it ended.
  shutdown(report_.get(), SHUT_WR);
  HelperReport said = ReadHelperReport(report_.get(), lines_received_, program_,
                                       std::max(awaited_deadline_, DeadlineAfter(kReportGrace)));
  if (!cause) {
    cause = said.cannot_start
                ? *said.cannot_start
                : Failure(FailureKind::kModuleFailed, EndedCause(said.wait_status, reply.stage, Limits()));
  }
  End();
  for (std::string& line : said.lines) reply.lines.push_back(std::move(line));
  reply.failure = std::move(cause);
  reply.done = true;
  awaited_ = nullptr;
  ended_ = true;
  failure_ = reply.failure->message();
  failed_.store(true, std::memory_order_release);
}

Failure SandboxProcess::Timeout(const Reply& reply) const {
  if (reply.stage == HelperStage::kLoading && !reply.started) {
    return Failure(FailureKind::kResource, "cannot start the isolation helper " + program_ +
                                               ": it did not start within " + DurationText(kStartLimit));
  }
  if (reply.stage == HelperStage::kLoading) {
    return Failure(FailureKind::kModuleFailed, "did not finish loading within " + DurationText(limits_.load_time));
  }
  return Failure(FailureKind::kModuleFailed, "did not answer within " + DurationText(limits_.call_time));
}

Failure SandboxProcess::Garbage(HelperStage stage) {
  return Failure(FailureKind::kModuleFailed, "wrote garbage to its channel" + During(stage));
}

HelperLimits SandboxProcess::Limits() const noexcept {
  return {mode_ == Mode::kSandbox, limits_.memory_bytes, limits_.cpu_seconds};
}

bool SandboxProcess::failed() const noexcept { return ForkedCopy() || failed_.load(std::memory_order_acquire); }

std::string SandboxProcess::failure() const {
  if (ForkedCopy()) return "was called in a process forked from the one that loaded it";
  if (!failed()) return {};
  return failure_;
}

void SandboxProcess::End() noexcept {
  // The supervisor takes the report socket shut down for the end: it ends
  // the module's process and every process that one started, reaps them and
  // exits. Shut down rather than closed, which a child this process forked
  // without exec would keep from reaching it. So the module's process is
  // never orphaned, which would hand it to a host that is a subreaper as a
  // child it never started. A supervisor that does not end in time is
  // killed, and the module's process dies with it (PR_SET_PDEATHSIG).
  shutdown(report_.get(), SHUT_WR);
  channel_.Reset();
  report_.Reset();
  if (process_.is_open()) {
    pollfd ended{process_.get(), POLLIN, 0};
    while (poll(&ended, 1, static_cast<int>(kReportGrace.count())) < 0 && errno == EINTR) {
    }
    if ((ended.revents & POLLIN) == 0) syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  } else {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  process_.Reset();
}

}  // namespace sayhello::internal
