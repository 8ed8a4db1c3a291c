// Encrypted uploads through the script object in this process, in a sandbox with its own network
// namespace: a scripted session manager on 127.0.0.1:3303 hands out a session of known keys, and
// the upload goes either to a loopback HTTP server that keeps the raw request (the wire: address,
// announced length, body lines) and answers as a test says, or to the in-process reference
// gateway, which decrypts and stores the file (compared byte for byte). A real proxy asking for
// Basic credentials covers the authentication step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "http_test_server.h"
#include "qz/common/line.h"
#include "qz/filectl/file_access.h"
#include "qz/filectl/module.h"
#include "qz/filectl/text.h"
#include "qz/filectl/upload.h"
#include "qz/filectl/upload_wire.h"
#include "qz/gateway/gateway.h"
#include "qz/plat/socket.h"
#include "qz/plat/ui.h"
#include "qz/testing/tinyproxy.h"
#include "qz/testing/ui_capture.h"
#include "support.h"
#include "script_caller.h"
#include "scripted_manager.h"
#include "test_support.h"

namespace qz::filectl {
namespace {

using com::Variant;
using test_support::ScriptedManager;
using qz::testing::ServedAnswer;
using qz::testing::ServedRequest;
using qz::testing::TestHttpServer;

constexpr auto kWait = std::chrono::seconds(30);  // bounds a hang, never a speed
// Option bit that runs the call without the progress dialog. It is the default of upload(), so a
// test that needs the dialog passes 0 instead.
constexpr int kNoDialog = 0x40;
// Option bit that makes MultiFileUpload carry on with the next entry after one has failed; without
// it the call stops at the first failure.
constexpr int kGoOn = 0x100;
constexpr const char* kData = "C:\\Data\\";

// Splits a body at its line feeds and drops the feeds themselves. Bytes after the last feed are
// left out of the result and reported as a test failure, while an empty body gives no lines and
// passes.
std::vector<std::string> linesOf(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto lf = body.find('\n'); lf != std::string::npos; lf = body.find('\n', start)) {
    lines.push_back(body.substr(start, lf - start));
    start = lf + 1;
  }
  EXPECT_EQ(start, body.size()) << "the body does not end with a line feed";
  return lines;
}

// Decrypts one Base64 body line with the keys of spec. A refused line gives nullopt, which
// compares unequal to every string, so callers can compare the result directly and a bad line
// fails the check.
std::optional<std::string> decryptLine(const CipherSpec& spec, const std::string& line) {
  uint8_t* bytes = nullptr;
  size_t n = 0;
  if (VRQZ_Decrypt_Base64(&spec, line.c_str(), &bytes, &n) != 0) return std::nullopt;
  // Built from pointer and length, since a file block may hold NUL bytes; the copy is made before
  // the library's buffer is released.
  std::string plain(reinterpret_cast<const char*>(bytes), n);
  VRSSL_Free(bytes);
  return plain;
}

// ---- The fixture --------------------------------------------------------------------------------

struct Outcome {
  std::string result;
  int code = 0;
};

// Fixture in which one session ties the parties together: the scripted manager hands it to the
// control, client_ holds the matching cipher spec for checking the wire, and startGateway()
// registers it with the reference gateway. Tests on the raw wire start their own HTTP server and
// leave gateway_ null.
class UploadTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().setEnv("QZ_OWNER_PID", "4242");
    ui_.emplace();
    ui_->play(baseRules());
    manager_ = std::make_unique<ScriptedManager>();
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // gateway_ before stopping it.
    ASSERT_TRUE(manager_->listening());
    // The second argument is the hash number; 3 gives the 20-byte tags. Tests that want another
    // hash call useSession() again.
    useSession(gwtest::testSession(8, 3));
    // Both folders lie in the sandbox and exist before a gateway is started, because its
    // configuration names them.
    uploadRoot_ = sandbox().dir() + "/uploads";
    std::filesystem::create_directories(uploadRoot_);
    std::filesystem::create_directories(sandbox().dir() + "/downloads");
    moduleAttach();
  }
  // Takes things down in reverse: the caller goes while the module is still attached, then the
  // module, and only then the gateway and manager that served its calls. The dialog failures have
  // to be read before ui_ is reset.
  void TearDown() override {
    caller_.reset();
    moduleDetach();
    if (gateway_) gateway_->stop();
    gateway_.reset();
    manager_.reset();
    if (ui_) {
      const auto failures = ui_->failures();
      // The streamed message is evaluated only when the check fails, so front() is not reached on
      // an empty list.
      EXPECT_TRUE(failures.empty()) << failures.front();
    }
    ui_.reset();
    ProcessSandboxTest::TearDown();
  }

  // The progress dialog runs until its worker ends it.
  static std::vector<plat::DialogRule> baseRules() {
    // The rule names the template but has no actions: the dialog is expected, and nothing is
    // clicked in it.
    return {plat::DialogRule{.templateId = 203, .actions = {}}};
  }

  // Switches the test to another session. client_ is built from session_, so the assignment must
  // come first. A gateway that is already running is not told, so call this before startGateway().
  void useSession(gateway::Session s) {
    session_ = std::move(s);
    client_ = std::make_unique<gwtest::Spec>(session_, true);
    manager_->setSession(session_);
  }
  // The reference points into client_, so it does not outlive the next useSession().
  const CipherSpec& clientSpec() const { return client_->spec; }

  // Starts the in-process gateway and registers the current session, without which it would not
  // hold the keys the manager hands out. The ASSERTs return only from this helper, so callers wrap
  // it in ASSERT_NO_FATAL_FAILURE.
  void startGateway() {
    gateway::GatewayConfig c;
    c.transfer.uploadRoot = uploadRoot_;
    c.transfer.downloadRoot = sandbox().dir() + "/downloads";
    std::string reason;
    gateway_ = gateway::Gateway::start(std::move(c), {}, [](std::string_view) {}, reason);
    ASSERT_TRUE(gateway_) << reason;
    ASSERT_EQ(gateway_->sessions().add(session_), 0);
  }
  // Valid only after startGateway(), since gateway_ is null until then.
  uint16_t gatewayPort() const { return gateway_->httpPorts().at(0); }
  // Reads what the gateway stored under a name. The marker text tells a missing file from a stored
  // empty one, which matters because one test uploads zero bytes.
  std::string stored(const std::string& name) const {
    std::ifstream in(uploadRoot_ + "/" + name, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A local file of the page; its Windows path.
  std::string pageFile(const std::string& name, const std::string& content) {
    const std::string path = kData + name;
    test_support::writeWindowsFile(path, content);
    return path;
  }

  Variant invoke(const std::string& name, WORD flags, std::vector<Variant> args) {
    return caller_.call(name, flags, std::move(args));
  }
  // A member call; the text result (as ANSI bytes) and LastErrCode.
  Outcome call(const std::string& name, std::vector<Variant> args) {
    // LastErrCode is a property of the object, not part of the method's answer, so it is fetched
    // by a second invocation straight after the call, before another call can change it.
    const Variant r = invoke(name, com::kDISPATCH_METHOD, std::move(args));
    Outcome o;
    const std::u16string wide(r.bstr().view());
    o.result = toAnsi(wide).bytes;
    o.code = invoke("LastErrCode", com::kDISPATCH_PROPERTYGET, {}).i4();
    return o;
  }

  static Variant text(const std::string& t) {
    // Widens byte by byte, which is right for ASCII only; the arguments the tests pass are ASCII.
    return Variant::bstr(std::u16string(t.begin(), t.end()));
  }
  // FileUploadEx(xaddr, path, qs, hostname, port, filename, desc, option).
  Outcome upload(const std::string& path, const std::string& qs, const std::string& host,
                 uint16_t port, const std::string& file, int option = kNoDialog) {
    return call("FileUploadEx", {text("127.0.0.1:3000:" + std::to_string(port)), text(path),
                                 text(qs), text(host), Variant::i4(port), text(file), text(""),
                                 Variant::i4(option)});
  }
  // Uploads a "|"-separated list of Windows paths to the reference gateway, which must already be
  // running because its port is read here.
  Outcome multiUpload(const std::string& list, int option) {
    return call("MultiFileUpload",
                {text("127.0.0.1:3000:" + std::to_string(gatewayPort())), text("/upload"),
                 text(""), text("127.0.0.1"), Variant::i4(gatewayPort()), text(list), text(""),
                 Variant::i4(option)});
  }

  // Declared ahead of the members below, so it is constructed before them and destroyed after
  // them.
  plat::SocketLibraryUse sockets_;  // the scripted manager's sockets
  std::optional<qz::testing::StrictUiCapture> ui_;
  std::unique_ptr<ScriptedManager> manager_;
  gateway::Session session_;
  std::unique_ptr<gwtest::Spec> client_;
  std::unique_ptr<gateway::Gateway> gateway_;
  std::string uploadRoot_;
  test_support::ScriptCaller caller_;
};

// ---- The wire -------------------------------------------------------------------------------

TEST_F(UploadTest, BodyLinesAndAnnouncedLengthFollowTheFileSize) {
  struct Case {
    uint64_t size;
    int hash;  // 1: 16-byte tags; otherwise 20
    std::size_t blocks;
  };
  // Sizes sit on and around the 3000-byte block: 6000 fills two blocks exactly, 6001 needs a third
  // for one byte, and 0 has no block line at all. The last two cases repeat the check with the
  // shorter tags, which change the length of the encrypted lines.
  const Case cases[] = {{6000, 3, 2}, {6001, 3, 3}, {0, 3, 0}, {2999, 1, 1}, {3000, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", hash " + std::to_string(c.hash));
    useSession(gwtest::testSession(8, c.hash));
    TestHttpServer server([](const ServedRequest&) { return ServedAnswer::of(200, "OK\n"); });
    const std::string content = gwtest::content(c.size);
    const std::string file = pageFile("wire.bin", content);

    const Outcome o = upload("/upload", "", "127.0.0.1", server.port(), file);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.result, "OK");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ServedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/upload?q=" + session_.sid);
    EXPECT_EQ(r.field("User-Agent"), std::string(kTransferUserAgent));
    const std::string info = std::to_string(c.size) + ";wire.bin";
    // The length is computed from sizes alone and must match twice: the header, which goes out
    // before the body, and the number of body bytes that really arrived.
    const uint64_t announced = announcedBodyLength(session_.sid.size(), info.size(), c.size, c.hash);
    EXPECT_EQ(r.field("Content-Length"), std::to_string(announced));
    EXPECT_EQ(r.body.size(), announced);

    const auto lines = linesOf(r.body);
    ASSERT_EQ(lines.size(), 2 + c.blocks);
    EXPECT_EQ(lines[0], session_.sid);
    EXPECT_EQ(decryptLine(clientSpec(), lines[1]), info);
    std::string sent;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      auto block = decryptLine(clientSpec(), lines[i]);
      ASSERT_TRUE(block) << "block line " << i;
      // Every block but the last must be full, and the last holds what remains. For 6001 bytes the
      // three blocks are 3000, 3000 and 6001 - 6000 = 1; sent is extended only after this check.
      EXPECT_EQ(block->size(), i + 1 < lines.size() ? kUploadBlockSize : c.size - sent.size());
      sent += *block;
    }
    EXPECT_EQ(sent, content);
  }
}

