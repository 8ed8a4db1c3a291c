// Encrypted downloads through the script object in this process, in a sandbox with its own
// network namespace: a scripted session manager on 127.0.0.1:3303 hands out a session of known
// keys (the client set for the request, the server set for the answer), and the file comes from
// the in-process reference gateway (compared byte for byte, its faults giving the failures) or
// from a loopback HTTP server that keeps the raw request and answers as a test says. Also the
// line reader and the name rules on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "http_test_server.h"
#include "qz/common/line.h"
#include "qz/filectl/download_wire.h"
#include "qz/filectl/file_access.h"
#include "qz/filectl/module.h"
#include "qz/filectl/text.h"
#include "qz/filectl/transfer.h"
#include "qz/filectl/upload_wire.h"
#include "qz/gateway/gateway.h"
#include "qz/plat/codepage.h"
#include "qz/plat/env.h"
#include "qz/plat/path.h"
#include "qz/plat/registry.h"
#include "qz/plat/socket.h"
#include "qz/plat/ui.h"
#include "qz/testing/ui_capture.h"
#include "qzv/dialogs.h"
#include "qzv/language.h"
#include "qzv/util.h"
#include "support.h"
#include "script_caller.h"
#include "scripted_manager.h"
#include "test_support.h"

namespace qz::filectl {
namespace {

namespace fs = std::filesystem;
using com::Variant;
using test_support::ScriptedManager;
using plat::DialogCondition;
using plat::DialogRule;
using plat::UserAction;
using qz::testing::ServedAnswer;
using qz::testing::ServedRequest;
using qz::testing::TestHttpServer;

constexpr auto kWait = std::chrono::seconds(30);  // bounds a hang, never a speed
// This bit hides the progress dialog and nothing else: tests below that pass it still play the
// open-or-save, save and folder dialogs. Clearing it puts the progress dialog on the screen and
// the transfer on a worker thread.
constexpr int kNoDialog = 0x40;
constexpr int kSaveToPath = 0x1 | 0x4 | kNoDialog;  // mode 4, downloadDir is the target
// Lets MultiFileDownload carry on with the next file after one has failed; without it the list is
// abandoned at the first failure.
constexpr int kGoOn = 0x100;
constexpr const char* kDown = "C:\\Down";
constexpr const char* kViewer = "C:\\Tools\\viewer.exe";
constexpr int kDialogOpenOrSave = 205;
constexpr int kDialogFolder = 1539;
constexpr int kFolderField = 14148;

// ---- The pure rules -----------------------------------------------------------------------

TEST(DownloadWire, NamesForTargetPathsAreOneSafeName) {
  // The name is what follows the last slash or backslash, and that piece is then judged: "a/../b"
  // gives "b" because the ".." is cut off, while "x/.." leaves ".." and is refused. An empty
  // piece, a dot name, a colon or a control byte (0x7f included) refuses the name. The Korean case
  // shows that bytes above 0x7f pass.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"report.doc", "report.doc"},
      {"dir/sub/report.doc", "report.doc"},
      {"dir\\sub\\report.doc", "report.doc"},
      {"a/../b", "b"},
      {"..\\..\\x.txt", "x.txt"},
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"x/..", std::nullopt},
      {"c:x", std::nullopt},
      {"C:", std::nullopt},
      {"a\x01z", std::nullopt},
      {"a\tz", std::nullopt},
      {"a\x7fz", std::nullopt},
      {"보고서.txt", "보고서.txt"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(targetName(name), expected) << name;
}

TEST(DownloadWire, DocumentExtensionsQueryTextSizesAndErrorLines) {
  // The dot is part of the match, the comparison is case-sensitive and the last extension counts,
  // so "x.tar.csv" is a document while "csv", "a.DOC" and "a.doc.sh" are not. This decides which
  // files may be opened without asking.
  for (const char* doc : {"a.doc", "b.ppt", "c.xls", "d.csv", "x.tar.csv"})
    EXPECT_TRUE(hasDocumentExtension(doc)) << doc;
  for (const char* other : {"a.DOC", "b.docx", "csv", "a.doc.sh", "a.txt", ""})
    EXPECT_FALSE(hasDocumentExtension(other)) << other;

  // An empty query adds no leading "&". Blanks and line ends are trimmed from the ends of the
  // joined text, not from its parts, so " id=1 " keeps its second blank in front of "&filename=".
  EXPECT_EQ(downloadQueryText("", "a.txt"), "filename=a.txt");
  EXPECT_EQ(downloadQueryText(" id=1 ", "a.txt \r\n"), "id=1 &filename=a.txt");

  // The size is the decimal number before the ";". The largest 64-bit value, 18446744073709551615,
  // still parses and the next one up is refused instead of wrapping. 5000000000 guards against a
  // 32-bit size.
  EXPECT_EQ(announcedSize("12;a.txt"), 12u);
  EXPECT_EQ(announcedSize("18446744073709551615;big"), 18446744073709551615ull);
  EXPECT_EQ(announcedSize("5000000000"), 5000000000ull);
  // A leading blank or a minus sign must be refused explicitly, since the C number parsers skip
  // blanks and accept signs.
  for (const char* bad : {"", ";a.txt", " 12;a", "-1;a", "18446744073709551616;a"})
    EXPECT_EQ(announcedSize(bad), std::nullopt) << bad;

  // A report is "SFE", an optional sign and digits, followed by the end of the line or by a blank
  // or tab. "SFE12Qk..." has a letter after its digits and therefore counts as data. A number too
  // large for an int still makes the line a report, with code 24.
  const std::pair<const char*, std::optional<int>> lines[] = {
      {"SFE20", 20},   {"SFE-201", -201}, {"SFE12 rest", 12}, {"SFE+7", 7},
      {"SFE99999999999", 24}, {"SFE-7\tgone", -7},
      // Encrypted lines that begin with "SFE" by chance are data, not error reports.
      {"SFE", std::nullopt}, {"SFEx", std::nullopt}, {"SFE-", std::nullopt},
      {"SFE12QkFTRTY0+/x.Tm90QW5FcnJvcg==", std::nullopt}, {"SFEQ9zR.aGVsbG8=", std::nullopt},
      {"xSFE20", std::nullopt}, {"sfe20", std::nullopt}};
  for (const auto& [line, code] : lines) EXPECT_EQ(sfeCode(line), code) << line;
}

// A source handing out an answer in pieces of the given sizes (the rest at once).
LineReader::Source chunked(std::string answer, std::vector<std::size_t> sizes) {
  // The remaining text and piece sizes sit behind a shared pointer, so copies of the source
  // continue one answer instead of each starting it again.
  auto state = std::make_shared<std::pair<std::string, std::vector<std::size_t>>>(
      std::move(answer), std::move(sizes));
  return [state](char* buffer, std::size_t size) -> int64_t {
    auto& [rest, pieces] = *state;
    // Once the text is used up this is 0, which the reader takes as the end of the answer.
    std::size_t n = std::min(size, rest.size());
    // One piece size is used up per call, and it can only shorten a read: a piece larger than the
    // buffer is clipped and its remainder is not carried to the next call.
    if (!pieces.empty()) {
      n = std::min(n, pieces.front());
      pieces.erase(pieces.begin());
    }
    std::memcpy(buffer, rest.data(), n);
    rest.erase(0, n);
    return static_cast<int64_t>(n);
  };
}

TEST(DownloadWire, TheLineReaderSplitsTrimsAndBoundsLines) {
  struct Case {
    const char* what;
    std::string answer;
    std::vector<std::size_t> pieces;
    std::vector<std::string> lines;  // the lines read before the result
    int result;                      // of the read after them
  };
  // The line feed counts towards the limit, so the longest line that fits has one character less
  // than kLineCarryMax.
  const std::string longest(kLineCarryMax - 1, 'a');  // with its line feed: 9999 bytes
  // Two full reads and one of this size add up to exactly kLineCarryMax bytes, so the reader holds
  // the line and its line feed and not one byte of the next line. One byte more in the third read
  // crosses the limit.
  const std::size_t third = kLineCarryMax - 2 * kLineReadChunk;
  // In the first case the pieces cut the answer into "  o", "n" and "e" with two CR LF pairs: a
  // line must be joined across reads, and the blank line is skipped, not returned. "SFE20" without
  // a line feed comes back as text, whereas "SFE-201" with one becomes the result. In the last
  // case the limit applies to the bytes held: the "b" read along with a line that would fit makes
  // 10000.
  const Case cases[] = {
      {"CR LF and blanks", "  one\r\n\r\n\t two \n", {3, 1, 5}, {"one", "two"}, 0},
      {"a last line without a line feed", "a\nlast", {}, {"a", "last"}, 0},
      {"an error line", "a\nSFE-201\nb\n", {}, {"a"}, -201},
      {"the end line is not an error report", "a\nSFE20", {}, {"a", "SFE20"}, 0},
      {"9999 bytes fit", longest + "\nb", {kLineReadChunk, kLineReadChunk, third}, {longest, "b"},
       0},
      {"10000 do not", longest + "a\nb", {kLineReadChunk, kLineReadChunk, third + 1}, {},
       kErrLineTooLong},
      {"nor do three whole reads", longest + "\nb", {}, {}, kErrLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineReader reader;
    const auto source = chunked(c.answer, c.pieces);
    std::string line;
    bool last = false;
    // The expected lines must come out first with result 0. An assertion is used because after a
    // failed read the following comparisons would be about the wrong line.
    for (const auto& expected : c.lines) {
      ASSERT_EQ(reader.readLine(source, line, &last), 0);
      EXPECT_EQ(line, expected);
    }
    EXPECT_EQ(reader.readLine(source, line, &last), c.result);
    if (c.result == 0) {
      // Past the end: an empty last line.
      EXPECT_TRUE(last);
      EXPECT_EQ(line, "");
    }
  }
}

// A client site that records where the browser was sent.
class RecordingSite : public plat::host::Site {
 public:
  // This and the other calls answered with "not supported" mean that the downloads in these tests
  // have to work without a character set, a page address or a parent window from the browser.
  plat::Result<std::string> documentCharset() override {
    return plat::Error{QZ_ERROR_NOT_SUPPORTED};
  }
  plat::Result<plat::host::Location> location() override {
    return plat::Error{QZ_ERROR_NOT_SUPPORTED};
  }
  plat::Result<HWND> browserWindow() override { return plat::Error{QZ_ERROR_NOT_SUPPORTED}; }
  plat::Result<HWND> tabWindow() override { return plat::Error{QZ_ERROR_NOT_SUPPORTED}; }
  plat::Status navigate(std::string_view url) override {
    // The address is recorded before the refusal is looked at, so a refused attempt shows up in
    // the list too.
    navigated.emplace_back(url);
    if (refuse) return plat::Error{QZ_ERROR_NOT_SUPPORTED};
    return plat::Done{};
  }
  plat::Status insertAdjacentHtml(std::string_view, std::string_view, std::string_view) override {
    return plat::Error{QZ_ERROR_NOT_SUPPORTED};
  }
  std::vector<std::string> navigated;
  bool refuse = false;
};

// ---- The fixture --------------------------------------------------------------------------------

struct Outcome {
  // The three values a script sees: the return text of the call, then LastErrCode and LastErrMsg
  // read from the same object directly afterwards.
  std::string result;
  int code = 0;
  std::string message;
};

class DownloadTest : public qz::testing::ProcessSandboxTest {
 protected:
  // The base class comes first because the paths and the environment below belong to its sandbox.
  // The module is attached last, when the environment, the session manager and the gateway are in
  // place.
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().setEnv("QZ_OWNER_PID", "4242");
    ui_.emplace();
    ui_->play(std::vector<DialogRule>{progressRule()});
    session_ = gwtest::testSession(8, 3);
    manager_ = std::make_unique<ScriptedManager>();
    // The manager and the gateway get the same session. If they differed, the control would
    // encrypt and decrypt with other keys than the gateway and the downloads would fail with
    // decryption errors.
    manager_->setSession(session_);
    // The manager's port is fixed, so a port already in use must stop the test here and not
    // surface later as a puzzling download failure.
    ASSERT_TRUE(manager_->listening());
    downloadRoot_ = sandbox().dir() + "/downloads";
    fs::create_directories(downloadRoot_);
    fs::create_directories(sandbox().hostPath(kDown));
    gateway::GatewayConfig c;
    c.transfer.uploadRoot = sandbox().dir() + "/uploads";
    c.transfer.downloadRoot = downloadRoot_;
    fs::create_directories(c.transfer.uploadRoot);
    std::string reason;
    gateway_ = gateway::Gateway::start(std::move(c), {}, [](std::string_view) {}, reason);
    ASSERT_TRUE(gateway_) << reason;
    ASSERT_EQ(gateway_->sessions().add(session_), 0);
    moduleAttach();
  }
  // The script object goes before the module it came from is detached, the servers after both. The
  // dialog failures are read while the capture still exists, and the sandbox is taken down last
  // because the others use its folders.
  void TearDown() override {
    caller_.reset();
    moduleDetach();
    // Googletest runs TearDown even when an assertion ended SetUp early, so the gateway and the
    // dialog capture may not exist yet.
    if (gateway_) gateway_->stop();
    gateway_.reset();
    manager_.reset();
    if (ui_) {
      const auto failures = ui_->failures();
      // Googletest evaluates the streamed message only when the check fails, so front() is not
      // reached on an empty list.
      EXPECT_TRUE(failures.empty()) << failures.front();
    }
    ui_.reset();
    ProcessSandboxTest::TearDown();
  }

  // The progress dialog runs until its worker ends it.
  static DialogRule progressRule() { return DialogRule{.templateId = 203, .actions = {}}; }
  // Plays these dialogs besides the progress dialog.
  void play(std::vector<DialogRule> rules) {
    // The progress rule is added to whatever a test plays, because some cases run with the
    // progress dialog visible while another dialog is answered over it.
    rules.insert(rules.begin(), progressRule());
    ui_->play(std::move(rules));
  }

  void serve(const std::string& name, const std::string& content) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // gateway finds the complete content as soon as serve() returns.
    std::ofstream(downloadRoot_ + "/" + name, std::ios::binary) << content;
  }
  // Takes one command for the gateway: "name=value" sets a fault, "-name" withdraws that one, and
  // "clear" drops those still set. Faults outlast a download, so loops over cases must reset them.
  void fault(const std::string& line) {
    std::string error;
    // A failed assertion returns from this helper, not from the calling test, which goes on after
    // the failure is recorded.
    ASSERT_EQ(gateway_->faults().apply(line, error), 0) << error;
  }
  uint16_t gatewayPort() const { return gateway_->httpPorts().at(0); }
  // The HTTP port is the last of the three parts. Messages for host-related error codes quote this
  // text as it is, which the failure test relies on.
  std::string xaddr(uint16_t port) const { return "127.0.0.1:3000:" + std::to_string(port); }

