// The readers of minisign signature and public-key files on arbitrary bytes,
// as a signature file beside a module from an untrusted source may hold them:
// a clear refusal or a reading, never a crash, a hang or an allocation sized
// by the input. A signature read is then verified against the fuzzer's own
// key over its own message. The seeds hold signatures by that key, so
// verification is reached; whatever verifies must be that very signature, its
// trusted comment unchanged, and any other must be refused naming the file.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "signatures/minisign_format.h"
#include "signatures/signature_check.h"

namespace {

using sayhello::TrustedKey;
using namespace sayhello::internal;

// The fuzzer's key, made from a fixed seed so that the signatures in the
// corpus verify with it, and the message they sign. It signs nothing else.
constexpr char kKeySeed[] = "the sayhello signature fuzzer...";
constexpr std::size_t kSeedSize = 32;  // an Ed25519 secret key's
static_assert(sizeof kKeySeed - 1 == kSeedSize);
constexpr std::uint64_t kKeyId = 0x5346'5A5A'4B45'5931;  // "1YEKZZFS" in the file's order
constexpr std::string_view kMessage = "the bytes of a module\n";
// The trusted comment of the seeds that verify.
constexpr std::string_view kTrustedComment = "module 1.0, signed for the fuzzer";

struct FuzzerSigner {
  TrustedKey key;
  EVP_PKEY* secret = nullptr;  // kept for the run
};

const FuzzerSigner& FuzzerKey() {
  static const FuzzerSigner signer = [] {
    FuzzerSigner made;
    made.key.id = kKeyId;
    made.secret = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(kKeySeed), kSeedSize);
    std::size_t size = made.key.ed25519.size();
    if (made.secret == nullptr || EVP_PKEY_get_raw_public_key(made.secret, made.key.ed25519.data(), &size) != 1 ||
        size != made.key.ed25519.size()) {
      __builtin_trap();
    }
    return made;
  }();
  return signer;
}

// The fuzzer key's Ed25519 signature of message.
Ed25519Signature SignedByTheFuzzer(Bytes message) {
  Ed25519Signature signature{};
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t size = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, FuzzerKey().secret) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    __builtin_trap();
  }
  return signature;
}

// The one signature that may verify, for either algorithm: the fuzzer's key
// over kMessage, or its hash, with kTrustedComment.
bool IsTheSeedsSignature(const MinisignSignature& read) {
  const Bytes message(reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size());
  const auto hash = HashOf(message);
  if (!hash) __builtin_trap();
  const Ed25519Signature expected = SignedByTheFuzzer(read.prehashed ? Bytes(*hash) : message);
  return read.key_id == kKeyId && read.signature == expected && read.trusted_comment == kTrustedComment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The loader reads no more of a signature or key file than this.
  if (size > kMaxSignatureFileSize) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto key = ParseMinisignPublicKey(text); !key) {
    if (key.error().empty()) __builtin_trap();  // a refusal always says why
  } else {
    // As minisign prints it: 1 to 16 hexadecimal digits, no leading zero.
    const std::string id = KeyIdText(key->id);
    if (id.empty() || id.size() > 16 || (id.size() > 1 && id[0] == '0')) __builtin_trap();
  }

  const auto signature = ParseMinisignSignature(text);
  if (!signature) {
    if (signature.error().empty()) __builtin_trap();
    return 0;
  }
  // A trusted comment is one line: it cannot carry a line of its own.
  if (signature->trusted_comment.find('\n') != std::string::npos) __builtin_trap();

  const TrustedKey keys[] = {FuzzerKey().key};
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size());
  const auto verified = VerifySignature(bytes, *signature, keys, "fuzz.minisig");
  if (verified) {
    if (!IsTheSeedsSignature(*signature) || verified->trusted_comment != kTrustedComment ||
        verified->key_id != KeyIdText(kKeyId)) {
      __builtin_trap();  // something other than the key's own signature verified
    }
  } else if (!verified.error().starts_with("signature file 'fuzz.minisig': ")) {
    __builtin_trap();
  }
  return 0;
}
