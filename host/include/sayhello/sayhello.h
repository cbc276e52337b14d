/* The module loader's C interface, for hosts in C and in any language that
 * calls C (Python's ctypes, Rust, Go, ...): the same loader as
 * <sayhello/module_loader.h>, through plain C types, in the same library
 * (libsayhello-loader.so.1, pkg-config sayhello-loader, CMake target
 * sayhello::loader). C99 and C++ alike.
 *
 *   sayhello_module* module = NULL;
 *   sayhello_error* error = NULL;
 *   if (sayhello_load("plugin.so", NULL, &module, &error) != SAYHELLO_OK) {
 *     fprintf(stderr, "%s\n", sayhello_error_message(error));  // cannot load module 'PATH': CAUSE
 *     sayhello_error_free(error);
 *     return 1;
 *   }
 *   sayhello_answer answer;
 *   if (sayhello_call_me(module, "World", 5, &answer, NULL) == SAYHELLO_OK) {
 *     fwrite(answer.data, 1, answer.size, stdout);  // "I am plugin"
 *     sayhello_answer_free(&answer);
 *   }
 *   sayhello_module_release(module);
 *
 * Rules that hold for every function here:
 * - A function that can fail returns a sayhello_status: SAYHELLO_OK, or the
 *   kind of failure, numbered as sayhello::FailureKind (result.h) is. Given
 *   an error argument that points to a null pointer, a failure also stores
 *   there a sayhello_error with the kind and the message the C++ interface
 *   gives, which the caller frees with sayhello_error_free; a null error
 *   argument asks for the status alone. An error argument that points to an
 *   error already fails the call with SAYHELLO_INVALID_ARGUMENT and is left
 *   as it is (free the old error and set the pointer to NULL first).
 * - A null pointer where an object is needed is SAYHELLO_INVALID_ARGUMENT,
 *   never a crash; so is a size that disagrees with its pointer.
 * - Nothing throws or aborts across this interface: running out of memory is
 *   SAYHELLO_RESOURCE, with the message "out of memory".
 * - Every function is safe to call from any number of threads at once, on
 *   the same module as on different ones, except that a module, an answer or
 *   an error must not be freed while another thread uses it.
 * - Strings are bytes: a name, an answer, a prefix, a line go with their
 *   size and may hold any bytes, NUL included. Paths and messages are
 *   NUL-terminated.
 */
#ifndef SAYHELLO_SAYHELLO_H_
#define SAYHELLO_SAYHELLO_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define SAYHELLO_C_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif
/* NOLINTBEGIN(modernize-use-using): the header is C's too, which has no using */

/* What went wrong, for a host to branch on; the error's message says the
 * rest. The numbers are those of sayhello::FailureKind; kinds are only ever
 * added, and their numbers stay as they are. */
typedef enum sayhello_status {
  SAYHELLO_OK = 0,
  /* The file is missing, or cannot be opened or read. */
  SAYHELLO_NOT_FOUND = 1,
  /* Not a SayHello module: not an ELF shared library for x86-64 Linux,
   * built without the compatibility note, or without SayHelloPlugin. */
  SAYHELLO_NOT_A_MODULE = 2,
  /* Built for another interface or C++ runtime, needing what this process
   * cannot give it; or a host built against a newer loader. */
  SAYHELLO_INCOMPATIBLE = 3,
  /* Damaged or truncated, or asking for what no module may. */
  SAYHELLO_DAMAGED = 4,
  /* With trusted keys: not signed, or not by a trusted key; or a key that
   * cannot be read. */
  SAYHELLO_NOT_TRUSTED = 5,
  /* The module's own code failed in an isolation or sandbox helper: it
   * crashed, exited, hung, ran out of memory or broke its confinement,
   * while loading or in a call. */
  SAYHELLO_MODULE_FAILED = 6,
  /* Memory, descriptors or processes ran out, or the helper program or the
   * process logger is missing or unsafe. */
  SAYHELLO_RESOURCE = 7,
  /* The caller's own arguments: a null pointer, an empty path, options this
   * loader cannot read. */
  SAYHELLO_INVALID_ARGUMENT = 8
} sayhello_status;

/* A failure: its kind and its message. Made by the library, freed by
 * sayhello_error_free. */
typedef struct sayhello_error sayhello_error;

