// The process logger's one instance and its public operations.
//
// What keeps it safe from any thread at any time:
// - A line is built and written under one lock (futex_lock.h), in one write
//   request, so lines never mix.
// - A thread that is already inside the logger (a LineSink that logs, a
//   signal handler that interrupted a line) has its new line dropped and
//   counted instead of waiting on the lock it holds itself.
// - A line's write is a direct system call, no cancellation point
//   (descriptor_write.h); whatever else may reach one (a retry, a LineSink,
//   the conversion to local time) runs with cancellation disabled. So a
//   cancelled thread finishes its line and releases the lock first.
// - The configuration has a guard of its own besides the lock, held only for
//   a few stores, a copy of the prefix or the once-a-second conversion of the
//   clock to local time, never across a write. The getters take only the
//   guard, so they never wait for a line, and fork() takes only the guard:
//   the child starts with the lock free, the configuration whole and no
//   conversion to local time half done; the parent's line goes on in the
//   parent.
#include <sayhello/stdlog.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>

#include <pthread.h>

#include "caller_state.h"
#include "descriptor_write.h"
#include "futex_lock.h"
#include "line_buffer.h"
#include "line_header.h"

namespace stdlog {
namespace {

using internal::ByteBuffer;
using internal::DescriptorKind;
using internal::ErrnoPreserved;
using internal::Operand;

// Lines up to this size are built inside the logger's state, so a typical
// line needs no heap memory at all; longer ones move the line buffer to the
// heap.
constexpr std::size_t kInlineLineBytes = 512;

// A heap line buffer grown past this is freed after its line, so one long
// line does not keep its memory for the life of the process.
constexpr std::size_t kLineBufferBound = std::size_t{64} << 10;

// The whole logger. It is constant-initialised, so it is ready before any code
// of the process runs, and trivially destructible, so it is never torn down
// while static destructors or other threads may still log.
struct LoggerState {
  internal::FutexLock lock;
  // The sink's kind, for PrintLine to skip the discard sink without the lock.
  std::atomic<Sink::Kind> sink_kind{Sink::Kind::kDescriptor};
  // Held, besides the lock, by whoever changes the configuration below; by
  // the getters, by the refresh of the header's local time and by fork(), so
  // that none of them sees a change half made.
  internal::FutexLock config_guard;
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
  ByteBuffer<kInlineLineBytes> line;  // reused from line to line
};

static_assert(std::is_trivially_destructible_v<LoggerState>, "the logger must outlive static destruction");

constinit LoggerState state;

// How deep this thread is inside the logger. Above zero, a line it logs comes
// from a LineSink or a signal handler that interrupted the logger, and is
// dropped: the lock is (or is about to be) this thread's own. Initial-exec,
// so reaching it costs no call (the dynamic loader keeps room for a few such
// bytes even in a library opened with dlopen()).
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned char depth = 0;

// Marks the thread as inside the logger for its lifetime, behind signal
// fences, so that a signal handler on the thread sees the mark.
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

// A call that may write: inside the logger, errno kept.
struct WritingCall {
  InsideLogger inside;
  ErrnoPreserved keep_errno;
};

// Discarding(), without the call through the dynamic loader's table.
bool SinkDiscards() noexcept { return state.sink_kind.load(std::memory_order_relaxed) == Sink::Kind::kDiscard; }

void CountDropped() noexcept { state.dropped.fetch_add(1, std::memory_order_relaxed); }

// Converts the clock to local time for the header, once a second, under the
// guard, so that fork() never leaves a child with the C library's time zone
// lock taken by a conversion of ours.
[[gnu::noinline]] void RefreshHeader(std::time_t now) noexcept {
  const internal::CancellationDisabled no_cancellation;  // tzset() may read the zone's file
  const std::lock_guard guard(state.config_guard);
  state.header.Refresh(now);
}

// Copies bytes to out and returns the end of the copy.
inline char* Put(char* out, std::string_view bytes) noexcept {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());  // memcpy from a null view is undefined
  return out + bytes.size();
}

// Builds prefix, header, the operands joined by one blank and a newline into
// the line buffer, in place of its contents. False when the line does not fit
// in memory.
bool ComposeLine(std::time_t now, std::span<const Operand> operands) noexcept {
  std::size_t size = state.prefix.size() + internal::kMaxHeaderSize + 1;
  bool too_long = false;
  for (const Operand& operand : operands) {
    too_long |= __builtin_add_overflow(size, operand.text().size(), &size);
    too_long |= __builtin_add_overflow(size, 1, &size);
  }
  if (too_long || !state.line.Reserve(size)) return false;
  const bool has_header = (state.flags & (kDate | kTime)) != 0;
  if (has_header && state.header.Stale(now)) [[unlikely]]
    RefreshHeader(now);
  state.line.Rewrite([&](char* out) noexcept {
    out = Put(out, state.prefix.View());
    if (has_header) out = Put(out, state.header.Text(state.flags));
    for (std::size_t i = 0; i < operands.size(); ++i) {
      if (i != 0) *out++ = ' ';
      out = Put(out, operands[i].text());
    }
    *out++ = '\n';  // a message always gets its newline here, so none is ever missing
    return out;
  });
  return true;
}

// Looks at the descriptor sink the first time a line needs it: the default,
// standard error, before the host has set any sink.
void CheckDescriptor() noexcept {
  const DescriptorKind kind = internal::ClassifyDescriptor(state.sink.descriptor());
  const internal::WriteMethod method = internal::ChosenWriteMethod();
  const std::lock_guard guard(state.config_guard);
  state.descriptor_kind = kind;
  state.write_method = method;
}

// Writes the line buffer to the descriptor sink, or drops and counts it.
void WriteToDescriptor() noexcept {
  if (state.descriptor_kind <= DescriptorKind::kClosed) [[unlikely]] {
    if (state.descriptor_kind == DescriptorKind::kUnchecked) CheckDescriptor();
    if (state.descriptor_kind == DescriptorKind::kClosed) return CountDropped();
  }
  internal::WriteMethod method = state.write_method;
  const internal::WriteResult result =
      internal::WriteLine(state.sink.descriptor(), state.descriptor_kind, method, state.line.View());
  if (method != state.write_method) [[unlikely]] {
    // The descriptor takes only plain writes: its later lines go out so at once.
    const std::lock_guard guard(state.config_guard);
    state.write_method = method;
  }
  if (result == internal::WriteResult::kWritten) [[likely]]
    return;
  CountDropped();
  if (result == internal::WriteResult::kDescriptorClosed) {
    // Whatever is opened under this number later is not ours to write to.
    const std::lock_guard guard(state.config_guard);
    state.descriptor_kind = DescriptorKind::kClosed;
  }
}

// Whether this thread took the configuration guard for fork(). It does unless
// it holds the guard already: a fork() from a signal handler that interrupted
// it must not wait for the guard, which only this thread can release.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool guard_taken_for_fork = false;

void BeforeFork() noexcept {
  ++depth;  // a signal handler that logs now must not wait for the guard
  guard_taken_for_fork = !state.config_guard.HeldByThisThread();
  if (guard_taken_for_fork) state.config_guard.lock();
}
void AfterForkInParent() noexcept {
  if (guard_taken_for_fork) state.config_guard.unlock();
  --depth;
}
// Only the forking thread lives on in the child: the lock and the guard are
// held there by nobody, unless by that thread, and a line another thread was
// building is nobody's to finish.
void AfterForkInChild() noexcept {
  const std::uint32_t before = internal::ForgetParentsNumber();
  if (!state.lock.ForkedChild(before)) state.line.Abandon();  // it may be half way to a bigger block
  state.config_guard.ForkedChild(before);
  if (guard_taken_for_fork) state.config_guard.unlock();
  --depth;
}

// Registered when the library is loaded (and dropped if it is unloaded). Also
// looks at standard error now, before the host can open another file under
// its number; the configuration itself needs no start-up code.
[[gnu::constructor]] void AtLoad() noexcept {
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  const WritingCall call;
  const std::lock_guard hold(state.lock);
  if (state.sink.kind() == Sink::Kind::kDescriptor && state.descriptor_kind == DescriptorKind::kUnchecked) {
    CheckDescriptor();
  }
}

}  // namespace

