// Loading with trusted keys: a module loads only when a signature by one of
// them, made by the stock minisign, verifies over the very bytes loaded, and
// so must the libraries the loader loads for it from its folder. Every
// refusal names the file and its cause, before any code of the module runs.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/module_bytes.h"
#include "support/scratch_folder.h"
#include "support/signing.h"
#include "support/time_limits.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;

// fs::canonical throws when the fixture does not exist, so a missing fixture ends the test at once
// with its path in the exception.
std::string Fixture(const std::string& name) { return fs::canonical(std::string(kFixtureDir) + "/" + name); }

// Reads the whole file in binary mode, keeping NUL and line-end bytes of an ELF file as they are;
// a file that cannot be opened yields an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next line reads or signs the file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A copy of the greeter in a folder of its own, signed by a trusted key; rows
// of the tables below change it, its signature, or the keys.
struct SignedGreeter {
  // Declared first: members are initialised in declaration order, and module is built from folder,
  // signature from module.
  ScratchFolder folder;
  // Each test gets its own copy in its scratch folder, so tampering never touches the fixture.
  std::string module = folder / "module.so";
  // The module's path with .minisig added, where minisign writes its signature and where the
  // loader looks for it.
  std::string signature = module + ".minisig";
  SigningKey trusted;
  // A second key that Load never trusts, for signatures that must be refused.
  SigningKey other;

  // The trusted comment given here is the one the tests compare with what the loader reports.
  SignedGreeter() {
    fs::copy_file(Fixture("greeter_copy_module.so"), module);
    trusted.Sign(module, "greeter 1.0 for the tests");
  }

  // Only trusted is passed, so a signature by other is refused; unload_when_released is set so a
  // test can release one result before loading the changed file again.
  LoadResult Load() const {
    const TrustedKey keys[] = {trusted.trusted()};
    return LoadModule(module, {.unload_when_released = true, .trusted_keys = keys});
  }
  // These builders spell the loader's refusals word for word, as the tests compare them with
  // EXPECT_EQ; a change of wording in the loader must be made here too.
  std::string Refusal(const std::string& cause) const { return "cannot load module '" + module + "': " + cause; }
  // A refusal about the signature file nests inside the module's refusal, naming both paths.
  std::string AboutSignature(const std::string& cause) const {
    return Refusal("signature file '" + signature + "': " + cause);
  }
  // One message covers every change to the signed bytes, whether to the module itself or by
  // pairing it with another file's signature.
  std::string Mismatch() const {
    return AboutSignature(
        "the signature does not match the file: the file was changed after it was signed, or the signature is "
        "another file's");
  }
};

TEST(SignedLoadTest, AModuleSignedByTheStockToolLoadsAndTellsWhoSignedIt) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SignedGreeter greeter;
  const LogCapture capture;

  const LoadResult loaded = greeter.Load();

  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("signed"), "I am plugin");
  // The key ID is compared with minisign's own text for it, so the loader must print it the same
  // way.
  EXPECT_EQ(loaded->signing_key_id(), greeter.trusted.id_text());
  EXPECT_EQ(loaded->trusted_comment(), "greeter 1.0 for the tests");
  // Exactly two lines are logged for this load; any extra warning or output would change the
  // count.
  EXPECT_EQ(capture.Lines().size(), 2U) << capture.Bytes();
}

TEST(SignedLoadTest, ALegacySignatureOfTheWholeFileLoadsToo) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SignedGreeter greeter;
  // Re-signs over the first signature, the third argument asking for the legacy form over the
  // whole file; the tab checks that the trusted comment comes back unaltered.
  greeter.trusted.Sign(greeter.module, "legacy\tcomment with a tab", true);
  const LogCapture capture;

  const LoadResult loaded = greeter.Load();

  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->trusted_comment(), "legacy\tcomment with a tab");
  EXPECT_EQ(loaded->signing_key_id(), greeter.trusted.id_text());
}

TEST(SignedLoadTest, AnyOfSeveralTrustedKeysWillDoAndWithoutKeysNothingIsAsked) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SignedGreeter greeter;
  const LogCapture capture;
  // The untrusted key comes first, so the loader must go on past a key that does not match.
  const TrustedKey keys[] = {greeter.other.trusted(), greeter.trusted.trusted()};

  const LoadResult signed_load = LoadModule(greeter.module, {.trusted_keys = keys});
  ASSERT_TRUE(signed_load) << signed_load.error();
  EXPECT_EQ(signed_load->signing_key_id(), greeter.trusted.id_text());

  // With no signature file and no keys the load must still succeed, so the file is asked for only
  // when keys are given.
  fs::remove(greeter.signature);
  const LoadResult unsigned_load = LoadModule(greeter.module);
  ASSERT_TRUE(unsigned_load) << unsigned_load.error();
  EXPECT_EQ(unsigned_load->signing_key_id(), "");
  EXPECT_EQ(unsigned_load->trusted_comment(), "");
}

