// Test support: minisign key pairs made at test time by the stock tool
// (minisign -G -W), and signatures made with them as a release would make
// them. No key is kept beyond the test that made it.
#pragma once

#include <sayhello/trusted_key.h>

#include <string>

#include "support/scratch_folder.h"

namespace sayhello::testing {

// Whether the minisign the build found is there; the tests of signatures are
// skipped without it.
bool HaveMinisign();
#define SAYHELLO_REQUIRE_MINISIGN() \
  if (!::sayhello::testing::HaveMinisign()) GTEST_SKIP() << "minisign not found (Debian: minisign)"

class SigningKey {
 public:
  // A fresh key pair, in a folder of its own.
  SigningKey();

  // The public key as a host reads it (ReadTrustedKey).
  const TrustedKey& trusted() const { return trusted_; }
  const std::string& public_key_file() const { return public_key_file_; }
  // Its key ID as minisign prints it in the public key's comment.
  const std::string& id_text() const { return id_text_; }

  // Signs the file at path (minisign -S -m PATH -t COMMENT, -l for a legacy
  // signature), writing the signature to signature (by default PATH.minisig).
  void Sign(const std::string& path, const std::string& trusted_comment = "signed for a test", bool legacy = false,
            const std::string& signature = "") const;

 private:
  ScratchFolder folder_;
  std::string public_key_file_;
  std::string secret_key_file_;
  std::string id_text_;
  TrustedKey trusted_;
};

}  // namespace sayhello::testing
