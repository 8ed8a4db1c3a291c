// Whole-file copy (copied / same file / error), whole-file write through a temporary file, and
// the optional cipher module checks, all through the path mapping of the sandbox.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qzv/core/toolkit.h"
#include "toolkit_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qzv::testing;

// Drives the copy, write and module-path functions with Windows-style paths and checks the outcome
// on the host side. host() maps a path into the sandbox, writeFile and readFile work on the real
// file behind it, and entries() shows what a folder holds afterwards. The calls go straight to the
// core's qzv_ functions, with no module loaded. Failure tests compare the folder listing as well
// as the return code, because a leftover file would not show in the code.
class ToolkitFiles : public qz::testing::SandboxTest {
 protected:
  std::string host(const std::string& windowsPath) { return sandbox().hostPath(windowsPath); }
  // Every entry of a host folder (temporary files included).
  std::vector<std::string> entries(const std::string& hostDir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(hostDir)) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted to compare with the literal
    // lists, which must be written in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ToolkitFiles, CopyFileCopiesOrReplaces) {
  writeFile(host("C:\\src\\a.bin"), bytesOf("first"));
  EXPECT_EQ(qzv_QKA_CopyFile("C:\\src\\a.bin", "C:\\src\\b.bin"), 0);
  EXPECT_EQ(readFile(host("C:\\src\\b.bin")), bytesOf("first"));