// Each row changes the signed greeter, its signature file or the keys after
// signing; the load is refused with the row's own message, before any of the
// module's code runs (it would write "plugin init").
struct Tampering {
  const char* label;
  // Changes the copy after it is signed; it may skip or fail a fatal assertion, which the test
  // checks before loading.
  std::function<void(SignedGreeter&)> apply;
  // Builds the expected refusal from the greeter, whose paths differ in each test.
  std::function<std::string(const SignedGreeter&)> refusal;
  friend void PrintTo(const Tampering& tampering, std::ostream* out) { *out << tampering.label; }
};

class TamperedSignedModuleTest : public ::testing::TestWithParam<Tampering> {};

TEST_P(TamperedSignedModuleTest, IsRefusedWithItsOwnMessageAndRunsNoCode) {
  SAYHELLO_REQUIRE_MINISIGN();
  SignedGreeter greeter;
  GetParam().apply(greeter);
  // A GTEST_SKIP or fatal ASSERT inside a row's helper returns only from that helper, so the test
  // checks here and stops before loading a file the row could not change.
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const LogCapture capture;

  const LoadResult loaded = greeter.Load();

  // On an unexpected success the message names the key that signed it.
  ASSERT_FALSE(loaded) << "loaded, signed by " << loaded->signing_key_id();
  EXPECT_EQ(loaded.error(), GetParam().refusal(greeter));
  // Empty output shows the refusal came before the initialiser ran, not after it.
  EXPECT_EQ(capture.Bytes(), "") << "the module's initialiser ran";
  EXPECT_FALSE(IsLoadedByTheLoader(greeter.module));
}

// Flips one byte of the signed module at offset.
void FlipByte(SignedGreeter& greeter, std::uint64_t offset) {
  std::string bytes = ReadText(greeter.module);
  // A fatal failure here returns only from FlipByte; callers see it through HasFatalFailure.
  ASSERT_LT(offset, bytes.size());
  // XOR with 0x01 flips the lowest bit, so the byte always changes: 0x41 becomes 0x40, and 0x40
  // becomes 0x41.
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  // Rewritten whole with truncation, so the file keeps its length.
  WriteText(greeter.module, bytes);
}

// One byte flipped half way into the file bytes of the module's loadable
// segment number index (counted from 0), where the checks alone would not see it.
void FlipInLoadableSegment(SignedGreeter& greeter, std::size_t index) {
  const ModuleBytes module(greeter.module);
  std::vector<Elf64_Phdr> loads;
  // Only PT_LOAD entries count, so index 0 is the first loadable segment whatever headers come
  // before it.
  for (const Elf64_Phdr& segment : module.original().segments()) {
    if (segment.p_type == PT_LOAD) loads.push_back(segment);
  }
  // A greeter built with fewer loadable segments skips that row rather than failing it.
  if (index >= loads.size()) GTEST_SKIP() << "the greeter has " << loads.size() << " loadable segments";
  // Half way into the segment's bytes in the file: a segment at offset 0x1000 with 0x2000 file
  // bytes has byte 0x2000 flipped.
  FlipByte(greeter, loads[index].p_offset + loads[index].p_filesz / 2);
}

// The file is read and hashed a piece at a time: every piece counts, the
// last as much as the first.
TEST(SignedLoadTest, AModuleOfManyPiecesIsVerifiedToItsLastByte) {
  SAYHELLO_REQUIRE_MINISIGN();
  SignedGreeter greeter;
  // A mebibyte past all the dynamic loader reads, where debugging information
  // lies.
  std::ofstream(greeter.module, std::ios::app | std::ios::binary) << std::string(std::size_t{1} << 20, 'd');
  // Signed again after the mebibyte (1 << 20 = 1048576 bytes of 'd') is appended, so the signature
  // covers it.
  greeter.trusted.Sign(greeter.module, "greeter 1.0 for the tests");
  const LogCapture capture;
  {
    // Scoped so the first load is released before the file under it is changed.
    const LoadResult whole = greeter.Load();
    ASSERT_TRUE(whole) << whole.error();
  }

  // The very last byte lies in the appended mebibyte, past anything the dynamic loader maps.
  FlipByte(greeter, fs::file_size(greeter.module) - 1);
  const LoadResult changed = greeter.Load();

  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), greeter.Mismatch());
}

