// Stamps the module with the say_hello.h version and the C++ runtime ABI it is
// compiled for. This file is compiled as part of every module, with that
// module's flags, so the loader can refuse a mismatched module before running
// any of its code.
#include <sayhello/module_note.h>

SAYHELLO_MODULE_NOTE(SAYHELLO_API_VERSION, SAYHELLO_CXX_RUNTIME_ABI);
