#include "loaded_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sayhello::testing {

const SayHello& Greeter() {
  static const Module greeter = [] {
    LoadResult loaded = LoadModule(kPluginPath);
    if (!loaded) {
      ADD_FAILURE() << loaded.error();
      std::abort();  // nothing below can run without the module
    }
    return std::move(loaded).value();
  }();
  return greeter.plugin();
}

}  // namespace sayhello::testing