  std::string hostFile(const std::string& windowsPath) {
    std::ifstream in(sandbox().hostPath(windowsPath), std::ios::binary);
    // A marker instead of an empty string, because an empty file is a valid download result and
    // must be told apart from no file.
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The names in a folder (Windows path); empty when it does not exist.
  std::vector<std::string> entries(const std::string& windowsPath) {
    std::vector<std::string> names;
    // With an error code a folder that does not exist yields an empty range instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sandbox().hostPath(windowsPath), ec))
      names.push_back(e.path().filename().string());
    // The order of a directory listing is unspecified; sorting lets the tests compare with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string workFolder() {
    char dir[261] = {};
    // Googletest's fatal assertions cannot be used in a function that returns a value, hence the
    // non-fatal one; the zeroed buffer then gives an empty string if the call fails.
    EXPECT_EQ(VRQZ_GetWorkDir(dir, sizeof dir), 0);
    return dir;
  }
  // The temporary folders made by downloads ("qorix...").
  std::vector<std::string> temporaryFolders() {
    std::vector<std::string> found;
    for (const auto& name : entries(plat::tempPath()))
      if (name.starts_with("qorix")) found.push_back(name);
    return found;
  }

  FileAccess& control() { return caller_.control(); }
  Variant invoke(const std::string& name, WORD flags, std::vector<Variant> args) {
    return caller_.call(name, flags, std::move(args));
  }
  Outcome call(const std::string& name, std::vector<Variant> args) {
    // The error properties describe the last call, so they are read right after it and before the
    // object is used again.
    const Variant r = invoke(name, com::kDISPATCH_METHOD, std::move(args));
    Outcome o;
    o.result = toAnsi(std::u16string(r.bstr().view())).bytes;
    o.code = invoke("LastErrCode", com::kDISPATCH_PROPERTYGET, {}).i4();
    o.message = toAnsi(std::u16string(
                           invoke("LastErrMsg", com::kDISPATCH_PROPERTYGET, {}).bstr().view()))
                    .bytes;
    return o;
  }
  static Variant text(const std::string& t) {
    auto wide = plat::bytesToWide(plat::ansiCodePage(), t);
    // Text that the ANSI code page cannot convert is widened byte by byte, so a test can still
    // pass it to the control.
    return Variant::bstr(wide ? *wide : std::u16string(t.begin(), t.end()));
  }

  // FileDownloadEx(xaddr, path, qs, hostname, port, b_url, downloadDir, desc, defFilename, option)
  // against the gateway (or another server's port).
  Outcome download(const std::string& bUrl, const std::string& dir, int option,
                   const std::string& defName = "", const std::string& qs = "",
                   std::optional<uint16_t> port = std::nullopt) {
    // The port goes in twice, at the end of the address text and as its own argument, and both
    // must name the same server.
    const uint16_t p = port.value_or(gatewayPort());
    return call("FileDownloadEx", {text(xaddr(p)), text("/download"), text(qs), text("127.0.0.1"),
                                   Variant::i4(p), text(bUrl), text(dir), text(""), text(defName),
                                   Variant::i4(option)});
  }
  // MultiFileDownload(xaddr, path, qs, hostname, port, b_url, downloadDir, desc, option).
  Outcome multiDownload(const std::string& list, const std::string& dir, int option) {
    // Same arguments as the single download except that there is no default name and the address
    // argument holds a list separated by "|".
    return call("MultiFileDownload",
                {text(xaddr(gatewayPort())), text("/download"), text(""), text("127.0.0.1"),
                 Variant::i4(gatewayPort()), text(list), text(dir), text(""),
                 Variant::i4(option)});
  }

  // Registers ".doc" (and ".csv") to a viewer that writes the arguments it got to a file.
  std::string registerViewer() {
    const std::string record = sandbox().dir() + "/viewer.args";
    fs::create_directories(sandbox().hostPath("C:\\Tools"));
    const std::string viewer = sandbox().hostPath(kViewer);
    // The viewer writes to a ".part" file and renames it at the end, so a waiting test sees either
    // no record or a complete one. With one argument per line, a path broken up at a blank would
    // show as several lines.
    std::ofstream(viewer) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                 record + ".part' && mv '" + record + ".part' '" + record + "'\n";
    // The viewer is a shell script that gets started as a program, so it needs the execute
    // permission.
    fs::permissions(viewer, fs::perms::owner_all);
    for (const char* extension : {".doc", ".csv"})
      EXPECT_TRUE(plat::regWriteString(plat::kHkeyClassesRoot, extension, "", "Test.Document"));
    // The quotes around "%1" keep a path with blanks together as one argument.
    EXPECT_TRUE(plat::regWriteString(plat::kHkeyClassesRoot, "Test.Document\\shell\\open\\command",
                                     "", std::string("\"") + kViewer + "\" \"%1\""));
    return record;
  }
  // What the viewer was started with (waits for its record, bounded).
  static std::string viewerArguments(const std::string& record) {
    // The viewer is a process of its own and may still be running when the download call returns,
    // so its record has to be waited for.
    if (!test_support::fileShows(record, "\n")) return "<viewer not started>";
    return test_support::readHostFile(record);
  }

  // Declared before the manager, since members are destroyed in reverse order: the socket library
  // must outlive the sockets that use it.
  plat::SocketLibraryUse sockets_;  // the scripted manager's sockets
  std::optional<qz::testing::StrictUiCapture> ui_;
  gateway::Session session_;
  std::unique_ptr<ScriptedManager> manager_;
  std::unique_ptr<gateway::Gateway> gateway_;
  std::string downloadRoot_;
  test_support::ScriptCaller caller_;
};

// ---- Downloads that succeed -------------------------------------------------------------------

TEST_F(DownloadTest, FilesArriveByteForByteAtTheFullPathThePageGave) {
  // The sizes step over 3000 by one byte on either side and add an empty file, a single byte and
  // files large enough to need several lines.
  const std::size_t sizes[] = {0, 1, 2999, 3000, 3001, 7001, 100000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string data = gwtest::content(size);
    serve("data.bin", data);
    // The blank in the name checks that the path is taken as a whole.
    const std::string target = std::string(kDown) + "\\saved " + std::to_string(size) + ".bin";
    const Outcome o = download("data.bin", target, kSaveToPath);
    EXPECT_EQ(o.code, 0) << o.message;
    EXPECT_EQ(o.result, target);
    EXPECT_EQ(hostFile(target), data);
  }
  // Over the visible progress dialog (the worker on its own thread) as well.
  const std::string target = std::string(kDown) + "\\visible.bin";
  // Taking 0x40 out of 0x45 leaves 0x5, the same save with a visible dialog. The gateway still
  // serves the last content of the loop, which is why 100000 bytes are expected.
  const Outcome o = download("data.bin", target, kSaveToPath & ~kNoDialog);
  EXPECT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.result, target);
  EXPECT_EQ(hostFile(target), gwtest::content(100000));
  // The working copies are gone; the session was looked up for every answer.
  EXPECT_EQ(entries(workFolder()), std::vector<std::string>{});
  // One search per download: seven sizes and the one with the visible dialog make 8, so the
  // session is not cached between calls.
  EXPECT_EQ(manager_->searches(), static_cast<int>(std::size(sizes)) + 1);
}

TEST_F(DownloadTest, TheGatewaysNameIsUsedAndTheSizeComesFromTheNextLine) {
  serve("a.txt", "hello, world");
  // The gateway announces this name in a line of its own, which moves the line with the size one
  // further down.
  fault("download-fn=renamed.txt");
  // Mode 4 without a full path: the save dialog offers the gateway's name in the folder.
  play({DialogRule{.templateId = VRGUI_DLG_SAVE_FILE,
                   .when = {DialogCondition::textHas(VRGUI_SAVE_PATH, "renamed.txt")},
                   .actions = {UserAction::click(VRGUI_IDOK)}}});
  // Without 0x4 the folder is where the dialog starts, not the target file. The condition on the
  // dialog text proves that the offered name is the gateway's and not "a.txt".
  const Outcome o = download("a.txt", kDown, 0x1 | kNoDialog);
  EXPECT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.result, std::string(kDown) + "\\renamed.txt");
  EXPECT_EQ(hostFile(std::string(kDown) + "\\renamed.txt"), "hello, world");
}

