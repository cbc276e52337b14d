// C++ symbol names as a reader knows them, for the loader's messages and
// sayhello-inspect's reports.
#pragma once

#include <string>

namespace sayhello::internal {

// A symbol's name as C++ source spells it ("SayHello::CallMe(...) const"),
// where it is a mangled C++ name that demangles; as it is otherwise.
std::string DemangledName(const std::string& symbol);

}  // namespace sayhello::internal
