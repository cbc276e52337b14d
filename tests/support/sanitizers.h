// Test support: which sanitizer this build runs under. They change what some
// tests can see: ThreadSanitizer runs a signal handler only once its thread
// leaves a system call it does not intercept (the logger's futex waits and
// writes are such calls), and refuses to start threads in a child forked
// from a process with threads; AddressSanitizer keeps freed memory in
// quarantine, and takes the stack frames a cancelled thread unwinds for
// frames still in use.
#pragma once

namespace sayhello::testing {

// g++ says which sanitizer it builds with by a macro, clang by a feature.
#if defined(__has_feature)
#define SAYHELLO_TEST_HAS_FEATURE(feature) __has_feature(feature)
#else
#define SAYHELLO_TEST_HAS_FEATURE(feature) 0
#endif

inline constexpr bool kAddressSanitized =
#if defined(__SANITIZE_ADDRESS__) || SAYHELLO_TEST_HAS_FEATURE(address_sanitizer)
    true;
#else
    false;
#endif

inline constexpr bool kThreadSanitized =
#if defined(__SANITIZE_THREAD__) || SAYHELLO_TEST_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif

inline constexpr bool kSanitized = kAddressSanitized || kThreadSanitized;

}  // namespace sayhello::testing
