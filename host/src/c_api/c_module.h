// What a sayhello_module handle holds: a Module of the C++ interface, and its
// plugin and whether it is sandboxed, kept for the calls.
#pragma once

#include <sayhello/module_loader.h>
#include <sayhello/sayhello.h>

struct sayhello_module {
  sayhello::Module module;
  const SayHello* plugin;
  bool sandboxed;
};
