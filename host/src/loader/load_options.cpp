#include "loader/load_options.h"

#include <cstddef>
#include <string>

namespace sayhello::internal {

namespace {

// Copies field from given into read when it lies wholly within the caller's
// struct. Its offset is taken from read, a whole LoadOptions of this loader's
// own; given is touched only within the caller's struct_size.
template <class Field>
void TakeIfGiven(const LoadOptions& given, LoadOptions& read, Field LoadOptions::*field) {
  const auto offset =
      static_cast<std::size_t>(reinterpret_cast<const char*>(&(read.*field)) - reinterpret_cast<const char*>(&read));
  if (offset + sizeof(Field) <= given.struct_size.bytes()) read.*field = given.*field;
}

}  // namespace

Result<LoadOptions> ReadLoadOptions(const LoadOptions& given) {
  if (given.struct_size.bytes() > sizeof(LoadOptions)) {
    return Result<LoadOptions>::Failure(FailureKind::kIncompatible,
                                        "the host was built against a newer loader: its LoadOptions are " +
                                            std::to_string(given.struct_size.bytes()) + " bytes, this loader reads " +
                                            std::to_string(sizeof(LoadOptions)) +
                                            "; install the libsayhello-loader the host was built against");
  }
  LoadOptions read;
  read.struct_size = given.struct_size;
  // Every field after struct_size, in order; a field appended to LoadOptions
  // is appended here.
  TakeIfGiven(given, read, &LoadOptions::unload_when_released);
  TakeIfGiven(given, read, &LoadOptions::isolate);
  TakeIfGiven(given, read, &LoadOptions::isolation_time_limit);
  TakeIfGiven(given, read, &LoadOptions::trusted_keys);
  TakeIfGiven(given, read, &LoadOptions::sandbox);
  TakeIfGiven(given, read, &LoadOptions::sandbox_load_time_limit);
  TakeIfGiven(given, read, &LoadOptions::sandbox_call_time_limit);
  TakeIfGiven(given, read, &LoadOptions::sandbox_memory_limit);
  TakeIfGiven(given, read, &LoadOptions::sandbox_cpu_time_limit);
  return Result<LoadOptions>::Success(read);
}

}  // namespace sayhello::internal
