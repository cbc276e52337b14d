// What the loader, the sandbox helper and the helper's auditor agree on, for
// a module that runs confined in a helper process for its whole life.
//
// The loader starts sayhello-load-helper in a process group of its own with
// LD_AUDIT naming the auditor (sayhello-sandbox-audit.so, beside the helper),
// the arguments below and these descriptors: the module's checked bytes, the
// outcome pipe, the channel (one end of a Unix stream socket pair) and the
// checked libraries the module finds through $ORIGIN. The helper, the
// supervisor, forks the sandboxed process and waits for it; it reports how
// that process ended on the outcome pipe, and ends it when the host's end of
// that pipe closes (the host went away). The sandboxed process loads the
// module and answers calls on the channel until the host closes it.
//
// This header is also compiled into the auditor, which links no C++ runtime
// library: nothing here may need one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sayhello::internal::sandbox {

inline constexpr int kModuleFd = 3;        // the module's checked bytes
inline constexpr int kOutcomeFd = 4;       // supervisor to host: how the sandboxed process ended
inline constexpr int kChannelFd = 5;       // sandboxed process to host and back: frames
inline constexpr int kFirstLibraryFd = 6;  // the checked libraries, in the order of their names below

// The arguments: the mode, then one each of the fields below in this order,
// in decimal, then the name each library is needed by.
inline constexpr char kMode[] = "sandbox";
enum Argument : int {
  kModeArgument = 1,
  kMemoryLimitArgument,  // bytes of address space; 0: none
  kCpuLimitArgument,     // seconds of processor time; 0: none
  kLogArgument,          // 1: send the lines logged while loading, 0: the host's logger discards
  kFirstNeededArgument,
};

// The name the sandboxed process hands the dynamic loader for the module. No
// file can answer to it: only the auditor maps it to kModuleFd. So without the
// auditor in place the module cannot load at all, rather than load unconfined.
inline constexpr char kModuleName[] = "/proc/self/fd/sandboxed-module";

// The names libraries are needed by, from the helper's arguments: empty where
// they are not a sandbox helper's.
struct NeededNames {
  char* const* names = nullptr;
  int count = 0;
};
inline NeededNames NeededNamesOf(int argc, char* const* argv) {
  if (argc < kFirstNeededArgument || std::string_view(argv[kModeArgument]) != kMode) return {};
  return {argv + kFirstNeededArgument, argc - kFirstNeededArgument};
}

// Exit statuses of the sandboxed process that say why it ended, after the
// frame that says so in full.
inline constexpr int kEndedByRequest = 0;  // the host closed the channel
inline constexpr int kForbiddenCallStatus = 120;
inline constexpr int kOutOfMemoryStatus = 121;
inline constexpr int kChannelBrokenStatus = 122;
inline constexpr int kCannotConfineStatus = 123;

// A frame: one byte of kind, the payload's size as 8 bytes little-endian,
// the payload.
enum class FrameKind : std::uint8_t {
  // From the sandboxed process.
  kLogLine = 'L',      // a line the module logged: its message, without the newline
  kLoaded = 'R',       // loaded, and SayHelloPlugin found: ready for calls
  kRefused = 'X',      // could not load: why, as the dynamic loader says
  kAnswer = 'A',       // what CallMe returned
  kForbidden = 'F',    // a forbidden system call was made: "NUMBER ARCH", in decimal (seccomp's audit arch)
  kOutOfMemory = 'M',  // an allocation failed: its memory limit is reached
  // From the host.
  kCall = 'C',       // CallMe(payload), with the lines it logs sent back
  kQuietCall = 'Q',  // CallMe(payload), with the lines it logs dropped: the host's logger discards
};
inline constexpr std::size_t kFrameHeaderSize = 9;

// Whether kind is one the sandboxed process sends.
constexpr bool SentBySandbox(FrameKind kind) noexcept {
  switch (kind) {
    case FrameKind::kLogLine:
    case FrameKind::kLoaded:
    case FrameKind::kRefused:
    case FrameKind::kAnswer:
    case FrameKind::kForbidden:
    case FrameKind::kOutOfMemory:
      return true;
    case FrameKind::kCall:
    case FrameKind::kQuietCall:
      return false;
  }
  return false;
}

inline void EncodeFrameHeader(FrameKind kind, std::uint64_t size, unsigned char (&header)[kFrameHeaderSize]) {
  header[0] = static_cast<unsigned char>(kind);
  for (std::size_t i = 0; i < 8; ++i) header[1 + i] = static_cast<unsigned char>(size >> (8 * i));
}

inline std::uint64_t DecodeFrameSize(const unsigned char* header) {
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < 8; ++i) size |= std::uint64_t{header[1 + i]} << (8 * i);
  return size;
}

}  // namespace sayhello::internal::sandbox
