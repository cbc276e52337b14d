/*
 * Parses the text of a minisign signature file and of a public key file into MinisignSignature and
 * TrustedKey, refusing any deviation from the layout with a kNotTrusted failure that names the
 * line at fault. LineReader splits the text into lines, and DecodeExactly turns each base64 line
 * into a fixed-size blob only where the line is the one encoding of those bytes. A blob starts
 * with two algorithm bytes, then an eight-byte key id that LittleEndian64 reads, then the
 * signature or key. A signature must have exactly four lines, and a public key an optional comment
 * line and a key line; secret keys are recognised and refused with advice.
 */
#include "signatures/minisign_format.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include <openssl/evp.h>

namespace sayhello::internal {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeySize = 32;
// What a signature line and a key line decode to.
constexpr std::size_t kSignatureBlobSize = kAlgorithmSize + kKeyIdSize + kEd25519SignatureSize;
constexpr std::size_t kPublicKeyBlobSize = kAlgorithmSize + kKeyIdSize + kPublicKeySize;
// The base64 line of a minisign secret key (158 bytes), which a user may give
// in place of the public key.
constexpr std::size_t kSecretKeyLineSize = 212;

// The lines of a text, one at a time: each ends at a newline, which the last
// may lack; a carriage return before the newline goes with it.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // Given "a\r\nb", the first call yields "a" and the second yields "b". A carriage return is
  // dropped only before a newline, so a final line "b\r" with no newline keeps it.
  std::optional<std::string_view> Next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

// Decodes base64 (with padding, as minisign writes it) that must fill out
// exactly; nothing is written past out. OpenSSL's decoder takes more than
// that (whitespace around, padding read as zero bits wherever it stands, bits
// left over), so the text is taken only where it is the one encoding of the
// bytes it gives, which its encoder tells.
template <std::size_t kSize>
bool DecodeExactly(std::string_view text, std::array<unsigned char, kSize>& out) {
  // The length of a padded encoding. For the 42-byte public key blob, (42 + 2) / 3 * 4 = 56
  // characters, and 56 / 4 * 3 = 42 decoded bytes.
  constexpr std::size_t kEncodedSize = (kSize + 2) / 3 * 4;
  if (text.size() != kEncodedSize) return false;
  std::array<unsigned char, kEncodedSize / 4 * 3> decoded{};
  // EVP_DecodeBlock counts the zero bytes that padding decodes to, so any well-formed input of
  // this length gives decoded.size() bytes, which may be more than kSize.
  if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(kEncodedSize)) != static_cast<int>(decoded.size())) {
    return false;
  }
  std::array<unsigned char, kEncodedSize + 1> encoded{};  // and its NUL
  // Re-encoding only the kSize wanted bytes and comparing the result refuses padding in the wrong
  // place and nonzero leftover bits, since either yields text that differs from the encoder's.
  EVP_EncodeBlock(encoded.data(), decoded.data(), static_cast<int>(kSize));
  if (std::memcmp(encoded.data(), text.data(), kEncodedSize) != 0) return false;
  std::memcpy(out.data(), decoded.data(), kSize);
  return true;
}

// Two bytes of an algorithm, for a message: as text where they are printable.
std::string AlgorithmShown(const unsigned char* bytes) {
  // Space and the double quote are excluded, so the quoted form cannot be confused with the
  // quoting. Any other pair is shown as hex, e.g. bytes 0x00 0x01 give "0x0001".
  const auto printable = [](unsigned char c) { return c >= 0x21 && c <= 0x7e && c != '"'; };
  if (printable(bytes[0]) && printable(bytes[1])) return std::string("\"") + char(bytes[0]) + char(bytes[1]) + "\"";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x%02x", bytes[0], bytes[1]);
  return hex;
}

std::uint64_t LittleEndian64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  // Counts i down from 7 to 0, so bytes[0] ends up least significant: bytes 01 00 00 00 00 00 00
  // 00 give 1.
  for (std::size_t i = kKeyIdSize; i-- > 0;) value = value << 8U | bytes[i];
  return value;
}

Failure SecretKey() {
  return Failure(
      FailureKind::kNotTrusted,
      "it is a minisign secret key, which a host never needs: give it the public key (minisign.pub) instead");
}

}  // namespace

std::string KeyIdText(std::uint64_t id) {
  char text[17];
  // Uppercase hex without leading zeros, e.g. 0x1A gives "1A"; 17 bytes hold the 16 digits of the
  // largest id and the NUL.
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(id));
  return text;
}

