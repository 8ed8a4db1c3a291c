// Uploads and downloads end to end: qzhost plays the page, the control finds the session through
// the real Sesmond.exe, which opens it with qz-gateway, and the files move under its keys. The
// progress dialog and every other dialog are the real ones, answered by UI rules; each test runs
// in its own sandbox and network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;
using qz::filectl::test_support::HostRun;
using qz::filectl::test_support::TransferProcessTest;

// Control error codes these tests meet.
constexpr int kErrFileOpen = -3002;
constexpr int kErrUploadCancelled = -3009;
constexpr int kErrDownloadCancelled = -3010;
constexpr int kErrNoSuchFile = 20;  // the gateway's "SFE20"

// Option bits of the transfer calls.
constexpr int kOptSaveWithoutAsking = 0x1;
constexpr int kOptOpenDocument = 0x2;
constexpr int kOptFullTargetPath = 0x4;
constexpr int kOptAskForDocuments = 0x8;
constexpr int kOptContinueAfterFailure = 0x100;
constexpr int kOptSaveToPath = kOptSaveWithoutAsking | kOptFullTargetPath;  // 0x5

// Dialog templates the rules answer or the tests look for.
constexpr int kProgressDialog = 203;
constexpr int kProgressCancel = 212;  // its Cancel button
constexpr int kOpenOrSaveDialog = 205;
constexpr int kCredentialDialog = 4700;
constexpr int kFolderDialog = 1539;

constexpr std::size_t kBlock = 3000;  // file bytes per block line

// Pseudo-random bytes of every value (CR, LF and NUL included), the same for the same seed.
std::string sampleBytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

bool hostFileExists(const std::string& path) { return fs::exists(fs::path(path)); }

TEST_F(TransferProcessTest, AnUploadedFileComesBackByteForByte) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string content = sampleBytes(3 * kBlock + 17);
  const std::string local = writePageFile("report.bin", content);

  HostRun up = runHost("create FileUpload.FileAccess\n" + uploadEx(local) + "destroy\n");
  ASSERT_EQ(up.exitCode, 0) << up.raw << up.err;
  ASSERT_EQ(up.code(1), 0) << up.raw;
  ASSERT_TRUE(readHost(upRoot() + "/report.bin") == content) << up.raw;
  // The gateway answers "OK" and a receipt: the method returns the receipt.
  const std::string receipt = up.result(1);
  EXPECT_FALSE(receipt.empty());
  EXPECT_EQ(gatewayGet("/_test/uploads"),
            receipt + " " + std::to_string(content.size()) + " report.bin\n");

  fs::copy_file(upRoot() + "/report.bin", downRoot() + "/report.bin");
  const std::string target = pageFile("back\\report.bin");
  fs::create_directories(hostOf(pageFile("back")));
  HostRun down = runHost("create FileUpload.FileAccess\n" +
                         downloadEx("report.bin", target, kOptSaveToPath) + "destroy\n");
  EXPECT_EQ(down.exitCode, 0) << down.raw << down.err;
  EXPECT_EQ(down.code(1), 0) << down.raw;
  EXPECT_EQ(down.result(1), target) << down.raw;
  EXPECT_TRUE(readHost(hostOf(target)) == content) << down.raw;
  EXPECT_EQ(dialogsOpened(kOpenOrSaveDialog), 0u);
}