TEST_F(DownloadTest, DocumentsAreShownOrOpenedFromANewPrivateTemporaryFolder) {
  const std::string record = registerViewer();
  struct Case {
    const char* what;
    bool site;
    int option;
    bool navigated;  // else opened with the viewer
  };
  const Case cases[] = {
      {"shown in the browser", true, kNoDialog, true},
      {"0x2 opens it with its program", true, 0x2 | kNoDialog, false},
      {"without a site it opens with its program", false, kNoDialog, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new script object for each case: a site set for an earlier case would otherwise still be
    // there when the case without a site runs.
    caller_.reset();
    // A record left by an earlier case would pass for the viewer having been started in this one.
    fs::remove(record);
    auto site = std::make_shared<RecordingSite>();
    if (c.site) control().setSite(site);
    serve("report.doc", "a document");
    // A successful download leaves its temporary folder behind for the program that shows the
    // file, so the new folder is found by comparing the listings before and after.
    const auto before = temporaryFolders();
    const Outcome o = download("report.doc", "", c.option);
    EXPECT_EQ(o.code, 0) << o.message;
    const auto after = temporaryFolders();
    ASSERT_EQ(after.size(), before.size() + 1);
    std::string made;
    for (const auto& f : after)
      if (std::find(before.begin(), before.end(), f) == before.end()) made = f;
    const std::string folder = plat::tempPath() + made;
    EXPECT_EQ(o.result, folder + "\\report.doc");
    EXPECT_EQ(hostFile(o.result), "a document");
    struct stat st {};
    ASSERT_EQ(::stat(sandbox().hostPath(folder).c_str(), &st), 0);
    // Only the owner may enter the folder, so other users of the machine can neither read the
    // document nor replace it before it is opened.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (c.navigated) {
      EXPECT_EQ(site->navigated, std::vector<std::string>{o.result});
    } else {
      EXPECT_TRUE(site->navigated.empty());
      EXPECT_EQ(viewerArguments(record), o.result + "\n");
    }
  }
}

