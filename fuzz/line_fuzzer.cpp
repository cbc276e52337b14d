// Line building on arbitrary prefix, flags and operand bytes, compared with a
// reference composition: the prefix, a header of the shape the flags ask
// for, the operands joined by one blank, and one newline.
#include <sayhello/stdlog.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "support/header_shape.h"

namespace {

// Keeps every line the logger hands it, so the test sees exactly what a single print produced.
class RecordingSink final : public stdlog::LineSink {
 public:
  void WriteLine(std::string_view line) noexcept override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static so the sink outlives every input. It is installed again and emptied on each one, so
  // only this input's lines are checked.
  static RecordingSink sink;
  stdlog::SetSink(stdlog::Sink::Host(sink));
  sink.lines.clear();

  FuzzedDataProvider input(data, size);
  // One byte of flags reaches all 256 combinations. Between one and three texts follow, each of up
  // to 512 bytes.
  const unsigned flags = input.ConsumeIntegral<std::uint8_t>();
  const std::string prefix = input.ConsumeRandomLengthString(64);
  const bool with_number = input.ConsumeBool();
  const long long number = input.ConsumeIntegral<long long>();
  const int count = input.ConsumeIntegralInRange(1, 3);
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) texts.push_back(input.ConsumeRandomLengthString(512));

  stdlog::SetPrefix(prefix);
  stdlog::SetFlags(flags);
  std::string message;
  // Each count calls its own PrintLine overload, with or without a trailing number. The expected
  // message is built alongside, with the texts joined by one blank.
  switch (count) {
    case 1:
      with_number ? stdlog::PrintLine(texts[0], number) : stdlog::PrintLine(texts[0]);
      message = texts[0];
      break;
    case 2:
      with_number ? stdlog::PrintLine(texts[0], texts[1], number) : stdlog::PrintLine(texts[0], texts[1]);
      message = texts[0] + " " + texts[1];
      break;
    default:
      with_number ? stdlog::PrintLine(texts[0], texts[1], texts[2], number)
                  : stdlog::PrintLine(texts[0], texts[1], texts[2]);
      message = texts[0] + " " + texts[1] + " " + texts[2];
      break;
  }
  // The number is expected as std::to_string writes it, after one blank: -42 appends " -42".
  if (with_number) message += " " + std::to_string(number);

  if (sink.lines.size() != 1) __builtin_trap();  // one line per print, whole
  const std::string& line = sink.lines[0];
  const std::string shape = sayhello::testing::HeaderShape(flags);
  // The line must be the prefix, then a header of the shape these flags ask for, then the message
  // and one newline. Anything else traps.
  if (line.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
  if (!sayhello::testing::StartsWithShape(std::string_view(line).substr(prefix.size()), shape)) __builtin_trap();
  // The message is read from right after the shape's length, so the header must be exactly as long
  // as the shape.
  if (line.substr(prefix.size() + shape.size()) != message + "\n") __builtin_trap();
  return 0;
}