// A proxy that wants Basic authentication: the control shows the credential dialog, the rule
// answers it, and the whole file goes again through the proxy and is stored.
TEST_F(TransferProcessTest, AnUploadThroughAnAuthenticatingProxyIsSentAgainAfterTheDialog) {
  ASSERT_NO_FATAL_FAILURE(startProxy("proxyuser", "proxy-secret"));
  if (IsSkipped()) return;
  setRules(R"({"on":"dialog","template":4700,"when":{"control":4701,"text_has":"proxy"},)"
           R"("do":[{"set_text":4702,"text":"proxyuser"},{"set_text":4703,"text":"proxy-secret"},)"
           R"({"click":1}]})"
           "\n");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string content = sampleBytes(2 * kBlock + 5, 2);
  const std::string local = writePageFile("proxied.bin", content);

  HostRun r = runHost("create FileUpload.FileAccess\n" + uploadEx(local) + "destroy\n",
                      {{"http_proxy", proxy().url()}, {"no_proxy", ""}});
  EXPECT_EQ(r.exitCode, 0) << r.raw << r.err;
  EXPECT_EQ(r.code(1), 0) << r.raw;
  EXPECT_TRUE(readHost(upRoot() + "/proxied.bin") == content) << r.raw;
  // One stored upload: the refused first send left nothing behind.
  const std::string uploads = gatewayGet("/_test/uploads");
  EXPECT_EQ(std::count(uploads.begin(), uploads.end(), '\n'), 1) << uploads;

  EXPECT_EQ(dialogsOpened(kCredentialDialog), 1u);
  const auto dialogs = uiEvents("internet_error_dialog");
  ASSERT_EQ(dialogs.size(), 1u) << readHost(sandbox().uiLog());
  EXPECT_EQ(dialogs[0].value("status", ""), "407");
  EXPECT_EQ(dialogs[0].value("target", ""), "proxy");
  EXPECT_EQ(dialogs[0].value("outcome", ""), "ok");
  EXPECT_EQ(dialogs[0].value("user", ""), "proxyuser");
  EXPECT_EQ(readHost(sandbox().uiLog()).find("proxy-secret"), std::string::npos);
  // Both sends went through the proxy: the refused one and the authenticated one.
  const std::string log = proxy().log();
  std::istringstream lines(log);
  std::size_t requests = 0;
  for (std::string line; std::getline(lines, line);) {
    requests += line.find("Request (") != std::string::npos &&
                line.find("POST http://127.0.0.1:" + std::to_string(httpPort()) + "/upload?q=") !=
                    std::string::npos;
  }
  EXPECT_EQ(requests, 2u) << log;
}

// Cancel pressed while the blocks go out: "CANCEL", -3009, and the gateway stores nothing.
TEST_F(TransferProcessTest, CancelDuringTheBlocksStoresNothing) {
  setRules(R"({"on":"dialog","template":203,"when":{"control":201,"text_has":"%"},)"
           R"("do":[{"click":212}],"times":1})"
           "\n");
  // A file large enough that the blocks are still going when the click arrives; its body is
  // allowed, so only the cancel can stop it.
  constexpr std::size_t kLarge = std::size_t{64} << 20;
  ASSERT_NO_FATAL_FAILURE(startGateway({"--max-body", std::to_string(2 * kLarge)}));
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string local = writePageFile("large.bin", sampleBytes(kLarge, 3));

  HostRun r = runHost("create FileUpload.FileAccess\n" + uploadEx(local) + "destroy\n");
  EXPECT_EQ(r.result(1), "CANCEL") << r.raw << r.err;
  EXPECT_EQ(r.code(1), kErrUploadCancelled) << r.raw;
  EXPECT_EQ(gatewayGet("/_test/uploads"), "");
  EXPECT_FALSE(hostFileExists(upRoot() + "/large.bin"));
  bool clicked = false;
  for (const auto& e : uiEvents("user_action")) {
    clicked |= e.value("template", 0) == kProgressDialog && e.value("control", 0) == kProgressCancel;
  }
  EXPECT_TRUE(clicked) << readHost(sandbox().uiLog());
}

