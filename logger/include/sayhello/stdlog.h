// The process logger: one line logger per process, shared by the host and by
// every module it loads (they all link this one shared library, so the
// dynamic loader gives the process one configuration, one lock, one buffer).
//
// Each line is: prefix, header, message, newline, written to the sink in one
// write request under the logger's lock, by the thread that logs it; a
// print-line returns once its line has been written. The header for the
// default flags is the local date and time, "YYYY/MM/DD HH:MM:SS ". Out
// of the box the sink is standard error, the prefix is empty and the flags
// are kDate | kTime.
//
//   stdlog::PrintLine("hello", name, 42);   // "2026/12/14 17:42:00 hello World 42\n"
//   stdlog::SetPrefix("[host] ");
//   stdlog::SetFlags(stdlog::kTime);
//   stdlog::SetSink(stdlog::Sink::Descriptor(log_fd));
//
// Logging never fails the caller: a line that cannot be written is dropped
// and counted (DroppedLines). Every function here is safe to call from any
// thread at any time: a line logged from inside the logger on the same thread
// (a LineSink, a signal handler) is dropped instead of waited for, a
// cancelled thread finishes its line first, and fork() never waits for a
// line. Asynchronous cancellation is not supported.
//
// What can wait, and for what:
// - PrintLine waits for the lock while another thread writes its line, then
//   for the write of its own: for whatever those writes wait for (a full
//   pipe, a slow device, a LineSink). A thread waiting for the lock sleeps,
//   and each release of the lock wakes one sleeper, which then takes the
//   lock as any thread that logs does.
// - SetSink, SetPrefix and SetFlags take the lock, so they wait for the line
//   being written, like PrintLine.
// - GetSink, GetPrefix and GetFlags never wait for a line: they take only the
//   configuration's own guard, which is held for a few stores, a copy of the
//   prefix or the once-a-second conversion of the clock to local time.
//   GetPrefix allocates its copy.
// - DroppedLines never waits.
// A thread that cannot run (stopped, in a signal handler, starved at a low
// priority) holds up others while it holds the lock or the guard, and, once
// a release has woken it to take the lock, the threads still asleep for the
// lock until it runs; threads that log meanwhile take the lock as usual.
//
// The header's time follows the TZ environment variable as localtime() does:
// a line logged after TZ changed calls tzset() and is stamped in the new
// zone.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#define STDLOG_API __attribute__((visibility("default")))

namespace stdlog {

// Header flags: which fields stand in front of each message. Other bits carry
// no meaning.
inline constexpr unsigned kDate = 1;  // "YYYY/MM/DD "
inline constexpr unsigned kTime = 2;  // "HH:MM:SS "
inline constexpr unsigned kStandardFlags = kDate | kTime;

// A destination supplied by the host. The logger calls WriteLine once per
// line, under its lock, on the thread that logged the line, with the whole
// line including its newline; lines never overlap. The logger does not own
// it: it must stay alive until another sink is set.
class STDLOG_API LineSink {
 public:
  virtual void WriteLine(std::string_view line) noexcept = 0;

 protected:
  LineSink() = default;
  LineSink(const LineSink&) = default;
  LineSink& operator=(const LineSink&) = default;
  ~LineSink() = default;
};

// Modules derive from LineSink: its objects are one pointer to its table of
// virtual functions, whose one entry is WriteLine.
static_assert(sizeof(LineSink) == sizeof(void*) && std::is_polymorphic_v<LineSink>);

// Where the logger's lines go: a file descriptor, nowhere, or a LineSink.
class Sink {
 public:
  enum class Kind : unsigned char { kDescriptor, kDiscard, kHost };

  // Lines are written to fd, which the logger never closes. Write failures
  // drop the line; a pipe whose reader is gone never raises SIGPIPE.
  static constexpr Sink Descriptor(int fd) noexcept { return Sink(Kind::kDescriptor, fd, nullptr); }
  // Lines are neither formatted nor written.
  static constexpr Sink Discard() noexcept { return Sink(Kind::kDiscard, -1, nullptr); }
  static constexpr Sink Host(LineSink& sink) noexcept { return Sink(Kind::kHost, -1, &sink); }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr int descriptor() const noexcept { return fd_; }         // kDescriptor only, else -1
  constexpr LineSink* host_sink() const noexcept { return host_; }  // kHost only, else null

