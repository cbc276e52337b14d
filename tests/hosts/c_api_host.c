/* A host in C (compiled as C99, linked with the loader alone, not the
 * logger) that checks the loader's C interface from C: the logger reached
 * before any module is loaded, a module loaded, called and described, the
 * answer's bytes, failures with their kind and message, and everything freed,
 * so that valgrind and AddressSanitizer see no leak and no error.
 * Usage: c_api_host PLUGIN   (exits 0 when every check passed) */
#define _POSIX_C_SOURCE 200809L /* fileno */

#include <sayhello/sayhello.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int checks;
static int failures;

#define CHECK(condition)                                                    \
  do {                                                                      \
    ++checks;                                                               \
    if (!(condition)) {                                                     \
      ++failures;                                                           \
      fprintf(stderr, "c_api_host:%d: failed: %s\n", __LINE__, #condition); \
    }                                                                       \
  } while (0)

/* A fresh file for the logger to write to, its descriptor the logger's. */
static FILE* LogToFreshFile(void) {
  FILE* log = tmpfile();
  CHECK(log != NULL);
  if (log != NULL) CHECK(sayhello_log_set_descriptor(fileno(log), NULL) == SAYHELLO_OK);
  return log;
}

/* Whether the logger wrote exactly expected (size bytes) to log; closes it.
 * LOGGED(log, "literal") passes a literal's bytes, NUL bytes included. */
#define LOGGED(log, literal) LoggedExactly(log, literal, sizeof(literal) - 1)
static int LoggedExactly(FILE* log, const char* expected, size_t size) {
  if (log == NULL) return 0;
  sayhello_log_set_descriptor(2, NULL);
  char text[256];
  rewind(log);
  const size_t read = fread(text, 1, sizeof text, log);
  fclose(log);
  if (read != size || memcmp(text, expected, size) != 0) {
    fprintf(stderr, "c_api_host: logged %.*s", (int)read, text);
    return 0;
  }
  return 1;
}

/* Calls CallMe with the size bytes at name; whether it answered "I am plugin". */
static int AnswersIAmPlugin(const sayhello_module* module, const char* name, size_t size) {
  sayhello_answer answer;
  if (sayhello_call_me(module, name, size, &answer, NULL) != SAYHELLO_OK) return 0;
  const int right = answer.size == 11 && memcmp(answer.data, "I am plugin", 12) == 0;
  sayhello_answer_free(&answer);
  return right;
}

static void TheLoggerBeforeAnyModule(void) {
  FILE* log = LogToFreshFile();
  CHECK(sayhello_log_set_flags(0, NULL) == SAYHELLO_OK);
  CHECK(sayhello_log_set_prefix("[c] ", 4, NULL) == SAYHELLO_OK);
  CHECK(sayhello_log_print("from C\0!", 8, NULL) == SAYHELLO_OK);
  CHECK(LOGGED(log, "[c] from C\0!\n"));
}

static void LoadingAndCalling(const char* plugin) {
  FILE* log = LogToFreshFile();
  sayhello_module* module = NULL;
  sayhello_error* error = NULL;
  CHECK(sayhello_load(plugin, NULL, &module, &error) == SAYHELLO_OK);
  CHECK(module != NULL && error == NULL);
  CHECK(AnswersIAmPlugin(module, "World", 5));
  CHECK(LOGGED(log, "[c] plugin init\n[c] hello  World\n"));

  /* Any bytes in a name, NUL included, and a mebibyte of them. */
  log = LogToFreshFile();
  CHECK(AnswersIAmPlugin(module, "a\0b", 3));
  CHECK(LOGGED(log, "[c] hello  a\0b\n"));
  CHECK(sayhello_log_discard(NULL) == SAYHELLO_OK);
  const size_t mebibyte = (size_t)1 << 20;
  char* big = malloc(mebibyte);
  CHECK(big != NULL);
  if (big != NULL) {
    memset(big, 'x', mebibyte);
    CHECK(AnswersIAmPlugin(module, big, mebibyte));
    free(big);
  }

  sayhello_module_info info = sayhello_module_info_init();
  CHECK(sayhello_module_get_info(module, &info, NULL) == SAYHELLO_OK);
  CHECK(strcmp(info.name, "plugin") == 0 && info.path[0] == '/' && info.sandboxed == 0);
  CHECK(sayhello_module_status(module, NULL) == SAYHELLO_OK);
  sayhello_module_release(module);

  /* Sandboxed: the same answer from a helper process. */
  sayhello_load_options options = sayhello_load_options_init();
  options.sandbox = 1;
  CHECK(sayhello_load(plugin, &options, &module, NULL) == SAYHELLO_OK);
  CHECK(AnswersIAmPlugin(module, "World", 5));
  info = sayhello_module_info_init();
  CHECK(sayhello_module_get_info(module, &info, NULL) == SAYHELLO_OK && info.sandboxed == 1);
  sayhello_module_release(module);
}

static void Failures(void) {
  sayhello_module* module = NULL;
  sayhello_error* error = NULL;
  CHECK(sayhello_load("/nonexistent/plugin.so", NULL, &module, &error) == SAYHELLO_NOT_FOUND);
  CHECK(module == NULL);
  CHECK(sayhello_error_kind(error) == SAYHELLO_NOT_FOUND);
  CHECK(strcmp(sayhello_error_message(error),
               "cannot load module '/nonexistent/plugin.so': No such file or directory") == 0);
  sayhello_error_free(error);
  error = NULL;

  /* The status alone, without an error. */
  CHECK(sayhello_check_module_file("/nonexistent/plugin.so", NULL) == SAYHELLO_NOT_FOUND);
  CHECK(sayhello_load("", NULL, &module, NULL) == SAYHELLO_INVALID_ARGUMENT);

  CHECK(sayhello_load(NULL, NULL, &module, &error) == SAYHELLO_INVALID_ARGUMENT);
  CHECK(strcmp(sayhello_error_message(error), "sayhello_load: path is a null pointer") == 0);
  sayhello_error_free(error);
  error = NULL;

  sayhello_answer answer;
  CHECK(sayhello_call_me(NULL, "World", 5, &answer, &error) == SAYHELLO_INVALID_ARGUMENT);
  CHECK(answer.size == 0 && answer.data[0] == '\0');
  sayhello_answer_free(&answer);
  sayhello_answer_free(&answer);
  sayhello_error_free(error);

  sayhello_load_options options = sayhello_load_options_init();
  options.struct_size = 0;
  CHECK(sayhello_load("plugin.so", &options, &module, NULL) == SAYHELLO_INVALID_ARGUMENT);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: c_api_host PLUGIN\n");
    return 2;
  }
  TheLoggerBeforeAnyModule();
  LoadingAndCalling(argv[1]);
  Failures();
  printf("c_api_host: %d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