TEST_F(DownloadTest, ShowingAndOpeningFailuresAreReported) {
  serve("report.doc", "a document");
  auto site = std::make_shared<RecordingSite>();
  // The file arrives in full; what fails is showing it, and that must still give an error code and
  // an empty result.
  site->refuse = true;
  control().setSite(site);
  Outcome o = download("report.doc", "", kNoDialog);
  EXPECT_EQ(o.code, kErrShowInBrowser);
  EXPECT_EQ(o.result, "");
  // No program for ".doc" and no "open with" program here.
  o = download("report.doc", "", 0x2 | kNoDialog);
  EXPECT_EQ(o.code, kErrOpenWithProgram);
  EXPECT_EQ(o.result, "");
}

TEST_F(DownloadTest, TheOpenOrSaveDialogDecides) {
  const std::string record = registerViewer();
  serve("report.doc", "a document");
  serve("report.txt", "a text");
  struct Case {
    const char* what;
    std::string bUrl;
    std::string gatewayName;  // "" none
    int option;
    std::vector<UserAction> choice;
    std::string result;  // "<temp>": a file of a new temporary folder, opened with the viewer
    int code;
  };
  const std::string saved = std::string(kDown) + "\\chosen.doc";
  // Control 222 is the save choice, checked when the dialog opens, and 221 switches to open. Plain
  // OK therefore leads on to the save dialog. The last two cases do not ask for the dialog with
  // 0x8: they get it because the name is not a document name, and in the last one the gateway's
  // "run.sh" overrules the harmless "report.doc" of the address.
  const Case cases[] = {
      {"0x8 asks; open", "report.doc", "", 0x8 | kNoDialog,
       {UserAction::click(221), UserAction::click(VRGUI_IDOK)}, "<temp>", 0},
      {"save is preselected", "report.doc", "", 0x8 | kNoDialog, {UserAction::click(VRGUI_IDOK)},
       saved, 0},
      {"cancel", "report.doc", "", 0x8 | kNoDialog, {UserAction::click(VRGUI_IDCANCEL)}, "CANCEL",
       kErrCancelDownloadFile},
      {"over the visible progress dialog", "report.doc", "", 0x8,
       {UserAction::click(221), UserAction::click(VRGUI_IDOK)}, "<temp>", 0},
      {"not a document: asked", "report.txt", "", kNoDialog,
       {UserAction::click(VRGUI_IDCANCEL)}, "CANCEL", kErrCancelDownloadFile},
      {"a document by address but not by the gateway's name: asked", "report.doc", "run.sh",
       kNoDialog, {UserAction::click(VRGUI_IDCANCEL)}, "CANCEL", kErrCancelDownloadFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record);
    // Removed before each case so that a file saved earlier does not count as the outcome of this
    // one.
    fs::remove(sandbox().hostPath(saved));
    if (!c.gatewayName.empty()) fault("download-fn=" + c.gatewayName);
    const std::string shown = c.gatewayName.empty() ? c.bUrl : c.gatewayName;
    // The rule applies if the dialog shows exactly the name that will be used and has save
    // preselected, so it checks the dialog as well as answering it.
    play({DialogRule{.templateId = kDialogOpenOrSave,
                     .when = {DialogCondition::textIs(219, shown), DialogCondition::checked(222)},
                     .actions = c.choice},
          DialogRule{.templateId = VRGUI_DLG_SAVE_FILE,
                     .actions = {UserAction::setText(VRGUI_SAVE_PATH, saved),
                                 UserAction::click(VRGUI_IDOK)}}});
    const Outcome o = download(c.bUrl, kDown, c.option);
    EXPECT_EQ(o.code, c.code) << o.message;
    if (c.result == "<temp>") {
      EXPECT_TRUE(o.result.starts_with(plat::tempPath() + "qorix")) << o.result;
      EXPECT_EQ(viewerArguments(record), o.result + "\n");
    } else {
      EXPECT_EQ(o.result, c.result);
      // The target must hold the document after a save and must be missing after a cancel.
      EXPECT_EQ(hostFile(saved), c.result == saved ? "a document" : "<missing>");
    }
    if (!c.gatewayName.empty()) fault("-download-fn");
  }
  EXPECT_EQ(entries(workFolder()), std::vector<std::string>{});
}

