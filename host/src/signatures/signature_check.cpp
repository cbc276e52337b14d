#include "signatures/signature_check.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "signatures/small_file.h"

namespace sayhello::internal {
namespace {

// OpenSSL's libcrypto, in a library context of the loader's own with only its
// default provider: neither the system's OpenSSL configuration nor a host's
// own use of OpenSSL changes which algorithms verification finds. Made once;
// the BLAKE2b-512 implementation is fetched once with it.
struct Crypto {
  OSSL_LIB_CTX* context = nullptr;
  EVP_MD* blake2b512 = nullptr;
};

const Crypto& TheCrypto() {
  static const Crypto crypto = [] {
    // No clean-up at exit: a module may be loaded, and its signature
    // verified, while the process's static objects are being destroyed.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    Crypto made;
    made.context = OSSL_LIB_CTX_new();
    if (made.context != nullptr && OSSL_PROVIDER_load(made.context, "default") != nullptr) {
      made.blake2b512 = EVP_MD_fetch(made.context, "BLAKE2B-512", nullptr);
    }
    return made;
  }();
  return crypto;
}

Failure CryptoFailure(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Failure(FailureKind::kResource,
                 "cannot " + what + ": " + (reason != nullptr ? reason : "OpenSSL's libcrypto failed"));
}

Failure AboutSignature(const std::string& signature_path, const std::string& cause) {
  return Failure(FailureKind::kNotTrusted, "signature file '" + signature_path + "': " + cause);
}

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// key's Ed25519 public key as OpenSSL takes it, made once for both of a
// signature's verifications.
Result<PublicKey> PublicKeyOf(const TrustedKey& key) {
  PublicKey made(
      EVP_PKEY_new_raw_public_key_ex(TheCrypto().context, "ED25519", nullptr, key.ed25519.data(), key.ed25519.size()),
      &EVP_PKEY_free);
  if (!made) return CryptoFailure("verify the signature");
  return made;
}

// An Ed25519 verification: whether signature is key's over message, or why
// it could not be told.
Result<bool> Verifies(const Ed25519Signature& signature, Bytes message, EVP_PKEY* key) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verification(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!verification ||
      EVP_DigestVerifyInit_ex(verification.get(), nullptr, nullptr, TheCrypto().context, nullptr, key, nullptr) != 1) {
    return CryptoFailure("verify the signature");
  }
  // 1: it verifies; 0: it does not; below 0, an error, which for Ed25519 is a
  // signature that is no signature (a value out of range): it does not verify.
  const int verified =
      EVP_DigestVerify(verification.get(), signature.data(), signature.size(), message.data(), message.size());
  ERR_clear_error();
  return verified == 1;
}

}  // namespace

FileHasher::FileHasher() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  const Crypto& crypto = TheCrypto();
  if (!context_ || crypto.blake2b512 == nullptr || EVP_DigestInit_ex(context_.get(), crypto.blake2b512, nullptr) != 1) {
    context_.reset();
  }
}

void FileHasher::Add(Bytes piece) {
  if (context_ && EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1) context_.reset();
}

Result<FileHash> FileHasher::Finish() {
  FileHash hash{};
  unsigned int size = 0;
  if (!context_ || EVP_DigestFinal_ex(context_.get(), hash.data(), &size) != 1 || size != hash.size()) {
    context_.reset();
    return CryptoFailure("hash the file");
  }
  context_.reset();
  return hash;
}

Result<FileHash> HashOf(Bytes file) {
  FileHasher hasher;
  hasher.Add(file);
  return hasher.Finish();
}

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
                               const std::string& signature_path, const FileHash* hash) {
  const std::string key_id = KeyIdText(signature.key_id);
  const auto has_its_id = [&](const TrustedKey& key) { return key.id == signature.key_id; };
  if (std::none_of(keys.begin(), keys.end(), has_its_id)) {
    return AboutSignature(signature_path, "signed by key " + key_id + ", which is not a trusted key");
  }
  // A prehashed signature signs the file's hash, taken here where the caller
  // did not take it as it read the file.
  FileHash file_hash{};
  if (signature.prehashed) {
    if (hash != nullptr) {
      file_hash = *hash;
    } else {
      auto taken = HashOf(file);
      if (!taken) return taken.failure();
      file_hash = *taken;
    }
  }
  const Bytes message = signature.prehashed ? Bytes(file_hash) : file;
  // A signature names its key by an ID anyone can copy: every trusted key
  // with that ID is tried, and only the signature itself says which signed.
  const TrustedKey* signer = nullptr;
  PublicKey signer_key(nullptr, &EVP_PKEY_free);
  for (const TrustedKey& key : keys) {
    if (!has_its_id(key)) continue;
    auto public_key = PublicKeyOf(key);
    if (!public_key) return public_key.failure();
    auto matches = Verifies(signature.signature, message, public_key->get());
    if (!matches) return matches.failure();
    if (*matches) {
      signer = &key;
      signer_key = std::move(public_key).value();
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
  auto comment_matches = Verifies(
      signature.global_signature,
      Bytes(reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size()), signer_key.get());
  if (!comment_matches) return comment_matches.failure();
  if (!*comment_matches) {
    return AboutSignature(signature_path,
                          "the trusted comment does not match its signature: it was changed after signing");
  }
  return Signer{key_id, signature.trusted_comment};
}

Result<Signer> VerifySignatureFile(const SignatureFile& read, Bytes file, std::span<const TrustedKey> keys,
                                   const FileHash* hash) {
  if (read.missing) {
    return Failure(FailureKind::kNotTrusted, "not signed: there is no signature file '" + read.path +
                                                 "' beside it (minisign -S -m FILE writes FILE.minisig)");
  }
  if (!read.signature) return AboutSignature(read.path, read.signature.error());
  return VerifySignature(file, *read.signature, keys, read.path, hash);
}

}  // namespace sayhello::internal
