// What the entry points of the loader's releases 1.0 and 1.1
// (release_1_entry_points.cpp) take from today's: each outcome in parts that
// hold no Result, since that file sees those releases' Result under the same
// name as today's.
#pragma once

#include <sayhello/module_loader.h>
#include <sayhello/trusted_key.h>

#include <optional>
#include <string>
#include <string_view>

namespace sayhello::internal {

// Each gives the value, or none with the failure's message in message.
std::optional<Module> LoadModuleParts(const std::string& path, const LoadOptions& options, std::string& message);
bool CheckModuleFileParts(const std::string& path, std::string& message);
std::optional<TrustedKey> ReadTrustedKeyParts(const std::string& path, std::string& message);
std::optional<TrustedKey> ParseTrustedKeyParts(std::string_view text, std::string& message);

}  // namespace sayhello::internal
