#include "commands/inspection_report.h"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "loading/demangled_name.h"

namespace sayhello::internal {
namespace {

// The text report shows the bytes of a name as they are, where they are
// printable UTF-8, and each other byte as \xHH, so that a user sees exactly
// which bytes a path or a module's text holds. Neither the JSON library
// (which can only keep, drop or replace bytes that are not UTF-8) nor the C
// library's conversions (which depend on the process's locale) do that, so
// the UTF-8 is decoded here.

// The length of the UTF-8 sequence at the start of text and the code point
// it encodes; a length of 0 where the bytes there are not valid UTF-8
// (a stray or missing continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF).
struct Utf8Sequence {
  std::size_t length;
  char32_t code;
};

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

std::string HexByte(unsigned char value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", value);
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

constexpr std::size_t kLabelWidth = 22;  // "non-executable stack: "

void AddLine(std::string& report, std::string_view label, const std::string& value) {
  report += "  ";
  report += label;
  report += ':';
  report.append(kLabelWidth - label.size() - 1, ' ');
  report += value;
  report += '\n';
}

// One value per line, under each other: a demangled name holds commas of its
// own, so a list of them joined by commas could not be told apart.
void AddLines(std::string& report, std::string_view label, const std::vector<std::string>& values) {
  if (values.empty()) return AddLine(report, label, "(none)");
  AddLine(report, label, PrintableText(values.front()));
  for (std::size_t i = 1; i < values.size(); ++i) {
    report.append(2 + kLabelWidth, ' ');
    report += PrintableText(values[i]);
    report += '\n';
  }
}

// The entries of a list that the text report of a file that is not a module
// shows without being asked for all.
constexpr std::size_t kListedAtMost = 8;

// "2961 symbols (--full lists them)".
std::string CountText(std::size_t count, std::string_view what) {
  return std::to_string(count) + " " + std::string(what) + " (--full lists them)";
}

std::vector<std::string> DemangledNames(const std::vector<std::string>& symbols) {
  std::vector<std::string> names;
  names.reserve(symbols.size());
  for (const std::string& symbol : symbols) names.push_back(DemangledName(symbol));
  return names;
}

// "libfoo.so.1", or "libbar.so.2 (through libfoo.so.1)" for one the module
// needs through other libraries.
std::string MissingText(const MissingLibrary& library) {
  std::string text = library.name;
  if (library.through.empty()) return text;
  text += " (through ";
  for (std::size_t i = 0; i < library.through.size(); ++i) text += (i == 0 ? "" : ", ") + library.through[i];
  return text + ")";
}

// The signature line of the text report, and the name of its state in JSON.
std::string SignatureText(const SignatureState& signature) {
  switch (signature.kind) {
    case SignatureState::Kind::kUnsigned:
      return "unsigned";
    case SignatureState::Kind::kUnverified:
      return "by key " + PrintableText(*signature.key_id) + ", not verified (no trusted key given)";
    case SignatureState::Kind::kVerified:
      return "verified, by trusted key " + PrintableText(*signature.key_id);
    case SignatureState::Kind::kInvalid:
      break;
  }
  return "invalid: " + PrintableText(signature.problem);
}

const char* SignatureStateName(SignatureState::Kind kind) {
  switch (kind) {
    case SignatureState::Kind::kUnsigned:
      return "unsigned";
    case SignatureState::Kind::kUnverified:
      return "unverified";
    case SignatureState::Kind::kVerified:
      return "verified";
    case SignatureState::Kind::kInvalid:
      break;
  }
  return "invalid";
}

// The trusted comment is shown where the signature could be read and was not
// refused: verified, or not verified for want of keys.
bool ShowsTrustedComment(const SignatureState& signature) {
  return signature.kind == SignatureState::Kind::kUnverified || signature.kind == SignatureState::Kind::kVerified;
}

// Keys stay in the order they are set, the order the report has always had.
using Json = nlohmann::ordered_json;

template <class T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json JsonModule(const ModuleInspection& inspection) {
  Json module;
  module["path"] = inspection.path;
  module["loadable"] = inspection.loadable();
  module["refusal"] = inspection.loadable() ? Json(nullptr) : Json(inspection.refusal);
  const SignatureState& signature = inspection.signature;
  module["signature"] = {
      {"state", SignatureStateName(signature.kind)},
      {"key_id", OrNull(signature.key_id)},
      {"trusted_comment", ShowsTrustedComment(signature) ? OrNull(signature.trusted_comment) : Json(nullptr)},
      {"problem", signature.kind == SignatureState::Kind::kInvalid ? Json(signature.problem) : Json(nullptr)}};
  module["api_version"] = OrNull(inspection.api_version);
  module["runtime_abi"] = OrNull(inspection.runtime_abi);
  if (inspection.metadata) {
    const ModuleMetadata& metadata = *inspection.metadata;
    module["metadata"] = {
        {"name", metadata.name}, {"version", metadata.version}, {"description", metadata.description}};
  } else {
    module["metadata"] = nullptr;
  }
  const ElfFacts* elf = inspection.elf ? &*inspection.elf : nullptr;
  // The exports as C++ spells them, and beside them the symbols' names as
  // the file has them, which is what dlsym() and nm take.
  module["exports"] = elf != nullptr ? Json(DemangledNames(elf->exported_symbols)) : Json(nullptr);
  module["export_symbols"] = elf != nullptr ? Json(elf->exported_symbols) : Json(nullptr);
  module["needs"] = elf != nullptr ? Json(elf->needed_libraries) : Json(nullptr);
  if (inspection.missing_libraries) {
    Json missing = Json::array();
    for (const MissingLibrary& library : *inspection.missing_libraries) {
      missing.push_back({{"name", library.name}, {"through", library.through}});
    }
    module["not_found"] = std::move(missing);
  } else {
    module["not_found"] = nullptr;
  }
  module["immediate_binding"] = elf != nullptr ? Json(elf->immediate_binding) : Json(nullptr);
  module["relro"] = elf != nullptr ? Json(elf->relro) : Json(nullptr);
  module["non_executable_stack"] = elf != nullptr ? Json(elf->non_executable_stack) : Json(nullptr);
  return module;
}

}  // namespace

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
      for (std::size_t i = 0; i < length; ++i) printable += HexByte(static_cast<unsigned char>(text[i]));
    } else {
      printable.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  return printable;
}

std::string TextReport(const ModuleInspection& inspection, bool full_lists) {
  std::string report = PrintableText(inspection.path) + '\n';
  AddLine(report, "verdict", inspection.loadable() ? "loadable" : PrintableText(inspection.refusal));
  AddLine(report, "signature", SignatureText(inspection.signature));
  if (ShowsTrustedComment(inspection.signature)) {
    AddLine(report, "trusted comment", PrintableText(*inspection.signature.trusted_comment));
  }
  if (inspection.api_version) {
    AddLine(report, "interface version", std::to_string(*inspection.api_version));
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
    const bool counted = !full_lists && !inspection.api_version;
    if (counted && elf.exported_symbols.size() > kListedAtMost) {
      AddLine(report, "exports", CountText(elf.exported_symbols.size(), "symbols"));
    } else {
      AddLines(report, "exports", DemangledNames(elf.exported_symbols));
    }
    if (counted && elf.needed_libraries.size() > kListedAtMost) {
      AddLine(report, "needs", CountText(elf.needed_libraries.size(), "libraries"));
    } else {
      AddLine(report, "needs", JoinedText(elf.needed_libraries));
    }
    if (inspection.missing_libraries && !inspection.missing_libraries->empty()) {
      std::vector<std::string> missing;
      for (const MissingLibrary& library : *inspection.missing_libraries) missing.push_back(MissingText(library));
      AddLine(report, "not found", JoinedText(missing));
    }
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

std::string JsonReport(const std::vector<ModuleInspection>& inspections) {
  Json modules = Json::array();
  for (const ModuleInspection& inspection : inspections) modules.push_back(JsonModule(inspection));
  const Json report = {{"modules", std::move(modules)}};
  return report.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace) + "\n";
}

}  // namespace sayhello::internal
