// Stamps a module with the say_hello.h version and the C++ runtime ABI it is
// compiled for, and with its name, version and description. This is the
// template of each module's note source: sayhello_add_module() fills in the
// @-names and compiles the result with that module's flags, so the loader can
// refuse a mismatched module before running any of its code.
#include <sayhello/module_note.h>

// configure_file fills in the @-names, which formatting would split.
// clang-format off
SAYHELLO_MODULE_NOTE_WITH_METADATA(SAYHELLO_API_VERSION, SAYHELLO_CXX_RUNTIME_ABI,
                                   @note_name@, @note_version@, @note_description@);
// clang-format on