std::vector<std::string> SignatureLines(const SignedGreeter& greeter) {
  // Lines without their newline characters; a missing file gives no lines.
  std::ifstream in(greeter.signature);
  std::vector<std::string> lines;
  for (std::string read; std::getline(in, read);) lines.push_back(read);
  return lines;
}

// The line of the signature file at index (from 0) replaced by line.
void ReplaceSignatureLine(SignedGreeter& greeter, int index, const std::string& line) {
  std::vector<std::string> lines = SignatureLines(greeter);
  // A minisign signature file has four lines: untrusted comment, signature, trusted comment, and
  // the signature over signature and trusted comment; indices 1, 2 and 3 below name these.
  ASSERT_EQ(lines.size(), 4U);
  lines[static_cast<std::size_t>(index)] = line;
  std::string text;
  // Every line is written back with a newline, the last one included.
  for (const std::string& kept : lines) text += kept + "\n";
  WriteText(greeter.signature, text);
}

// The base64 line of the signature file at index with its last character
// before the padding changed in a bit that the padding leaves over: it
// decodes to the same bytes, but it is not the encoding minisign writes.
void SetBitLeftOver(SignedGreeter& greeter, int index) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line = SignatureLines(greeter).at(static_cast<std::size_t>(index));
  // The last character before the '=' padding; with no padding, last is the final index and the
  // assertion below stops.
  const std::size_t last = line.find_last_not_of('=');
  ASSERT_LT(last + 1, line.size()) << "a line without padding leaves no bit over";
  // Flipping bit 0 of the character's index in the alphabet keeps the decoded bytes: the 74-byte
  // signature leaves 74 mod 3 = 2 bytes in its last group, one '=' and 2 bits over; the 64-byte
  // one leaves 1 byte, two '=' and 4 bits over. For example 'w' (48) becomes 'x' (49).
  line[last] = kAlphabet[kAlphabet.find(line[last]) ^ 1U];
  ReplaceSignatureLine(greeter, index, line);
}

Tampering FlippedInSegment(const char* label, std::size_t index) {
  // index is captured by value, so each row keeps its own segment.
  return {label, [index](SignedGreeter& g) { FlipInLoadableSegment(g, index); },
          [](const SignedGreeter& g) { return g.Mismatch(); }};
}

