// What the loader, the helper's two programs and the sandbox's auditor agree
// on: one protocol for an isolated trial load and for a sandboxed module.
//
// The loader starts the supervisor (sayhello-load-helper) in a process group
// of its own, with the arguments of SupervisorArgument and these
// descriptors: the module's checked bytes, the report socket, the channel and
// the checked libraries the module finds through $ORIGIN. The supervisor
// forks the module's process, which runs sayhello-module-process in a process
// group of its own, waits for it, and then ends every process it started. It
// ends the module's process when the loader shuts the report socket down,
// when the host process ends (however it ends, whatever it forked meanwhile),
// or when the module's process ends by itself; then it reports on the report
// socket the lines the module logged that never reached the channel and how
// the module's process ended, and exits.
//
// The module's process loads the module and answers calls on the channel:
// confined (Mode::kSandbox: the auditor, named by LD_AUDIT, installs the
// seccomp filter before any code of the module runs) or not (Mode::kTrial, an
// isolated load: the module is loaded as the host would load it, with the
// logger discarding, and the loader ends it once it has loaded).
//
// This header is also compiled into the auditor and the supervisor, which
// link no C++ runtime library: nothing here may need one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sayhello::internal::sandbox {

// Descriptors of the supervisor.
inline constexpr int kModuleFd = 3;        // the module's checked bytes
inline constexpr int kReportFd = 4;        // supervisor to loader: the report; loader to supervisor: shut down to end
inline constexpr int kChannelFd = 5;       // module's process to loader and back: frames
inline constexpr int kFirstLibraryFd = 6;  // the checked libraries, in the order of their names
// The module's process has the same, but kLinesFd in place of kReportFd.
inline constexpr int kLinesFd = 4;  // memory shared with the supervisor: the latest lines (LatestLines)

// The supervisor's arguments, before those of the module's process.
enum SupervisorArgument : int {
  kHostPidArgument = 1,       // the host process, in decimal: the supervisor ends the module's process when it ends
  kProgramArgument,           // the module process's program
  kExtraEnvironmentArgument,  // how many entries follow that the module's process gets beyond the supervisor's
  kFirstExtraEnvironmentArgument,
};

// The arguments of the module's process: its program, the mode, then one each
// of the fields below in decimal, then the name each library is needed by.
enum Argument : int {
  kModeArgument = 1,
  kMemoryLimitArgument,  // bytes of address space; 0: none
  kCpuLimitArgument,     // seconds of processor time; 0: none
  kLogArgument,          // 1: send the lines logged while loading, 0: the host's logger discards
  kFirstNeededArgument,
};
inline constexpr char kSandboxMode[] = "sandbox";
inline constexpr char kTrialMode[] = "trial";

// The name the module's process hands the dynamic loader for a sandboxed
// module. No file can answer to it: only the auditor maps it to kModuleFd. So
// without the auditor in place the module cannot load at all, rather than
// load unconfined.
inline constexpr char kModuleName[] = "/proc/self/fd/sandboxed-module";

// The names libraries are needed by, from the arguments of the module's
// process: empty where they are not a sandboxed module's.
struct NeededNames {
  char* const* names = nullptr;
  int count = 0;
};
inline NeededNames NeededNamesOf(int argc, char* const* argv) {
  if (argc < kFirstNeededArgument || std::string_view(argv[kModeArgument]) != kSandboxMode) return {};
  return {argv + kFirstNeededArgument, argc - kFirstNeededArgument};
}

// Exit statuses of a sandboxed module's process that say why it ended, after
// the frame that says so in full.
inline constexpr int kEndedByRequest = 0;  // the loader shut the channel down
inline constexpr int kForbiddenCallStatus = 120;
inline constexpr int kOutOfMemoryStatus = 121;
inline constexpr int kChannelBrokenStatus = 122;
inline constexpr int kCannotConfineStatus = 123;

// The channel and the report socket are Unix sequenced-packet sockets: each
// send is one message, which one receive takes whole. Frames travel in
// messages of at most kLargestMessage bytes (a frame larger than that in
// several), and every receive offers room for one that large.
inline constexpr std::size_t kLargestMessage = std::size_t{64} << 10;

// A frame: one byte of kind, the payload's size as 8 bytes little-endian,
// the payload.
enum class FrameKind : std::uint8_t {
  // From the module's process, on the channel.
  kStarted = 'B',      // started: it begins to load the module, whose time limit counts from here
  kLogLine = 'L',      // a line the module logged: its message, without the newline
  kLoaded = 'R',       // loaded, and SayHelloPlugin found: ready for calls
  kRefused = 'X',      // could not load: the failure's kind (one byte, a sayhello::FailureKind), then why
  kAnswer = 'A',       // what CallMe returned
  kForbidden = 'F',    // a forbidden system call was made: "NUMBER ARCH", in decimal (seccomp's audit arch)
  kOutOfMemory = 'M',  // an allocation failed: its memory limit is reached
  // From the loader, on the channel.
  kCall = 'C',       // CallMe(payload), with the lines it logs sent back
  kQuietCall = 'Q',  // CallMe(payload), with the lines it logs dropped: the host's logger discards
  // From the supervisor, on the report socket.
  kLatestLines = 'H',  // the latest lines logged, sent or not (LatestLines): how many lines were sent
                       // before them (8 bytes little-endian), then their kLogLine frames
  kEnded = 'E',        // how the module's process ended: its wait status, 4 bytes little-endian
  kCannotStart = 'S',  // the module's process could not be started: why, as the system says
};
inline constexpr std::size_t kFrameHeaderSize = 9;

// The kind of a kRefused frame for a process that cannot be confined:
// sayhello::FailureKind::kResource, whose number never changes (result.h),
// for the auditor, which links no C++ runtime.
inline constexpr char kResourceKind = 7;

// Whether kind is one the module's process sends.
constexpr bool SentByModuleProcess(FrameKind kind) noexcept {
  switch (kind) {
    case FrameKind::kStarted:
    case FrameKind::kLogLine:
    case FrameKind::kLoaded:
    case FrameKind::kRefused:
    case FrameKind::kAnswer:
    case FrameKind::kForbidden:
    case FrameKind::kOutOfMemory:
      return true;
    default:
      return false;
  }
}

inline void EncodeNumber(std::uint64_t value, unsigned char* bytes, std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint64_t DecodeNumber(const unsigned char* bytes, std::size_t size) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// Writes kFrameHeaderSize bytes at header.
inline void EncodeFrameHeader(FrameKind kind, std::uint64_t size, unsigned char* header) noexcept {
  header[0] = static_cast<unsigned char>(kind);
  EncodeNumber(size, header + 1, 8);
}

inline std::uint64_t DecodeFrameSize(const unsigned char* header) noexcept { return DecodeNumber(header + 1, 8); }

// The latest lines a sandboxed module logged, sent or not: the lines a call
// logs travel with its answer, in one message where they fit. Memory the
// module's process shares with the supervisor, which reports what is here
// once the process has ended, however it ended; the loader leaves out those
// it has received. Only the module's process writes it: what the supervisor
// reads is as untrusted as the channel.
struct LatestLines {
  std::uint64_t lines_sent;  // how many lines were sent before those held here
  std::uint64_t size;        // bytes of whole kLogLine frames held in frames
  unsigned char frames[kLargestMessage - 2 * sizeof(std::uint64_t)];
};

}  // namespace sayhello::internal::sandbox