Result<MinisignSignature> ParseMinisignSignature(std::string_view text) {
  if (text.empty()) return Failure(FailureKind::kNotTrusted, "it is empty");
  // Refused up front, before any line is looked at.
  if (text.find('\0') != std::string_view::npos)
    return Failure(FailureKind::kNotTrusted, "it holds a NUL byte, which no signature has");
  LineReader lines(text);
  const auto untrusted = lines.Next();
  if (!untrusted || !untrusted->starts_with(kUntrustedPrefix)) {
    return Failure(FailureKind::kNotTrusted, "its first line does not start with \"untrusted comment: \"");
  }

  const auto signature_line = lines.Next();
  if (!signature_line) return Failure(FailureKind::kNotTrusted, "it ends after its first line; a signature has four");
  std::array<unsigned char, kSignatureBlobSize> blob{};
  if (!DecodeExactly(*signature_line, blob)) {
    return Failure(FailureKind::kNotTrusted, "its second line is not the base64 of a signature (" +
                                                 std::to_string(kSignatureBlobSize) + " bytes)");
  }
  MinisignSignature signature;
  // "ED" marks the signature as prehashed and "Ed" marks it as not prehashed; any other pair ends
  // the parse.
  if (std::memcmp(blob.data(), "ED", kAlgorithmSize) == 0) {
    signature.prehashed = true;
  } else if (std::memcmp(blob.data(), "Ed", kAlgorithmSize) == 0) {
    signature.prehashed = false;
  } else {
    return Failure(FailureKind::kNotTrusted, "its algorithm is " + AlgorithmShown(blob.data()) +
                                                 ", not minisign's Ed25519 (\"ED\", or \"Ed\" for a legacy signature)");
  }
  signature.key_id = LittleEndian64(blob.data() + kAlgorithmSize);
  std::memcpy(signature.signature.data(), blob.data() + kAlgorithmSize + kKeyIdSize, kEd25519SignatureSize);

  const auto trusted = lines.Next();
  if (!trusted) return Failure(FailureKind::kNotTrusted, "it ends after its second line, without a trusted comment");
  if (!trusted->starts_with(kTrustedPrefix))
    return Failure(FailureKind::kNotTrusted, "its third line does not start with \"trusted comment: \"");
  signature.trusted_comment = trusted->substr(kTrustedPrefix.size());

  const auto global_line = lines.Next();
  if (!global_line)
    return Failure(FailureKind::kNotTrusted,
                   "it ends after its third line, without the signature of its trusted comment");
  if (!DecodeExactly(*global_line, signature.global_signature)) {
    return Failure(FailureKind::kNotTrusted, "its fourth line is not the base64 of a signature (" +
                                                 std::to_string(kEd25519SignatureSize) + " bytes)");
  }
  // A single newline after the fourth line leaves nothing, so it is accepted. "…\n\n" yields one
  // more empty line and is refused.
  if (lines.Next()) return Failure(FailureKind::kNotTrusted, "it has more than four lines");
  return signature;
}

Result<TrustedKey> ParseMinisignPublicKey(std::string_view text) {
  if (text.empty()) return Failure(FailureKind::kNotTrusted, "it is empty");
  if (text.find('\0') != std::string_view::npos)
    return Failure(FailureKind::kNotTrusted, "it holds a NUL byte, which no public key has");
  LineReader lines(text);
  // The text is non-empty here, so the first Next always yields a line and dereferencing it is
  // sound.
  std::string_view key_line = *lines.Next();
  if (key_line.starts_with(kUntrustedPrefix)) {
    // A comment line that mentions a secret key is refused before the key line is read.
    if (key_line.find("secret key") != std::string_view::npos) return SecretKey();
    const auto next = lines.Next();
    if (!next) return Failure(FailureKind::kNotTrusted, "it has a comment line but no key line after it");
    key_line = *next;
  }
  if (lines.Next()) return Failure(FailureKind::kNotTrusted, "it has more lines than a comment line and a key line");
  // A 212-character line is taken to be a secret key and refused before decoding is tried, so the
  // user gets advice rather than a base64 error; a public key line is 56 characters.
  if (key_line.size() == kSecretKeyLineSize) return SecretKey();

  std::array<unsigned char, kPublicKeyBlobSize> blob{};
  if (!DecodeExactly(key_line, blob)) {
    return Failure(FailureKind::kNotTrusted, "its key line is not the base64 of a minisign public key (" +
                                                 std::to_string(kPublicKeyBlobSize) + " bytes)");
  }
  // Unlike a signature, a public key accepts only "Ed".
  if (std::memcmp(blob.data(), "Ed", kAlgorithmSize) != 0) {
    return Failure(FailureKind::kNotTrusted,
                   "its algorithm is " + AlgorithmShown(blob.data()) + ", not minisign's Ed25519 (\"Ed\")");
  }
  TrustedKey key;
  key.id = LittleEndian64(blob.data() + kAlgorithmSize);
  std::memcpy(key.ed25519.data(), blob.data() + kAlgorithmSize + kKeyIdSize, kPublicKeySize);
  return key;
}

}  // namespace sayhello::internal