// Each row's label becomes its test name, through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, TamperedSignedModuleTest,
    ::testing::Values(
        Tampering{"SignedByAnotherKey", [](SignedGreeter& g) { g.other.Sign(g.module); },
                  [](const SignedGreeter& g) {
                    // The message names the untrusted key as minisign's own text shows it.
                    return g.AboutSignature("signed by key " + g.other.id_text() + ", which is not a trusted key");
                  }},
        Tampering{
            "SignedByAKeyWhoseIdHasLeadingZeros",
            [](SignedGreeter& g) {
              // Key ID 0xABCDE, shown as minisign shows it, without
              // leading zeros.
              WriteText(g.signature,
                        "untrusted comment: signature from minisign secret key\n"
                        "RUTevAoAAAAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3"
                        "ODk6Ozw9Pj8=\n"
                        "trusted comment: greeter 1.0 for the tests\n"
                        "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+fw==\n");
            },
            [](const SignedGreeter& g) { return g.AboutSignature("signed by key ABCDE, which is not a trusted key"); }},
        Tampering{"NotSigned", [](SignedGreeter& g) { fs::remove(g.signature); },
                  [](const SignedGreeter& g) {
                    // Even with keys given, the message tells how to make the missing file.
                    return g.Refusal("not signed: there is no signature file '" + g.signature +
                                     "' beside it (minisign -S -m FILE writes FILE.minisig)");
                  }},
        FlippedInSegment("ByteFlippedInLoadableSegment1", 0), FlippedInSegment("ByteFlippedInLoadableSegment2", 1),
        FlippedInSegment("ByteFlippedInLoadableSegment3", 2), FlippedInSegment("ByteFlippedInLoadableSegment4", 3),
        Tampering{"ByteFlippedInTheNote",
                  [](SignedGreeter& g) {
                    // The say_hello.h version, just after the note's name.
                    const std::string bytes = ReadText(g.module);
                    // The name with its NUL is 9 bytes, padded to 12 as ELF note names are padded
                    // to a multiple of 4, so name + 12 is the first byte after the name in the
                    // note.
                    const std::size_t name = bytes.find(std::string("SayHello") + '\0');  // with its NUL
                    ASSERT_NE(name, std::string::npos);
                    FlipByte(g, name + 12);
                  },
                  [](const SignedGreeter& g) { return g.Mismatch(); }},
        Tampering{"ByteFlippedInTheSectionHeaders",
                  [](SignedGreeter& g) {
                    const ModuleBytes module(g.module);
                    // Section header 0 is the null one, so adding sizeof(Elf64_Shdr), 64 bytes,
                    // reaches header 1, whose byte 4 begins sh_type after the 4-byte sh_name; the
                    // dynamic loader does not read section headers, so only the signature can
                    // catch this.
                    FlipByte(g, module.original().header().e_shoff + sizeof(Elf64_Shdr) + 4);
                  },
                  [](const SignedGreeter& g) { return g.Mismatch(); }},
        Tampering{"BytesAppended", [](SignedGreeter& g) { std::ofstream(g.module, std::ios::app) << "more"; },
                  [](const SignedGreeter& g) { return g.Mismatch(); }},
        Tampering{"Truncated",
                  [](SignedGreeter& g) { fs::resize_file(g.module, fs::file_size(g.module) - sizeof(Elf64_Shdr)); },
                  [](const SignedGreeter& g) { return g.Mismatch(); }},
        Tampering{"AnotherModulesSignature",
                  [](SignedGreeter& g) {
                    // A module of another build in the same folder, to be signed with the trusted
                    // key.
                    const std::string another = g.folder / "described_module.so";
                    fs::copy_file(Fixture("described_module.so"), another);
                    // The fourth argument sends the signature to the greeter's signature file, so
                    // a valid signature by the trusted key now stands beside the wrong file.
                    g.trusted.Sign(another, "greeter 1.0 for the tests", false, g.signature);
                  },
                  [](const SignedGreeter& g) { return g.Mismatch(); }},
        Tampering{"LegacySignatureOfAnotherFile",
                  [](SignedGreeter& g) {
                    const std::string another = g.folder / "another.txt";
                    WriteText(another, "another file\n");
                    // The same in the legacy form over a small text file, so legacy signatures are
                    // checked against the module's bytes too.
                    g.trusted.Sign(another, "greeter 1.0 for the tests", true, g.signature);
                  },
                  [](const SignedGreeter& g) { return g.Mismatch(); }},
        Tampering{"TrustedCommentEdited",
                  [](SignedGreeter& g) { ReplaceSignatureLine(g, 2, "trusted comment: greeter 2.0 for the tests"); },
                  [](const SignedGreeter& g) {
                    // Only the third line changes; the fourth, which signs the signature with the
                    // trusted comment, no longer matches, while the file's signature still does.
                    return g.AboutSignature(
                        "the trusted comment does not match its signature: it was changed after signing");
                  }},
        Tampering{"SignatureFileEmpty", [](SignedGreeter& g) { WriteText(g.signature, ""); },
                  [](const SignedGreeter& g) { return g.AboutSignature("not a minisign signature: it is empty"); }},
        Tampering{"SignatureFileOf100MB",
                  [](SignedGreeter& g) { fs::resize_file(g.signature, std::uintmax_t{100} << 20); },
                  [](const SignedGreeter& g) { return g.AboutSignature("larger than 16384 bytes"); }},
        Tampering{"SignatureFileIsAFifo",
                  [](SignedGreeter& g) {
                    // The signature is removed first, since mkfifo fails on an existing path; a
                    // FIFO without a writer would block a reader opening it.
                    fs::remove(g.signature);
                    ASSERT_EQ(mkfifo(g.signature.c_str(), 0600), 0);
                  },
                  [](const SignedGreeter& g) { return g.AboutSignature("a FIFO, not a regular file"); }},
        Tampering{"SignatureFileIsADirectory",
                  [](SignedGreeter& g) {
                    fs::remove(g.signature);
                    fs::create_directory(g.signature);
                  },
                  [](const SignedGreeter& g) { return g.AboutSignature("a directory, not a regular file"); }},
        Tampering{"SignatureFileIsADevice",
                  [](SignedGreeter& g) {
                    fs::remove(g.signature);
                    // A link to /dev/zero: the message calls it a device, so the link is followed;
                    // read, it would never end.
                    fs::create_symlink("/dev/zero", g.signature);
                  },
                  [](const SignedGreeter& g) { return g.AboutSignature("a device, not a regular file"); }},
        Tampering{"SignatureNotBase64", [](SignedGreeter& g) { ReplaceSignatureLine(g, 1, "RUQ!not base64!"); },
                  [](const SignedGreeter& g) {
                    // '!' lies outside the base64 alphabet.
                    return g.AboutSignature(
                        "not a minisign signature: its second line is not the base64 of a signature (74 bytes)");
                  }},
        Tampering{"SignatureWithABitLeftOver", [](SignedGreeter& g) { SetBitLeftOver(g, 1); },
                  [](const SignedGreeter& g) {
                    // The bytes it decodes to are unchanged, so only a strict decoder refuses this
                    // line.
                    return g.AboutSignature(
                        "not a minisign signature: its second line is not the base64 of a signature (74 bytes)");
                  }},
        Tampering{"CommentSignatureWithABitLeftOver", [](SignedGreeter& g) { SetBitLeftOver(g, 3); },
                  [](const SignedGreeter& g) {
                    // The same with the fourth line, whose 64 bytes leave 4 bits over.
                    return g.AboutSignature(
                        "not a minisign signature: its fourth line is not the base64 of a signature (64 bytes)");
                  }},
        Tampering{"SignatureWithPaddingWithin",
                  [](SignedGreeter& g) {
                    std::string line = SignatureLines(g).at(1);
                    // A padding character in the middle of the line, well before its end.
                    line[8] = '=';
                    ReplaceSignatureLine(g, 1, line);
                  },
                  [](const SignedGreeter& g) {
                    return g.AboutSignature(
                        "not a minisign signature: its second line is not the base64 of a signature (74 bytes)");
                  }}),
    [](const ::testing::TestParamInfo<Tampering>& info) { return std::string(info.param.label); });

