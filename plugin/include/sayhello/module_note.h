// The compatibility note that every SayHello module carries.
//
// The note is an ELF note (name "SayHello", type 1) in an allocated note
// section aligned to 4 bytes, so it is reachable through the module's program
// headers. Its descriptor holds, in order:
//
//   the say_hello.h version      32-bit number, in the module's byte order
//   the C++ runtime ABI name     NUL-terminated string
//   the module's name            NUL-terminated string  \  the metadata: absent
//   the module's version         NUL-terminated string   > in modules built
//   the module's description     NUL-terminated string  /  without it
//
// The first two fields alone are the note's earlier format, which readers
// still accept; readers take the fields they know and ignore any that follow,
// so that later fields can be added. The loader reads the note from the file
// before the module is loaded; a note is data, not a symbol, so the module
// still exports only SayHelloPlugin.
//
// sayhello_add_module() (CMake) compiles the note into every module; write it
// by hand only when building a module without that function.
#pragma once

#include <sayhello/say_hello.h>

#include <cstdint>

// The note's name and type, as the assembler below needs them.
#define SAYHELLO_MODULE_NOTE_NAME "SayHello"
#define SAYHELLO_MODULE_NOTE_TYPE 1

namespace sayhello {

inline constexpr char kModuleNoteName[] = SAYHELLO_MODULE_NOTE_NAME;
inline constexpr std::uint32_t kModuleNoteType = SAYHELLO_MODULE_NOTE_TYPE;

}  // namespace sayhello

#define SAYHELLO_NOTE_STR2(x) #x
#define SAYHELLO_NOTE_STR(x) SAYHELLO_NOTE_STR2(x)

// Emits the note once per module, at namespace scope in one source file.
// api_version: a number; the rest: string literals whose text is the field,
// written for the assembler (a quote or backslash escaped with a backslash).
// clang-format off
#define SAYHELLO_MODULE_NOTE_FIELDS_(api_version, strings)                         \
  __asm__(".pushsection .note.sayhello,\"a\",@note\n"                              \
          ".balign 4\n"                                                            \
          ".long 7702f - 7701f\n"  /* name size, with its NUL */                   \
          ".long 7704f - 7703f\n"  /* descriptor size */                           \
          ".long " SAYHELLO_NOTE_STR(SAYHELLO_MODULE_NOTE_TYPE) "\n"               \
          "7701: .asciz \"" SAYHELLO_MODULE_NOTE_NAME "\"\n"                       \
          "7702: .balign 4\n"                                                      \
          "7703: .long " SAYHELLO_NOTE_STR(api_version) "\n"                       \
          strings                                                                  \
          "7704: .balign 4\n"                                                      \
          ".popsection\n")

// A note without metadata.
#define SAYHELLO_MODULE_NOTE(api_version, runtime_abi) \
  SAYHELLO_MODULE_NOTE_FIELDS_(api_version, ".asciz \"" runtime_abi "\"\n")

// A note with the module's name, version and description.
#define SAYHELLO_MODULE_NOTE_WITH_METADATA(api_version, runtime_abi, name, version, description) \
  SAYHELLO_MODULE_NOTE_FIELDS_(api_version, ".asciz \"" runtime_abi "\"\n"                       \
                                            ".asciz \"" name "\"\n"                              \
                                            ".asciz \"" version "\"\n"                           \
                                            ".asciz \"" description "\"\n")
// clang-format on
