// The public keys a host trusts to sign its modules: minisign keys, read from
// the public-key file that `minisign -G` writes, or from its base64 line.
//
//   auto key = sayhello::ReadTrustedKey("/etc/my-host/modules.pub");
//   if (!key) return report(key.error());  // names the file and what is wrong with it
//   const sayhello::TrustedKey keys[] = {*key};
//   auto loaded = sayhello::LoadModule(path, {.trusted_keys = keys});
//
// With trusted keys given, a module loads only when the signature file beside
// it (MODULE.minisig, as `minisign -S -m MODULE` writes it) verifies against
// one of them, over the very bytes that are loaded.
#pragma once

#include <sayhello/result.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#define SAYHELLO_LOADER_API __attribute__((visibility("default")))

namespace sayhello {

// A minisign public key: what its key ID and Ed25519 key are, as the key file
// holds them. The layout is minisign's, and stays as it is.
struct TrustedKey {
  // The key ID, read as minisign reads it (the 8 bytes after the algorithm,
  // little-endian); minisign prints it in upper-case hexadecimal, without
  // leading zeros.
  std::uint64_t id = 0;
  std::array<unsigned char, 32> ed25519{};
};

// Reads a minisign public-key file (its comment line and its base64 line, or
// the base64 line alone). Fails with "cannot read trusted key 'PATH': CAUSE"
// for a file that cannot be read or holds no such key: a secret key, another
// algorithm, a line that is not a key's base64.
SAYHELLO_LOADER_API Result<TrustedKey> ReadTrustedKey(const std::string& path);

// The key in text, written as in a public-key file or as its base64 line
// alone (as `minisign -P` takes it), for a host that builds its keys in.
// Fails with "invalid trusted key: CAUSE".
SAYHELLO_LOADER_API Result<TrustedKey> ParseTrustedKey(std::string_view text);

}  // namespace sayhello
