#include "signatures/signature_check.h"

#include <algorithm>
#include <cstdlib>

#include <sodium.h>

#include "signatures/small_file.h"

namespace sayhello::internal {
namespace {

// libsodium picks its fastest code for this processor once; every later call
// is a check of a flag.
void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // only where the system has no source of randomness at all
    return true;
  }();
  static_cast<void>(ready);
}

Failure AboutSignature(const std::string& signature_path, const std::string& cause) {
  return Failure(FailureKind::kNotTrusted, "signature file '" + signature_path + "': " + cause);
}

bool Verifies(const Ed25519Signature& signature, const unsigned char* message, std::size_t size,
              const TrustedKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, size, key.ed25519.data()) == 0;
}

}  // namespace

std::string SignaturePathOf(const std::string& path) { return path + ".minisig"; }

SignatureFile ReadSignatureFile(const std::string& signed_path) {
  SignatureFile file;
  file.path = SignaturePathOf(signed_path);
  SmallFile read = ReadSmallFile(file.path, kMaxSignatureFileSize);
  file.missing = read.missing;
  if (!read.contents) {
    file.signature = read.contents.failure();
    return file;
  }
  auto parsed = ParseMinisignSignature(*read.contents);
  if (!parsed) {
    file.signature = parsed.failure().Prefixed("not a minisign signature: ");
    return file;
  }
  file.signature = std::move(parsed).value();
  return file;
}

Result<Signer> VerifySignature(Bytes file, const MinisignSignature& signature, std::span<const TrustedKey> keys,
                               const std::string& signature_path) {
  EnsureSodium();
  const std::string key_id = KeyIdText(signature.key_id);
  const auto has_its_id = [&](const TrustedKey& key) { return key.id == signature.key_id; };
  if (std::none_of(keys.begin(), keys.end(), has_its_id)) {
    return AboutSignature(signature_path, "signed by key " + key_id + ", which is not a trusted key");
  }
  // A signature names its key by an ID anyone can copy: every trusted key
  // with that ID is tried, and only the signature itself says which signed.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  if (signature.prehashed) crypto_generichash(hash.data(), hash.size(), file.data(), file.size(), nullptr, 0);
  const TrustedKey* signer = nullptr;
  for (const TrustedKey& key : keys) {
    const bool matches =
        has_its_id(key) && (signature.prehashed ? Verifies(signature.signature, hash.data(), hash.size(), key)
                                                : Verifies(signature.signature, file.data(), file.size(), key));
    if (matches) {
      signer = &key;
      break;
    }
  }
  if (signer == nullptr) {
    return AboutSignature(signature_path,
                          "the signature does not match the file: the file was changed after it was signed, or "
                          "the signature is another file's");
  }

  // The trusted comment is signed together with the signature it follows.
  std::string signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment += signature.trusted_comment;
  if (!Verifies(signature.global_signature, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                signed_comment.size(), *signer)) {
    return AboutSignature(signature_path,
                          "the trusted comment does not match its signature: it was changed after signing");
  }
  return Signer{key_id, signature.trusted_comment};
}

Result<Signer> VerifySignatureFile(const SignatureFile& read, Bytes file, std::span<const TrustedKey> keys) {
  if (read.missing) {
    return Failure(FailureKind::kNotTrusted, "not signed: there is no signature file '" + read.path +
                                                 "' beside it (minisign -S -m FILE writes FILE.minisig)");
  }
  if (!read.signature) return AboutSignature(read.path, read.signature.error());
  return VerifySignature(file, *read.signature, keys, read.path);
}

Result<Signer> VerifyFileSignature(const std::string& path, Bytes file, std::span<const TrustedKey> keys) {
  return VerifySignatureFile(ReadSignatureFile(path), file, keys);
}

}  // namespace sayhello::internal