TEST_F(DownloadTest, ACancelledSaveDialogCancelsTheDownload) {
  serve("a.txt", "text");
  // Closing the window has to count as cancelling; no Cancel button is pressed here.
  play({DialogRule{.templateId = VRGUI_DLG_SAVE_FILE, .actions = {UserAction::close()}}});
  Outcome o = download("a.txt", kDown, 0x1 | kNoDialog);
  EXPECT_EQ(o.result, "CANCEL");
  EXPECT_EQ(o.code, kErrCancelDownloadFile);
  EXPECT_EQ(entries(kDown), std::vector<std::string>{});
}

// ---- Downloads that fail ----------------------------------------------------------------------

TEST_F(DownloadTest, FailuresLeaveNoFileAndKeepWhatWasThere) {
  serve("a.bin", gwtest::content(7000));  // information line and three data lines
  const std::string target = std::string(kDown) + "\\mine.bin";
  struct Case {
    const char* what;
    std::string fault;
    std::string bUrl;
    int code;
  };
  // Positions after "@" and "=" count the answer's lines from 0, the information line. An error at
  // 2 therefore comes after the first data line, when part of the file has been received, and one
  // at 0 comes before the size is known.
  const Case cases[] = {
      {"a body shorter than announced", "download-short", "a.bin", kErrFileSizeMismatch},
      {"nothing but the information", "download-short=0", "a.bin", kErrFileSizeMismatch},
      {"an error line with a host code", "download-sfe=-201@2", "a.bin", -201},
      {"an error line before the information", "download-sfe=21@0", "a.bin", 21},
      {"the gateway has no such file", "", "missing.bin", 20},
      {"a line that does not decrypt", "download-bad-line=2", "a.bin", kErrDecrypt},
      {"an information line that does not decrypt", "download-bad-line=0", "a.bin", kErrDecrypt},
      {"an over-long line", "download-long-line=2", "a.bin", kErrLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old file is written afresh for each case, so damage done by one cannot hide in the next.
    test_support::writeWindowsFile(target, "precious");
    if (!c.fault.empty()) fault(c.fault);
    const Outcome o = download(c.bUrl, target, kSaveToPath);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.result, "");
    // The old content survives because the data is collected in a working copy, which takes the
    // target's place after a complete download. The two listings check that no partial file stays
    // behind in either folder.
    EXPECT_EQ(hostFile(target), "precious");
    EXPECT_EQ(entries(kDown), std::vector<std::string>{"mine.bin"});
    EXPECT_EQ(entries(workFolder()), std::vector<std::string>{});
    // Only the host-related codes name the gateway in the message.
    EXPECT_EQ(o.message.find("[hostname] : " + xaddr(gatewayPort())) != std::string::npos,
              c.code == -201);
    fault("clear");
  }
  // A failed document download removes its temporary folder too.
  serve("short.doc", gwtest::content(7000));
  fault("download-short");
  const auto before = temporaryFolders();
  auto site = std::make_shared<RecordingSite>();
  control().setSite(site);
  const Outcome o = download("short.doc", "", kNoDialog);
  EXPECT_EQ(o.code, kErrFileSizeMismatch);
  EXPECT_EQ(temporaryFolders(), before);
  EXPECT_TRUE(site->navigated.empty());
}

