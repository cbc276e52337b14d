// What a module says about itself: recorded in its compatibility note when it
// is built, read by the loader without running any of its code.
//
// Binary compatibility: the loader makes every ModuleMetadata and hands it out
// by const reference (Module::metadata()), so fields are only ever appended,
// after the last one below: a host built against an older header reads the
// fields it knows, at the offsets it knows.
#pragma once

#include <string>

namespace sayhello {

struct ModuleMetadata {
  std::string name;  // empty where the module was built without metadata
  std::string version;
  std::string description;
};

}  // namespace sayhello