  friend constexpr bool operator==(const Sink&, const Sink&) = default;

 private:
  constexpr Sink(Kind kind, int fd, LineSink* host) noexcept : kind_(kind), fd_(fd), host_(host) {}

  // Sink crosses the library's binary interface by value: an accidental
  // change of its layout is a compile error, not a silent break.
  static consteval void PinLayout() noexcept {
    static_assert(sizeof(Sink) == 16 && alignof(Sink) == 8 && std::is_trivially_copyable_v<Sink>);
    static_assert(offsetof(Sink, kind_) == 0 && offsetof(Sink, fd_) == 4 && offsetof(Sink, host_) == 8);
  }

  Kind kind_;
  int fd_;
  LineSink* host_;
};

// Configuration. Changes apply from the next line on. A descriptor that is
// not open when it is set as the sink (standard error, the default: when the
// logger is loaded or first logs) never receives a line, even once another
// file is opened under its number; nor does one that a write has found
// closed. Their lines are dropped and counted. Setting the sink again looks
// at the descriptor afresh. From inside a LineSink (or a signal handler that
// interrupted the logger) the setters do nothing.
STDLOG_API void SetSink(Sink sink) noexcept;
STDLOG_API Sink GetSink() noexcept;
STDLOG_API void SetPrefix(std::string_view prefix) noexcept;  // keeps the old one if memory runs out
STDLOG_API std::string GetPrefix();
STDLOG_API void SetFlags(unsigned flags) noexcept;
STDLOG_API unsigned GetFlags() noexcept;

// Lines dropped since the process started: lines logged from inside the
// logger on the same thread (a LineSink that logs, a signal handler that
// interrupted a line), and lines whose write failed or whose descriptor was
// not open (see SetSink). Counted across the whole process.
STDLOG_API std::uint64_t DroppedLines() noexcept;

// What PrintLine expands to in the caller's code. Not for hosts to call, but
// part of the library's binary interface (version node STDLOG_1 of its symbol
// map), since every module built against this header calls it.
namespace internal {

// True while the sink is the discard sink. Read without the lock.
STDLOG_API bool Discarding() noexcept;

// One operand of a line, in its default textual form: text is its bytes
// unchanged (no quoting, no escaping, no encoding check); a number is its
// plain decimal form; a bool is "true" or "false"; a char is its one byte.
class Operand {
 public:
  Operand(std::string_view text) noexcept : text_(text) {}
  Operand(const std::string& text) noexcept : text_(text) {}
  Operand(const char* text) noexcept : text_(text != nullptr ? std::string_view(text) : std::string_view()) {}
  Operand(char byte) noexcept : inline_size_(1) { digits_[0] = byte; }
  Operand(bool value) noexcept : text_(value ? "true" : "false") {}
  template <class Number>
  requires(std::integral<Number> || std::floating_point<Number>) Operand(Number value)
  noexcept {
    const auto result = std::to_chars(digits_, digits_ + sizeof digits_, value);
    inline_size_ = static_cast<unsigned char>(result.ptr - digits_);
  }

  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  std::string_view text() const noexcept { return inline_size_ != 0 ? std::string_view(digits_, inline_size_) : text_; }

 private:
  // Every module built against this header lays operands out for
  // PrintOperands: an accidental change of the layout is a compile error,
  // not a silent break of the binary interface.
  static consteval void PinLayout() noexcept {
    static_assert(sizeof(Operand) == 72 && alignof(Operand) == 8 && std::is_standard_layout_v<Operand>);
    static_assert(offsetof(Operand, text_) == 0 && offsetof(Operand, inline_size_) == 16 &&
                  offsetof(Operand, digits_) == 17);
  }

  std::string_view text_;
  unsigned char inline_size_ = 0;
  char digits_[48];  // wide enough for any long double in shortest form
};

// Writes one line whose message is the operands joined by one blank, followed
// by a newline. The non-template form of PrintLine.
STDLOG_API void PrintOperands(std::span<const Operand> operands) noexcept;

}  // namespace internal

// Writes one line: the operands joined by one blank, then a newline.
template <class... Operands>
requires(sizeof...(Operands) > 0) void PrintLine(const Operands&... operands) noexcept {
  if (internal::Discarding()) return;  // nothing is formatted for the discard sink
  const internal::Operand parts[] = {internal::Operand(operands)...};
  internal::PrintOperands(parts);
}

}  // namespace stdlog
