// minisign's two text formats, as the stock tool writes them: a public key and
// a detached signature. Both come from outside (a signature lies beside the
// module it signs, where whoever can write the module can write it too), so
// the readers take any bytes: they read within the text given, decode base64
// into fixed-size fields only, and fail with what is wrong.
//
// A public-key file (minisign -G):
//
//   untrusted comment: minisign public key EB2D5F730FD81906
//   base64("Ed" || key ID (8 bytes) || Ed25519 public key (32 bytes))
//
// A signature file, MODULE.minisig (minisign -S -m MODULE -t COMMENT):
//
//   untrusted comment: signature from minisign secret key
//   base64(algorithm (2 bytes) || key ID (8 bytes) || Ed25519 signature (64 bytes))
//   trusted comment: COMMENT
//   base64(Ed25519 signature of the signature above followed by COMMENT)
//
// The algorithm is "ED" for a signature of the file's BLAKE2b-512 hash (the
// tool's default) or "Ed" for the legacy signature of the file itself. Lines
// end in a newline, which the last may lack, with or without a carriage
// return before it.
#pragma once

#include <sayhello/result.h>
#include <sayhello/trusted_key.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sayhello::internal {

// No signature or public-key file the tool writes comes near these; a larger
// file is refused unread. minisign's own limits on the comments are 1 KiB
// and 8 KiB.
inline constexpr std::size_t kMaxSignatureFileSize = std::size_t{16} * 1024;
inline constexpr std::size_t kMaxPublicKeyFileSize = std::size_t{4} * 1024;

inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519Signature = std::array<unsigned char, kEd25519SignatureSize>;

struct MinisignSignature {
  bool prehashed = true;  // "ED": of the file's BLAKE2b-512 hash; "Ed": of the file
  std::uint64_t key_id = 0;
  Ed25519Signature signature{};
  std::string trusted_comment;          // without its "trusted comment: " prefix
  Ed25519Signature global_signature{};  // of signature || trusted_comment
};

// The signature in the text of a signature file. Fails with what is wrong with
// it ("it is empty", "its second line is not ...").
Result<MinisignSignature> ParseMinisignSignature(std::string_view text);

// The key in the text of a public-key file, or in its base64 line alone.
// Fails with what is wrong with it.
Result<TrustedKey> ParseMinisignPublicKey(std::string_view text);

// "EB2D5F730FD81906": a key ID as minisign prints it, in upper-case
// hexadecimal without leading zeros ("4DA889471F9BF88").
std::string KeyIdText(std::uint64_t id);

}  // namespace sayhello::internal