// A damaged file without a signature: with keys, nothing reads it but to
// find it unsigned; without, the checks say what the damage is.
TEST(SignedLoadTest, AnUnsignedDamagedFileIsRefusedForItsSignatureWithKeysAndForItsDamageWithout) {
  SAYHELLO_REQUIRE_MINISIGN();
  const ScratchFolder folder;
  const std::string path = folder / "damaged.so";
  // A copy made unloadable here: e_machine, at offset 18 of the ELF header, is set to AArch64 and
  // nothing else changes.
  ModuleBytes damaged(Fixture("greeter_copy_module.so"));
  damaged.Set<std::uint16_t>(offsetof(Elf64_Ehdr, e_machine), EM_AARCH64);
  damaged.WriteTo(path);
  // A fresh key that signs nothing; only its presence in keys matters.
  const SigningKey key;
  const TrustedKey keys[] = {key.trusted()};

  const LoadResult with_keys = LoadModule(path, {.trusted_keys = keys});
  const LoadResult without = LoadModule(path);

  ASSERT_FALSE(with_keys);
  // With keys the missing signature is reported, not the wrong machine.
  EXPECT_EQ(with_keys.error(), "cannot load module '" + path + "': not signed: there is no signature file '" + path +
                                   ".minisig' beside it (minisign -S -m FILE writes FILE.minisig)");
  ASSERT_FALSE(without);
  // Only the cause is matched, through find, leaving the rest of the message free.
  EXPECT_NE(without.error().find("not a shared library for x86-64 Linux"), std::string::npos) << without.error();
}

