// The process logger's one instance and its public operations.
//
// What keeps it safe from any thread at any time:
// - Lines are built and written under one lock, so they never mix. While
//   one thread writes, others queue their lines for it to write in turn.
// - A thread that is already inside the logger (a LineSink that logs, a
//   signal handler that interrupted a line) has its new line dropped and
//   counted instead of waiting on the lock it holds itself.
// - The write path contains no cancellation point (see descriptor_write.cpp),
//   and a LineSink is called with cancellation disabled: a cancelled thread
//   finishes its line, releases the lock and acts on the request later.
// - fork() never waits for a line: the lock is held across writes that may
//   block, so the fork handler takes only the configuration guard, which is
//   held for a few stores at a time. The child starts with the lock free and
//   the configuration whole; the parent's line goes on in the parent.
#include <sayhello/stdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <mutex>
#include <type_traits>

#include <pthread.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include "descriptor_write.h"
#include "errno_preserved.h"
#include "line_buffer.h"
#include "line_header.h"
#include "line_lock.h"
#include "line_queue.h"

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

// The state's size and alignment: a power of two below the page size, so that
// the state never straddles two pages.
constexpr std::size_t kStateBytes = 1024;

// The whole logger. It is constant-initialised, so it is ready before any code
// of the process runs, and trivially destructible, so it is never torn down
// while static destructors or other threads may still log. Aligned so that it
// never straddles two pages: each page a line touches may cost a TLB miss
// after the write's system call.
struct alignas(kStateBytes) LoggerState {
  // Waiters watch the lock, so it has a cache line of its own: the line
  // holder's writes elsewhere do not disturb them, nor they the holder.
  alignas(64) internal::LineLock lock;
  // Lines whose threads wait for the thread writing lines to write them.
  internal::LineQueue queue;

