// The public functions that read trusted keys.
#include <sayhello/trusted_key.h>

#include "signatures/minisign_format.h"
#include "signatures/small_file.h"

namespace sayhello {

Result<TrustedKey> ReadTrustedKey(const std::string& path) {
  const auto cannot_read = [&path](const std::string& cause) {
    return Failure("cannot read trusted key '" + path + "': " + cause);
  };
  if (path.empty()) return cannot_read("empty path");
  internal::SmallFile file = internal::ReadSmallFile(path, internal::kMaxPublicKeyFileSize);
  if (!file.contents) return cannot_read(file.contents.error());
  auto key = internal::ParseMinisignPublicKey(*file.contents);
  if (!key) return cannot_read("not a minisign public key: " + key.error());
  return key;
}

Result<TrustedKey> ParseTrustedKey(std::string_view text) {
  auto key = internal::ParseMinisignPublicKey(text);
  if (!key) return Failure("invalid trusted key: " + key.error());
  return key;
}

}  // namespace sayhello