TEST_F(UploadTest, RequestAddressAndGatewayRepliesGiveTheResult) {
  struct Case {
    const char* what;
    std::string path, qs;
    int status;
    std::string reply;
    std::string result;
    int code;
  };
  // The number after "SFE" becomes the code, and 24 stands for a reply that is neither a success
  // nor a usable number. The HTTP status matters too: "OK" inside a 500 page is still 24, yet
  // "SFE13" in a 503 page keeps its 13. On success the second line is the result, or "OK" when
  // there is none.
  const Case cases[] = {
      {"OK alone", "/upload", "", 200, "OK", "OK", 0},
      {"a receipt on the second line", "/up?x=1", "", 200, "OK\n4711\n", "4711", 0},
      {"white space and CRLF", "/upload", "a=1&b=two words", 200, " OK\r\nR-12\r\nmore\r\n",
       "R-12", 0},
      {"an SFE number", "/upload", "", 200, "SFE12", "", 12},
      {"an error page that says OK", "/upload", "", 500, "<html>OK</html>", "", 24},
      {"an error page with an SFE number", "/upload", "", 503, "SFE13 not OK", "", 13},
      {"neither OK nor SFE", "/upload", "", 200, "nothing", "", 24},
      {"SFE without digits", "/upload", "", 200, "SFExx", "", 24},
      {"an error report whose text holds OK", "/upload", "", 200, "SFE12 TOKEN EXPIRED\n", "", 12},
      // The two characters after "SFE" read -1, which the catalogue does not hold.
      {"an SFE number outside the catalogue", "/upload", "", 200, "SFE-1001", "", kErrUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer server(
        [&](const ServedRequest&) { return ServedAnswer::of(c.status, c.reply); });
    const std::string file = pageFile("reply.txt", "abc");
    const Outcome o = upload(c.path, c.qs, "127.0.0.1", server.port(), file);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.code, c.code);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The session id is added with "&" when the path already has a query, so "/up?x=1" becomes
    // "/up?x=1&q=" and the id.
    std::string target = c.path + (c.path.find('?') == std::string::npos ? "?q=" : "&q=") +
                         session_.sid;
    if (!c.qs.empty()) {
      // The expected text is encrypted afresh here and must equal what the control sent, so the
      // comparison relies on the same text under the same keys giving the same line. It is
      // URL-encoded because Base64 can contain "+", "/" and "=".
      const std::string line = gwtest::encrypt(clientSpec(), c.qs);
      EXPECT_EQ(decryptLine(clientSpec(), line), c.qs);
      target += ";" + URLEncode(line);
    }
    EXPECT_EQ(requests[0].target, target);
  }
}

