// Verifying a file's minisign signature against the keys a host trusts, over
// bytes the caller has read of the file once: the same bytes are then checked
// and loaded, so a file changed or replaced meanwhile is either the one
// verified or refused. Every cryptographic step is OpenSSL's libcrypto's.
#pragma once

#include <sayhello/result.h>
#include <sayhello/trusted_key.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <openssl/types.h>

#include "elf/elf_image.h"
#include "signatures/minisign_format.h"

namespace sayhello::internal {

// The BLAKE2b-512 hash of a file, which a prehashed minisign signature signs.
inline constexpr std::size_t kFileHashSize = 64;
using FileHash = std::array<unsigned char, kFileHashSize>;

// Takes the hash of a file a piece at a time, in order, as the file is read,
// while each piece is fresh in the processor's cache.
class FileHasher {
 public:
  FileHasher();
  void Add(Bytes piece);
  // The hash of every piece added. Fails where OpenSSL could not take it (no
  // memory, or an OpenSSL without BLAKE2b-512).
  Result<FileHash> Finish();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;  // null once anything failed
};

// The hash of file, whole.
Result<FileHash> HashOf(Bytes file);

// Who vouches for a verified file.
struct Signer {
  std::string key_id;           // as minisign prints it
  std::string trusted_comment;  // verified with the signature
};

// Where the signature of the file at path lies: path.minisig, beside it.
std::string SignaturePathOf(const std::string& path);

// The signature file of the file at path, read and parsed, as outside input
// (small_file.h). missing: there is none.
struct SignatureFile {
  std::string path;
  bool missing = false;
  Result<MinisignSignature> signature = Failure(FailureKind::kNotTrusted, "");
};
SignatureFile ReadSignatureFile(const std::string& signed_path);

// Verifies signature over file, the whole of the signed file's bytes, with
// each of keys that has its key ID, and then its trusted comment; hash, where
// given, is file's, taken as it was read. Fails, naming the signature file,
// when no trusted key has its key ID, when the signature does not match file,
// or when the trusted comment does not match its signature.
Result<Signer> VerifySignature(Bytes file, const MinisignSignature& signature, std::span<const TrustedKey> keys,
                               const std::string& signature_path, const FileHash* hash = nullptr);

// Verifies the signature file read, of a file, over file, the whole of that
// file's bytes. Fails as above, and with "not signed: ..." for a missing
// signature file and "signature file 'PATH': CAUSE" for one that cannot be
// read or is no minisign signature.
Result<Signer> VerifySignatureFile(const SignatureFile& read, Bytes file, std::span<const TrustedKey> keys,
                                   const FileHash* hash = nullptr);

}  // namespace sayhello::internal