/* The failure's kind; SAYHELLO_OK for a null error. */
SAYHELLO_C_API sayhello_status sayhello_error_kind(const sayhello_error* error);
/* Its message, NUL-terminated, valid until the error is freed: "cannot load
 * module 'PATH': CAUSE". An empty string for a null error. */
SAYHELLO_C_API const char* sayhello_error_message(const sayhello_error* error);
/* Frees an error; a null one is left alone. */
SAYHELLO_C_API void sayhello_error_free(sayhello_error* error);

/* How sayhello_load loads a module: the options of sayhello::LoadOptions.
 * Start from sayhello_load_options_init(), which sets struct_size and zeroes
 * the rest, then set the fields you need:
 *
 *   sayhello_load_options options = sayhello_load_options_init();
 *   options.sandbox = 1;
 *
 * A zero field asks for the loader's default, which is also what a field
 * beyond struct_size gets. SAYHELLO_NO_LIMIT in a limit asks for none.
 * Binary compatibility: fields are only ever appended, and struct_size (the
 * size of the caller's struct) tells the loader which fields the caller
 * knows: a host built against an older header keeps working with a newer
 * loader; a loader older than the host's header refuses with
 * SAYHELLO_INCOMPATIBLE rather than ignore an option it cannot read. */
typedef struct sayhello_load_options {
  size_t struct_size; /* sizeof(sayhello_load_options), as the init function sets it */
  /* Nonzero: unload the module when it is released (sayhello_module_release);
   * nothing obtained from it may be used after that. By default a loaded
   * module stays in the process until it exits. */
  int unload_when_released;
  /* Nonzero: load the module first in a helper process of its own, where a
   * crash, an exit or a hang while loading fails the load. */
  int isolate;
  uint64_t isolation_time_limit_ms; /* 0: the default, 10 s */
  /* Paths of minisign public-key files (as `minisign -G` writes them),
   * trusted_key_file_count of them, and keys in text (a key file's contents
   * or its base64 line alone), trusted_key_count of them; read by every load.
   * With any key, the module loads only when MODULE.minisig beside it is a
   * signature by one of them that verifies over the whole file; so must each
   * library loaded for it from its folder. */
  const char* const* trusted_key_files;
  size_t trusted_key_file_count;
  const char* const* trusted_keys;
  size_t trusted_key_count;
  /* Nonzero: run the module confined in a helper process for its whole life;
   * it is never loaded in the host (see "Sandboxed modules" in
   * module_loader.h). */
  int sandbox;
  uint64_t sandbox_load_time_limit_ms; /* 0: the default, 10 s */
  uint64_t sandbox_call_time_limit_ms; /* each call; 0: the default, 10 s */
  uint64_t sandbox_memory_limit;       /* address space in bytes; 0: the default, 1 GiB */
  uint64_t sandbox_cpu_time_limit_s;   /* over the helper's life; 0: the default, none */
  /* New fields go here; zero keeps the behaviour of a host that does not set
   * them. */
} sayhello_load_options;

#define SAYHELLO_NO_LIMIT UINT64_MAX

/* Options with every default, struct_size set to the caller's size. */
static inline sayhello_load_options sayhello_load_options_init(void) {
  sayhello_load_options options;
  memset(&options, 0, sizeof options);
  options.struct_size = sizeof options;
  return options;
}

/* A loaded module. Made by sayhello_load, freed by sayhello_module_release. */
typedef struct sayhello_module sayhello_module;

/* Loads the module at path with options (NULL: every default), checked as
 * the C++ sayhello::LoadModule checks it, and stores it in *module. Loading
 * the same file again in the process yields the same module object behind a
 * handle of its own. On failure *module is set to NULL. */
SAYHELLO_C_API sayhello_status sayhello_load(const char* path, const sayhello_load_options* options,
                                             sayhello_module** module, sayhello_error** error);

/* Runs the checks of sayhello_load on the file at path without loading it;
 * fails with the same message. */
SAYHELLO_C_API sayhello_status sayhello_check_module_file(const char* path, sayhello_error** error);

/* Releases a module: with unload_when_released, the last release of a module
 * unloads it. A null module is left alone. */
SAYHELLO_C_API void sayhello_module_release(sayhello_module* module);

/* An answer of CallMe. Filled by sayhello_call_me, freed by
 * sayhello_answer_free. Its bytes may lie within the struct itself: read
 * them through the struct that sayhello_call_me filled, and copy the bytes,
 * not the struct, to keep them past it. */
