// CallMe through the C interface. The answer is copied into the caller's
// sayhello_answer: a short one into the struct itself, so that a call
// allocates nothing more than the module's own CallMe does; a long one into a
// block of its own, which sayhello_answer_free frees.
#include <sayhello/sayhello.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "c_api/c_errors.h"
#include "c_api/c_module.h"

namespace {

void Empty(sayhello_answer& answer) noexcept {
  answer.storage.block = nullptr;
  answer.storage.bytes[0] = '\0';
  answer.data = answer.storage.bytes;
  answer.size = 0;
}

// Copies said into answer, emptied before.
sayhello_status Fill(const std::string& said, sayhello_answer& answer, sayhello_error** error) noexcept {
  char* bytes = answer.storage.bytes;
  if (said.size() >= sizeof answer.storage.bytes) {
    bytes = static_cast<char*>(std::malloc(said.size() + 1));  // NOLINT(cppcoreguidelines-no-malloc): C's to free
    if (bytes == nullptr) return sayhello::c_api::OutOfMemory(error);
    answer.storage.block = bytes;
  }
  std::memcpy(bytes, said.c_str(), said.size() + 1);
  answer.data = bytes;
  answer.size = said.size();
  return SAYHELLO_OK;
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
  if (answer != nullptr) Empty(*answer);
  if (module == nullptr || answer == nullptr || (name == nullptr && size != 0) ||
      !sayhello::c_api::ErrorSlotFree(error)) {
    return BadArgument(module, answer, error);
  }
  try {
    const std::string said = module->plugin->CallMe(std::string_view(name, size));
    // A sandboxed module whose helper failed answers empty: say why instead.
    if (said.empty() && module->sandboxed && module->module.failed()) {
      return sayhello::c_api::Report(sayhello::Failure(sayhello::FailureKind::kModuleFailed, module->module.failure()),
                                     error);
    }
    return Fill(said, *answer, error);
  } catch (const std::bad_alloc&) {  // the failure's text, where the helper failed
    return sayhello::c_api::OutOfMemory(error);
  } catch (...) {
    return sayhello::c_api::Unexpected("an unknown exception", error);
  }
}

void sayhello_answer_free(sayhello_answer* answer) {
  if (answer == nullptr) return;
  std::free(answer->storage.block);  // NOLINT(cppcoreguidelines-no-malloc): allocated by Fill
  Empty(*answer);
}

}  // extern "C"
