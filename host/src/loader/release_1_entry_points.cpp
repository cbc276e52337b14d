// The entry points hosts built against the loader's releases 1.0 and 1.1
// call: LoadModule, CheckModuleFile, ReadTrustedKey and ParseTrustedKey
// returning those releases' Result, whose failures carry a message and no
// kind. Today's header tags its Result ([[gnu::abi_tag("kind")]]), which
// gives today's entry points names of their own; these keep the old names
// and layout, and answer as today's do, kind aside.
//
// This file sees those releases' result.h in place of today's (same names,
// other layout), so it reaches today's entry points only through
// release_1_bridge.h, whose functions hold no Result.
#include "loader/release_1/sayhello/result.h"
#define SAYHELLO_RESULT_H_  // keeps today's <sayhello/result.h> out of this file

#include <sayhello/module_loader.h>
#include <sayhello/trusted_key.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "loader/release_1_bridge.h"

namespace sayhello {
namespace {

template <class T>
Result<T> Rebuilt(std::optional<T> value, std::string message) {
  if (value) return std::move(*value);
  return Result<T>::Failure(std::move(message));
}

}  // namespace

Result<void> CheckModuleFile(const std::string& path) {
  std::string message;
  if (internal::CheckModuleFileParts(path, message)) return Result<void>::Success();
  return Result<void>::Failure(std::move(message));
}

LoadResult LoadModule(const std::string& path, const LoadOptions& options) {
  std::string message;
  auto module = internal::LoadModuleParts(path, options, message);
  return Rebuilt(std::move(module), std::move(message));
}

Result<TrustedKey> ReadTrustedKey(const std::string& path) {
  std::string message;
  auto key = internal::ReadTrustedKeyParts(path, message);
  return Rebuilt(key, std::move(message));
}

Result<TrustedKey> ParseTrustedKey(std::string_view text) {
  std::string message;
  auto key = internal::ParseTrustedKeyParts(text, message);
  return Rebuilt(key, std::move(message));
}

}  // namespace sayhello
