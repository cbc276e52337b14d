// A module of the example's own, built with sayhello_add_module() from the
// installed package: it shares the host's logger like the greeter does.
#include <sayhello/say_hello.h>
#include <sayhello/stdlog.h>

std::string SayHello::CallMe(std::string_view name) const noexcept {
  stdlog::PrintLine("echo", name);
  return "I am the example's module";
}

[[gnu::visibility("default")]] extern constinit const SayHello SayHelloPlugin{};