TEST_F(UploadTest, RefusedCallsSendNothing) {
  struct Case {
    const char* what;
    std::string path, host;
    bool fileExists;
    int code;
    // Shows how far a refused call got: 0 means it ended before asking for a session, 1 that it
    // had the session but failed before sending.
    int lookups;  // session lookups the call made
  };
  const Case cases[] = {
      {"a hidden folder in the path", "/a/.hidden/up", "127.0.0.1", true, kErrRelativePath, 0},
      {"a parent folder in the path", "/up/../x", "127.0.0.1", true, kErrRelativePath, 0},
      {"a backslash form in the path", "/up\\..\\x", "127.0.0.1", true, kErrRelativePath, 0},
      {"a path with a space", "/up load", "127.0.0.1", true, kErrOpenRequest, 1},
      {"a path with a line feed (unfit for the lookup)", "/up\nload", "127.0.0.1", true,
       kErrInputBigParam, 0},
      // A host the HTTP client refuses fails before anything is sent.
      {"a host with a space", "/upload", "127.0.0.1 x", true, kErrOpenRequest, 1},
      {"a host with a line feed", "/upload", "127.0.0.1\nx", true, kErrOpenRequest, 1},
      {"a missing local file", "/upload", "127.0.0.1", false, kErrOpenFile, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer server([](const ServedRequest&) { return ServedAnswer::of(200, "OK"); });
    const std::string file = c.fileExists ? pageFile("x.txt", "x") : kData + std::string("no.txt");
    // The manager counts over the whole test, so each case compares the difference.
    const int before = manager_->lookups();
    const Outcome o = upload(c.path, "", c.host, server.port(), file);
    EXPECT_EQ(o.result, "");
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(manager_->lookups() - before, c.lookups);
    // Not even a request head arrived, also in the cases that had already looked up the session.
    EXPECT_EQ(server.headsSeen(), 0u);
  }
}

TEST_F(UploadTest, CancelDuringTheBlocksGivesCancel) {
  // The server reads nothing, so the upload cannot end before the user's Cancel.
  TestHttpServer server([](const ServedRequest&) { return ServedAnswer::of(200, "OK"); });
  server.setStalled(true);
  auto rules = baseRules();
  // Put ahead of the base rule. It waits until control 201 shows a "%", so the click comes once
  // progress is being reported, and it fires once.
  rules.insert(rules.begin(),
               plat::DialogRule{.templateId = 203,
                                .when = {plat::DialogCondition::textHas(201, "%")},
                                .actions = {plat::UserAction::click(212)},
                                .times = 1});
  ui_->play(rules);
  const std::string file = pageFile("big.bin", gwtest::content(300000));
  // Option 0 keeps the progress dialog, without which there would be no Cancel to press.
  const Outcome o = upload("/upload", "", "127.0.0.1", server.port(), file, 0);
  EXPECT_EQ(o.result, "CANCEL");
  EXPECT_EQ(o.code, kErrCancelSending);
}

// ---- Through the reference gateway ----------------------------------------------------------

TEST_F(UploadTest, TheGatewayStoresTheFileByteForByteAndTheReceiptIsTheResult) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  struct Case {
    const char* member;
    int option;
    std::size_t size;
  };
  // FileUpload has no option: it runs with the progress dialog.
  const Case cases[] = {{"FileUploadEx", kNoDialog, 7001}, {"FileUpload", 0, 9000},
                        {"FileUploadExWithCP", kNoDialog, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // One gateway serves all three cases, so each needs a name of its own; its upload list grows,
    // and back() is the upload just made.
    const std::string name = "stored" + std::to_string(++n) + ".bin";
    const std::string content = gwtest::content(c.size);
    const std::string file = pageFile(name, content);
    std::vector<Variant> args{text("127.0.0.1:3000:" + std::to_string(gatewayPort())),
                              text("/upload"), text(""), text("127.0.0.1"),
                              Variant::i4(gatewayPort()), text(file), text("a description")};
    // The members differ in argument count: FileUpload takes the seven above, FileUploadEx adds
    // the option, and FileUploadExWithCP adds one more after that.
    if (std::string(c.member) != "FileUpload") args.push_back(Variant::i4(c.option));
    if (std::string(c.member) == "FileUploadExWithCP") args.push_back(Variant::i4(0));
    const Outcome o = call(c.member, std::move(args));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(stored(name), content);
    const auto uploads = gateway_->uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().name, name);
    EXPECT_EQ(o.result, uploads.back().receipt);
    EXPECT_FALSE(o.result.empty());
  }
}