// Libraries the loader loads from the module's folder are code too.
TEST(SignedLoadTest, ALibraryBesideASignedModuleIsLoadedOnlySignedByATrustedKey) {
  SAYHELLO_REQUIRE_MINISIGN();
  // RTLD_NOLOAD returns a handle only if the library is loaded already; a copy left by another
  // test could let the module resolve it without the loader's check.
  ASSERT_EQ(dlopen("libfixture_beside.so", RTLD_LAZY | RTLD_NOLOAD), nullptr) << "loaded already by another test";
  const ScratchFolder folder("modules");
  const std::string module = folder / "beside_module.so";
  const std::string library = folder / "libfixture_beside.so";
  fs::copy_file(Fixture("beside_module.so"), module);
  fs::copy_file(Fixture("libfixture_beside.so"), library);
  const SigningKey trusted;
  const SigningKey other;
  trusted.Sign(module);
  const TrustedKey keys[] = {trusted.trusted()};
  const LogCapture capture;
  // A library's refusal nests inside the module's, naming both paths.
  const std::string refused = "cannot load module '" + module + "': library '" + library + "': ";

  // The module is signed by the trusted key, so only the unsigned library can cause the refusal.
  const LoadResult unsigned_library = LoadModule(module, {.unload_when_released = true, .trusted_keys = keys});
  ASSERT_FALSE(unsigned_library);
  EXPECT_EQ(unsigned_library.error(), refused + "not signed: there is no signature file '" + library +
                                          ".minisig' beside it (minisign -S -m FILE writes FILE.minisig)");

  // Now signed, but by a key that is not passed.
  other.Sign(library);
  const LoadResult signed_by_another = LoadModule(module, {.unload_when_released = true, .trusted_keys = keys});
  ASSERT_FALSE(signed_by_another);
  EXPECT_EQ(signed_by_another.error(), refused + "signature file '" + library + ".minisig': signed by key " +
                                           other.id_text() + ", which is not a trusted key");
  EXPECT_FALSE(IsLoadedByTheLoader(library));

  // Signing again overwrites the library's .minisig, now by the trusted key.
  trusted.Sign(library);
  const LoadResult both_signed = LoadModule(module, {.unload_when_released = true, .trusted_keys = keys});
  ASSERT_TRUE(both_signed) << both_signed.error();
  EXPECT_EQ(both_signed->plugin().CallMe("x"), "beside 42");
}

// A library the module finds through $ORIGIN that lies in one of the dynamic
// loader's default folders is the system's: it needs no signature. A copy of
// it in a folder of the module's own must be signed; the module's folder
// leading to the system's by a symbolic link needs none.
TEST(SignedLoadTest, ALibraryInTheSystemsOwnFolderNeedsNoSignature) {
  SAYHELLO_REQUIRE_MINISIGN();
  // A glibc library in the x86-64 multiarch folder; the test skips where it is absent.
  const std::string system_library = "/usr/lib/x86_64-linux-gnu/libanl.so.1";
  if (!fs::is_regular_file(system_library)) GTEST_SKIP() << system_library << " not found";
  // Already loaded, it could be matched by name instead of being found through $ORIGIN, so the
  // test skips.
  if (dlopen("libanl.so.1", RTLD_LAZY | RTLD_NOLOAD) != nullptr) GTEST_SKIP() << "libanl.so.1 is loaded already";
  const SigningKey key;
  const TrustedKey keys[] = {key.trusted()};
  const LogCapture capture;

  const ScratchFolder copied;
  fs::copy_file(Fixture("system_library_module.so"), copied / "module.so");
  key.Sign(copied / "module.so");
  fs::create_directory(copied / "system");
  // The same bytes as the system's, but in a folder of the module's own, so they must be signed.
  fs::copy_file(system_library, copied / "system/libanl.so.1");
  const LoadResult from_its_folder = LoadModule(copied / "module.so", {.trusted_keys = keys});
  ASSERT_FALSE(from_its_folder);
  EXPECT_EQ(from_its_folder.error(), "cannot load module '" + (copied / "module.so") + "': library '" +
                                         (copied / "system/libanl.so.1") + "': not signed: there is no signature " +
                                         "file '" + (copied / "system/libanl.so.1") +
                                         ".minisig' beside it (minisign -S -m FILE writes FILE.minisig)");

  const ScratchFolder linked;
  fs::copy_file(Fixture("system_library_module.so"), linked / "module.so");
  key.Sign(linked / "module.so");
  // system now leads by a symbolic link into the system folder, so the library found through
  // $ORIGIN is the system's own file.
  fs::create_directory_symlink(fs::path(system_library).parent_path(), linked / "system");
  const LoadResult from_the_system = LoadModule(linked / "module.so", {.trusted_keys = keys});
  ASSERT_TRUE(from_the_system) << from_the_system.error();
  EXPECT_EQ(from_the_system->plugin().CallMe("system"), "I am plugin");
}

