// A mebibyte of read-only data in the module, so that the benchmarks see what
// the loader's reading and verification cost per mebibyte of file. Its first
// byte is not zero, which keeps the array in the file (.rodata) rather than
// in zero-filled memory; it is kept though nothing refers to it.
#include <cstddef>

namespace {

[[gnu::used]] const unsigned char kPadding[std::size_t{1} << 20] = {1};

}  // namespace