  // Read by every line; written only when the host reconfigures.
  // Mirrors sink.kind() == kDiscard for readers that do not take the lock.
  alignas(64) std::atomic<bool> discarding{false};
  // Held, besides the lock, by whoever changes the configuration below, and by
  // fork() so that a child never sees a change half made. Never held across
  // a system call.
  std::atomic<bool> config_busy{false};
  // The configuration: read under the lock, changed under lock and guard.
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

static_assert(sizeof(LoggerState) == kStateBytes, "the state must fit in one aligned block");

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

void LockConfig() noexcept {
  while (state.config_busy.exchange(true, std::memory_order_acquire)) sched_yield();
}
void UnlockConfig() noexcept { state.config_busy.store(false, std::memory_order_release); }

// Taken under the lock to change the configuration.
class ConfigChange {
 public:
  ConfigChange() noexcept { LockConfig(); }
  ConfigChange(const ConfigChange&) = delete;
  ConfigChange& operator=(const ConfigChange&) = delete;
  ~ConfigChange() { UnlockConfig(); }
};

std::size_t SaturatingAdd(std::size_t a, std::size_t b) noexcept { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// Writes prefix and header into the emptied line buffer, which has room.
[[gnu::always_inline]] inline void StartLine(std::time_t now) noexcept {
  auto& line = state.line;
  line.Clear();
  line.Append(state.prefix.View());
  line.Commit(state.header.Format(state.flags, now, line.Tail()));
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
  const ConfigChange change;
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
  const internal::WriteResult result =
      internal::FinishLine(fd, state.descriptor_kind, state.write_method, pieces, written);
  if (result == internal::WriteResult::kWritten) return;
  CountDropped();
  if (result == internal::WriteResult::kDescriptorClosed) {
    // Whatever is opened under this number later is not ours to write to.
    const ConfigChange change;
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

// A line queued for whichever thread writes lines when its turn comes. The
// texts of the first few operands travel in the request itself, next to the
// thread's place in the queue, so that the writer finds them in the cache
// lines it fetches anyway rather than in the logging thread's stack, one
// operand's line at a time.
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

// A turn at the head of the line queue: the lock is held for the whole turn.
// A host's LineSink is called only on the thread that logged the line, as
// the sink may expect.
class QueuedLineWriter {
 public:
  void BeginTurn() noexcept { state.lock.lock(); }
  void Write(const LineRequest& request) noexcept { request.Write(); }
  bool WritesForOthers() const noexcept { return state.sink.kind() == Sink::Kind::kDescriptor; }
  void EndTurn() noexcept { state.lock.unlock(); }
};

[[gnu::noinline]] void QueueLine(const LineRequest& request) noexcept {
  QueuedLineWriter writer;
  state.queue.Submit(request, writer);
}

void BeforeFork() noexcept {
  ++depth;  // a signal handler that logs now must not wait for the guard
  LockConfig();
}
void AfterForkInParent() noexcept {
  UnlockConfig();
  --depth;
}
// Only the forking thread lives on in the child: whatever the others held
// there is held by nobody.
void AfterForkInChild() noexcept {
  state.lock.ResetInChild();
  state.queue.ResetInChild();
  state.header.Forget();
  state.line.Abandon();
  UnlockConfig();
  --depth;
}

// Waiting threads that spin while one writes: a few more than the
// processors, so that a spinner the scheduler sets aside does not leave the
// writer without a running thread to hand over to. A spinner that finds
// itself on the writer's processor stops (see line_queue.h).
std::uint32_t SpinnersFor(long processors) noexcept {
  return static_cast<std::uint32_t>(std::max(processors + processors / 4, 1L));
}

// Registered when the library is loaded (and dropped if it is unloaded). Also
// looks at standard error now, before the host can open another file under
// its number; the configuration itself needs no start-up code.
[[gnu::constructor]] void AtLoad() noexcept {
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  state.queue.SetSpinners(SpinnersFor(sysconf(_SC_NPROCESSORS_ONLN)));
  const ErrnoPreserved keep_errno;
  const InsideLogger inside;
  const std::lock_guard hold(state.lock);
  if (state.sink.kind() == Sink::Kind::kDescriptor && state.descriptor_kind == DescriptorKind::kUnchecked) {
    CheckDescriptor();
  }
}

}  // namespace

[[gnu::hot]] void internal::PrintOperands(std::span<const Operand> operands) noexcept {
  if (state.discarding.load(std::memory_order_acquire)) return;
  if (depth != 0) [[unlikely]]
    return CountDropped();
  const InsideLogger inside;
  const ErrnoPreserved keep_errno;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // before the queue, so waiting does not skew the stamp

  // Alone, a thread writes its line itself; it joins the queue once another
  // thread writes or waits.
  if (state.queue.Empty() && state.lock.try_lock()) [[likely]] {
    WriteLine<Operand>(now.tv_sec, operands);
    state.lock.unlock();
    return;
  }
  QueueLine(LineRequest{now.tv_sec, operands});
}

[[gnu::hot]] bool internal::Discarding() noexcept { return state.discarding.load(std::memory_order_acquire); }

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
  const ConfigChange change;
  state.sink = sink;
  state.descriptor_kind = kind;
  state.write_method = method;
  state.discarding.store(sink.kind() == Sink::Kind::kDiscard, std::memory_order_release);
}

// The getters, called from inside a LineSink, read the configuration the
// thread already holds the lock for.
Sink GetSink() noexcept {
  if (depth != 0) return state.sink;
  const InsideLogger inside;
  const std::lock_guard hold(state.lock);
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
    const ConfigChange change;
    state.prefix.Swap(replacement);
  }
  replacement.Release();  // the old prefix, freed outside the lock
}

std::string GetPrefix() {
  if (depth != 0) return std::string(state.prefix.View());
  const InsideLogger inside;
  const std::lock_guard hold(state.lock);
  return std::string(state.prefix.View());
}

void SetFlags(unsigned flags) noexcept {
  if (depth != 0) return;
  const InsideLogger inside;
  const std::lock_guard hold(state.lock);
  const ConfigChange change;
  state.flags = flags;
}

unsigned GetFlags() noexcept {
  if (depth != 0) return state.flags;
  const InsideLogger inside;
  const std::lock_guard hold(state.lock);
  return state.flags;
}

}  // namespace stdlog
