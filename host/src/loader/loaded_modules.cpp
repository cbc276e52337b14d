/*
 * Keeps one registry, for the whole process, of modules loaded from descriptors, keyed by file
 * identity, so loading a file already loaded gives back its live LoadedFile. Load works under a
 * recursive lock: it reuses a live entry, or prepares the module, renumbers any descriptor whose
 * /proc/self/fd name the dynamic loader still knows, loads it and records the names. A
 * LoadedFile's destructor calls Forget to drop its expired entry and keeps the lock it returns
 * while unloading. It frees a descriptor's name only where the dynamic loader no longer has that
 * object loaded.
 */
#include "loader/loaded_modules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dlfcn.h>
#include <unistd.h>

#include "loading/loadable_copy.h"

namespace sayhello::internal {

std::vector<LibraryDescriptor> LoadableModule::Libraries() const {
  std::vector<LibraryDescriptor> descriptors;
  descriptors.reserve(libraries.size());
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    // Entries are paired by index, so needed and library_paths must be at least as long as
    // libraries.
    descriptors.push_back({needed[i], libraries[i].get(), library_paths[i]});
  }
  return descriptors;
}

LoadedModules& LoadedModules::Instance() {
  // Allocated and never deleted, so LoadedFile destructors that run while the process exits still
  // find it.
  static auto* modules = new LoadedModules;  // NOLINT(cppcoreguidelines-owning-memory)
  return *modules;
}

Result<void> LoadedModules::FreshName(Descriptor& fd) {
  if (!names_.contains(fd.get())) return Result<void>::Success();
  // Moved past the highest name in use: with names {5, 9}, a clashing descriptor 5 is renumbered
  // from 10.
  auto renumbered = NumberedFrom(std::move(fd), *names_.rbegin() + 1);
  if (!renumbered) return renumbered.failure();
  fd = std::move(renumbered).value();
  return Result<void>::Success();
}

Result<std::shared_ptr<LoadedFile>> LoadedModules::Load(FileId id,
                                                        const std::function<Result<LoadableModule>()>& prepare,
                                                        std::optional<Bytes> verified) {
  const std::lock_guard lock(mutex_);
  if (auto known = files_.find(id); known != files_.end()) {
    // The weak pointer expires once every holder has released the module; an expired entry falls
    // through to a fresh load, which the assignment below overwrites.
    if (auto loaded = known->second.lock()) {
      if (verified && !loaded->Holds(*verified)) {
        return Failure(
            FailureKind::kNotTrusted,
            "another version of this file is loaded already: it was written in place after that load, so the "
            "module loaded from it is not the one whose signature was verified");
      }
      return loaded;
    }
  }
  auto loadable = prepare();
  if (!loadable) return loadable.failure();
  for (Descriptor& library : loadable->libraries) {
    if (auto fresh = FreshName(library); !fresh) return fresh.failure();
  }
  if (auto fresh = FreshName(loadable->module); !fresh) return fresh.failure();

  const std::vector<LibraryDescriptor> libraries = loadable->Libraries();
  auto objects = LoadDescriptorObjects(loadable->module.get(), libraries);
  if (!objects) {
    return DynamicLoaderRefusal(objects.error(), loadable->module.get(), loadable->real_path, libraries);
  }
  // Names are recorded only after the dynamic loader accepted the load, so a refused load leaves
  // none of its numbers marked.
  names_.insert(loadable->module.get());
  for (const Descriptor& library : loadable->libraries) names_.insert(library.get());
  auto loaded = std::make_shared<LoadedFile>(id, std::move(objects).value(), std::move(loadable).value());
  files_[id] = loaded;
  return loaded;
}

void LoadedModules::Pin(const std::shared_ptr<LoadedFile>& file) {
  const std::lock_guard lock(mutex_);
  if (file->pinned) return;
  file->pinned = true;
  pinned_.push_back(file);
}

std::unique_lock<std::recursive_mutex> LoadedModules::Forget(FileId id) {
  std::unique_lock lock(mutex_);
  // Only an expired entry is erased: a newer LoadedFile for the same id may have taken its place
  // after this one lost its last reference.
  if (auto entry = files_.find(id); entry != files_.end() && entry->second.expired()) files_.erase(entry);
  return lock;
}

bool LoadedFile::Holds(Bytes bytes) const {
  // Reads in chunks of at most 64 KiB at explicit offsets, retrying on EINTR; 100 KiB is checked
  // as 64 then 36, and a read error or early end counts as a mismatch.
  std::vector<unsigned char> chunk(std::min<std::size_t>(bytes.size(), std::size_t{64} * 1024));
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t got = pread(descriptors_.module.get(), chunk.data(), std::min(chunk.size(), bytes.size() - at),
                              static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || std::memcmp(chunk.data(), bytes.data() + at, static_cast<std::size_t>(got)) != 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

LoadedFile::~LoadedFile() {
  LoadedModules& modules = LoadedModules::Instance();
  // The lock is held until the destructor ends, so no load can take a descriptor number while it
  // is being released.
  const auto lock = modules.Forget(id_);
  dlclose(objects_.module);
  // Still loaded (the host or another module holds it too): its name must
  // keep naming its bytes, so the descriptor stays open.
  auto release = [&modules](Descriptor& fd, const void* place) {
    if (StillLoaded(place, DescriptorName(fd.get()))) {
      fd.Release();
      return;
    }
    modules.FreeName(fd.get());
    fd.Reset();
  };
  release(descriptors_.module, objects_.module_place);
  for (std::size_t i = 0; i < descriptors_.libraries.size(); ++i) {
    release(descriptors_.libraries[i], objects_.library_places[i]);
  }
}

}  // namespace sayhello::internal
