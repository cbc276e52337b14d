/*
 * Splits each of today's loader outcomes into an optional value and a message string, so the
 * release 1.0 and 1.1 entry points can rebuild their own Result from parts that hold none.
 */
#include "loader/release_1_bridge.h"

#include <utility>

namespace sayhello::internal {
namespace {

// On success it moves the value out and leaves message untouched; on failure it gives none and
// fills message.
template <class T>
std::optional<T> Parts(Result<T> result, std::string& message) {
  if (result) return std::move(result).value();
  message = std::move(result).failure().message();
  return std::nullopt;
}

}  // namespace

std::optional<Module> LoadModuleParts(const std::string& path, const LoadOptions& options, std::string& message) {
  return Parts(LoadModule(path, options), message);
}

// A bool stands in for the optional, since a Result<void> carries no value.
bool CheckModuleFileParts(const std::string& path, std::string& message) {
  Result<void> checked = CheckModuleFile(path);
  if (checked) return true;
  message = std::move(checked).failure().message();
  return false;
}

std::optional<TrustedKey> ReadTrustedKeyParts(const std::string& path, std::string& message) {
  return Parts(ReadTrustedKey(path), message);
}

std::optional<TrustedKey> ParseTrustedKeyParts(std::string_view text, std::string& message) {
  return Parts(ParseTrustedKey(text), message);
}

}  // namespace sayhello::internal