[[gnu::hot]] void internal::PrintOperands(std::span<const Operand> operands) noexcept {
  if (SinkDiscards()) return;
  if (depth != 0) [[unlikely]]
    return CountDropped();
  const WritingCall call;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // before the lock, so waiting does not skew the stamp
  const std::lock_guard hold(state.lock);
  const Sink::Kind kind = state.sink.kind();
  if (kind == Sink::Kind::kDiscard) return;  // set meanwhile
  if (!ComposeLine(now.tv_sec, operands)) {
    CountDropped();
  } else if (kind == Sink::Kind::kDescriptor) {
    WriteToDescriptor();
  } else {
    const internal::CancellationDisabled no_cancellation;  // the host's code may reach cancellation points
    state.sink.host_sink()->WriteLine(state.line.View());
  }
  state.line.ShrinkIfAbove(kLineBufferBound);
}

[[gnu::hot]] bool internal::Discarding() noexcept { return SinkDiscards(); }

std::uint64_t DroppedLines() noexcept { return state.dropped.load(std::memory_order_relaxed); }

void SetSink(Sink sink) noexcept {
  if (depth != 0) return;
  const WritingCall call;
  DescriptorKind kind = DescriptorKind::kUnchecked;
  internal::WriteMethod method = internal::WriteMethod::kMaskSignal;
  if (sink.kind() == Sink::Kind::kDescriptor) {
    kind = internal::ClassifyDescriptor(sink.descriptor());
    method = internal::ChosenWriteMethod();
  }
  const std::lock_guard hold(state.lock);
  const std::lock_guard guard(state.config_guard);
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
  const std::lock_guard guard(state.config_guard);
  return state.sink;
}

void SetPrefix(std::string_view prefix) noexcept {
  if (depth != 0) return;
  const WritingCall call;
  ByteBuffer<0> replacement;
  if (!replacement.Reserve(prefix.size())) return;
  replacement.Rewrite([prefix](char* out) noexcept { return Put(out, prefix); });
  {
    const std::lock_guard hold(state.lock);
    const std::lock_guard guard(state.config_guard);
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
      const std::lock_guard guard(state.config_guard);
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
  const std::lock_guard guard(state.config_guard);
  state.flags = flags;
}

unsigned GetFlags() noexcept {
  if (depth != 0) return state.flags;
  const InsideLogger inside;
  const std::lock_guard guard(state.config_guard);
  return state.flags;
}

}  // namespace stdlog
