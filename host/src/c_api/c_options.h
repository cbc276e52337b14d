// A C host's sayhello_load_options, read into the loader's LoadOptions.
#pragma once

#include <sayhello/module_loader.h>
#include <sayhello/result.h>
#include <sayhello/sayhello.h>
#include <sayhello/trusted_key.h>

#include <vector>

namespace sayhello::c_api {

// The options given (null: every default), with the loader's default for
// each field that is zero or lies beyond the caller's struct_size; the keys
// they name are read into keys, which trusted_keys then refers to. Fails for
// a key that cannot be read, as ReadTrustedKey and ParseTrustedKey do; for a
// struct_size larger than this loader's struct, as a host built against a
// newer loader; and for a struct_size of 0 or a null pointer where keys are
// counted.
Result<LoadOptions> ReadOptions(const sayhello_load_options* given, std::vector<TrustedKey>& keys);

}  // namespace sayhello::c_api
