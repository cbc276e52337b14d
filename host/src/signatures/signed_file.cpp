#include "signatures/signed_file.h"

#include <utility>

namespace sayhello::internal {

Result<SignedFile> ReadSignedFile(Descriptor descriptor, const std::string& signed_path,
                                  std::span<const TrustedKey> keys) {
  if (keys.empty()) {
    auto file = ReadModuleFile(std::move(descriptor));
    if (!file) return file.failure();
    return SignedFile{std::move(file).value(), {}};
  }
  auto file = ReadWholeModuleFile(std::move(descriptor));
  if (!file) return file.failure();
  auto signer = VerifyFileSignature(signed_path, file->view(), keys);
  if (!signer) return signer.failure();
  KeepLoadedPart(*file);
  return SignedFile{std::move(file).value(), std::move(signer).value()};
}

}  // namespace sayhello::internal
