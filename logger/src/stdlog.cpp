// The process logger's one instance and its public operations.
//
// What keeps it safe from any thread at any time:
// - Lines are built and written under one lock, so they never mix. A thread
//   that finds the lock held by a thread writing to a descriptor leaves its
//   line for the holder to write (see line_lock.h).
// - A thread that is already inside the logger (a LineSink that logs, a
//   signal handler that interrupted a line) has its new line dropped and
//   counted instead of waiting on the lock it holds itself.
// - The write path contains no cancellation point (see descriptor_write.cpp),
//   and a LineSink is called with cancellation disabled: a cancelled thread
//   finishes its line, releases the lock and acts on the request later.
// - The configuration has a guard of its own besides the lock, held only for
//   a few stores, a copy of the prefix or the once-a-second conversion of the
//   clock to local time, never across a write. The getters take only the
//   guard, so they never wait for a line, and fork() takes only the guard:
//   the child starts with the lock free, the configuration whole and no
//   conversion to local time half done; the parent's line goes on in the
//   parent.
#include <sayhello/stdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <mutex>
#include <type_traits>

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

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
using internal::Operand;

// Lines up to this size are built inside the state, on the page the logger
// touches anyway; longer ones move the line buffer to the heap.
constexpr std::size_t kInlineLineBytes = 512;

// A heap line buffer grown past this is freed after its line, so one long
// line does not keep its memory for the life of the process.
constexpr std::size_t kLineBufferBound = std::size_t{64} << 10;

// An operand at least this long goes to a descriptor sink straight from the
// caller's memory, as a piece of the line's one gathered write request,
// instead of being copied into the line buffer first. Below it, the copy
// costs less than the kernel's handling of one more piece. Lines shorter than
// this are never gathered.
constexpr std::size_t kGatherBytes = 2048;
constexpr std::size_t kMaxGatheredOperands = 7;
constexpr std::size_t kMaxPieces = 2 * kMaxGatheredOperands + 1;

// The whole logger. It is constant-initialised, so it is ready before any code
// of the process runs, and trivially destructible, so it is never torn down
// while static destructors or other threads may still log.
struct LoggerState {
  // Polled by waiting threads, so on a cache line of its own: the holder's
  // writes elsewhere do not disturb them, nor they the holder.
  alignas(64) internal::LineLock lock;

  // The sink's kind, for readers that do not take the lock: PrintLine, to
  // skip the discard sink, and a thread that finds the lock held, to know
  // whether the holder may write its line for it.
  alignas(64) std::atomic<Sink::Kind> sink_kind{Sink::Kind::kDescriptor};
  // Held, besides the lock, by whoever changes the configuration below; by
  // the getters, by the refresh of the header's local time and by fork(), so
  // that none of them sees a change half made.
  internal::LineLock config_guard;
  // The configuration: read under the lock or the guard, changed under both.
  internal::WriteMethod write_method = internal::WriteMethod::kMaskSignal;
  DescriptorKind descriptor_kind = DescriptorKind::kUnchecked;
  Sink sink = Sink::Descriptor(2);
  unsigned flags = kStandardFlags;
  ByteBuffer<0> prefix;
  // Written only when a line is dropped.
  std::atomic<std::uint64_t> dropped{0};

  // Written by every line, under the lock.
  internal::HeaderFormatter header;
  alignas(64) ByteBuffer<kInlineLineBytes> line;  // reused from line to line
};

static_assert(std::is_trivially_destructible_v<LoggerState>, "the logger must outlive static destruction");

constinit LoggerState state;

// How deep this thread is inside the logger. Above zero, a line it logs comes
// from a LineSink or a signal handler that interrupted the logger, and is
// dropped: the lock is (or is about to be) this thread's own. Initial-exec,
// so that reaching it is one load relative to the thread pointer rather than
// a call to __tls_get_addr; the dynamic loader sets aside room for a few such
// bytes even in a library opened with dlopen().
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned char depth = 0;

// Marks the thread as inside the logger for its lifetime. The signal fences
// keep the compiler from moving the mark past the lock operations, so a
// signal handler always sees it while the lock may be this thread's.
class InsideLogger {
 public:
  InsideLogger() noexcept {
    ++depth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  InsideLogger(const InsideLogger&) = delete;
  InsideLogger& operator=(const InsideLogger&) = delete;
  ~InsideLogger() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --depth;
  }
};

void CountDropped() noexcept { state.dropped.fetch_add(1, std::memory_order_relaxed); }

// Whether this thread holds the configuration guard: a fork() from a signal
// handler that interrupted it must not wait for the guard, which only this
// thread can release.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool holds_config_guard = false;

