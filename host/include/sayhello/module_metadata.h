// What a module says about itself: recorded in its compatibility note when it
// is built, read by the loader without running any of its code.
#pragma once

#include <string>

namespace sayhello {

struct ModuleMetadata {
  std::string name;         // empty where the module was built without metadata
  std::string version;
  std::string description;
};

}  // namespace sayhello
