// Everything the loader's file checks can tell about a module file, for a
// file they refuse as much as for one they pass: a user asking why a module
// is refused wants to see what it says it is. Nothing of the file is run.
#pragma once

#include <sayhello/module_metadata.h>
#include <sayhello/trusted_key.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "elf/elf_loading_check.h"
#include "elf/module_compatibility.h"
#include "libraries/library_search.h"

namespace sayhello::internal {

// What the signature file beside a module (MODULE.minisig) says, and, with
// trusted keys, whether it verifies.
struct SignatureState {
  enum class Kind {
    kUnsigned,    // there is no signature file
    kUnverified,  // a signature, read but not verified: no trusted keys were given
    kVerified,    // a signature by a trusted key that verifies over the file
    kInvalid,     // a signature file that cannot be read or that does not verify
  };
  Kind kind = Kind::kUnsigned;
  // The key ID the signature names and its trusted comment, where it could be
  // read; both vouched for only when verified.
  std::optional<std::string> key_id;
  std::optional<std::string> trusted_comment;
  std::string problem;  // for kInvalid: the loader's cause
};

struct ModuleInspection {
  std::string path;
  // Empty when the loader would load the file; otherwise its message,
  // "cannot load module 'PATH': CAUSE", as LoadModule gives it, or, for a
  // library it needs that cannot be found, which the dynamic loader refuses
  // in its own words, "cannot load module 'PATH': it needs LIBRARY, which
  // cannot be found".
  std::string refusal;
  // From the compatibility note, where the file has one that could be read.
  std::optional<std::uint32_t> api_version;
  std::optional<std::string> runtime_abi;
  std::optional<ModuleMetadata> metadata;
  // From the ELF headers, where they could be read and checked.
  std::optional<ElfFacts> elf;
  // The libraries it needs, directly or through others, that cannot be
  // found; known where the ELF facts are.
  std::optional<std::vector<MissingLibrary>> missing_libraries;
  SignatureState signature;

  bool loadable() const { return refusal.empty(); }
};

// Reads path once as the loader does and checks it as the loader does, then
// looks for the libraries it needs with libraries; for a file the checks
// refuse, gathers what the parts that could be read say. Its signature is
// read too. With trusted keys, as the loader with them: the whole file is
// read and its signature verified first, and nothing else of a file that
// fails is read; the libraries the loader would load from the module's
// folder must be signed too, as for a host that has none of them loaded.
ModuleInspection InspectModuleFile(const std::string& path, LibrarySearch& libraries,
                                   std::span<const TrustedKey> keys = {}, const ModuleCompatibility& host = kThisHost);

}  // namespace sayhello::internal