// MultiFileUpload: the failed list, with and without going on after a failure.
TEST_F(TransferProcessTest, MultiFileUploadReportsTheFilesThatFailed) {
  struct Case {
    std::vector<std::string> files;  // "-" before a name: the file does not exist
    int option;
    std::string result;
    int code;
  };
  const std::vector<Case> cases = {
      {{"a1.txt", "b1.txt"}, 0, "OK", 0},
      {{"a2.txt", "-gone2.txt", "c2.txt"}, kOptContinueAfterFailure, "gone2.txt|", kErrFileOpen},
      {{"a3.txt", "-gone3.txt"}, kOptContinueAfterFailure, "gone3.txt", kErrFileOpen},
      {{"a4.txt", "-gone4.txt", "c4.txt"}, 0, "gone4.txt", kErrFileOpen},
  };
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  std::string script = "create FileUpload.FileAccess\n";
  for (const auto& c : cases) {
    std::string list;
    for (const auto& f : c.files) {
      if (!list.empty()) list += "|";
      list += f[0] == '-' ? pageFile(f.substr(1)) : writePageFile(f, "content of " + f);
    }
    script += multiUpload(list, c.option);
  }
  HostRun r = runHost(script + "destroy\n");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(r.result(i + 1), c.result) << r.raw << r.err;
    EXPECT_EQ(r.code(i + 1), c.code) << r.raw;
    // Stored: every existing file before the first failure, and after it only with 0x100.
    bool failedBefore = false;
    for (const auto& f : c.files) {
      if (f[0] == '-') {
        failedBefore = true;
        continue;
      }
      const bool expected = !failedBefore || (c.option & kOptContinueAfterFailure) != 0;
      EXPECT_EQ(readHost(upRoot() + "/" + f) == "content of " + f, expected) << f;
      EXPECT_EQ(hostFileExists(upRoot() + "/" + f), expected) << f;
    }
  }
}