// With isolation too, only a verified file is handed to the helper: an
// unsigned module whose initialiser crashes never reaches it.
TEST(SignedLoadTest, WithIsolationTheHelperIsHandedOnlyAVerifiedFile) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SignedGreeter greeter;
  const TrustedKey keys[] = {greeter.trusted.trusted()};
  const LogCapture capture;

  // kUnreachable as the time limit, so timing cannot decide the outcome.
  const LoadResult verified =
      LoadModule(greeter.module, {.isolate = true, .isolation_time_limit = kUnreachable, .trusted_keys = keys});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->signing_key_id(), greeter.trusted.id_text());

  const ScratchFolder folder;
  const std::string crashing = folder / "crash.so";
  fs::copy_file(Fixture("crash_on_load_module.so"), crashing);
  // Signed, but by the untrusted key, so verification must refuse it before its crashing
  // initialiser could run.
  greeter.other.Sign(crashing);
  const LoadResult refused =
      LoadModule(crashing, {.isolate = true, .isolation_time_limit = kUnreachable, .trusted_keys = keys});
  ASSERT_FALSE(refused);
  // The refusal is the signature's, not a crash reported by the helper.
  EXPECT_EQ(refused.error(), "cannot load module '" + crashing + "': signature file '" + crashing +
                                 ".minisig': signed by key " + greeter.other.id_text() +
                                 ", which is not a trusted key");
}

// A file written in place keeps its identity: the module loaded from it
// before is not taken for the bytes now verified.
TEST(SignedLoadTest, AModuleLoadedBeforeItsFileWasRewrittenIsNotPassedOffAsTheSignedOne) {
  SAYHELLO_REQUIRE_MINISIGN();
  const ScratchFolder folder;
  const std::string path = folder / "module.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), path);
  const LogCapture capture;
  // Kept loaded while the file under it is rewritten.
  const LoadResult unsigned_load = LoadModule(path, {.unload_when_released = true});
  ASSERT_TRUE(unsigned_load) << unsigned_load.error();
  // The case needs the loader to have loaded a copy of the file; if it holds the file itself, the
  // case does not arise here.
  if (HoldsTheFileItself(path)) GTEST_SKIP() << "the file itself was loaded: no copies here";

  const std::string described = ReadText(Fixture("described_module.so"));
  {
    // Opened for reading and writing, so the file is overwritten in place: no truncation and no
    // new inode, so it keeps the identity it had at the earlier load.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(described.data(), static_cast<std::streamsize>(described.size()));
  }
  // Trims the greeter's bytes left past the end when the new module is shorter.
  fs::resize_file(path, described.size());
  const SigningKey key;
  // The new bytes are validly signed by a trusted key, so only the earlier load can explain a
  // refusal.
  key.Sign(path);
  const TrustedKey keys[] = {key.trusted()};

  const LoadResult signed_load = LoadModule(path, {.unload_when_released = true, .trusted_keys = keys});

  ASSERT_FALSE(signed_load) << "the unsigned module loaded before was given as signed";
  EXPECT_EQ(signed_load.error(), "cannot load module '" + path +
                                     "': another version of this file is loaded already: it was written in place "
                                     "after that load, so the module loaded from it is not the one whose signature "
                                     "was verified");
}

// Trusted keys as a host reads them: each kind of bad key file has its own
// message, and a file that is not a key is never taken for one.
struct KeyFile {
  const char* label;
  // Writes the file under test at path, or nothing at all; the key gives rows a real key file to
  // start from.
  std::function<void(const std::string& path, const SigningKey& key)> write;
  // The text after the fixed prefix the test puts before every refusal.
  std::string cause;
  friend void PrintTo(const KeyFile& file, std::ostream* out) { *out << file.label; }
};

class TrustedKeyFileTest : public ::testing::TestWithParam<KeyFile> {};

// The second line of minisign's public key file, the base64 key line after the untrusted comment.
std::string KeyLine(const SigningKey& key) {
  std::ifstream in(key.public_key_file());
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  return line;
}

