// The public functions that read trusted keys.
#include <sayhello/trusted_key.h>

#include "signatures/minisign_format.h"
#include "signatures/small_file.h"

namespace sayhello {

Result<TrustedKey> ReadTrustedKey(const std::string& path) {
  const std::string cannot_read = "cannot read trusted key '" + path + "': ";
  // An empty path is refused before any open, as an invalid argument rather than a missing file.
  if (path.empty()) return Failure(FailureKind::kInvalidArgument, cannot_read + "empty path");
  internal::SmallFile file = internal::ReadSmallFile(path, internal::kMaxPublicKeyFileSize);
  // Read failures keep their own kind, prefixed with the path.
  if (!file.contents) return file.contents.failure().Prefixed(cannot_read);
  auto key = internal::ParseMinisignPublicKey(*file.contents);
  if (!key) return key.failure().Prefixed(cannot_read + "not a minisign public key: ");
  return key;
}

Result<TrustedKey> ParseTrustedKey(std::string_view text) {
  auto key = internal::ParseMinisignPublicKey(text);
  // Text given directly has no path, so only this prefix is added.
  if (!key) return key.failure().Prefixed("invalid trusted key: ");
  return key;
}

}  // namespace sayhello