TEST_F(UploadTest, MultiFileUploadReportsTheFilesThatFailed) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  struct Case {
    const char* what;
    std::vector<bool> present;  // per entry: the local file exists
    int option;
    std::string result;
    int code;
    std::vector<bool> storedAfter;  // per entry: the gateway holds it afterwards
  };
  // A failed name is followed by "|" only when the call goes on to a further entry. With the
  // second of three missing the result is "m2.txt|", but "m2.txt" when it was the last entry or
  // the call stopped there.
  const Case cases[] = {
      {"all present", {true, true}, kNoDialog, "OK", 0, {true, true}},
      {"two, the second missing, going on", {true, false}, kNoDialog | kGoOn, "m2.txt",
       kErrOpenFile, {true, false}},
      {"three, the second missing, going on", {true, false, true}, kNoDialog | kGoOn, "m2.txt|",
       kErrOpenFile, {true, false, true}},
      {"three, the second missing, stopping", {true, false, true}, kNoDialog, "m2.txt",
       kErrOpenFile, {true, false, false}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A local folder per round: round 1 creates m2.txt, which would otherwise still be there in
    // the rounds that need it missing.
    const std::string folder = "multi" + std::to_string(++round) + "\\";
    std::string list;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < c.present.size(); ++i) {
      const std::string name = "m" + std::to_string(i + 1) + ".txt";
      // Each round's names are its own on the gateway too.
      contents.push_back(gwtest::content(2000 + 3001 * i) + folder);
      if (c.present[i]) pageFile(folder + name, contents.back());
      if (!list.empty()) list += "|";
      list += kData + folder + name;
    }
    // The gateway stores by bare name and m1.txt comes back in each round, so leftovers would pass
    // for files of this round.
    for (const auto& e : std::filesystem::directory_iterator(uploadRoot_))
      std::filesystem::remove(e.path());
    const int before = manager_->lookups();
    const Outcome o = multiUpload(list, c.option);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.code, c.code);
    // Becomes the position of the last entry the call began: one that was stored or one whose file
    // was missing. In the stopping case the first two entries count and the third, present but not
    // stored, does not, giving 2. A missing file costs a lookup as well.
    std::size_t attempted = 0;
    for (std::size_t i = 0; i < c.present.size(); ++i) {
      const std::string name = "m" + std::to_string(i + 1) + ".txt";
      EXPECT_EQ(stored(name), c.storedAfter[i] ? contents[i] : "<missing>") << name;
      if (c.storedAfter[i] || !c.present[i]) attempted = i + 1;
    }
    // One session lookup per file begun.
    EXPECT_EQ(manager_->lookups() - before, static_cast<int>(attempted));
  }
}

