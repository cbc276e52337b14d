/*
 * Drives the minisign tool to make a key pair in the SigningKey's own scratch folder and to sign
 * files with it, each command run through RunProcess and asserted to exit with 0. The public key
 * is then read back as a host reads it, through ReadTrustedKey.
 */
#include "support/signing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <unistd.h>

#include "support/process_run.h"

namespace sayhello::testing {
namespace {

// Empty when the build found no minisign.
constexpr char kMinisign[] = SAYHELLO_TEST_MINISIGN_PATH;

// command[1] is the minisign option, naming the step that failed; a failed assertion returns only
// from Run.
void Run(const std::vector<std::string>& command) {
  const ProcessResult run = RunProcess(command);
  ASSERT_EQ(run.exit_code, 0) << command[1] << " failed: " << run.err;
}

}  // namespace

bool HaveMinisign() { return kMinisign[0] != '\0' && access(kMinisign, X_OK) == 0; }

// folder_ is declared first, so it exists before the key file paths are built in it. -W makes a
// key pair without a password, so minisign asks nothing.
SigningKey::SigningKey() : public_key_file_(folder_ / "minisign.pub"), secret_key_file_(folder_ / "minisign.key") {
  if (!HaveMinisign()) {
    ADD_FAILURE() << "minisign not found";
    return;
  }
  Run({kMinisign, "-G", "-W", "-p", public_key_file_, "-s", secret_key_file_});
  std::ifstream public_key(public_key_file_);
  std::string comment;
  std::getline(public_key, comment);
  // With no space in the line, rfind gives npos, npos + 1 is 0, and the whole line is taken.
  id_text_ = comment.substr(comment.rfind(' ') + 1);  // "untrusted comment: minisign public key ID"
  const Result<TrustedKey> read = ReadTrustedKey(public_key_file_);
  if (read) {
    trusted_ = *read;
  } else {
    ADD_FAILURE() << read.error();
  }
}

// An empty signature path passes no -x, leaving minisign to write PATH.minisig.
void SigningKey::Sign(const std::string& path, const std::string& trusted_comment, bool legacy,
                      const std::string& signature) const {
  std::vector<std::string> command{kMinisign, "-S", "-s", secret_key_file_, "-m", path, "-t", trusted_comment};
  if (legacy) command.emplace_back("-l");
  if (!signature.empty()) command.insert(command.end(), {"-x", signature});
  Run(command);
}

}  // namespace sayhello::testing
