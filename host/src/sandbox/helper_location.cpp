/*
 * Finds the isolation helper's path from where the loader library itself lies, and checks that a
 * path can be changed only by root or the effective user. LoaderFolder asks dladdr for the file
 * holding its own code and resolves it with realpath; HelperPath appends a relative way chosen by
 * that folder's layout and normalises the result. CheckChangeableOnlyByUs walks from the path up
 * to "/", judging each step by lstat.
 */
#include "sandbox/helper_location.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/error_text.h"

namespace sayhello::internal {

Result<std::string> LoaderFolder() {
  Dl_info self{};
  char library[PATH_MAX];
  if (dladdr(reinterpret_cast<const void*>(&LoaderFolder), &self) == 0 || self.dli_fname == nullptr ||
      realpath(self.dli_fname, library) == nullptr) {
    return Failure(FailureKind::kResource, "cannot find the loader library's folder");
  }
  const std::string_view path = library;
  // Everything before the last '/': "/a/lib/libx.so" gives "/a/lib".
  return std::string(path.substr(0, path.rfind('/')));
}

Result<std::string> HelperPath() {
  auto found = LoaderFolder();
  if (!found) return found.failure();
  const std::string& folder = *found;
  // An installation's library folder first: where it is lib/ itself, both
  // layouts agree.
  constexpr std::string_view kInstalled = "/" SAYHELLO_INSTALL_LIBDIR;
  const auto beside = [&folder](std::string_view way) {
    return std::filesystem::path(folder + "/" + std::string(way)).lexically_normal().string();
  };
  // The installed suffix is tried first, since that library folder may itself end in "/lib".
  if (folder.ends_with(kInstalled)) return beside(SAYHELLO_LOAD_HELPER_FROM_LIBDIR);
  if (folder.ends_with("/lib")) return beside(SAYHELLO_LOAD_HELPER_FROM_BUILD_LIBDIR);
  return Failure(FailureKind::kResource,
                 "cannot find the isolation helper: the loader library lies in " + folder +
                     ", neither a build tree's lib/ nor an installation's " SAYHELLO_INSTALL_LIBDIR "/");
}

Result<void> CheckChangeableOnlyByUs(const std::string& path) {
  const uid_t us = geteuid();
  std::string at = path;
  for (;;) {
    struct stat status {};
    // lstat judges a symbolic link by its own owner and mode, not by its target's.
    if (lstat(at.c_str(), &status) != 0) return Failure(FailureKind::kResource, at + ": " + ErrorText(errno));
    if (status.st_uid != 0 && status.st_uid != us)
      return Failure(FailureKind::kResource, at + " belongs to another user");
    const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky_folder = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    if (others_write && !sticky_folder) return Failure(FailureKind::kResource, at + " can be changed by other users");
    if (at == "/") return Result<void>::Success();
    const std::size_t slash = at.rfind('/');
    // Steps to the parent: "/a/b" becomes "/a", and "/a" becomes "/" since its only slash is at 0.
    at.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace sayhello::internal
