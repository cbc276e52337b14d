// Loading a SayHello module into the host process.
//
//   auto loaded = sayhello::LoadModule(path);
//   if (!loaded) {
//     std::fprintf(stderr, "%s\n", loaded.error().c_str());  // names the file and the cause
//     return 1;
//   }
//   const SayHello& plugin = loaded->plugin();
//   std::string answer = plugin.CallMe("World");
//
// The loader reads the file once and checks what it read before the dynamic
// loader sees it (an ELF shared library for x86-64 Linux, intact, carrying a
// compatibility note that matches this host), has the dynamic loader load a
// sealed copy of exactly those bytes with immediate binding and local scope,
// and looks up SayHelloPlugin. The libraries the module needs from outside
// the dynamic loader's default folders, wherever its run path leads, are
// found, checked and loaded by the loader the same way. Every failure comes
// back as a Failure: a kind to branch on (sayhello::FailureKind, result.h) and
// a message that names the file, the cause and the fix. A module is code the host chooses to run: the checks
// refuse damage and mismatch, not malice. With trusted keys given, a module
// loads only when a signature by one of them verifies over its bytes, before
// anything else reads them (see trusted_key.h).
#pragma once

#include <sayhello/module_metadata.h>
#include <sayhello/result.h>
#include <sayhello/say_hello.h>
#include <sayhello/trusted_key.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#define SAYHELLO_LOADER_API __attribute__((visibility("default")))

namespace sayhello {

namespace internal {
struct ModuleAccess;
struct ModuleState;
}  // namespace internal

// LoadOptions::struct_size: how large the LoadOptions of the caller's header
// is. Made only explicitly and only from a std::size_t, so that options
// written by position (LoadOptions{true}) do not compile, rather than fill it.
class LoadOptionsSize {
 public:
  template <class Bytes>
  requires std::same_as<Bytes, std::size_t>
  explicit constexpr LoadOptionsSize(Bytes bytes) noexcept : bytes_(bytes) {}

  constexpr std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::size_t bytes_;
};

// How LoadModule loads a module. Pass it as an aggregate, naming the fields
// you set (fields by position do not compile):
//
//   auto loaded = sayhello::LoadModule(path, {.isolate = true});
//
// Binary compatibility: fields are only ever appended, after the last one
// below, and struct_size stays first. It records how large the caller's
// LoadOptions is, so that the loader reads only the fields the caller's
// header has: a host built against an older header keeps working with a newer
// loader, which takes the defaults for the fields that host does not know. A
// loader older than the host's header refuses to load ("the host was built
// against a newer loader") rather than ignore an option it cannot read. Leave
// struct_size at its default.
struct LoadOptions {
  LoadOptionsSize struct_size{sizeof(LoadOptions)};
  // By default a loaded module stays in the process until it exits, since
  // references, virtual tables and code of the module may outlive any handle.
  // Set this to unload it when the last Module referring to it is destroyed;
  // nothing obtained from it may be used after that.
  bool unload_when_released = false;
  // Set this to load the module first in a helper process of its own, which
  // runs its initialiser and looks up SayHelloPlugin, with the logger
  // discarding there. A module that crashes, exits or does not finish within
  // the time limit then fails to load with a message saying so, and only a
  // module that loaded there is loaded in the host. It catches faults while
  // loading, not malice: the module is still loaded in the host afterwards.
  // Nothing the module starts in the helper outlives it.
  bool isolate = false;
  // A limit too large to reach (milliseconds::max()) is no limit.
  std::chrono::milliseconds isolation_time_limit = std::chrono::seconds(10);
  // The keys whose signatures the host accepts (ReadTrustedKey), which must
  // outlive the call. With none, nothing is asked of signatures. With any,
  // the module loads only when MODULE.minisig, beside the path given, is a
  // signature by one of them that verifies over the whole file, and its
  // trusted comment with it; the signature is verified first, over the bytes
  // that are then checked and loaded. So must each library the loader loads
  // for the module (LIBRARY.minisig beside the path it is found at): every
  // one found outside the dynamic loader's default folders
  // (/usr/lib/x86_64-linux-gnu, ...), however the run path spells its way
  // there, unless the process has it loaded already.
  std::span<const TrustedKey> trusted_keys{};
  // Set this to run the module confined in a helper process of its own for
  // its whole life: it is never loaded in the host (isolate is then moot).
  // See "Sandboxed modules" below for what that gives and what it does not.
  bool sandbox = false;
  // Sandbox only: how long loading (the initialiser included) may take,
  // counted once the helper has started.
  std::chrono::milliseconds sandbox_load_time_limit = std::chrono::seconds(10);
  // Sandbox only: how long one CallMe may take, from when its turn comes (see
  // below). A limit too large to reach (milliseconds::max()) is no limit.
  std::chrono::milliseconds sandbox_call_time_limit = std::chrono::seconds(10);
  // Sandbox only: the helper's address space, in bytes (0: no limit of its
  // own). Sanitizer builds of the helper ignore it: their shadow memory
  // needs terabytes of address space.
  std::uint64_t sandbox_memory_limit = std::uint64_t{1} << 30;
  // Sandbox only: the processor time the helper may use over its whole life
  // (0: no limit of its own). Module code runs there only while it loads and
  // while a call is under way, each bounded by its time limit above, and it
  // can start no thread or process; so no limit is the default, which a host
  // that calls a module for months needs.
  std::chrono::seconds sandbox_cpu_time_limit = std::chrono::seconds(0);
  // New fields go here, each with a default that keeps the behaviour of a
  // host that does not set it.
};

// A loaded module, made only by LoadModule. Copies share it, and a Module
// always refers to a loaded module (moving one copies it).
//
// Binary compatibility: a Module holds one pointer to the loader's state of
// the module, and its accessors, copies and destruction are functions of the
// loader library, so later versions add accessors and state without changing
// what a host holds.
class SAYHELLO_LOADER_API Module {
 public:
  Module(const Module& other) noexcept;
  Module& operator=(const Module& other) noexcept;
  ~Module();

