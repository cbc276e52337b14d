// A peer logger to measure against: spdlog's synchronous logger, where the
// build found it.
#pragma once

#include <string_view>

namespace sayhello::bench {

// Logs "hello  <name>" with the header "YYYY/MM/DD HH:MM:SS " to fd, one
// write per line. Each descriptor gets one logger, made on first use.
void PeerLogLine(int fd, std::string_view name);

}  // namespace sayhello::bench