TEST_F(DownloadTest, TheRequestAndAnswersOutside2xx) {
  struct Case {
    int status;
    std::string body;
    int code;
  };
  // The body is searched for an error line whatever the status: it is found behind other text in
  // the 404 answer and also under status 200. A failure status without such a line gives
  // kErrNoGatewayAnswer.
  const Case cases[] = {
      {500, "SFE22\n", 22},
      {404, "not here\nSFE-3011\n", -3011},
      {503, "busy", kErrNoGatewayAnswer},
      {200, "SFE20\n", 20},
      {200, "SFE-201\n", -201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestHttpServer server([&](const ServedRequest&) { return ServedAnswer::of(c.status, c.body); });
    const std::string target = std::string(kDown) + "\\x.bin";
    const Outcome o = download("x.bin", target, kSaveToPath, "", " id=7 ", server.port());
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.result, "");
    EXPECT_EQ(hostFile(target), "<missing>");

    const auto requests = server.requests();
    // Exactly one request, so an error answer is not followed by a second try.
    ASSERT_EQ(requests.size(), 1u);
    const ServedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    // The request is a POST with an empty body; the parameters travel encrypted in the address.
    EXPECT_EQ(r.field("Content-Length"), "0");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.field("User-Agent"), std::string(kTransferUserAgent));
    const gwtest::Spec client(session_, true);
    // After "q=" come the session id, a ";" and the URL-encoded ciphertext. The query " id=7 " is
    // trimmed as in the wire test, giving "id=7 &filename=x.bin". Comparing whole addresses works
    // because the same keys and text give the same ciphertext.
    EXPECT_EQ(r.target, "/download?q=" + session_.sid + ";" +
                            URLEncode(gwtest::encrypt(client.spec, "id=7 &filename=x.bin")));
  }
}