// A document ("doc") without options lands in a new temporary folder and the browser is sent
// there; with 0x8 the open-or-save dialog asks first.
TEST_F(TransferProcessTest, ADocumentIsShownInTheBrowserOrAskedAbout) {
  setRules(R"({"on":"dialog","template":205,"do":[{"click":222},{"click":1}]})"
           "\n");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string content = sampleBytes(kBlock + 1, 4);
  writeDownload("minutes.doc", content);
  const std::string saved = pageFile("minutes-saved.doc");

  HostRun r = runHost("site charset=utf-8 url=https://127.0.0.1/files/list.html\n"
                      "create FileUpload.FileAccess\n" +
                      downloadEx("minutes.doc", "", 0) +
                      downloadEx("minutes.doc", saved, kOptAskForDocuments | kOptFullTargetPath) +
                      "destroy\n");
  ASSERT_EQ(r.code(2), 0) << r.raw << r.err;
  const std::string shown = r.result(2);
  EXPECT_NE(shown.find("\\qorix"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\\minutes.doc")) << shown;
  EXPECT_TRUE(readHost(hostOf(shown)) == content) << shown;
  EXPECT_NE(r.err.find("qzhost: navigate " + shown + "\n"), std::string::npos) << r.err;

  EXPECT_EQ(r.code(3), 0) << r.raw << r.err;
  EXPECT_EQ(r.result(3), saved) << r.raw;
  EXPECT_TRUE(readHost(hostOf(saved)) == content);
  EXPECT_EQ(dialogsOpened(kOpenOrSaveDialog), 1u) << readHost(sandbox().uiLog());
  // Only the document without options was shown in the browser.
  std::size_t navigations = 0;
  for (std::size_t at = r.err.find("qzhost: navigate "); at != std::string::npos;
       at = r.err.find("qzhost: navigate ", at + 1)) {
    ++navigations;
  }
  EXPECT_EQ(navigations, 1u) << r.err;
}

// With 0x2 a document opens with the program its extension is associated with (HKCR\.doc ->
// ProgID -> shell\open\command); the program here records the command line it got.
TEST_F(TransferProcessTest, ADocumentOpensWithItsAssociatedProgram) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string content = sampleBytes(10, 5);
  writeDownload("letter.doc", content);
  const std::string record = dir() + "/opened.jsonl";
  const std::string script = dir() + "/viewer.jsonl";
  std::ofstream(script) << R"({"record":")" << record << R"("})" << "\n"
                        << R"({"exit":0})" << "\n";
  ASSERT_NO_FATAL_FAILURE(associate("doc", std::string(QZ_BINARY_DIR) + "/bin/qz_fakewin",
                                    "--script " + script + " --"));

  HostRun r = runHost("site charset=utf-8 url=https://127.0.0.1/files/list.html\n"
                      "create FileUpload.FileAccess\n" +
                      downloadEx("letter.doc", "", kOptOpenDocument) + "destroy\n");
  ASSERT_EQ(r.code(2), 0) << r.raw << r.err;
  const std::string opened = r.result(2);
  EXPECT_TRUE(readHost(hostOf(opened)) == content) << opened;
  EXPECT_EQ(r.err.find("qzhost: navigate "), std::string::npos) << r.err;
  ASSERT_TRUE(qz::filectl::test_support::fileShows(record, "letter.doc"))
      << readHost(record) << r.raw << r.err;
  const auto recorded = nlohmann::json::parse(readHost(record), nullptr, false);
  ASSERT_TRUE(recorded.is_object()) << readHost(record);
  EXPECT_EQ(recorded["args"].back().get<std::string>(), opened) << recorded.dump();
}

// MultiFileDownload into a folder: "OK", or the list of the entries that failed, with and without
// going on after a failure.
TEST_F(TransferProcessTest, MultiFileDownloadReportsTheFilesThatFailed) {
  struct Case {
    std::string list;
    std::string folder;
    int option;
    std::string result;
    int code;
    std::vector<std::string> received;
  };
  const std::vector<Case> cases = {
      {"one.txt|two.txt", pageFile("got1"), 0, "OK", 0, {"one.txt", "two.txt"}},
      {"one.txt|absent.txt|two.txt", pageFile("got2"), kOptContinueAfterFailure, "absent.txt|",
       kErrNoSuchFile, {"one.txt", "two.txt"}},
      {"one.txt|absent.txt|two.txt", pageFile("got3"), 0, "absent.txt", kErrNoSuchFile,
       {"one.txt"}},
  };
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  writeDownload("one.txt", "first file");
  writeDownload("two.txt", sampleBytes(kBlock + 2, 9));
  std::string script = "create FileUpload.FileAccess\n";
  for (const auto& c : cases) {
    fs::create_directories(hostOf(c.folder));
    script += multiDownload(c.list, c.folder, c.option);
  }
  HostRun r = runHost(script + "destroy\n");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " " + c.list);
    EXPECT_EQ(r.result(i + 1), c.result) << r.raw << r.err;
    EXPECT_EQ(r.code(i + 1), c.code) << r.raw;
    std::vector<std::string> received;
    for (const auto& e : fs::directory_iterator(hostOf(c.folder))) {
      received.push_back(e.path().filename().string());
      EXPECT_TRUE(readHost(e.path().string()) == readHost(downRoot() + "/" + received.back()))
          << received.back();
    }
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, c.received);
  }
}

// MultiFileDownload without a folder asks for one: cancelled, the call ends before any transfer;
// chosen, the files land there.
TEST_F(TransferProcessTest, MultiFileDownloadWithoutAFolderAsksForOne) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  writeDownload("one.txt", "one");
  writeDownload("two.txt", "two");
  const std::string script =
      "create FileUpload.FileAccess\n" + multiDownload("one.txt|two.txt", "") + "destroy\n";

  setRules(R"({"on":"dialog","template":1539,"do":[{"click":2}]})"
           "\n");
  HostRun cancelled = runHost(script);
  EXPECT_EQ(cancelled.result(1), "") << cancelled.raw << cancelled.err;
  EXPECT_EQ(cancelled.code(1), kErrDownloadCancelled) << cancelled.raw;
  EXPECT_EQ(dialogsOpened(kFolderDialog), 1u) << readHost(sandbox().uiLog());
  EXPECT_EQ(dialogsOpened(kProgressDialog), 0u) << "no transfer began";

  const std::string folder = pageFile("chosen");
  fs::create_directories(hostOf(folder));
  setRules(R"({"on":"dialog","template":1539,"do":[{"set_text":14148,"text":)" +
           nlohmann::json(folder).dump() + R"(},{"click":1}]})" + "\n");
  HostRun chosen = runHost(script);
  EXPECT_EQ(chosen.result(1), "OK") << chosen.raw << chosen.err;
  EXPECT_EQ(chosen.code(1), 0) << chosen.raw;
  EXPECT_EQ(readHost(hostOf(folder + "\\one.txt")), "one");
  EXPECT_EQ(readHost(hostOf(folder + "\\two.txt")), "two");
  EXPECT_EQ(dialogsOpened(kFolderDialog), 2u);
}

