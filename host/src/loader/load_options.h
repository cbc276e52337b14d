// Reading a host's LoadOptions, which may come from an older header than the
// loader's own and so be shorter: a field is read only where the host's
// struct_size covers it.
#pragma once

#include <sayhello/module_loader.h>
#include <sayhello/result.h>

namespace sayhello::internal {

// The options as given, with the default for each field that lies beyond the
// caller's struct_size. Fails for a struct_size larger than this loader's
// LoadOptions: such a host was built against a newer loader, and may have set
// an option this one cannot read (a trusted key, say), which must not be
// ignored silently.
Result<LoadOptions> ReadLoadOptions(const LoadOptions& given);

}  // namespace sayhello::internal
