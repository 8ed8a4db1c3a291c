// Version information of files: finding the block (ELF section or stamped plain file), the
// errors callers tell apart, and string queries.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "qz/plat/version.h"
#include "qz/plat/version_block.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using qz::plat::VersionString;
using qz::plat::VersionTranslation;

// Order and count matter: the file test expects two translations and checks the second as 0x0409
// with 0x04b0. Queries name a table by both numbers as hex digits, so the first pair is
// "041204b5".
constexpr VersionTranslation kTranslations[] = {{0x0412, 0x04b5}, {0x0409, 0x04b0}};
constexpr VersionString kStrings[] = {
    {u"CompanyName", u"Varentis"},
    {u"FileDescription", u"\uBCF4\uC548 \uBAA8\uB4C8"},
    {u"FileVersion", u"3.1.4.15"},
};
// The block's size is a template argument, so both tables must be constexpr. The numeric versions
// are given apart from the "FileVersion" string; a change to one needs the same change to the
// other.
constexpr auto kBlock = qz::plat::buildVersionBlock<qz::plat::versionBlockSize(
    kTranslations, kStrings)>({{3, 1, 4, 15}, {3, 1, 0, 0}}, kTranslations, kStrings);

// Built from an iterator range, so zero bytes inside the block are kept.
const std::string kBlockBytes(kBlock.begin(), kBlock.end());
constexpr std::size_t kChunk = 64 * 1024;  // the reader scans plain files in chunks of this size

std::string junk(std::size_t n) { return std::string(n, 'j'); }

// Works on a copy, so kBlockBytes stays intact for the other cases; `at` must be below the
// string's size, as the index is not checked.
std::string withByte(std::string s, std::size_t at, unsigned char v) {
  s[at] = static_cast<char>(v);
  return s;
}