// Holds the configuration guard for its lifetime.
class ConfigGuard {
 public:
  ConfigGuard() noexcept {
    state.config_guard.lock();
    holds_config_guard = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ConfigGuard(const ConfigGuard&) = delete;
  ConfigGuard& operator=(const ConfigGuard&) = delete;
  ~ConfigGuard() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holds_config_guard = false;
    state.config_guard.unlock();
  }
};

std::size_t SaturatingAdd(std::size_t a, std::size_t b) noexcept { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// Converts the clock to local time for the header, once a second, under the
// guard, so that fork() never leaves a child with the C library's time zone
// lock taken by a conversion of ours.
[[gnu::noinline]] void RefreshHeader(std::time_t now) noexcept {
  const ConfigGuard guard;
  state.header.Refresh(now);
}

// Writes prefix and header into the emptied line buffer, which has room.
[[gnu::always_inline]] inline void StartLine(std::time_t now) noexcept {
  auto& line = state.line;
  line.Clear();
  line.Append(state.prefix.View());
  if ((state.flags & (kDate | kTime)) == 0) return;
  if (state.header.Stale(now)) [[unlikely]]
    RefreshHeader(now);
  line.Commit(state.header.Format(state.flags, line.Tail()));
}

// The line's whole size, saturating at SIZE_MAX.
template <class Part>
[[gnu::always_inline]] inline std::size_t LineSize(std::span<const Part> operands) noexcept {
  std::size_t size = SaturatingAdd(state.prefix.size(), internal::kMaxHeaderSize + 1);
  for (const Part& operand : operands) size = SaturatingAdd(size, operand.text().size() + 1);
  return size;
}

// Builds prefix, header and message into the line buffer, making room for
// `size` bytes. False when the line does not fit in memory.
template <class Part>
[[gnu::always_inline]] inline bool ComposeLine(std::time_t now, std::span<const Part> operands,
                                               std::size_t size) noexcept {
  if (size == SIZE_MAX || !state.line.Reserve(size)) return false;
  auto& line = state.line;
  StartLine(now);
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i != 0) line.Append(' ');
    line.Append(operands[i].text());
  }
  line.Append('\n');  // a message always gets its newline here, so none is ever missing
  return true;
}

// Looks at the descriptor sink the first time a line needs it: the default,
// standard error, before the host has set any sink.
void CheckDescriptor() noexcept {
  const DescriptorKind kind = internal::ClassifyDescriptor(state.sink.descriptor());
  const internal::WriteMethod method = internal::ChosenWriteMethod();
  const ConfigGuard guard;
  state.descriptor_kind = kind;
  state.write_method = method;
}

// Writes the line made of pieces, `bytes` in all, to the descriptor sink, or
// drops and counts it.
[[gnu::always_inline]] inline void WriteToDescriptor(std::span<iovec> pieces, std::size_t bytes) noexcept {
  if (state.descriptor_kind <= DescriptorKind::kClosed) [[unlikely]] {
    if (state.descriptor_kind == DescriptorKind::kUnchecked) CheckDescriptor();
    if (state.descriptor_kind == DescriptorKind::kClosed) return CountDropped();
  }
  const int fd = state.sink.descriptor();
  const std::size_t written = internal::WriteAtOnce(fd, state.write_method, pieces);
  if (written == bytes) [[likely]] {
    return;
  }
  internal::WriteMethod method = state.write_method;
  const internal::WriteResult result = internal::FinishLine(fd, state.descriptor_kind, method, pieces, written);
  if (method != state.write_method) [[unlikely]] {
    // The descriptor takes only plain writes: its later lines go out so at once.
    const ConfigGuard guard;
    state.write_method = method;
  }
  if (result == internal::WriteResult::kWritten) return;
  CountDropped();
  if (result == internal::WriteResult::kDescriptorClosed) {
    // Whatever is opened under this number later is not ours to write to.
    const ConfigGuard guard;
    state.descriptor_kind = DescriptorKind::kClosed;
  }
}

