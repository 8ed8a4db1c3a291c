// Downloads end to end: qzhost plays the page, the control finds the session through the real
// Sesmond.exe, which opens it with qz-gateway, and the file arrives under the session's keys.
// Covers the gateway's own name for a file with the save dialog over the visible progress
// dialog, failures that must leave an existing file as it was, names that would leave their
// folder, and two browser processes downloading files of the same name at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qz/common/install_paths.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;
using qz::filectl::test_support::HostRun;
using qz::filectl::test_support::TransferProcessTest;

constexpr int kErrWriteFile = -3011;
constexpr int kErrFileSizeMismatch = -3012;
constexpr int kErrLineTooLong = 17;
constexpr int kOptSaveWithoutAsking = 0x1;
constexpr int kOptSaveToPath = 0x1 | 0x4;
constexpr int kOptNoDialog = 0x40;
constexpr int kOptContinueAfterFailure = 0x100;
constexpr int kProgressDialog = 203;
constexpr int kSaveDialog = 5180;  // the toolkit's save dialog and its path field
constexpr int kSavePath = 5181;

std::string contentOf(std::size_t n, char base) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(base + i % 29);
  return s;
}

class DownloadProcessTest : public TransferProcessTest {
 protected:
  // FileDownloadEx with a default file name.
  std::string downloadNamed(const std::string& bUrl, const std::string& dir,
                            const std::string& defName, int option) const {
    return "call FileDownloadEx " + word(xaddr()) + " /download '' 127.0.0.1 " +
           std::to_string(httpPort()) + " " + word(bUrl) + " " + word(dir) + " '' " +
           word(defName) + " " + std::to_string(option) + "\n";
  }
  std::vector<std::string> pageFolderEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(hostOf(kPageFolderName)))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static constexpr const char* kPageFolderName = "C:\\Data";
};

TEST_F(DownloadProcessTest, TheGatewaysNameIsOfferedInTheSaveDialog) {
  setRules(R"({"on":"dialog","template":5180,"when":{"control":5181,"text_has":"statement.txt"},)"
           R"("do":[{"click":1}]})"
           "\n");
  ASSERT_NO_FATAL_FAILURE(startGateway({"--fault", "download-fn=statement.txt"}));
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string content = contentOf(7001, '0');
  writeDownload("export-4711.txt", content);
  HostRun r = runHost("create FileUpload.FileAccess\n" +
                      downloadEx("export-4711.txt", kPageFolderName, kOptSaveWithoutAsking) +
                      "destroy\n");
  EXPECT_EQ(r.code(1), 0) << r.raw << r.err;
  EXPECT_EQ(r.result(1), pageFile("statement.txt")) << r.raw;
  EXPECT_TRUE(readHost(hostOf(pageFile("statement.txt"))) == content);
  EXPECT_EQ(dialogsOpened(kSaveDialog), 1u) << readHost(sandbox().uiLog());
  EXPECT_EQ(dialogsOpened(kProgressDialog), 1u) << readHost(sandbox().uiLog());
}

TEST_F(DownloadProcessTest, AFailedDownloadKeepsTheFileThatWasThere) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string content = contentOf(9000, 'a');
  writeDownload("ledger.bin", content);
  const std::string target = writePageFile("ledger.bin", "precious");
  struct Case {
    const char* fault;
    int code;
  };
  for (const Case& c : {Case{"download-short", kErrFileSizeMismatch},
                        Case{"download-long-line=2", kErrLineTooLong}}) {
    SCOPED_TRACE(c.fault);
    fault(std::string("clear\n") + c.fault + "\n");
    HostRun r = runHost("create FileUpload.FileAccess\n" +
                        downloadEx("ledger.bin", target, kOptSaveToPath | kOptNoDialog) +
                        multiDownload("ledger.bin", kPageFolderName, kOptNoDialog) + "destroy\n");
    EXPECT_EQ(r.code(1), c.code) << r.raw << r.err;
    EXPECT_EQ(r.result(1), "") << r.raw;
    EXPECT_EQ(r.code(2), c.code) << r.raw << r.err;
    EXPECT_EQ(r.result(2), "ledger.bin") << r.raw;
    EXPECT_EQ(readHost(hostOf(target)), "precious");
    EXPECT_EQ(pageFolderEntries(), std::vector<std::string>{"ledger.bin"});
  }
  fault("clear\n");
  HostRun r = runHost("create FileUpload.FileAccess\n" +
                      downloadEx("ledger.bin", target, kOptSaveToPath) + "destroy\n");
  EXPECT_EQ(r.code(1), 0) << r.raw << r.err;
  EXPECT_EQ(r.result(1), target) << r.raw;
  EXPECT_TRUE(readHost(hostOf(target)) == content);
}

TEST_F(DownloadProcessTest, NamesThatWouldLeaveTheirFolderWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  writeDownload("one.txt", "one");
  HostRun r = runHost(
      "create FileUpload.FileAccess\n" +
      downloadNamed("..", kPageFolderName, "", kOptSaveWithoutAsking | kOptNoDialog) +
      downloadNamed("one.txt", kPageFolderName, "C:\\Windows\\evil.txt:x",
                    kOptSaveWithoutAsking | kOptNoDialog) +
      multiDownload("..|one.txt", kPageFolderName, kOptNoDialog | kOptContinueAfterFailure) +
      "destroy\n");
  EXPECT_EQ(r.code(1), kErrWriteFile) << r.raw << r.err;
  EXPECT_EQ(r.code(2), kErrWriteFile) << r.raw;
  EXPECT_EQ(r.result(3), "..|") << r.raw;
  EXPECT_EQ(r.code(3), kErrWriteFile) << r.raw;
  EXPECT_EQ(pageFolderEntries(), std::vector<std::string>{"one.txt"});
  EXPECT_EQ(readHost(hostOf(pageFile("one.txt"))), "one");
}

// Two browser processes save files of the same name at the same time (the gateway holds both
// answers until both are under way): each receives into a file of its own, so each target gets
// its own content whole, and no part file stays in the shared working folder.
TEST_F(DownloadProcessTest, TwoBrowsersSavingFilesOfTheSameNameEachGetTheirOwnWhole) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  ASSERT_NO_FATAL_FAILURE(fault("download-meet=2@2\n"));
  struct Page {
    std::string served;  // the gateway's file
    std::string content;
    std::string target;
  };
  const std::size_t size = 200 * 1000;  // both the same size: a size check cannot tell them apart
  const Page pages[] = {
      {"first.bin", contentOf(size, 'A'), pageFile("first-copy.bin")},
      {"second.bin", contentOf(size, 'a'), pageFile("second-copy.bin")},
  };
  std::vector<StartedHost> hosts;
  for (const Page& page : pages) {
    writeDownload(page.served, page.content);
    // The default file name gives both downloads the name "same.bin".
    hosts.push_back(startHost("create FileUpload.FileAccess\n" +
                              downloadNamed(page.served, page.target, "same.bin",
                                            kOptSaveToPath | kOptNoDialog) +
                              "destroy\n"));
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(pages[i].served);
    HostRun r = finishHost(hosts[i]);
    EXPECT_EQ(r.code(1), 0) << r.raw << r.err;
    EXPECT_EQ(r.result(1), pages[i].target) << r.raw;
    EXPECT_TRUE(readHost(hostOf(pages[i].target)) == pages[i].content)
        << "the file is not its own download, whole";
  }
  const std::string work = sandbox().hostPath(qz::common::perUserFolder() + "temp");
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