TEST_F(DownloadTest, NamesThatWouldLeaveTheirFolderAreRefusedBeforeAnythingIsWritten) {
  serve("a.txt", "text");
  serve("y.doc", "doc");
  struct Case {
    const char* what;
    std::string bUrl, defName, gatewayName;
  };
  // Names from three sources are tried: the address, the page's default name and the gateway. Each
  // has to pass the same rules, and a valid name from one source does not excuse a bad one from
  // another.
  const Case cases[] = {
      {"address ..", "..", "", ""},
      {"address with a drive", "c:x", "", ""},
      {"address with a control character", "a\x01.txt", "", ""},
      {"default name ..", "a.txt", "sub/..", ""},
      {"default name with a stream", "a.txt", "a.txt:hidden", ""},
      {"gateway's name ..", "a.txt", "", ".."},
      {"gateway's name with a drive", "a.txt", "", "d:evil.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.gatewayName.empty()) fault("download-fn=" + c.gatewayName);
    // Without 0x4 and 0x1 the name would go into a dialog or a temporary folder.
    const Outcome o = download(c.bUrl, kDown, kNoDialog | 0x1, c.defName);
    EXPECT_EQ(o.code, kErrWriteFile);
    EXPECT_EQ(o.result, "");
    EXPECT_EQ(entries(kDown), std::vector<std::string>{});
    EXPECT_EQ(entries(workFolder()), std::vector<std::string>{});
    fault("clear");
  }
  // Parts before the last separator are dropped: the file lands inside the folder made for it.
  auto site = std::make_shared<RecordingSite>();
  control().setSite(site);
  // The default name "x/../y.doc" is cut to "y.doc", so the ".." does not lead out of the
  // temporary folder.
  const Outcome o = download("y.doc", "", kNoDialog, "x/../y.doc");
  EXPECT_EQ(o.code, 0) << o.message;
  ASSERT_EQ(site->navigated.size(), 1u);
  EXPECT_TRUE(site->navigated[0].starts_with(plat::tempPath() + "qorix"));
  EXPECT_TRUE(site->navigated[0].ends_with("\\y.doc"));
}

TEST_F(DownloadTest, ProtectedModeStillDownloads) {
  sandbox().setEnv("QZ_IE_PROTECTED_MODE", "1");
  serve("a.bin", gwtest::content(5000));
  const std::string target = std::string(kDown) + "\\p.bin";
  // Only the environment variable differs from an ordinary save to a full path; code, result and
  // bytes must come out the same.
  const Outcome o = download("a.bin", target, kSaveToPath);
  EXPECT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.result, target);
  EXPECT_EQ(hostFile(target), gwtest::content(5000));
}

