// CallMe through the C interface. The module's CallMe constructs its answer,
// a std::string, right in the caller's sayhello_answer (its return value
// initialises the string placed there, with no copy between), so that a call
// allocates and copies nothing more than the module's own CallMe does; and
// sayhello_answer_free destroys it. Meanwhile storage.block points to the
// string, which storage.bytes holds, and data to its bytes.
#include <sayhello/sayhello.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "c_api/c_errors.h"
#include "c_api/c_module.h"

namespace {

static_assert(sizeof(std::string) <= sizeof(sayhello_answer::storage.bytes) &&
                  alignof(std::string) <= alignof(decltype(sayhello_answer::storage)) &&
                  offsetof(decltype(sayhello_answer::storage), bytes) % alignof(std::string) == 0,
              "an answer's std::string fits the storage of sayhello_answer");

void Empty(sayhello_answer& answer) noexcept {
  answer.storage.block = nullptr;
  answer.storage.bytes[0] = '\0';
  answer.data = answer.storage.bytes;
  answer.size = 0;
}

void Destroy(sayhello_answer& answer) noexcept {
  if (answer.storage.block != nullptr) static_cast<std::string*>(answer.storage.block)->~basic_string();
  Empty(answer);
}

// Which argument of sayhello_call_me is unusable.
sayhello_status BadArgument(const sayhello_module* module, const sayhello_answer* answer,
                            sayhello_error** error) noexcept {
  const char* what = module == nullptr   ? "module is a null pointer"
                     : answer == nullptr ? "answer is a null pointer"
                                         : "name is a null pointer, and its size not 0";
  return sayhello::c_api::InvalidArgument("sayhello_call_me", what, error);
}

}  // namespace

extern "C" {

sayhello_status sayhello_call_me(const sayhello_module* module, const char* name, std::size_t size,
                                 sayhello_answer* answer, sayhello_error** error) {
  if (module == nullptr || answer == nullptr || (name == nullptr && size != 0) ||
      !sayhello::c_api::ErrorSlotFree(error)) [[unlikely]] {
    if (answer != nullptr) Empty(*answer);
    return BadArgument(module, answer, error);
  }
  try {
    auto* said = new (answer->storage.bytes) std::string(module->plugin->CallMe(std::string_view(name, size)));
    answer->storage.block = said;
    // A sandboxed module whose helper failed answers empty: say why instead.
    if (said->empty() && module->sandboxed && module->module.failed()) {
      Destroy(*answer);
      return sayhello::c_api::Report(sayhello::Failure(sayhello::FailureKind::kModuleFailed, module->module.failure()),
                                     error);
    }
    answer->data = said->data();
    answer->size = said->size();
    return SAYHELLO_OK;
  } catch (const std::bad_alloc&) {  // the failure's text, where the helper failed
    Empty(*answer);
    return sayhello::c_api::OutOfMemory(error);
  } catch (...) {
    Empty(*answer);
    return sayhello::c_api::Unexpected("an unknown exception", error);
  }
}

void sayhello_answer_free(sayhello_answer* answer) {
  if (answer != nullptr) Destroy(*answer);
}

}  // extern "C"
