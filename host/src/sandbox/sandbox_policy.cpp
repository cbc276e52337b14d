#include "sandbox/sandbox_policy.h"

#include <cerrno>
#include <cstdint>

#include <seccomp.h>

#include "sandbox/sandbox_protocol.h"

namespace sayhello::internal::sandbox {
namespace {

// The system calls allowed whatever their arguments.
constexpr int kAllowed[] = {
    // Memory, as the C library's allocator and the dynamic loader use it.
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
    // The clock (where the vDSO does not answer), sleeping and waiting on
    // memory: the time-zone data was read before confinement.
    SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
    SCMP_SYS(futex), SCMP_SYS(sched_yield), SCMP_SYS(restart_syscall),
    // Signals to itself (abort, raise) and returning from a handler.
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(getpid), SCMP_SYS(gettid),
    // Exiting.
    SCMP_SYS(exit), SCMP_SYS(exit_group)};

// The first argument, a descriptor or a process id, equals value.
constexpr scmp_arg_cmp FirstArgumentIs(scmp_datum_t value) noexcept { return {0, SCMP_CMP_EQ, value, 0}; }

// Adds rules to a filter, keeping the first failure.
class Rules {
 public:
  explicit Rules(scmp_filter_ctx filter) noexcept : filter_(filter) {}

  void Allow(int call) noexcept { Keep(seccomp_rule_add_array(filter_, SCMP_ACT_ALLOW, call, 0, nullptr)); }
  void Allow(int call, scmp_arg_cmp condition) noexcept {
    Keep(seccomp_rule_add_array(filter_, SCMP_ACT_ALLOW, call, 1, &condition));
  }

  // Fails the call with errno set to error, instead of trapping it.
  void Refuse(int call, int error) noexcept {
    Keep(seccomp_rule_add_array(filter_, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call, 0, nullptr));
  }

  int error() const noexcept { return error_; }

 private:
  void Keep(int result) noexcept {
    if (error_ == 0) error_ = result;
  }

  scmp_filter_ctx filter_;
  int error_ = 0;
};

// Frees the filter's description when it goes out of scope; the filter
// loaded stays.
class Filter {
 public:
  Filter() noexcept : context_(seccomp_init(SCMP_ACT_TRAP)) {}
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  ~Filter() {
    if (context_ != nullptr) seccomp_release(context_);
  }
  scmp_filter_ctx get() const noexcept { return context_; }

 private:
  scmp_filter_ctx context_;
};

}  // namespace

int Confine(pid_t self, const char** step) noexcept {
  const Filter filter;
  *step = "seccomp_init";
  if (filter.get() == nullptr) return -ENOMEM;
  // A call made through another architecture's entry (int 0x80) is trapped
  // and reported like any other, instead of killing the process unexplained.
  *step = "seccomp_attr_set";
  if (const int error = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP); error != 0) {
    return error;
  }
  if (const int error = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); error != 0) return error;

  Rules rules(filter.get());
  for (const int call : kAllowed) rules.Allow(call);
  // The channel: frames in and out. Nothing else is open but standard input,
  // output and error, which are /dev/null: what the C++ runtime prints as it
  // terminates a process goes there.
  rules.Allow(SCMP_SYS(read), FirstArgumentIs(kChannelFd));
  rules.Allow(SCMP_SYS(sendto), FirstArgumentIs(kChannelFd));
  rules.Allow(SCMP_SYS(sendmsg), FirstArgumentIs(kChannelFd));
  rules.Allow(SCMP_SYS(write), FirstArgumentIs(1));
  rules.Allow(SCMP_SYS(write), FirstArgumentIs(2));
#ifdef SAYHELLO_SANITIZED
  // The sanitizers' runtime checks whether memory can be read by writing it
  // to a pipe of its own (UndefinedBehaviorSanitizer does, for the dynamic
  // type of each object it checks): sanitizer builds, which are for tests,
  // allow that too, and the query of the signal stack AddressSanitizer
  // makes before every call that does not return (_exit, abort, throw).
  rules.Allow(SCMP_SYS(pipe2));
  rules.Allow(SCMP_SYS(write));
  rules.Allow(SCMP_SYS(close));
  rules.Allow(SCMP_SYS(sigaltstack));
  // ThreadSanitizer reads where each newly loaded library's file lies, which
  // it manages without.
  rules.Refuse(SCMP_SYS(readlink), ENOENT);
#endif
  // Signals only to itself.
  rules.Allow(SCMP_SYS(tgkill), FirstArgumentIs(static_cast<scmp_datum_t>(self)));
  *step = "seccomp_rule_add";
  if (rules.error() != 0) return rules.error();

  // libseccomp sets no-new-privileges first (SCMP_FLTATR_CTL_NNP, on by
  // default).
  *step = "seccomp_load";
  return seccomp_load(filter.get());
}

}  // namespace sayhello::internal::sandbox
