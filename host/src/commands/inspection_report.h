// The report of sayhello-inspect, as text for people and as JSON for
// scripts. Module files carry text of their own choosing (metadata, symbol
// names) and paths may hold any byte but '/' and NUL, so every string is
// escaped: the text report never passes a control byte to a terminal, and the
// JSON report is valid JSON whatever the bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/module_inspection.h"

namespace sayhello::internal {

// One module's report: its path on a line of its own, then one indented line
// per fact. A file that is not a module (it has no compatibility note: a
// system library, say) may export thousands of symbols, which say nothing of
// why it is refused: its lists of more than a few entries are counted rather
// than listed, unless full_lists asks for every entry.
std::string TextReport(const ModuleInspection& inspection, bool full_lists = false);

// Every module's report, as one JSON object: {"modules": [...]}. Bytes that
// are not UTF-8 become U+FFFD, since a JSON string holds characters.
std::string JsonReport(const std::vector<ModuleInspection>& inspections);

// text fit for a terminal: valid UTF-8 is kept as it is; a backslash becomes
// "\\", newline and tab "\n" and "\t", and every other control character and
// every byte that is not valid UTF-8 "\xHH".
std::string PrintableText(std::string_view text);

}  // namespace sayhello::internal