// Gives an empty string when the program cannot be opened; the caller's size assertion catches
// that.
std::string hostProgram() {
  std::ifstream in("/bin/true", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VersionTest : public qz::testing::SandboxTest {
 protected:
  // Writes a fixture file given by its Windows-form path.
  void put(const std::string& windowsPath, const std::string& bytes) {
    const fs::path host = sandbox().hostPath(windowsPath);
    // An ofstream does not create folders, so they must exist before it opens the file.
    fs::create_directories(host.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a test reads the file.
    std::ofstream(host, std::ios::binary) << bytes;
  }
};

struct FileCase {
  const char* name;
  std::string bytes;  // ignored when absent
  DWORD error;        // QZ_ERROR_SUCCESS: the block above is read
  bool absent = false;
};

TEST_F(VersionTest, ReadsTheBlockOrTellsWhyNot) {
  const std::string elf = hostProgram();
  ASSERT_GT(elf.size(), 64u);
  // The 4 * 2 stands for the two entries of kTranslations, so adding a translation moves this
  // offset.
  const std::size_t stringsCountAt = qz::plat::kVersionHeaderSize + 4 * 2 + 4;
  // The junk lengths place the block around a chunk edge: kChunk - 4 leaves its first 4 bytes in
  // the first chunk, kChunk - 10 its first 10. In the oversize case, 2 in byte 34 makes the
  // little-endian size at least 2 * 65536 = 131072, and as many junk bytes follow, so the refusal
  // does not hang on a short file.
  const FileCase cases[] = {
      {"missing", "", QZ_ERROR_FILE_NOT_FOUND, true},
      {"empty", "", QZ_ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"text", "no version here\r\n", QZ_ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"elf without section", elf, QZ_ERROR_RESOURCE_TYPE_NOT_FOUND},
      // In an ELF file only the section counts, not bytes that look like a block.
      {"elf with a block appended", elf + kBlockBytes, QZ_ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"stamped alone", kBlockBytes, QZ_ERROR_SUCCESS},
      {"stamped after junk", junk(1000) + kBlockBytes + junk(100), QZ_ERROR_SUCCESS},
      {"magic across the chunk boundary", junk(kChunk - 4) + kBlockBytes, QZ_ERROR_SUCCESS},
      {"magic at the chunk boundary", junk(kChunk) + kBlockBytes, QZ_ERROR_SUCCESS},
      {"magic ends at the boundary", junk(kChunk - 10) + kBlockBytes, QZ_ERROR_SUCCESS},
      {"magic in the second chunk", junk(3 * kChunk + 7) + kBlockBytes, QZ_ERROR_SUCCESS},
      // Damaged blocks.
      {"cut in the header", junk(10) + kBlockBytes.substr(0, 20), QZ_ERROR_BAD_FORMAT},
      {"cut in the strings", kBlockBytes.substr(0, kBlockBytes.size() - 3),
       QZ_ERROR_BAD_FORMAT},
      {"other format", withByte(kBlockBytes, 10, 2), QZ_ERROR_BAD_FORMAT},
      {"bad signature", withByte(kBlockBytes, 12, 0), QZ_ERROR_BAD_FORMAT},
      {"size beyond the limit", withByte(kBlockBytes, 34, 2) + junk(kChunk * 2),
       QZ_ERROR_BAD_FORMAT},
      {"size below the header", withByte(withByte(kBlockBytes, 32, 8), 33, 0),
       QZ_ERROR_BAD_FORMAT},
      {"more strings than bytes", withByte(kBlockBytes, stringsCountAt, 200),
       QZ_ERROR_BAD_FORMAT},
  };
  int n = 0;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own file, so no case can read what an earlier one wrote.
    const std::string path = R"(C:\fixtures\f)" + std::to_string(n++) + ".dll";
    if (!c.absent) put(path, c.bytes);
    auto info = qz::plat::readFileVersion(path);
    // A successful result reports QZ_ERROR_SUCCESS as its error, so one comparison serves both
    // outcomes.
    EXPECT_EQ(info.error(), c.error);
    // EXPECT_EQ does not stop the loop, so a result without a value must be skipped before it is
    // dereferenced.
    if (!info || c.error != QZ_ERROR_SUCCESS) continue;
    EXPECT_EQ(info->fileVersionText(), "3.1.4.15");
    EXPECT_EQ(info->productVersionText(), "3.1.0.0");
    ASSERT_EQ(info->translations.size(), 2u);
    EXPECT_EQ(info->translations[1].language, 0x0409);
    EXPECT_EQ(info->translations[1].codePage, 0x04b0);
    EXPECT_EQ(info->queryString(R"(\StringFileInfo\041204b5\FileVersion)").value_or(u""),
              u"3.1.4.15");
  }
  // Here the folder is absent too, and the error is still "file not found", not a separate one for
  // the path.
  EXPECT_EQ(qz::plat::readFileVersion(R"(C:\nowhere\x.dll)").error(), QZ_ERROR_FILE_NOT_FOUND);
}

TEST_F(VersionTest, FindsTheFileThroughTheCaseFallback) {
  put(R"(C:\Program Files\Varentis\QzvCS.dll)", junk(50) + kBlockBytes);
  // Drive, folders and file name all differ in case from the path written above.
  auto info = qz::plat::readFileVersion(R"(c:\PROGRAM FILES\varentis\qzvcs.DLL)");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->fileVersionText(), "3.1.4.15");
}

TEST(VersionText, PrintsFourDecimalNumbers) {
  qz::plat::VersionInfo info;
  // Each half holds two 16-bit numbers, high word first: 0x000A and 0x0000 give 10.0, 0xFFFF and
  // 0x0007 give 65535.7. The 65535 shows that the words are printed unsigned.
  info.fileMS = 0x000A0000;
  info.fileLS = 0xFFFF0007;
  EXPECT_EQ(info.fileVersionText(), "10.0.65535.7");
}

TEST(VersionQuery, FindsStringsByTableAndKey) {
  auto info = qz::plat::parseVersionBlock(kBlock.data(), kBlock.size());
  ASSERT_TRUE(info) << info.error();
  // Hex digits, the "StringFileInfo" part and the key all match without letter case, and the same
  // strings answer under both translations.
  const std::pair<const char*, const char16_t*> found[] = {
      {R"(\StringFileInfo\041204b5\FileVersion)", u"3.1.4.15"},
      {R"(\StringFileInfo\041204B5\FileVersion)", u"3.1.4.15"},
      {R"(\stringfileinfo\041204b5\FILEVERSION)", u"3.1.4.15"},
      {R"(\StringFileInfo\040904b0\CompanyName)", u"Varentis"},
      {R"(\StringFileInfo\041204b5\FileDescription)", u"\uBCF4\uC548 \uBAA8\uB4C8"},
  };
  for (const auto& [query, value] : found) {
    SCOPED_TRACE(query);
    auto r = info->queryString(query);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r == value);
  }
  // Only failure is checked, not which error. The blank and "+" forms matter because strtoul-style
  // parsing would accept both as 0x041204b5, a table that exists.
  for (const char* query : {
           R"(\StringFileInfo\040904e4\FileVersion)",   // no such table
           R"(\StringFileInfo\041204b5\LegalCopyright)",  // no such key
           R"(\StringFileInfo\041204b5\FileVersio)",      // a prefix is not the key
           R"(\StringFileInfo\041204b5\FileVersionX)",
           R"(\StringFileInfo\ 41204b5\FileVersion)",     // not eight hex digits
           R"(\StringFileInfo\+41204b5\FileVersion)",
           R"(\StringFileInfo\041204b5)",
           R"(\VarFileInfo\Translation)",
           R"(\)",
       }) {
    SCOPED_TRACE(query);
    EXPECT_FALSE(info->queryString(query).ok());
  }
}

}  // namespace