typedef struct sayhello_answer {
  const char* data; /* size bytes, then a NUL byte */
  size_t size;
  /* The library's own: where the bytes are kept. */
  struct {
    void* block;
    char bytes[40];
  } storage;
} sayhello_answer;

/* Calls the module's CallMe with the size bytes at name (NULL when size is
 * 0) and fills *answer with what it returns, byte for byte. The module logs
 * its line through the process logger meanwhile. Fails only for a sandboxed
 * module whose helper failed, in this call or before
 * (SAYHELLO_MODULE_FAILED, with the cause: "crashed with SIGSEGV in
 * CallMe"), for arguments, or for memory. On failure *answer is empty (size
 * 0), and freeing it does no harm. */
SAYHELLO_C_API sayhello_status sayhello_call_me(const sayhello_module* module, const char* name, size_t size,
                                                sayhello_answer* answer, sayhello_error** error);

/* Frees what an answer holds and empties it; a null answer, an empty one or
 * one freed already is left alone. */
SAYHELLO_C_API void sayhello_answer_free(sayhello_answer* answer);

/* What the loader knows of a loaded module. Every string is NUL-terminated
 * and valid until the module is released; an empty string where there is
 * nothing to say. Start from sayhello_module_info_init(), which sets
 * struct_size; fields are only ever appended, and the loader fills only those
 * within the caller's struct_size. */
typedef struct sayhello_module_info {
  size_t struct_size;
  const char* path; /* the real absolute path of the file checked and loaded */
  /* What the module was built with (sayhello_add_module's NAME, VERSION,
   * DESCRIPTION); empty where it was built without them. */
  const char* name;
  const char* version;
  const char* description;
  /* Where it was loaded with trusted keys: the ID of the key that signed it,
   * as minisign prints it ("EB2D5F730FD81906"), and the signature's trusted
   * comment, verified with it. */
  const char* signing_key_id;
  const char* trusted_comment;
  int sandboxed; /* nonzero for a module that runs in a sandbox helper */
} sayhello_module_info;

/* Info with struct_size set to the caller's size. */
static inline sayhello_module_info sayhello_module_info_init(void) {
  sayhello_module_info info;
  memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  return info;
}

SAYHELLO_C_API sayhello_status sayhello_module_get_info(const sayhello_module* module, sayhello_module_info* info,
                                                        sayhello_error** error);

/* SAYHELLO_OK while the module works; SAYHELLO_MODULE_FAILED, with the cause
 * ("crashed with SIGSEGV in CallMe"), once the helper of a sandboxed module
 * has failed. */
SAYHELLO_C_API sayhello_status sayhello_module_status(const sayhello_module* module, sayhello_error** error);

/* The process logger, the one the host and every module share
 * (<sayhello/stdlog.h> in C++). A host that does not link it reaches it
 * through these: the logger the process has loaded already, or else the one
 * installed beside the loader library, loaded now, which the modules loaded
 * later share. They fail with SAYHELLO_RESOURCE where neither can be had.
 * Changes apply from the next line on. */

/* Header flags: which fields stand in front of each message. */
#define SAYHELLO_LOG_DATE 1u /* "YYYY/MM/DD " */
#define SAYHELLO_LOG_TIME 2u /* "HH:MM:SS " */
#define SAYHELLO_LOG_STANDARD_FLAGS (SAYHELLO_LOG_DATE | SAYHELLO_LOG_TIME)

/* The size bytes at prefix stand before every line (empty: none). */
SAYHELLO_C_API sayhello_status sayhello_log_set_prefix(const char* prefix, size_t size, sayhello_error** error);
SAYHELLO_C_API sayhello_status sayhello_log_set_flags(unsigned flags, sayhello_error** error);
/* Lines are written to fd, which the logger never closes: keep it open while
 * it is the logger's. Out of the box the logger writes to standard error. */
SAYHELLO_C_API sayhello_status sayhello_log_set_descriptor(int fd, sayhello_error** error);
/* Lines are neither formatted nor written, the module's included. */
SAYHELLO_C_API sayhello_status sayhello_log_discard(sayhello_error** error);
/* Writes one line: prefix, header, the size bytes at message, a newline. */
SAYHELLO_C_API sayhello_status sayhello_log_print(const char* message, size_t size, sayhello_error** error);

/* NOLINTEND(modernize-use-using) */
#ifdef __cplusplus
}
#endif

#endif /* SAYHELLO_SAYHELLO_H_ */
