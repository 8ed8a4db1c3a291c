// Uploads end to end: qzhost plays the page, the control finds its session through the real
// Sesmond.exe, which opens it with qz-gateway, and the gateway stores what arrives under the
// session's keys. Covers the query text and a path with a query of its own, a multi-file list
// with a missing entry, and a gateway error number.
#include <gtest/gtest.h>

#include <string>

#include "transfer_fixture.h"

namespace {

using qz::filectl::test_support::HostRun;
using qz::filectl::test_support::TransferProcessTest;

std::string contentOf(std::size_t n, char base) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(base + i % 23);
  return s;
}

class UploadProcessTest : public TransferProcessTest {
 protected:
  // FileUploadEx on the gateway of this test with option 0x40 (no progress dialog) or 0.
  std::string uploadLine(const std::string& path, const std::string& qs, const std::string& file,
                         int option) {
    return "call FileUploadEx " + word(xaddr()) + " " + word(path) + " " + word(qs) +
           " 127.0.0.1 " + std::to_string(httpPort()) + " " + word(file) + " '' " +
           std::to_string(option) + "\n";
  }
};

TEST_F(UploadProcessTest, FilesWithAQueryTextArriveWhole) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string first = contentOf(6001, 'a');
  const std::string second = contentOf(3000, 'A');
  const std::string a = writePageFile("first.txt", first);
  const std::string b = writePageFile("second.txt", second);
  HostRun r = runHost("create FileUpload.FileAccess\n" +
                      uploadLine("/upload", "case=7&who=page one", a, 0x40) +
                      uploadLine("/upload?lang=ko", "", b, 0) + "destroy\n");
  EXPECT_EQ(r.exitCode, 0) << r.raw << r.err;
  EXPECT_EQ(r.code(1), 0) << r.raw;
  EXPECT_EQ(r.code(2), 0) << r.raw;
  EXPECT_EQ(readHost(upRoot() + "/first.txt"), first);
  EXPECT_EQ(readHost(upRoot() + "/second.txt"), second);
  // The results are the gateway's receipts, listed as "<receipt> <size> <name>".
  const std::string listed = gatewayGet("/_test/uploads");
  EXPECT_NE(listed.find(r.result(1) + " 6001 first.txt"), std::string::npos) << listed << r.raw;
  EXPECT_NE(listed.find(r.result(2) + " 3000 second.txt"), std::string::npos) << listed << r.raw;
}

TEST_F(UploadProcessTest, AMultiFileListGoesOnPastAMissingFile) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string one = contentOf(4000, 'a');
  const std::string three = contentOf(1, 'z');
  const std::string list = writePageFile("one.txt", one) + "|" + pageFile("two.txt") + "|" +
                           writePageFile("three.txt", three);
  HostRun r = runHost("create FileUpload.FileAccess\n"
                      "call MultiFileUpload " + word(xaddr()) + " /upload '' 127.0.0.1 " +
                      std::to_string(httpPort()) + " " + word(list) + " '' " +
                      std::to_string(0x40 | 0x100) + "\n"
                      "destroy\n");
  EXPECT_EQ(r.result(1), "two.txt|") << r.raw;
  EXPECT_EQ(r.code(1), -3002) << r.raw;
  EXPECT_EQ(readHost(upRoot() + "/one.txt"), one);
  EXPECT_EQ(readHost(upRoot() + "/three.txt"), three);
}

TEST_F(UploadProcessTest, AGatewayErrorNumberIsTheError) {
  ASSERT_NO_FATAL_FAILURE(startGateway({"--fault", "upload-error=12"}));
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string file = writePageFile("refused.txt", "data");
  HostRun r = runHost("create FileUpload.FileAccess\n" + uploadLine("/upload", "", file, 0x40) +
                      "destroy\n");
  EXPECT_EQ(r.result(1), "") << r.raw;
  EXPECT_EQ(r.code(1), 12) << r.raw;
  EXPECT_FALSE(r.line(1).value("LastErrMsg", std::string()).empty()) << r.raw;
  EXPECT_TRUE(std::filesystem::is_empty(upRoot()));
}

}  // namespace
