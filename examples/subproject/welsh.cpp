/*
 * A module whose CallMe logs the name under "shwmae" and returns a fixed answer.
 */
#include <sayhello/say_hello.h>
#include <sayhello/stdlog.h>

std::string SayHello::CallMe(std::string_view name) const noexcept {
  stdlog::PrintLine("shwmae", name);
  return "I am a Welsh module";
}

[[gnu::visibility("default")]] extern constinit const SayHello SayHelloPlugin{};
