/*
 * Renders module inspections as an aligned text report or as one JSON document. Every string from
 * a module goes through DecodeUtf8: JsonString keeps valid characters, escapes quotes, backslashes
 * and controls, and turns each undecodable byte into U+FFFD, while PrintableText writes controls
 * and undecodable bytes as \xNN escapes of their raw bytes. Missing metadata is left out of the
 * text report and is null in JSON; missing ELF facts become "unknown" in text and null in JSON.
 */
#include "inspection_report.h"

#include <cstdint>
#include <cstdio>

namespace sayhello::internal {
namespace {

// The length of the UTF-8 sequence at the start of text and the code point
// it encodes; a length of 0 where the bytes there are not valid UTF-8
// (a stray or missing continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF).
struct Utf8Sequence {
  std::size_t length;
  char32_t code;
};

// Reads text[0] without a check, so text must not be empty; both callers loop only while it is
// not. The lead byte gives the length and its payload bits, and each continuation byte adds six
// bits. The least value rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so the
// result is length 0.
Utf8Sequence DecodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut short by the end of text counts as invalid, so no byte past the end is read.
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {length, code};
}

// C0 controls, DEL and the C1 controls, which terminals may act on.
bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

std::string Escaped(const char* format, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

std::string JoinedText(const std::vector<std::string>& items) {
  if (items.empty()) return "(none)";
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += ", ";
    joined += PrintableText(item);
  }
  return joined;
}

std::string OrNone(const std::string& text) { return text.empty() ? "(none)" : PrintableText(text); }

// Pads the label and its colon to kLabelWidth so values line up at column 24. "verdict" gets 14
// spaces and "non-executable stack" gets one. A label must be at most 21 characters.
void AddLine(std::string& report, std::string_view label, const std::string& value) {
  constexpr std::size_t kLabelWidth = 22;  // "non-executable stack: "
  report += "  ";
  report += label;
  report += ':';
  report.append(kLabelWidth - label.size() - 1, ' ');
  report += value;
  report += '\n';
}

std::string JsonArray(const std::vector<std::string>& items) {
  std::string array = "[";
  for (const std::string& item : items) {
    if (array.size() > 1) array += ", ";
    array += JsonString(item);
  }
  return array + "]";
}

const char* JsonBool(bool value) { return value ? "true" : "false"; }

// Writes one module object, indented to sit inside JsonReport's array. field adds a comma after
// every member but the last. Every key is written each time, with null where the inspection lacks
// the value, or, for refusal, where the module is loadable.
std::string JsonModule(const ModuleInspection& inspection) {
  std::string json = "    {\n";
  const auto field = [&](std::string_view name, const std::string& value, bool last = false) {
    json += "      \"";
    json += name;
    json += "\": ";
    json += value;
    json += last ? "\n" : ",\n";
  };
  field("path", JsonString(inspection.path));
  field("loadable", JsonBool(inspection.loadable()));
  field("refusal", inspection.loadable() ? "null" : JsonString(inspection.refusal));
  field("api_version", inspection.api_version ? std::to_string(*inspection.api_version) : "null");
  field("runtime_abi", inspection.runtime_abi ? JsonString(*inspection.runtime_abi) : "null");
  if (inspection.metadata) {
    const ModuleMetadata& metadata = *inspection.metadata;
    field("metadata", "{\"name\": " + JsonString(metadata.name) + ", \"version\": " + JsonString(metadata.version) +
                          ", \"description\": " + JsonString(metadata.description) + "}");
  } else {
    field("metadata", "null");
  }
  const ElfFacts* elf = inspection.elf ? &*inspection.elf : nullptr;
  field("exports", elf != nullptr ? JsonArray(elf->exported_symbols) : "null");
  field("needs", elf != nullptr ? JsonArray(elf->needed_libraries) : "null");
  field("immediate_binding", elf != nullptr ? JsonBool(elf->immediate_binding) : "null");
  field("relro", elf != nullptr ? JsonBool(elf->relro) : "null");
  field("non_executable_stack", elf != nullptr ? JsonBool(elf->non_executable_stack) : "null", true);
  return json + "    }";
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  while (!text.empty()) {
    const Utf8Sequence sequence = DecodeUtf8(text);
    if (sequence.length == 0) {
      json += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    const char32_t code = sequence.code;
    if (code == '"') {
      json += "\\\"";
    } else if (code == '\\') {
      json += "\\\\";
    } else if (code == '\n') {
      json += "\\n";
    } else if (code == '\t') {
      json += "\\t";
    } else if (code == '\r') {
      json += "\\r";
    } else if (IsControl(code) || code == 0x2028 || code == 0x2029) {
      // The line separators too, which JavaScript once took as line ends.
      json += Escaped("\\u%04x", static_cast<unsigned>(code));
    } else {
      json.append(text.data(), sequence.length);
    }
    text.remove_prefix(sequence.length);
  }
  return json + "\"";
}

// Quotes and carriage returns get no special form here; a carriage return is a control, so it
// becomes \x0d. Doubling backslashes keeps the escapes written here apart from text that already
// contains them.
std::string PrintableText(std::string_view text) {
  std::string printable;
  while (!text.empty()) {
    const Utf8Sequence sequence = DecodeUtf8(text);
    const std::size_t length = sequence.length == 0 ? 1 : sequence.length;
    if (sequence.length != 0 && sequence.code == '\\') {
      printable += "\\\\";
    } else if (sequence.length != 0 && sequence.code == '\n') {
      printable += "\\n";
    } else if (sequence.length != 0 && sequence.code == '\t') {
      printable += "\\t";
    } else if (sequence.length == 0 || IsControl(sequence.code)) {
      // A two-byte control is escaped byte by byte, so U+0085 becomes \xc2\x85. An invalid byte
      // has length 1 and gives one escape.
      for (std::size_t i = 0; i < length; ++i) printable += Escaped("\\x%02x", static_cast<unsigned char>(text[i]));
    } else {
      printable.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  return printable;
}

std::string TextReport(const ModuleInspection& inspection) {
  std::string report = PrintableText(inspection.path) + '\n';
  AddLine(report, "verdict", inspection.loadable() ? "loadable" : PrintableText(inspection.refusal));
  if (inspection.api_version) {
    AddLine(report, "interface version", std::to_string(*inspection.api_version));
    // runtime_abi is dereferenced whenever api_version is set, so the two must be filled together.
    // An empty runtime prints as (none).
    AddLine(report, "C++ runtime", OrNone(*inspection.runtime_abi));
  } else {
    AddLine(report, "interface version", "unknown");
    AddLine(report, "C++ runtime", "unknown");
  }
  if (inspection.metadata) {
    AddLine(report, "name", OrNone(inspection.metadata->name));
    AddLine(report, "version", OrNone(inspection.metadata->version));
    AddLine(report, "description", OrNone(inspection.metadata->description));
  }
  if (inspection.elf) {
    const ElfFacts& elf = *inspection.elf;
    AddLine(report, "exports", JoinedText(elf.exported_symbols));
    AddLine(report, "needs", JoinedText(elf.needed_libraries));
    AddLine(report, "immediate binding", YesNo(elf.immediate_binding));
    AddLine(report, "RELRO", YesNo(elf.relro));
    AddLine(report, "non-executable stack", YesNo(elf.non_executable_stack));
  } else {
    // The layout checks failed: the tables these come from cannot be trusted.
    for (std::string_view label : {"exports", "needs", "immediate binding", "RELRO", "non-executable stack"}) {
      AddLine(report, label, "unknown");
    }
  }
  return report;
}

// An empty list gives an empty modules array. Otherwise each module starts on its own line after a
// comma, and the closing bracket gets a line of its own.
std::string JsonReport(const std::vector<ModuleInspection>& inspections) {
  std::string json = "{\n  \"modules\": [";
  for (std::size_t i = 0; i < inspections.size(); ++i) {
    json += i == 0 ? "\n" : ",\n";
    json += JsonModule(inspections[i]);
  }
  return json + (inspections.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace sayhello::internal
