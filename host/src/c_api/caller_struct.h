// The C interface's versioned structs (sayhello_load_options,
// sayhello_module_info) start with struct_size, the size of the struct in
// the caller's header, which may be older and so shorter than the loader's:
// a field is read or written only where it lies wholly within struct_size.
#pragma once

#include <sayhello/result.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace sayhello::c_api {

// Fails for a struct_size this loader cannot serve: one too small to hold
// struct_size itself (never set: "start from INIT"), or one larger than the
// loader's own struct, which a host built against a newer loader has.
// argument names the struct in the message ("sayhello_load: options"), type its type.
template <class Struct>
Result<void> CheckStructSize(const Struct& given, const std::string& argument, const char* type, const char* init) {
  if (given.struct_size < sizeof given.struct_size) {
    return Failure(FailureKind::kInvalidArgument, argument + ".struct_size is " + std::to_string(given.struct_size) +
                                                      ": start from " + init + ", which sets it");
  }
  if (given.struct_size > sizeof(Struct)) {
    return Failure(FailureKind::kIncompatible, "the host was built against a newer loader: its " + std::string(type) +
                                                   " is " + std::to_string(given.struct_size) +
                                                   " bytes, this loader's " + std::to_string(sizeof(Struct)) +
                                                   "; install the libsayhello-loader the host was built against");
  }
  return Result<void>::Success();
}

// Where field lies in Struct, and whether it lies wholly within the first
// struct_size bytes.
template <class Struct, class Field>
std::size_t OffsetOf(Field Struct::*field) noexcept {
  static const Struct probe{};
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*field)) -
                                  reinterpret_cast<const char*>(&probe));
}

template <class Struct, class Field>
bool Within(std::size_t struct_size, Field Struct::*field) noexcept {
  return OffsetOf(field) + sizeof(Field) <= struct_size;
}

// The caller's field, or fallback where the caller's struct has none. Read
// byte by byte from where it lies, the caller's struct being no larger than
// struct_size.
template <class Struct, class Field>
Field Read(const Struct& given, Field Struct::*field, Field fallback = Field{}) noexcept {
  if (!Within(given.struct_size, field)) return fallback;
  Field value;
  std::memcpy(&value, reinterpret_cast<const char*>(&given) + OffsetOf(field), sizeof value);
  return value;
}

// Sets the caller's field where the caller's struct has it.
template <class Struct, class Field>
void Write(Struct& given, Field Struct::*field, Field value) noexcept {
  if (Within(given.struct_size, field))
    std::memcpy(reinterpret_cast<char*>(&given) + OffsetOf(field), &value, sizeof value);
}

}  // namespace sayhello::c_api
