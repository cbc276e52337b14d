// The greeter module: announces itself when loaded and offers one object,
// SayHelloPlugin, whose CallMe greets a name through the process logger.
#include <sayhello/say_hello.h>
#include <sayhello/stdlog.h>

namespace {

// Runs once, while the module is being loaded and before the host can look up
// anything in it. The logger needs no set-up of its own, so it is ready here.
[[gnu::constructor]] void AnnounceLoad() noexcept { stdlog::PrintLine("plugin init"); }

}  // namespace

std::string SayHello::CallMe(std::string_view name) const noexcept {
  // Two operands, so the logger's blank lands after the one in "hello ".
  stdlog::PrintLine("hello ", name);
  return "I am plugin";  // fits the small-string buffer: no allocation
}

// The one instance, constant-initialised: no code runs to create it and none
// to destroy it. It is const, having nothing to change, so it lies in the
// read-only-after-relocation page with its virtual table. The module is built
// with hidden visibility, so its one export says so explicitly (extern:
// a const object would otherwise have internal linkage).
[[gnu::visibility("default")]] extern constinit const SayHello SayHelloPlugin{};