// ---- MultiFileDownload --------------------------------------------------------------------------

TEST_F(DownloadTest, MultiFileDownloadAsksForAFolderWhenNoneIsGiven) {
  serve("a.txt", "one");
  serve("b.txt", "two");
  // The first rule answers one folder dialog by closing it and is then used up, so the second call
  // gets the rule that enters a folder.
  play({DialogRule{.templateId = kDialogFolder, .actions = {UserAction::close()}, .times = 1},
        DialogRule{.templateId = kDialogFolder,
                   .actions = {UserAction::setText(kFolderField, kDown),
                               UserAction::click(VRGUI_IDOK)}}});
  Outcome o = multiDownload("a.txt|b.txt", "", kNoDialog);
  // Cancelling the folder dialog returns an empty text here, not the "CANCEL" of the single
  // download, though the error code is the same.
  EXPECT_EQ(o.result, "");
  EXPECT_EQ(o.code, kErrCancelDownloadFile);
  EXPECT_EQ(entries(kDown), std::vector<std::string>{});

  o = multiDownload("a.txt|b.txt", "", kNoDialog);
  EXPECT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.result, "OK");
  EXPECT_EQ(hostFile(std::string(kDown) + "\\a.txt"), "one");
  EXPECT_EQ(hostFile(std::string(kDown) + "\\b.txt"), "two");
}

TEST_F(DownloadTest, MultiFileDownloadListsTheFilesThatFailed) {
  serve("a.txt", "one");
  serve("c.txt", "three");
  struct Case {
    const char* what;
    std::string list;
    int option;
    std::string result;
    int code;
    std::vector<std::string> files;
  };
  // A "|" follows a failed name when the run goes on to another file: "a.txt|missing.txt|c.txt"
  // gives "missing.txt|", but a failure on the last file, or one that stops the run, gives the
  // bare name. The error code of a failure also outlasts a later success: c.txt arrives and the
  // code is still 20.
  const Case cases[] = {
      {"all there", "a.txt|c.txt", kNoDialog, "OK", 0, {"a.txt", "c.txt"}},
      {"0x100: the missing one", "a.txt|missing.txt", kNoDialog | kGoOn, "missing.txt", 20,
       {"a.txt"}},
      {"0x100: in the middle", "a.txt|missing.txt|c.txt", kNoDialog | kGoOn, "missing.txt|", 20,
       {"a.txt", "c.txt"}},
      {"without 0x100 it stops", "missing.txt|a.txt", kNoDialog, "missing.txt", 20, {}},
      {"a name that would leave the folder", "..|a.txt", kNoDialog | kGoOn, "..|",
       kErrWriteFile, {"a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is emptied for each case because the listing at the end must show this run's
    // files alone.
    fs::remove_all(sandbox().hostPath(kDown));
    fs::create_directories(sandbox().hostPath(kDown));
    // The folder is passed with a trailing backslash here and without one in the next test; both
    // forms must work.
    const Outcome o = multiDownload(c.list, std::string(kDown) + "\\", c.option);
    EXPECT_EQ(o.result, c.result);
    if (c.code != 0) {
      EXPECT_EQ(o.code, c.code);
    }
    EXPECT_EQ(entries(kDown), c.files);
  }
}

TEST_F(DownloadTest, MultiFileDownloadKeepsAnExistingFileWhenItsDownloadFails) {
  serve("a.txt", gwtest::content(7000));
  test_support::writeWindowsFile(std::string(kDown) + "\\a.txt", "precious");
  // The answer breaks off before the announced size, so the file already in the folder must keep
  // its content and no partial file may lie beside it.
  fault("download-short");
  Outcome o = multiDownload("a.txt", kDown, kNoDialog);
  EXPECT_EQ(o.result, "a.txt");
  EXPECT_EQ(o.code, kErrFileSizeMismatch);
  EXPECT_EQ(hostFile(std::string(kDown) + "\\a.txt"), "precious");
  EXPECT_EQ(entries(kDown), std::vector<std::string>{"a.txt"});

  // A complete download replaces it.
  fault("clear");
  // With the fault gone the same call overwrites the old file without asking; the strict capture
  // has no rule for a dialog here.
  o = multiDownload("a.txt", kDown, kNoDialog);
  EXPECT_EQ(o.result, "OK");
  EXPECT_EQ(hostFile(std::string(kDown) + "\\a.txt"), gwtest::content(7000));
  EXPECT_EQ(entries(kDown), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace qz::filectl