  // The module's SayHelloPlugin. Loading the same file again in the process
  // yields the same object; a sandboxed load, an object of its own.
  const SayHello& plugin() const noexcept;
  // The real absolute path of the file that was checked and loaded.
  const std::string& path() const noexcept;
  // The name, version and description the module was built with; empty
  // fields where it was built without them.
  const ModuleMetadata& metadata() const noexcept;
  // The ID of the trusted key whose signature the module was loaded by, as
  // minisign prints it ("EB2D5F730FD81906"), and the signature's trusted
  // comment, verified with it; both empty where it was loaded without
  // trusted keys.
  const std::string& signing_key_id() const noexcept;
  const std::string& trusted_comment() const noexcept;

  // Sandboxed modules only (see below): whether the helper has failed, and
  // why ("crashed with SIGSEGV in CallMe"). Never failed, and an empty
  // cause, for a module loaded in the process.
  bool failed() const noexcept;
  std::string failure() const;
  // Whether the module runs in a sandbox helper.
  bool sandboxed() const noexcept;

 private:
  friend struct internal::ModuleAccess;
  explicit Module(internal::ModuleState* state) noexcept : state_(state) {}

  internal::ModuleState* state_;  // shared by the copies, never null
};

// Sandboxed modules ({.sandbox = true}).
//
// The module is checked as for any load, then loaded, from exactly the bytes
// checked, only in a helper process started for this load (each load starts
// a fresh one; the helper ends with the last Module referring to it, or with
// the host, however the host ends). plugin() is then an object of the
// loader's whose CallMe sends the name to the helper and returns the module's
// answer byte for byte; what the module logs there ("plugin init" while
// loading, its greeting per call) is written by this process's logger, with
// its prefix, flags and sink, in order, before LoadModule or that CallMe
// returns; they travel with its answer, so a line's time is when the host
// writes it. With the logger discarding nothing is written. Calls from
// several threads take turns over one channel: a call waits for the calls
// before it, each bounded by sandbox_call_time_limit, and its own limit
// counts from its turn. A host's sink may call the module: its call answers,
// and the line that call logs is dropped and counted, as in the process. A
// thread cancelled (deferred) in a call ends at its next cancellation point
// after the call, which completes.
//
// What the module can do there: answer calls, allocate memory (up to
// sandbox_memory_limit), read the clock, wait, log, exit. It cannot open
// files, use sockets other than its channel, start threads, processes or
// programs, signal other processes, ptrace or gain privileges; it holds no
// descriptor but its channel and /dev/null; it lies in a process group of its
// own. The confinement is in place before any code of the module runs: its
// initialisers and the resolvers run while relocating it included. It does
// not cover: what the module answers (any bytes, which the host must treat as
// untrusted input), how long and how much processor time a call takes up to
// its limits, the memory it uses up to its limit, or flaws of the kernel's
// system call interface that the allowed calls reach.
//
// Where a sandboxed CallMe differs from an in-process one: where the module
// crashes, exits, makes a forbidden system call, writes anything but the
// protocol to its channel, or does not answer within sandbox_call_time_limit,
// the host keeps running, that call returns an empty string, and failed() turns
// true for good with the cause in failure(): "crashed with SIGSEGV in CallMe",
// "exited with status 3 in CallMe", "made a forbidden system call: openat",
// "wrote garbage to its channel in CallMe", "did not answer within 10 s". Every
// later call returns an empty string at once, without the helper, which is
// gone. Loading the module again starts a fresh helper. A module that fails so
// while loading fails to load, with the same causes ("... while loading"). A
// sink's call runs in the helper once the call whose line the sink writes has
// been answered, not inside it. In a child forked from the host without exec,
// CallMe returns an empty string and failed() is true ("was called in a process
// forked from the one that loaded it"): the helper stays the parent's, and ends
// with it.
//
// A loaded module, or the message that says which file failed and why.
using LoadResult = Result<Module>;

// Checks the file at path without loading it: the same checks LoadModule runs
// before handing the file to the dynamic loader. Fails with the same message
// LoadModule would give.
SAYHELLO_LOADER_API Result<void> CheckModuleFile(const std::string& path);

// Loads the module at path. A path without a slash names a file in the
// current directory; no library search takes place.
SAYHELLO_LOADER_API LoadResult LoadModule(const std::string& path, const LoadOptions& options = {});

}  // namespace sayhello