TEST_F(UploadTest, TheFailedListKeepsWholeNamesWithinItsLimit) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  std::string list;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 keeps the numbers at three digits, so each name has 37 characters and takes
    // 38 with its "|".
    names.push_back("missing-file-with-a-long-name-" + std::to_string(100 + i) + ".txt");
    list += (list.empty() ? "" : "|") + std::string(kData) + names.back();
  }
  const Outcome o = multiUpload(list, kNoDialog | kGoOn);
  EXPECT_EQ(o.code, kErrOpenFile);
  EXPECT_LE(o.result.size(), kFailedListMax);
  // Whole names from the first on, each followed by "|", and as many as fit.
  std::string expected;
  // A name is taken only if its "|" fits as well, so the expected list ends on a whole entry
  // instead of a cut name.
  for (const auto& name : names) {
    if (expected.size() + name.size() + 1 > kFailedListMax) break;
    expected += name + "|";
  }
  EXPECT_EQ(o.result, expected);
}

// ---- Proxy authentication -------------------------------------------------------------------

TEST_F(UploadTest, AProxyAskingForCredentialsGetsTheWholeFileAgain) {
  if (!qz::testing::TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  ASSERT_NO_FATAL_FAILURE(startGateway());
  std::string why;
  auto proxy = qz::testing::TinyProxy::start(sandbox(), {"proxyuser", "proxy.pass-1"}, &why);
  ASSERT_TRUE(proxy) << why;
  sandbox().setEnv("http_proxy", proxy->url());
  auto rules = baseRules();
  // Answers the credential dialog only if its realm text mentions the proxy, then fills in the
  // name and password the proxy was started with.
  rules.push_back(plat::DialogRule{
      .templateId = plat::http::authdlg::Template,
      .when = {plat::DialogCondition::textHas(plat::http::authdlg::Realm, "proxy")},
      .actions = {plat::UserAction::setText(plat::http::authdlg::UserName, "proxyuser"),
                  plat::UserAction::setText(plat::http::authdlg::Password, "proxy.pass-1"),
                  plat::UserAction::click(1)}});
  ui_->play(rules);

  const std::string content = gwtest::content(10001);
  const std::string file = pageFile("proxied.bin", content);
  const Outcome o = upload("/upload", "", "127.0.0.1", gatewayPort(), file);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(stored("proxied.bin"), content);
  // The send that the proxy refused must not show up as a second upload.
  ASSERT_EQ(gateway_->uploads().size(), 1u);
  EXPECT_EQ(o.result, gateway_->uploads()[0].receipt);
  // Shows that the request really went by way of the proxy; a direct upload would satisfy the
  // checks above too.
  EXPECT_NE(proxy->log().find("/upload"), std::string::npos) << proxy->log();

  std::ifstream in(sandbox().uiLog());
  int dialogs = 0;
  for (std::string line; std::getline(in, line);) {
    // The log is searched as plain text, line by line, with the quotes included so that only the
    // exact name matches.
    if (line.find("\"internet_error_dialog\"") == std::string::npos) continue;
    ++dialogs;
    EXPECT_NE(line.find("\"outcome\":\"ok\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"status\":\"407\""), std::string::npos) << line;
  }
  // A single dialog means the first answer was accepted and the user was not asked again.
  EXPECT_EQ(dialogs, 1);
}

TEST_F(UploadTest, ClassifyingAReply) {
  struct Case {
    std::string body;
    int code;
  };
  // At most two characters after "SFE" are read as the number: "SFE1x" gives 1 and "SFE-1001"
  // gives -1, which stays raw here, while a whole upload call reports it as kErrUnknown. "SFE00"
  // gives 24, since 0 would mean success. "SFE" counts only at the start, after white space at
  // most, so "xSFE12 OK" is a success.
  const Case cases[] = {
      {"OK", 0},     {"xxOKxx", 0}, {"SFE12", 12}, {"SFE7", 7},         {"SFE1x", 1},
      {"SFE", 24},   {"SFE00", 24}, {"", 24},      {"error", 24},       {"SFE-1001", -1},
      // An error report stays a failure whatever its text holds; "OK" anywhere else is success.
      {"SFE13OK", 13}, {"SFE12 TOKEN EXPIRED", 12}, {" \r\nSFE12 NOT OK", 12},
      {"OK SFE12", 0}, {"SFE1 OK", 0}, {"xSFE12 OK", 0}};
  for (const Case& c : cases) EXPECT_EQ(classifyUploadReply(c.body), c.code) << c.body;
}

}  // namespace
}  // namespace qz::filectl
