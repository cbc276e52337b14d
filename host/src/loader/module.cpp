// Module: a counted reference to the loader's state of one loaded module.
#include <sayhello/module_loader.h>

#include <atomic>

#include "loader/module_state.h"
#include "sandbox/sandbox_process.h"

namespace sayhello {

namespace {

void Retain(internal::ModuleState* state) noexcept { state->references.fetch_add(1, std::memory_order_relaxed); }

// The last reference frees the state; acquire-release, so that every use of
// the state through other copies happens before it is freed.
void Release(internal::ModuleState* state) noexcept {
  if (state->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

}  // namespace

Module::Module(const Module& other) noexcept : state_(other.state_) { Retain(state_); }

Module& Module::operator=(const Module& other) noexcept {
  if (this == &other) return *this;
  Retain(other.state_);  // before releasing: both may refer to the same state
  Release(state_);
  state_ = other.state_;
  return *this;
}

Module::~Module() { Release(state_); }

const SayHello& Module::plugin() const noexcept { return *state_->plugin; }

const std::string& Module::path() const noexcept { return state_->path; }

const ModuleMetadata& Module::metadata() const noexcept { return state_->metadata; }

const std::string& Module::signing_key_id() const noexcept { return state_->signer.key_id; }

const std::string& Module::trusted_comment() const noexcept { return state_->signer.trusted_comment; }

bool Module::failed() const noexcept { return state_->sandbox != nullptr && state_->sandbox->failed(); }

std::string Module::failure() const { return state_->sandbox != nullptr ? state_->sandbox->failure() : std::string(); }

bool Module::sandboxed() const noexcept { return state_->sandbox != nullptr; }

}  // namespace sayhello