TEST_P(TrustedKeyFileTest, IsRefusedWithItsCause) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SigningKey key;
  const ScratchFolder folder;
  const std::string path = folder / "key.pub";
  GetParam().write(path, key);

  const Result<TrustedKey> read = ReadTrustedKey(path);

  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cannot read trusted key '" + path + "': " + GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedKeyFileTest,
    ::testing::Values(
        KeyFile{"Missing", [](const std::string&, const SigningKey&) {}, "No such file or directory"},
        KeyFile{"Empty", [](const std::string& path, const SigningKey&) { WriteText(path, ""); },
                "not a minisign public key: it is empty"},
        KeyFile{"ADirectory", [](const std::string& path, const SigningKey&) { fs::create_directory(path); },
                "a directory, not a regular file"},
        KeyFile{"AFifo", [](const std::string& path, const SigningKey&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
                "a FIFO, not a regular file"},
        KeyFile{"Huge", [](const std::string& path, const SigningKey&) { WriteText(path, std::string(5000, 'R')); },
                "larger than 4096 bytes"},
        KeyFile{"TheSecretKey",
                [](const std::string& path, const SigningKey& key) {
                  // The secret key lies beside the public one as minisign.key; the copy is offered
                  // as if it were the public key.
                  fs::copy_file(fs::path(key.public_key_file()).replace_filename("minisign.key"), path);
                },
                "not a minisign public key: it is a minisign secret key, which a host never needs: give it the "
                "public key (minisign.pub) instead"},
        KeyFile{"CommentWithoutKey",
                [](const std::string& path, const SigningKey&) {
                  // A comment line alone, with nothing after it.
                  WriteText(path, "untrusted comment: minisign public key 0123456789ABCDEF\n");
                },
                "not a minisign public key: it has a comment line but no key line after it"},
        KeyFile{"NotBase64",
                [](const std::string& path, const SigningKey&) {
                  WriteText(path, "untrusted comment: minisign public key\nRWQ this is not base64\n");
                },
                "not a minisign public key: its key line is not the base64 of a minisign public key (42 bytes)"},
        KeyFile{"TooShort",
                [](const std::string& path, const SigningKey& key) { WriteText(path, KeyLine(key).substr(0, 52)); },
                "not a minisign public key: its key line is not the base64 of a minisign public key (42 bytes)"},
        KeyFile{"AnotherAlgorithm",
                [](const std::string& path, const SigningKey& key) {
                  // The rest of the line stays the real key's, so only the algorithm is at fault.
                  WriteText(path, "RX" + KeyLine(key).substr(2));  // "Ed" becomes "Et"
                },
                "not a minisign public key: its algorithm is \"Et\", not minisign's Ed25519 (\"Ed\")"},
        KeyFile{"AnUnprintableAlgorithm",
                [](const std::string& path, const SigningKey& key) {
                  // An algorithm with unprintable bytes is shown in hex rather than quoted.
                  WriteText(path, "AA" + KeyLine(key).substr(2));  // "Ed" becomes 0x0004
                },
                "not a minisign public key: its algorithm is 0x0004, not minisign's Ed25519 (\"Ed\")"},
        KeyFile{"TwoKeys",
                [](const std::string& path, const SigningKey& key) {
                  // Two key lines and no comment: more lines than a key file holds.
                  WriteText(path, KeyLine(key) + "\n" + KeyLine(key) + "\n");
                },
                "not a minisign public key: it has more lines than a comment line and a key line"}),
    [](const ::testing::TestParamInfo<KeyFile>& info) { return std::string(info.param.label); });

TEST(TrustedKeyTest, ReadsTheStockToolsKeyFileAndItsBase64LineAlike) {
  SAYHELLO_REQUIRE_MINISIGN();
  const SigningKey key;
  const std::string line = KeyLine(key);

  const Result<TrustedKey> from_file = ReadTrustedKey(key.public_key_file());
  const Result<TrustedKey> from_line = ParseTrustedKey(line);
  // A trailing carriage return and newline must be ignored.
  const Result<TrustedKey> from_line_with_newline = ParseTrustedKey(line + "\r\n");

  ASSERT_TRUE(from_file) << from_file.error();
  ASSERT_TRUE(from_line) << from_line.error();
  ASSERT_TRUE(from_line_with_newline) << from_line_with_newline.error();
  EXPECT_EQ(from_file->id, from_line->id);
  EXPECT_EQ(from_file->ed25519, from_line->ed25519);
  EXPECT_EQ(from_file->ed25519, from_line_with_newline->ed25519);
  // 16 hex digits of a 64-bit ID and the terminating NUL.
  char id[17];
  // %llX prints upper case without leading zeros, as in the leading-zeros row above.
  std::snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(from_file->id));
  EXPECT_EQ(id, key.id_text()) << "the key ID as minisign prints it";

  const Result<TrustedKey> bad = ParseTrustedKey("not a key");
  ASSERT_FALSE(bad);
  // A key parsed from text has no file name, so its message opens with invalid trusted key
  // instead.
  EXPECT_EQ(bad.error(), "invalid trusted key: its key line is not the base64 of a minisign public key (42 bytes)");
}

}  // namespace
}  // namespace sayhello::testing