// The pieces of a line's one gathered write request: stretches of the line
// buffer and the caller's own bytes of its long operands.
class LinePieces {
 public:
  void Add(const char* data, std::size_t size) noexcept {
    if (size == 0) return;
    pieces_[count_++] = iovec{const_cast<char*>(data), size};
    bytes_ += size;
  }
  std::span<iovec> View() noexcept { return {pieces_.data(), count_}; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::array<iovec, kMaxPieces> pieces_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// Which operands of a line stay in the caller's memory: the first few long
// ones.
class GatherPolicy {
 public:
  bool Gathers(std::string_view text) noexcept {
    if (text.size() < kGatherBytes || left_ == 0) return false;
    --left_;
    return true;
  }

 private:
  std::size_t left_ = kMaxGatheredOperands;
};

// A long line to a descriptor: the line buffer takes all but the first few
// long operands, which the write request gathers from the caller's memory.
template <class Part>
[[gnu::noinline]] void WriteGatheredLine(std::time_t now, std::span<const Part> operands) noexcept {
  std::size_t size = SaturatingAdd(state.prefix.size(), internal::kMaxHeaderSize + 1);
  GatherPolicy sizing;
  for (const Part& operand : operands) {
    const std::string_view text = operand.text();
    size = SaturatingAdd(size, sizing.Gathers(text) ? 1 : text.size() + 1);
  }
  if (size == SIZE_MAX || !state.line.Reserve(size)) return CountDropped();

  auto& line = state.line;
  StartLine(now);
  LinePieces pieces;
  std::size_t stretch_start = 0;  // where the line buffer's next piece begins
  GatherPolicy placing;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i != 0) line.Append(' ');
    const std::string_view text = operands[i].text();
    if (placing.Gathers(text)) {
      pieces.Add(line.View().data() + stretch_start, line.size() - stretch_start);
      pieces.Add(text.data(), text.size());
      stretch_start = line.size();
    } else {
      line.Append(text);
    }
  }
  line.Append('\n');
  pieces.Add(line.View().data() + stretch_start, line.size() - stretch_start);
  WriteToDescriptor(pieces.View(), pieces.bytes());
}

void WriteToHost(LineSink& sink, std::string_view line) noexcept {
  // The sink is the host's code: whatever cancellation points it reaches
  // must not unwind through the logger.
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  sink.WriteLine(line);
  pthread_setcancelstate(cancel_state, nullptr);
}

template <class Part>
[[gnu::always_inline]] inline void WriteLine(std::time_t now, std::span<const Part> operands) noexcept {
  const std::size_t size = LineSize(operands);
  const bool to_descriptor = state.sink.kind() == Sink::Kind::kDescriptor;
  if (to_descriptor && size >= kGatherBytes) [[unlikely]] {
    WriteGatheredLine(now, operands);
  } else if (!ComposeLine(now, operands, size)) {
    CountDropped();
  } else if (to_descriptor) {
    iovec whole{const_cast<char*>(state.line.View().data()), state.line.size()};
    WriteToDescriptor(std::span(&whole, 1), whole.iov_len);
  } else if (state.sink.kind() == Sink::Kind::kHost) {
    WriteToHost(*state.sink.host_sink(), state.line.View());
  }
  state.line.ShrinkIfAbove(kLineBufferBound);
}

// An operand's text, taken out of the operand by the thread that logs it.
struct OperandText {
  std::string_view view;
  std::string_view text() const noexcept { return view; }
};

// A line left for the thread that holds the lock to write. The texts of the
// first few operands travel in the request itself, next to the thread's
// place, so that the holder finds them in the cache lines it reads anyway
// rather than in the logging thread's stack, one operand's line at a time.
class LineRequest {
 public:
  LineRequest(std::time_t now, std::span<const Operand> operands) noexcept : now_(now), operands_(operands) {
    if (operands.size() > kCarried) return;
    for (std::size_t i = 0; i < operands.size(); ++i) texts_[i].view = operands[i].text();
    carried_ = operands.size();
  }

  void Write() const noexcept {
    if (carried_ != 0) return WriteLine(now_, std::span<const OperandText>(texts_, carried_));
    WriteLine(now_, operands_);
  }

 private:
  static constexpr std::size_t kCarried = 2;
  std::time_t now_;
  std::size_t carried_ = 0;
  OperandText texts_[kCarried];
  std::span<const Operand> operands_;
};

// How the lock's holder writes lines. A host's LineSink is called only on the
// thread that logged the line, as the sink may expect, so only lines to a
// descriptor are left for the holder.
struct LockHolderWriter {
  static void Write(const LineRequest& request) noexcept { request.Write(); }
  static bool WritesForOthers() noexcept { return state.sink.kind() == Sink::Kind::kDescriptor; }
  static bool LeavesLines() noexcept {
    return state.sink_kind.load(std::memory_order_relaxed) == Sink::Kind::kDescriptor;
  }
};

[[gnu::noinline]] void LeaveLine(const LineRequest& request) noexcept {
  LockHolderWriter writer;
  state.lock.Submit(request, writer);
}

// Whether this thread took the configuration guard for fork().
[[gnu::tls_model("initial-exec")]] constinit thread_local bool guard_taken_for_fork = false;

