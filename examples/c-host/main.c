/* A host in C: it sets its prefix on the process logger, loads a module
 * through the loader's C interface, calls CallMe for each name and prints the
 * answers; a module it cannot load is reported with the loader's message and
 * the kind of failure. It links the loader alone, not the logger.
 * Usage: c_host [MODULE [NAME...]]   (default: the installed greeter module, "World") */
#include <sayhello/sayhello.h>

#include <stdio.h>
#include <string.h>

#ifndef EXAMPLE_MODULE_PATH
#define EXAMPLE_MODULE_PATH "plugin.so"
#endif

int main(int argc, char** argv) {
  static const char* const default_names[] = {"World"};
  const char* path = argc > 1 ? argv[1] : EXAMPLE_MODULE_PATH;
  const char* const* names = argc > 2 ? (const char* const*)argv + 2 : default_names;
  const int count = argc > 2 ? argc - 2 : 1;

  sayhello_log_set_prefix("[c host] ", 9, NULL);
  sayhello_module* module = NULL;
  sayhello_error* error = NULL;
  if (sayhello_load(path, NULL, &module, &error) != SAYHELLO_OK) {
    fprintf(stderr, "c_host: %s (kind %d)\n", sayhello_error_message(error), (int)sayhello_error_kind(error));
    sayhello_error_free(error);
    return 1;
  }

  sayhello_module_info info = sayhello_module_info_init();
  if (sayhello_module_get_info(module, &info, NULL) == SAYHELLO_OK) {
    fprintf(stderr, "c_host: loaded '%s' from %s\n", info.name, info.path);
  }

  int status = 0;
  for (int at = 0; at < count && status == 0; ++at) {
    sayhello_answer answer;
    if (sayhello_call_me(module, names[at], strlen(names[at]), &answer, &error) != SAYHELLO_OK) {
      fprintf(stderr, "c_host: %s\n", sayhello_error_message(error));
      sayhello_error_free(error);
      status = 1;
    } else {
      fwrite(answer.data, 1, answer.size, stdout);
      putchar('\n');
      sayhello_answer_free(&answer);
    }
  }
  sayhello_module_release(module);
  return status;
}
