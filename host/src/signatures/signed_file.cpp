#include "signatures/signed_file.h"

#include <optional>
#include <utility>

namespace sayhello::internal {

Result<SignedFile> ReadSignedFile(Descriptor descriptor, const std::string& signed_path,
                                  std::span<const TrustedKey> keys) {
  if (keys.empty()) return ReadSignedFile(std::move(descriptor), SignatureFile{}, keys);
  return ReadSignedFile(std::move(descriptor), ReadSignatureFile(signed_path), keys);
}

Result<SignedFile> ReadSignedFile(Descriptor descriptor, const SignatureFile& signature,
                                  std::span<const TrustedKey> keys) {
  if (keys.empty()) {
    auto file = ReadModuleFile(std::move(descriptor));
    if (!file) return file.failure();
    return SignedFile{std::move(file).value(), {}};
  }
  // The signature is read first, to know whether it signs the file's hash:
  // then each piece of the file is hashed as it is read, and the file is
  // gone through once.
  std::optional<FileHasher> hasher;
  if (signature.signature && signature.signature->prehashed) hasher.emplace();
  auto file = ReadWholeModuleFile(std::move(descriptor), [&hasher](Bytes piece) {
    if (hasher) hasher->Add(piece);
  });
  if (!file) return file.failure();
  std::optional<FileHash> hash;
  if (hasher) {
    auto taken = hasher->Finish();
    if (!taken) return taken.failure();
    hash = *taken;
  }
  auto signer = VerifySignatureFile(signature, file->view(), keys, hash ? &*hash : nullptr);
  if (!signer) return signer.failure();
  KeepLoadedPart(*file);
  return SignedFile{std::move(file).value(), std::move(signer).value()};
}

}  // namespace sayhello::internal
