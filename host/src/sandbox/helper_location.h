// Where the isolation helper lies: in the tree the loader library itself
// belongs to, and nowhere else, in a place only root or this user can change.
#pragma once

#include <sayhello/result.h>

#include <string>

namespace sayhello::internal {

// The real path of the folder the loader library lies in.
Result<std::string> LoaderFolder();

// The helper's path, from the loader library's own real path and the one
// layout that path is in: a build tree's lib/ (the helper in
// ../libexec/sayhello/) or an installation's library folder, such as
// lib/x86_64-linux-gnu/ (the helper in ../../libexec/sayhello/).
Result<std::string> HelperPath();

// Whether path and every folder above it can be changed by root or this
// process's user only: each owned by one of them and writable by no one else,
// but a folder that others may write to and that has the sticky bit, where
// others cannot remove or rename what they do not own. Fails naming the first
// that others could change.
Result<void> CheckChangeableOnlyByUs(const std::string& path);

}  // namespace sayhello::internal
