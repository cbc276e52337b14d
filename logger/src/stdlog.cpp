// The process logger's one instance and its public operations.
#include <sayhello/stdlog.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <type_traits>

#include <pthread.h>

#include "descriptor_write.h"
#include "errno_preserved.h"
#include "line_buffer.h"
#include "line_header.h"
#include "line_lock.h"

namespace stdlog {
namespace {

using internal::ByteBuffer;
using internal::DescriptorKind;
using internal::ErrnoPreserved;

// Lines up to this size are built inside the state, on the page the logger
// touches anyway; longer ones move the line buffer to the heap for good.
constexpr std::size_t kInlineLineBytes = 512;

// The state's size and alignment: a power of two below the page size, so that
// the state never straddles two pages.
constexpr std::size_t kStateBytes = 1024;

// The whole logger. It is constant-initialised, so it is ready before any code
// of the process runs, and trivially destructible, so it is never torn down
// while static destructors or other threads may still log. Aligned so that it
// never straddles two pages: each page a line touches costs a TLB miss after
// the write's system call on kernels that flush the TLB on every kernel entry.
struct alignas(kStateBytes) LoggerState {
  // Waiters spin on the lock word, so it has a cache line of its own: the
  // line holder's writes elsewhere do not disturb them, nor they the holder.
  alignas(64) internal::LineLock lock;

  // Read by every line; written only when the host reconfigures.
  // Mirrors sink.kind() == kDiscard for readers that do not take the lock.
  alignas(64) std::atomic<bool> discarding{false};
  // Everything below is guarded by lock.
  Sink sink = Sink::Descriptor(2);
  DescriptorKind descriptor_kind = DescriptorKind::kUnclassified;
  unsigned flags = kStandardFlags;
  ByteBuffer<0> prefix;
  internal::HeaderFormatter header;

  // Written by every line.
  alignas(64) ByteBuffer<kInlineLineBytes> line;  // reused from line to line
};

static_assert(sizeof(LoggerState) == kStateBytes, "the state must fit in one aligned block");

static_assert(std::is_trivially_destructible_v<LoggerState>, "the logger must outlive static destruction");

constinit LoggerState state;

std::size_t SaturatingAdd(std::size_t a, std::size_t b) noexcept { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// Builds prefix, header and message into the line buffer. False when the line
// does not fit in memory: it is then dropped.
bool ComposeLine(std::time_t now, std::span<const Operand> operands) {
  std::size_t size = SaturatingAdd(state.prefix.size(), internal::kMaxHeaderSize);
  for (const Operand& operand : operands) size = SaturatingAdd(size, operand.text().size() + 1);
  size = SaturatingAdd(size, 1);
  if (size == SIZE_MAX || !state.line.Reserve(size)) return false;

  auto& line = state.line;
  line.Clear();
  line.Append(state.prefix.View());
  line.Commit(state.header.Format(state.flags, now, line.Tail()));
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i != 0) line.Append(' ');
    line.Append(operands[i].text());
  }
  line.Append('\n');  // a message always gets its newline here, so none is ever missing
  return true;
}

void WriteToSink(std::string_view line) noexcept {
  switch (state.sink.kind()) {
    case Sink::Kind::kDescriptor:
      if (state.descriptor_kind == DescriptorKind::kUnclassified) {
        state.descriptor_kind = internal::ClassifyDescriptor(state.sink.descriptor());
      }
      internal::WriteWholeLine(state.sink.descriptor(), state.descriptor_kind, line);
      return;
    case Sink::Kind::kHost:
      state.sink.host_sink()->WriteLine(line);
      return;
    case Sink::Kind::kDiscard:
      return;
  }
}

// A child forked while another thread holds the lock would inherit it held,
// with nobody left to release it, and could see a half-replaced prefix. So a
// fork waits for the line in progress, and the child starts with the lock
// free. Registered when the library is loaded (and dropped if it is
// unloaded); the configuration itself needs no start-up code.
[[gnu::constructor]] void GuardAgainstFork() noexcept {
  pthread_atfork([] { state.lock.lock(); }, [] { state.lock.unlock(); }, [] { state.lock.ResetInChild(); });
}

}  // namespace

[[gnu::hot]] void PrintOperands(std::span<const Operand> operands) noexcept {
  if (state.discarding.load(std::memory_order_acquire)) return;
  const ErrnoPreserved keep_errno;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // before the lock, so waiting does not skew the stamp

  const std::lock_guard hold(state.lock);
  if (ComposeLine(now.tv_sec, operands)) WriteToSink(state.line.View());
}

[[gnu::hot]] bool Discarding() noexcept { return state.discarding.load(std::memory_order_acquire); }

void SetSink(Sink sink) noexcept {
  const ErrnoPreserved keep_errno;
  const DescriptorKind kind = sink.kind() == Sink::Kind::kDescriptor ? internal::ClassifyDescriptor(sink.descriptor())
                                                                     : DescriptorKind::kUnclassified;
  const std::lock_guard hold(state.lock);
  state.sink = sink;
  state.descriptor_kind = kind;
  state.discarding.store(sink.kind() == Sink::Kind::kDiscard, std::memory_order_release);
}

Sink GetSink() noexcept {
  const std::lock_guard hold(state.lock);
  return state.sink;
}

void SetPrefix(std::string_view prefix) noexcept {
  ByteBuffer<0> replacement;
  if (!replacement.Reserve(prefix.size())) return;
  replacement.Append(prefix);
  {
    const std::lock_guard hold(state.lock);
    state.prefix.Swap(replacement);
  }
  replacement.Release();  // the old prefix, freed outside the lock
}

std::string GetPrefix() {
  const std::lock_guard hold(state.lock);
  return std::string(state.prefix.View());
}

void SetFlags(unsigned flags) noexcept {
  const std::lock_guard hold(state.lock);
  state.flags = flags;
}

unsigned GetFlags() noexcept {
  const std::lock_guard hold(state.lock);
  return state.flags;
}

}  // namespace stdlog
