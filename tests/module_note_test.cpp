// The compatibility note as modules really carry it: beside other notes of
// either alignment, in its earlier format, with metadata; and its absence in
// valid libraries that are no modules.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <elf.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"

namespace sayhello::testing {
namespace {

std::string Fixture(const std::string& name) { return std::string(kFixtureDir) + "/" + name; }

// The alignments of a file's note segments, as its program headers give them.
std::vector<std::uint64_t> NoteAlignments(const std::string& path) {
  // The whole file is read into memory, and the headers are then copied out of that buffer.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Elf64_Ehdr header;
  // The bytes at offset 0 are taken as a 64-bit ELF header, so the fixtures are assumed to be
  // 64-bit objects.
  bytes.copy(reinterpret_cast<char*>(&header), sizeof header);
  std::vector<std::uint64_t> alignments;
  // Program header i starts at e_phoff + i * 56: with e_phoff 64, the second one starts at byte
  // 120.
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    bytes.copy(reinterpret_cast<char*>(&segment), sizeof segment, header.e_phoff + i * sizeof segment);
    // Only PT_NOTE segments are kept, in program-header order, so the expected vector below
    // depends on that order.
    if (segment.p_type == PT_NOTE) alignments.push_back(segment.p_align);
  }
  return alignments;
}

TEST(ModuleNoteTest, CetMarkedBuildLoadsAndGreets) {
  const std::string path = Fixture("cet_module.so");
  // One note segment aligned to 8 comes first and one aligned to 4 after it, so the loader must
  // find its note beside a note of the other alignment. EXPECT lets the load still be tested if
  // this fails.
  EXPECT_EQ(NoteAlignments(path), (std::vector<std::uint64_t>{8, 4})) << "the fixture lost its GNU property note";
  // The capture starts before loading so that it catches the line CallMe logs, which ends in "
  // CET\n".
  const LogCapture capture;

  const LoadResult loaded = LoadModule(path);

  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("CET"), "I am plugin");
  EXPECT_NE(capture.Bytes().find(" CET\n"), std::string::npos) << capture.Bytes();
}

TEST(ModuleNoteTest, EarlierFormatWithoutMetadataStillLoads) {
  const LoadResult loaded = LoadModule(Fixture("old_note_module.so"));

  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("old"), "I am plugin");
  // A note in the earlier format carries no metadata, and each field comes back empty instead of
  // the load failing.
  EXPECT_EQ(loaded->metadata().name, "");
  EXPECT_EQ(loaded->metadata().version, "");
  EXPECT_EQ(loaded->metadata().description, "");
}

TEST(ModuleNoteTest, MetadataRoundTripsFromTheBuildToTheHost) {
  const LoadResult described = LoadModule(Fixture("described_module.so"));
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(described->metadata().name, "described_module");
  EXPECT_EQ(described->metadata().version, "2.5-rc1");
  // Quotes, a backslash and a newline must survive from the build into the host unchanged.
  EXPECT_EQ(described->metadata().description, "Says \"hello\" \\ and, on a second line,\ngoodbye");

  const LoadResult greeter = LoadModule(kPluginPath);
  ASSERT_TRUE(greeter) << greeter.error();
  EXPECT_EQ(greeter->metadata().name, "plugin");
  // For the main plugin only the presence of a version and a description is checked, not their
  // values.
  EXPECT_NE(greeter->metadata().version, "");
  EXPECT_NE(greeter->metadata().description, "");
}

class NotAModuleTest : public ::testing::TestWithParam<std::string> {};

// Each parameter is a well-formed library, so the error must be the "no compatibility note" one
// rather than one for a damaged file.
TEST_P(NotAModuleTest, IsRefusedAsNoModuleNotAsDamaged) {
  const Result<void> checked = CheckModuleFile(GetParam());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "cannot load module '" + GetParam() +
                "': not built as a SayHello module (no compatibility note): build it with sayhello_add_module(), "
                "which compiles the note in");
}

INSTANTIATE_TEST_SUITE_P(ValidLibraries, NotAModuleTest,
                         ::testing::Values("/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libm.so.6",
                                           "/lib/x86_64-linux-gnu/libstdc++.so.6", Fixture("cet_no_note_module.so")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // The file's name, in the letters a test name may hold: libc_so_6.
                           std::string name = info.param.substr(info.param.rfind('/') + 1);
                           // Each byte that is not a letter or digit becomes '_', so
                           // "libstdc++.so.6" becomes "libstdc___so_6".
                           for (char& c : name) {
                             if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace sayhello::testing