// A browser in protected mode still downloads, one file to a full path and a list into a folder
// (the elevation wrapper is used where it can be, else the download goes on as in a normal
// browser).
TEST_F(TransferProcessTest, DownloadsWorkInProtectedMode) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  const std::string content = sampleBytes(2 * kBlock, 6);
  writeDownload("protected.bin", content);
  writeDownload("second.bin", "second");
  const std::string target = pageFile("protected.bin");
  const std::string folder = pageFile("list");
  fs::create_directories(hostOf(folder));

  HostRun r = runHost("create FileUpload.FileAccess\n" +
                          downloadEx("protected.bin", target, kOptSaveToPath) +
                          multiDownload("protected.bin|second.bin", folder) + "destroy\n",
                      {{"QZ_IE_PROTECTED_MODE", "1"}});
  EXPECT_EQ(r.code(1), 0) << r.raw << r.err;
  EXPECT_EQ(r.result(1), target) << r.raw;
  EXPECT_TRUE(readHost(hostOf(target)) == content);
  EXPECT_EQ(r.code(2), 0) << r.raw << r.err;
  EXPECT_EQ(r.result(2), "OK") << r.raw;
  EXPECT_TRUE(readHost(hostOf(folder + "\\protected.bin")) == content);
  EXPECT_EQ(readHost(hostOf(folder + "\\second.bin")), "second");
}

// The number of a gateway's "SFE" line is the call's LastErrCode; nothing is stored or left.
TEST_F(TransferProcessTest, TheNumberOfAGatewayErrorLineIsTheErrorCode) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSesmond());
  writeDownload("cut.bin", sampleBytes(4 * kBlock, 7));
  const std::string local = writePageFile("refused.bin", sampleBytes(kBlock, 8));
  struct Case {
    std::string fault;   // gateway fault during the call, "" none
    std::string call;    // the script line
    std::string target;  // a download's target ("" an upload)
    int code;
  };
  const std::vector<Case> cases = {
      {"upload-error=12", uploadEx(local), "", 12},
      {"", downloadEx("absent.bin", pageFile("absent.bin"), kOptSaveToPath),
       pageFile("absent.bin"), 20},
      {"download-sfe=22@3", downloadEx("cut.bin", pageFile("cut.bin"), kOptSaveToPath),
       pageFile("cut.bin"), 22},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " " + c.call);
    ASSERT_NO_FATAL_FAILURE(fault("clear\n" + c.fault + "\n"));
    HostRun r = runHost("create FileUpload.FileAccess\n" + c.call + "destroy\n");
    EXPECT_EQ(r.result(1), "") << r.raw << r.err;
    EXPECT_EQ(r.code(1), c.code) << r.raw;
    if (c.target.empty()) {
      EXPECT_EQ(gatewayGet("/_test/uploads"), "");
      EXPECT_FALSE(hostFileExists(upRoot() + "/refused.bin"));
    } else {
      EXPECT_FALSE(hostFileExists(hostOf(c.target))) << "a partial file was left";
    }
  }
}

}  // namespace
