// The loader's own words for what it refuses, beyond the damage the file
// checks name, and the one form of its messages.
#pragma once

#include <sayhello/result.h>
#include <sayhello/say_hello.h>

#include <string>

namespace sayhello::internal {

// A library without the compatibility note.
inline Failure NoNote() { return Failure("not built as a SayHello module (no compatibility note)"); }

// A module whose dynamic symbols do not define SayHelloPlugin.
inline Failure NoPlugin() { return Failure(std::string("it does not export ") + kPluginSymbol); }

// "cannot load module 'PATH': CAUSE", the message of every failure to load
// or check a module, which sayhello-inspect shows too.
inline Failure LoadFailure(const std::string& path, const Failure& cause) {
  return Failure("cannot load module '" + path + "': " + cause.message());
}

}  // namespace sayhello::internal
