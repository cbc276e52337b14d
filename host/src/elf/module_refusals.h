// The loader's own words for what it refuses, beyond the damage the file
// checks name, and the one form of its messages.
#pragma once

#include <sayhello/result.h>

#include <string>
#include <vector>

namespace sayhello::internal {

// A library without the compatibility note.
inline Failure NoNote() {
  return Failure(FailureKind::kNotAModule,
                 "not built as a SayHello module (no compatibility note): build it with sayhello_add_module(), which "
                 "compiles the note in");
}

// What a module that gets SayHelloPlugin wrong is told to write instead.
inline constexpr char kDefinePlugin[] =
    "define it at global scope in one source file as "
    "[[gnu::visibility(\"default\")]] extern constinit const SayHello SayHelloPlugin{};";

// A module whose dynamic symbols do not define SayHelloPlugin, with the one
// declaration that does. The usual mistakes (no extern, hidden visibility, a
// namespace around it) all leave the symbol out of the table.
inline Failure NoPlugin() {
  return Failure(FailureKind::kNotAModule, std::string("it does not export SayHelloPlugin: ") + kDefinePlugin);
}

// A module whose SayHelloPlugin is something else than a SayHello a host can
// call (a function, a pointer, a byte): what it is instead, and the one
// declaration that makes it one.
inline Failure PluginNotASayHello(const std::string& what) {
  return Failure(FailureKind::kNotAModule,
                 "its SayHelloPlugin is not a SayHello object (" + what + "): " + kDefinePlugin);
}

// A module that needs a library the dynamic loader would not find: "it needs
// libfoo.so.1, which cannot be found", or, where it needs it through other
// libraries, "it needs libbar.so.2, which needs libfoo.so.1, which cannot be
// found". through: the libraries from the module's own need on.
inline Failure LibraryNotFound(const std::vector<std::string>& through, const std::string& name) {
  std::string cause = "it needs ";
  for (const std::string& library : through) cause += library + ", which needs ";
  return Failure(FailureKind::kIncompatible, cause + name + ", which cannot be found");
}

// "cannot load module 'PATH': CAUSE", the message of every failure to load
// or check a module, which sayhello-inspect shows too.
inline Failure LoadFailure(const std::string& path, const Failure& cause) {
  return cause.Prefixed("cannot load module '" + path + "': ");
}

}  // namespace sayhello::internal
