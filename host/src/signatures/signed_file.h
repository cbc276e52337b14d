// Reading a module file, or a library the loader loads for it, with its
// signature verified first when the host gives trusted keys: the whole file is
// read once and verified before anything decodes its bytes, so that an
// unsigned or tampered file never reaches the ELF checks; then only the part
// the dynamic loader reads is kept, to be checked and loaded.
#pragma once

#include <sayhello/result.h>
#include <sayhello/trusted_key.h>

#include <span>
#include <string>

#include "elf/module_file.h"
#include "signatures/signature_check.h"
#include "system/descriptor.h"

namespace sayhello::internal {

struct SignedFile {
  ModuleFile file;
  Signer signer;  // empty where no keys were given
};

// Reads the file open as descriptor, found at signed_path. Without keys, as
// ReadModuleFile does; with keys, whole, verifying signed_path's signature
// file over it, then keeping what ReadModuleFile would have read.
Result<SignedFile> ReadSignedFile(Descriptor descriptor, const std::string& signed_path,
                                  std::span<const TrustedKey> keys);
// As above, with the file's signature file read already (sayhello-inspect
// reads it to show it, keys or none). A file whose signature does not verify
// is refused with a failure of kind kNotTrusted.
Result<SignedFile> ReadSignedFile(Descriptor descriptor, const SignatureFile& signature,
                                  std::span<const TrustedKey> keys);

}  // namespace sayhello::internal
