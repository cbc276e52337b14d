// The modules loaded through this loader, by the identity of their files.
#pragma once

#include <sayhello/result.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "elf/module_file.h"
#include "loading/descriptor_load.h"
#include "system/descriptor.h"

namespace sayhello::internal {

// What the dynamic loader is handed to load one module: the descriptor of its
// checked bytes, and those of the libraries to load before it, each with the
// name the module needs it by; and the real paths of all, for messages.
struct LoadableModule {
  Descriptor module;
  std::string real_path;
  // The module's file itself where module is a copy of it: open while the
  // module is loaded, so that the file's identity, by which a later load
  // finds the module, cannot pass to a file made after it is deleted.
  Descriptor file;
  std::vector<Descriptor> libraries;
  std::vector<std::string> needed;         // by library, in the same order
  std::vector<std::string> library_paths;  // by library, in the same order

  // The libraries as the descriptor load takes them.
  std::vector<LibraryDescriptor> Libraries() const;
};

// A module file loaded through this loader. The dynamic loader knows it and
// its libraries by their descriptors' names (/proc/self/fd/N) and would take
// any later file opened under one of those names for them, so each descriptor
// stays open for as long as the dynamic loader may still hold its object
// under that name.
class LoadedFile {
 public:
  LoadedFile(FileId id, DescriptorObjects objects, LoadableModule descriptors) noexcept
      : id_(id), objects_(std::move(objects)), descriptors_(std::move(descriptors)) {}
  LoadedFile(const LoadedFile&) = delete;
  LoadedFile& operator=(const LoadedFile&) = delete;
  ~LoadedFile();

  void* handle() const noexcept { return objects_.module; }
  FileId id() const noexcept { return id_; }
  // Whether what the dynamic loader was handed for the module starts with
  // bytes: the file may have been written in place since it was loaded.
  bool Holds(Bytes bytes) const;
  bool pinned = false;  // guarded by the registry's lock

 private:
  FileId id_;
  DescriptorObjects objects_;  // what the dynamic loader loaded from descriptors_
  LoadableModule descriptors_;
};

// Every file loaded through this loader, by identity: loading a file that is
// loaded already gives the module loaded then, without a second copy.
class LoadedModules {
 public:
  // Never destroyed: modules may be released while the process exits.
  static LoadedModules& Instance();

  // The module whose file is id: the one loaded already, or the one prepare
  // makes loadable, loaded now. With verified, the bytes of id whose
  // signature was verified, the one loaded already is given only where it
  // was loaded from those very bytes.
  Result<std::shared_ptr<LoadedFile>> Load(FileId id, const std::function<Result<LoadableModule>()>& prepare,
                                           std::optional<Bytes> verified = std::nullopt);

  // Keeps file loaded until the process ends.
  void Pin(const std::shared_ptr<LoadedFile>& file);

  // Called by a LoadedFile going away, before it unloads: holds the lock
  // while it does.
  std::unique_lock<std::recursive_mutex> Forget(FileId id);
  // Called once the dynamic loader no longer knows any object by fd's name.
  void FreeName(int fd) { names_.erase(fd); }

 private:
  // Renumbers fd where its number names an object the dynamic loader still
  // knows (its descriptor was closed behind the loader's back), which the
  // dynamic loader would give back instead.
  Result<void> FreshName(Descriptor& fd);

  std::recursive_mutex mutex_;  // recursive: a module's initialiser may load another module
  std::map<FileId, std::weak_ptr<LoadedFile>> files_;
  std::vector<std::shared_ptr<LoadedFile>> pinned_;
  std::set<int> names_;  // descriptors whose names the dynamic loader knows
};

}  // namespace sayhello::internal
