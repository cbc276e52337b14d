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
// and looks up SayHelloPlugin. Libraries it loads for the module from the
// module's folder are checked and loaded the same way. Every failure comes
// back as a message. A module is code the host chooses to run: the checks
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
  // for the module from the module's folder (LIBRARY.minisig beside it),
  // unless the process has it loaded already or it lies in one of the
  // dynamic loader's default folders (/usr/lib/x86_64-linux-gnu, ...).
  std::span<const TrustedKey> trusted_keys{};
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

  // The module's SayHelloPlugin. Loading the same file again yields the same object.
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

 private:
  friend struct internal::ModuleAccess;
  explicit Module(internal::ModuleState* state) noexcept : state_(state) {}

  internal::ModuleState* state_;  // shared by the copies, never null
};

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
