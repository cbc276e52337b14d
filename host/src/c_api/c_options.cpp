/*
 * Turns a C caller's sayhello_load_options into the loader's LoadOptions, reading every field
 * through Read so that a field beyond the caller's struct_size reads as zero and then takes the
 * loader's default. Zero time limits and zero counted limits keep the defaults, SAYHELLO_NO_LIMIT
 * becomes the loader's 0 for counted limits, and a time limit too large for milliseconds becomes
 * milliseconds::max(). Keys from files are read first, then keys given as text, all appended to
 * the caller's vector in that order. The first null entry or unreadable key stops reading with its
 * failure.
 */
#include "c_api/c_options.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "c_api/caller_struct.h"

namespace sayhello::c_api {
namespace {

using std::chrono::milliseconds;

// A time limit in milliseconds: 0 the default, one too large to reach none.
milliseconds TimeLimit(std::uint64_t given, milliseconds fallback) {
  // For example, 0 keeps the loader's default, and 5000 gives 5000 ms.
  if (given == 0) return fallback;
  // The comparison is made in uint64_t, so a value like UINT64_MAX becomes milliseconds::max()
  // instead of turning negative in the cast below.
  if (given >= static_cast<std::uint64_t>(milliseconds::max().count())) return milliseconds::max();
  return milliseconds(static_cast<milliseconds::rep>(given));
}

// A limit the loader counts with 0 as none: 0 the default, SAYHELLO_NO_LIMIT none.
std::uint64_t CountedLimit(std::uint64_t given, std::uint64_t fallback) {
  if (given == 0) return fallback;
  // The loader reads 0 as no limit, so SAYHELLO_NO_LIMIT maps to 0. Any other non-zero value
  // passes through unchanged.
  if (given == SAYHELLO_NO_LIMIT) return 0;
  return given;
}

Failure Invalid(const std::string& what) {
  return Failure(FailureKind::kInvalidArgument, "sayhello_load: options." + what);
}

// The keys of one of the two lists, read with read (ReadTrustedKey or
// ParseTrustedKey).
template <class ReadKey>
Result<void> ReadKeys(const char* const* list, std::size_t count, const char* list_name, ReadKey read,
                      std::vector<TrustedKey>& keys) {
  // A null list is accepted only with a count of 0, and then list is never read.
  if (count != 0 && list == nullptr) {
    return Invalid(std::string(list_name) + " is a null pointer, and its count " + std::to_string(count));
  }
  for (std::size_t at = 0; at < count; ++at) {
    // The message reads, for example, "sayhello_load: options.trusted_keys[2] is a null pointer".
    // Keys read before the failing entry stay in keys.
    if (list[at] == nullptr) return Invalid(std::string(list_name) + "[" + std::to_string(at) + "] is a null pointer");
    auto key = read(list[at]);
    if (!key) return key.failure();
    keys.push_back(*key);
  }
  return Result<void>::Success();
}

}  // namespace

Result<LoadOptions> ReadOptions(const sayhello_load_options* given, std::vector<TrustedKey>& keys) {
  LoadOptions options;
  // A null options pointer gives every default and leaves keys empty.
  if (given == nullptr) return options;
  auto size =
      CheckStructSize(*given, "sayhello_load: options", "sayhello_load_options", "sayhello_load_options_init()");
  if (!size) return std::move(size).failure();
  const sayhello_load_options& in = *given;
  options.unload_when_released = Read(in, &sayhello_load_options::unload_when_released) != 0;
  options.isolate = Read(in, &sayhello_load_options::isolate) != 0;
  // The fallback is the field's current value, which still holds LoadOptions' default at this
  // point.
  options.isolation_time_limit =
      TimeLimit(Read(in, &sayhello_load_options::isolation_time_limit_ms), options.isolation_time_limit);
  auto files = ReadKeys(
      Read(in, &sayhello_load_options::trusted_key_files), Read(in, &sayhello_load_options::trusted_key_file_count),
      "trusted_key_files", [](const char* path) { return ReadTrustedKey(path); }, keys);
  if (!files) return files.failure();
  auto texts = ReadKeys(
      Read(in, &sayhello_load_options::trusted_keys), Read(in, &sayhello_load_options::trusted_key_count),
      "trusted_keys", [](const char* text) { return ParseTrustedKey(text); }, keys);
  if (!texts) return texts.failure();
  // Both lists are read before this assignment, so trusted_keys sees every key from files and from
  // text.
  options.trusted_keys = keys;
  options.sandbox = Read(in, &sayhello_load_options::sandbox) != 0;
  options.sandbox_load_time_limit =
      TimeLimit(Read(in, &sayhello_load_options::sandbox_load_time_limit_ms), options.sandbox_load_time_limit);
  options.sandbox_call_time_limit =
      TimeLimit(Read(in, &sayhello_load_options::sandbox_call_time_limit_ms), options.sandbox_call_time_limit);
  options.sandbox_memory_limit =
      CountedLimit(Read(in, &sayhello_load_options::sandbox_memory_limit), options.sandbox_memory_limit);
  // The CPU limit is computed in uint64_t with the default's seconds count as fallback. It is then
  // clamped to the largest int64_t before conversion, so a huge value cannot turn into a negative
  // seconds count.
  const std::uint64_t cpu_seconds = CountedLimit(Read(in, &sayhello_load_options::sandbox_cpu_time_limit_s),
                                                 static_cast<std::uint64_t>(options.sandbox_cpu_time_limit.count()));
  options.sandbox_cpu_time_limit = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(cpu_seconds, std::numeric_limits<std::int64_t>::max())));
  return options;
}

}  // namespace sayhello::c_api