void BeforeFork() noexcept {
  ++depth;  // a signal handler that logs now must not wait for the guard
  guard_taken_for_fork = !holds_config_guard;
  if (guard_taken_for_fork) state.config_guard.lock();
}
void AfterForkInParent() noexcept {
  if (guard_taken_for_fork) state.config_guard.unlock();
  --depth;
}
// Only the forking thread lives on in the child: whatever the others held
// there is held by nobody, and the lines they left are nobody's to write.
void AfterForkInChild() noexcept {
  state.lock.ResetInChild();
  state.line.Abandon();
  if (guard_taken_for_fork) state.config_guard.ResetInChild();
  --depth;
}

// Registered when the library is loaded (and dropped if it is unloaded). Also
// looks at standard error now, before the host can open another file under
// its number; the configuration itself needs no start-up code.
[[gnu::constructor]] void AtLoad() noexcept {
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  const ErrnoPreserved keep_errno;
  const InsideLogger inside;
  const std::lock_guard hold(state.lock);
  if (state.sink.kind() == Sink::Kind::kDescriptor && state.descriptor_kind == DescriptorKind::kUnchecked) {
    CheckDescriptor();
  }
}

}  // namespace

[[gnu::hot]] void internal::PrintOperands(std::span<const Operand> operands) noexcept {
  if (state.sink_kind.load(std::memory_order_relaxed) == Sink::Kind::kDiscard) return;
  if (depth != 0) [[unlikely]]
    return CountDropped();
  const InsideLogger inside;
  const ErrnoPreserved keep_errno;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // before the lock, so waiting does not skew the stamp

  // A thread alone writes its line at once; one that finds the lock held, or
  // lines waiting, leaves its line for the holder.
  if (state.lock.try_lock()) [[likely]] {
    WriteLine<Operand>(now.tv_sec, operands);
    LockHolderWriter writer;
    state.lock.UnlockAfterLine<LineRequest>(writer);
    return;
  }
  LeaveLine(LineRequest{now.tv_sec, operands});
}

[[gnu::hot]] bool internal::Discarding() noexcept {
  return state.sink_kind.load(std::memory_order_relaxed) == Sink::Kind::kDiscard;
}

std::uint64_t DroppedLines() noexcept { return state.dropped.load(std::memory_order_relaxed); }

void SetSink(Sink sink) noexcept {
  if (depth != 0) return;
  const InsideLogger inside;
  const ErrnoPreserved keep_errno;
  DescriptorKind kind = DescriptorKind::kUnchecked;
  internal::WriteMethod method = internal::WriteMethod::kMaskSignal;
  if (sink.kind() == Sink::Kind::kDescriptor) {
    kind = internal::ClassifyDescriptor(sink.descriptor());
    method = internal::ChosenWriteMethod();
  }
  const std::lock_guard hold(state.lock);
  const ConfigGuard guard;
  state.sink = sink;
  state.descriptor_kind = kind;
  state.write_method = method;
  state.sink_kind.store(sink.kind(), std::memory_order_relaxed);
}

// The getters take only the configuration guard: they never wait for a line.
// Called from inside the logger (a LineSink, or a signal handler that
// interrupted it), they read the configuration without it: a LineSink's
// thread holds the lock, which every change needs.
Sink GetSink() noexcept {
  if (depth != 0) return state.sink;
  const InsideLogger inside;
  const ConfigGuard guard;
  return state.sink;
}

void SetPrefix(std::string_view prefix) noexcept {
  if (depth != 0) return;
  const InsideLogger inside;
  ByteBuffer<0> replacement;
  if (!replacement.Reserve(prefix.size())) return;
  replacement.Append(prefix);
  {
    const std::lock_guard hold(state.lock);
    const ConfigGuard guard;
    state.prefix.Swap(replacement);
  }
  replacement.Release();  // the old prefix, freed outside the lock
}

std::string GetPrefix() {
  if (depth != 0) return std::string(state.prefix.View());
  const InsideLogger inside;
  std::string copy;
  for (;;) {
    std::size_t size = 0;
    {
      const ConfigGuard guard;
      if (state.prefix.size() <= copy.capacity()) {
        copy.assign(state.prefix.View());
        return copy;
      }
      size = state.prefix.size();
    }
    copy.reserve(size);  // allocated without the guard, which fork() waits for
  }
}

void SetFlags(unsigned flags) noexcept {
  if (depth != 0) return;
  const InsideLogger inside;
  const std::lock_guard hold(state.lock);
  const ConfigGuard guard;
  state.flags = flags;
}

unsigned GetFlags() noexcept {
  if (depth != 0) return state.flags;
  const InsideLogger inside;
  const ConfigGuard guard;
  return state.flags;
}

}  // namespace stdlog
