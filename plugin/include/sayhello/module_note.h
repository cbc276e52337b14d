// The compatibility note that every SayHello module carries.
//
// The note is an ELF note (name "SayHello", type 1) in an allocated note
// section, so it is reachable through the module's program headers. Its
// descriptor holds the say_hello.h version as a 32-bit number followed by the
// C++ runtime ABI name as a NUL-terminated string. The loader reads it from the
// file before the module is loaded; a note is data, not a symbol, so the
// module still exports only SayHelloPlugin.
//
// sayhello_add_module() (CMake) compiles the note into every module; write it
// by hand only when building a module without that function.
#pragma once

#include <sayhello/say_hello.h>

#include <cstdint>

namespace sayhello {

inline constexpr char kModuleNoteName[] = "SayHello";
inline constexpr std::uint32_t kModuleNoteType = 1;

}  // namespace sayhello

#define SAYHELLO_NOTE_STR2(x) #x
#define SAYHELLO_NOTE_STR(x) SAYHELLO_NOTE_STR2(x)

// Emits the note once per module, at namespace scope in one source file.
// api_version: a number; runtime_abi: a string literal.
// clang-format off
#define SAYHELLO_MODULE_NOTE(api_version, runtime_abi)              \
  __asm__(".pushsection .note.sayhello,\"a\",@note\n"               \
          ".balign 4\n"                                             \
          ".long 9\n"              /* name size, "SayHello" + NUL */ \
          ".long 7702f - 7701f\n"  /* descriptor size */            \
          ".long 1\n"              /* kModuleNoteType */            \
          ".asciz \"SayHello\"\n"                                   \
          ".balign 4\n"                                             \
          "7701:\n"                                                 \
          ".long " SAYHELLO_NOTE_STR(api_version) "\n"              \
          ".asciz \"" runtime_abi "\"\n"                            \
          "7702:\n"                                                 \
          ".balign 4\n"                                             \
          ".popsection\n")
// clang-format on
