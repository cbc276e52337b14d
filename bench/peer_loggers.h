// Other loggers to measure against, where the build found them. Each writes
// "hello  <name>" stamped with its own date and time header to fd, one
// write(2) per line under its own lock, the way a user would set it up.
#pragma once

#include <cstddef>
#include <string_view>

namespace sayhello::bench {

#if SAYHELLO_BENCH_HAVE_SPDLOG
// spdlog's synchronous logger with the pattern "%Y/%m/%d %H:%M:%S %v". Each
// descriptor gets one logger, made on first use.
void SpdlogLine(int fd, std::string_view name);
#endif

#if SAYHELLO_BENCH_HAVE_GLOG
// glog's INFO line through a LogSink that writes it to fd, and to no log file.
// Names longer than glog's message limit are cut.
void GlogLine(int fd, std::string_view name);
inline constexpr std::size_t kGlogLongestName = std::size_t{16} << 10;
#endif

}  // namespace sayhello::bench