  // The target exists now, and 14 bytes replace 5, so both the content and the length have to
  // change.
  writeFile(host("C:\\src\\a.bin"), bytesOf("second, longer"));
  EXPECT_EQ(qzv_QKA_CopyFile("C:\\src\\a.bin", "C:\\src\\b.bin"), 0);
  EXPECT_EQ(readFile(host("C:\\src\\b.bin")), bytesOf("second, longer"));
  EXPECT_EQ(entries(host("C:\\src")), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST_F(ToolkitFiles, CopyFileReportsTheSameFileWithoutTouchingIt) {
  writeFile(host("C:\\same\\File.txt"), bytesOf("keep me"));
  fs::create_hard_link(host("C:\\same\\File.txt"), host("C:\\same\\hard.txt"));
  fs::create_symlink(host("C:\\same\\File.txt"), host("C:\\same\\soft.txt"));
  // A copy onto itself that rewrote the same bytes would pass the content check; only the
  // modification time gives it away.
  const auto before = fs::last_write_time(host("C:\\same\\File.txt"));
  // The first four spellings differ in case, slashes or a dot-dot step, which comparing normalized
  // paths could settle. The two links have names of their own, so they match only by the identity
  // of the file.
  for (const char* other : {"C:\\same\\File.txt", "c:\\SAME\\file.TXT", "C:/same/File.txt",
                            "C:\\same\\..\\same\\File.txt", "C:\\same\\hard.txt",
                            "C:\\same\\soft.txt"}) {
    SCOPED_TRACE(other);
    EXPECT_GT(qzv_QKA_CopyFile("C:\\same\\File.txt", other), 0);
  }
  EXPECT_EQ(readFile(host("C:\\same\\File.txt")), bytesOf("keep me"));
  EXPECT_EQ(fs::last_write_time(host("C:\\same\\File.txt")), before);
}

TEST_F(ToolkitFiles, CopyFileFailures) {
  writeFile(host("C:\\err\\a.bin"), bytesOf("x"));
  fs::create_directories(host("C:\\err\\folder"));
  struct Case {
    const char* src;
    const char* dst;
    int expected;
  };
  // Trouble with the source gives the read error, trouble with the target the write error, and an
  // empty path the argument error. The folder serves once as source and once as target.
  const Case cases[] = {
      {"C:\\err\\missing.bin", "C:\\err\\b.bin", QKA_ERR_FILE_READ},
      {"C:\\err\\folder", "C:\\err\\b.bin", QKA_ERR_FILE_READ},
      {"C:\\err\\a.bin", "C:\\err\\nofolder\\b.bin", QKA_ERR_FILE_WRITE},
      {"C:\\err\\a.bin", "C:\\err\\folder", QKA_ERR_FILE_WRITE},
      {"", "C:\\err\\b.bin", QKA_ERR_ARGUMENT},
      {"C:\\err\\a.bin", "", QKA_ERR_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    EXPECT_EQ(qzv_QKA_CopyFile(c.src, c.dst), c.expected);
  }
  // Null stays out of the table because the trace line builds a std::string from src, which must
  // not be null.
  EXPECT_EQ(qzv_QKA_CopyFile(nullptr, "C:\\err\\b.bin"), QKA_ERR_ARGUMENT);
  EXPECT_EQ(entries(host("C:\\err")), (std::vector<std::string>{"a.bin", "folder"}));
}

TEST_F(ToolkitFiles, WriteBinReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  fs::create_directories(host("C:\\out"));
  // Each content is shorter than the one before (13, 3 and 0 bytes), so a tail left from the old
  // file would show. For the empty content the listing proves that the file exists, since readFile
  // gives no bytes for a missing file too.
  for (const ByteVec& content : {bytesOf("first content"), bytesOf("2nd"), ByteVec{}}) {
    OwnedBin bin(content);
    ASSERT_EQ(qzv_QKA_File_WriteBin("C:\\out\\cert.der", bin.get()), 0);
    EXPECT_EQ(readFile(host("C:\\out\\cert.der")), content);
    EXPECT_EQ(entries(host("C:\\out")), std::vector<std::string>{"cert.der"});
  }
}

TEST_F(ToolkitFiles, WriteBinFailures) {
  fs::create_directories(host("C:\\out\\dir"));
  OwnedBin bin(bytesOf("x"));
  EXPECT_EQ(qzv_QKA_File_WriteBin("C:\\missing\\cert.der", bin.get()), QKA_ERR_FILE_WRITE);
  EXPECT_EQ(qzv_QKA_File_WriteBin("C:\\out\\dir", bin.get()), QKA_ERR_FILE_WRITE);
  EXPECT_EQ(qzv_QKA_File_WriteBin("C:\\out\\a", nullptr), QKA_ERR_ARGUMENT);
  // A length of 5 without data contradicts itself and must be refused before a file appears.
  BIN broken{5, nullptr};
  EXPECT_EQ(qzv_QKA_File_WriteBin("C:\\out\\a", &broken), QKA_ERR_ARGUMENT);
  EXPECT_EQ(entries(host("C:\\out")), std::vector<std::string>{"dir"});
  EXPECT_NE(std::string(qzv_QKA_GetErrReason(QKA_ERR_ARGUMENT)).find("QKA_File_WriteBin"),
            std::string::npos);
}

TEST_F(ToolkitFiles, CipherModuleChecks) {
  writeFile(host("C:\\mods\\QorixNEAT_v20.dll"), bytesOf("module"));
  writeFile(host("C:\\lower\\qorixnes_v20.DLL"), bytesOf("module"));
  fs::create_directories(host("C:\\folder\\QorixNEAT_v20.dll"));

  EXPECT_EQ(qzv_QKA_NEAT_SetPath("C:\\mods\\"), 0);
  // The folder comes back as it was passed, here with its trailing backslash and below without
  // one.
  EXPECT_EQ(qzv::core::cipherModuleFolder(qzv::core::CipherModule::Neat), "C:\\mods\\");
  EXPECT_EQ(qzv_QKA_NES_SetPath("C:\\mods\\"), QKA_ERR_NOT_FOUND);
  EXPECT_EQ(qzv_QKA_NES_SetPath("C:\\lower"), 0) << "names match without regard to case";
  EXPECT_EQ(qzv::core::cipherModuleFolder(qzv::core::CipherModule::Nes), "C:\\lower");
  EXPECT_EQ(qzv_QKA_NEAT_SetPath("C:\\folder"), QKA_ERR_NOT_FOUND) << "a folder is no module";
  EXPECT_EQ(qzv_QKA_NEAT_SetPath("C:\\nowhere"), QKA_ERR_NOT_FOUND);
  EXPECT_EQ(qzv_QKA_NEAT_SetPath(""), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_QKA_NES_SetPath(nullptr), QKA_ERR_ARGUMENT);
}

}  // namespace
