// The certificate callbacks of the secure connect, called directly as the channel calls them, in a
// sandbox with a fresh test PKI (hard disk, removable drive E:) and the user played by UI rules:
// the selection dialog and what the callback hands back, the saved site certificate with the
// remembered password, the removable drive's reference, the gateway certificate's check with the
// error dialog 4015, the option bits and the banner path.
#include "qz/sesmond/cert_callbacks.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qz/plat/codepage.h"
#include "qz/plat/env.h"
#include "qz/plat/message.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "qz/testing/sandbox.h"
#include "qz/testing/ui_capture.h"
#include "qzv/core/pki.h"
#include "qzv/dialogs.h"
#include "qzv/pki.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

using Json = nlohmann::json;
using qz::plat::DialogCondition;
using qz::plat::DialogRule;
using qz::plat::UserAction;
namespace pki = qzv::core::pki;

// The session name a connect would use. Site files are looked up by it, and the port table key
// below repeats its first four values joined by underscores, without the last one.
constexpr const char* kSession = "127.0.0.1:443:80,8080:1234";
constexpr const char* kPortTableKey = "127.0.0.1_443_80_8080";
// The two option bits are tested apart and together: this one governs the saved site copy, the
// next one whether secrets are written back to the caller's block.
constexpr int32_t kSiteCopy = 0x10;
constexpr int32_t kKeepSecrets = 0x40;

// A file that cannot be opened reads as an empty text, so a missing file shows up in the
// comparison that follows.
std::string readText(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One call of user_cert_callback with the records a connect hands to the channel. The objects
// handed back are released here, as the channel releases them.
struct UserCertCall {
  UserInfo userInfo{};
  CertContext certContext{};
  TokenRecord token{};
  QKA_X509* cert = nullptr;
  QKA_PKEY* key = nullptr;
  // This and the provider key start with values the callback would not hand back here, so a test
  // can see that both were really written.
  uint8_t location = 0xEE;
  void* providerKey = reinterpret_cast<void*>(1);

  explicit UserCertCall(int32_t secOption) { userInfo.secOption = secOption; }
  // Not copyable, because two copies would free the same certificate and key.
  UserCertCall(const UserCertCall&) = delete;
  UserCertCall& operator=(const UserCertCall&) = delete;
  // Frees what the callback handed over, also when an assertion ends the test early.
  ~UserCertCall() {
    QKA_X509_Free(cert);
    QKA_PKEY_Free(key);
  }

  // The defaults suit tests that do not look at the limits; the dialog test passes 5 and 4 to see
  // its own number come through.
  int run(int passwordLimit = 3, int pinLimit = 3) {
    return user_cert_callback(nullptr, &cert, &key, &location, &providerKey, &token, &certContext,
                              &userInfo, "127.0.0.1:443", nullptr, passwordLimit, pinLimit);
  }

  // The certificate handed back, in DER, and whether the key belongs to it.
  pki::Bytes certDer() const {
    if (!cert || !cert->cert) return {};
    // With a null pointer i2d_X509 allocates the buffer itself, and OPENSSL_free has to release
    // it. A negative length on failure is raised to 0, which gives empty bytes.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert->cert.get(), &der);
    pki::Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
  }
  // Compares the private key with the certificate's public key, so a key handed back for another
  // certificate fails.
  bool keyMatches() const {
    return cert && cert->cert && key && key->key &&
           X509_check_private_key(cert->cert.get(), key->key.get()) == 1;
  }
};

// Each test gets its own sandbox, test PKI and callback environment. The callback writes its
// results into state and config, which the tests read back afterwards. Tests script the user with
// play() and check the dialogs through the transcript.
class CertCallbacksTest : public qz::testing::SandboxTest {
 protected:
  std::string out;  // qz-testpki's output (host folder)
  Json manifest;
  std::optional<qz::testing::StrictUiCapture> ui;
  SharedConfig config;
  ScreenLock screenLock;
  ConnectCallbackState state;
  std::unique_ptr<CertCallbackEnvironment> environment;

  void SetUp() override {
    SandboxTest::SetUp();
    // Strict from here on: a dialog that no rule covers is a failure, which TearDown reports.
    ui.emplace();
    out = sandbox().dir() + "/pki";
    const std::string usb = sandbox().dir() + "/usb";
    ASSERT_EQ(::mkdir(usb.c_str(), 0700), 0);
    // Set before qz-testpki starts, because the tool also installs users on drive E.
    sandbox().setEnv("QZ_DRIVES", "E=" + usb + ":removable");
    qz::testing::SpawnOptions o;
    o.outputName = "testpki";
    const pid_t pid =
        sandbox().spawn({std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", out,
                         "--iterations", "1000", "--install", "--removable-drive", "E"},
                        o);
    auto st = sandbox().waitFor(pid, std::chrono::seconds(60));
    // The tool's own output goes into the message, since without its files no test here can run.
    ASSERT_TRUE(st && st->exited && st->code == 0) << sandbox().output("testpki", true);
    manifest = Json::parse(readText(out + "/manifest.json"));
    // No rules yet, so a test that expects no dialog needs no call of its own.
    play({});

    config.config.keyDbDir30 = manifest["installed"]["keyDbFolder"].get<std::string>() + "\\";
    state.sessionName = kSession;
    state.portTableKey = kPortTableKey;
    // The environment is built on the fixture's members, so these have to live until TearDown
    // takes it out again.
    environment.reset(new CertCallbackEnvironment{config, screenLock, state});
    setCertCallbackEnvironment(environment.get());
  }

  void TearDown() override {
    // Taken out first, so the callbacks no longer reach the fixture's objects while these are torn
    // down.
    setCertCallbackEnvironment(nullptr);
    if (ui) {
      const auto failures = ui->failures();
      // The streamed part is evaluated just when the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(failures.empty()) << failures.front();
    }
    ui.reset();
    SandboxTest::TearDown();
  }

  // The user as these rules play it; any other dialog is a strict failure.
  void play(std::vector<DialogRule> rules) { ui->play(std::move(rules)); }

  std::string entity(const std::string& id, const char* field) {
    return manifest["entities"][id][field];
  }
  pki::Bytes fileOf(const std::string& id, const char* field) {
    const std::string s = readText(out + "/" + entity(id, field));
    return pki::Bytes(s.begin(), s.end());
  }

  // The transcript holds one JSON object per line. It is read afresh on each call, so the result
  // includes the latest dialogs.
  std::vector<Json> events() {
    std::vector<Json> all;
    std::ifstream in(sandbox().uiLog());
    for (std::string line; std::getline(in, line);) all.push_back(Json::parse(line));
    return all;
  }
  // Counts over the whole transcript since the last clearTranscript(); a test that wants the
  // number for one step has to clear it before.
  int opened(int templateId) {
    int n = 0;
    for (const auto& e : events())
      n += e["event"] == "dialog_opened" && e["template"] == templateId;
    return n;
  }
  // The text of a control when the dialog opened (empty when it never opened).
  std::string openedText(int templateId, int controlId) {
    // The first opening that has the control wins, so with several openings of one template the
    // transcript must be cleared to see a later one.
    for (const auto& e : events()) {
      if (e["event"] != "dialog_opened" || e["template"] != templateId) continue;
      for (const auto& c : e["controls"]) {
        if (c["id"] == controlId) return c["text"];
      }
    }
    return {};
  }
  // Opening with trunc empties the file and leaves it in place.
  void clearTranscript() { std::ofstream(sandbox().uiLog(), std::ios::trunc); }

  // The folder comes back as a Windows path ending in a separator, as the name is appended
  // directly; hostPath() then turns it into a path the test can open.
  std::string siteFile(const char* name) {
    std::array<char, 4096> dir{};
    EXPECT_EQ(VRQZ_GetSiteDataDir(kSession, dir.data(), dir.size()), 0);
    return sandbox().hostPath(std::string(dir.data()) + name);
  }
};

// The selection dialog: location, the certificate by find text, the password, the removable-drive
// check box (when given), OK.
DialogRule selectRule(int location, const std::string& find, const std::string& password,
                      std::optional<bool> keepReference = std::nullopt) {
  // The order matters: the location is chosen before the find text, as the search works on the
  // certificates of that location.
  std::vector<UserAction> actions{UserAction::click(VRGUI_SEL_LOCATION(location)),
                                  UserAction::setText(VRGUI_SEL_FIND, find),
                                  UserAction::setText(VRGUI_SEL_PASSWORD, password)};
  // Without a value the check box is not touched at all, which differs from clearing it.
  if (keepReference) {
    actions.push_back(*keepReference ? UserAction::check(VRGUI_SEL_KEEP_REFERENCE)
                                     : UserAction::uncheck(VRGUI_SEL_KEEP_REFERENCE));
  }
  // The rule may serve one dialog; a second selection dialog in the same step would be a strict
  // failure.
  actions.push_back(UserAction::click(VRGUI_IDOK));
  return DialogRule{.templateId = VRGUI_DLG_SELECT_CERT, .actions = std::move(actions), .times = 1};
}

// --- user_cert_callback: the dialog --------------------------------------------------------------

TEST_F(CertCallbacksTest, DialogChoiceIsHandedBackWithLimitsBannerAndPassword) {
  // The rules walk through one failed try: the selection dialog takes the wrong password, then the
  // password dialog must show "(2/5)", the second try of the five passed to run().
  const std::string right = entity("user2", "password");
  // A wrong password first: the password dialog counts against the limit handed through.
  play({selectRule(0, "CN=Test User 2", "wrong-1"),
        DialogRule{.templateId = VRGUI_DLG_PASSWORD,
                   .when = {DialogCondition::textHas(VRGUI_ASK_MESSAGE, "(2/5)")},
                   .actions = {UserAction::setText(VRGUI_ASK_SECRET, right),
                               UserAction::click(VRGUI_IDOK)},
                   .times = 1}});
  // A leftover from an earlier connect; the callback has to replace it with location 0.
  state.location = 7;
  UserCertCall call(kKeepSecrets);
  ASSERT_EQ(call.run(5, 4), 1);
  EXPECT_EQ(call.location, 0);
  EXPECT_EQ(state.location, 0);
  EXPECT_EQ(call.providerKey, nullptr);
  // The certificate is compared byte by byte with the generated file, and the key is checked
  // against it apart from that.
  EXPECT_EQ(call.certDer(), fileOf("user2", "cert"));
  EXPECT_TRUE(call.keyMatches());
  // Bit 0x40 alone: the block gets the password; nothing is remembered without bit 0x10.
  EXPECT_STREQ(call.userInfo.password, right.c_str());
  EXPECT_TRUE(state.lastPassword.empty());
  EXPECT_TRUE(state.certReference.empty());

  EXPECT_EQ(opened(VRGUI_DLG_PASSWORD), 1);
  // The path is checked twice: against bannerFilePath() for the same key, and for the folder named
  // after the port table key, so an error shared by both sides would still show.
  const std::string banner = openedText(VRGUI_DLG_SELECT_CERT, VRGUI_SEL_BANNER);
  EXPECT_EQ(banner, bannerFilePath(kPortTableKey));
  EXPECT_NE(banner.find("\\Download\\127.0.0.1_443_80_8080\\qorvane_big.bmp"), std::string::npos)
      << banner;
  // The secret typed into the dialogs must not turn up anywhere in the log. On failure the message
  // names the problem without printing the text.
  EXPECT_EQ(readText(sandbox().uiLog()).find(right), std::string::npos)
      << "a password reached the transcript";
}

TEST_F(CertCallbacksTest, CancelledDialogReturnsItsCodeAndNoLocation) {
  play({DialogRule{.templateId = VRGUI_DLG_SELECT_CERT, .actions = {UserAction::close()}}});
  // Set to a valid location, so the -1 expected below must come from the callback.
  state.location = 0;
  UserCertCall call(0);
  EXPECT_EQ(call.run(), VRGUI_ERR_CANCELLED);
  EXPECT_EQ(state.location, -1);
  EXPECT_EQ(call.cert, nullptr);
  EXPECT_EQ(call.key, nullptr);
}

TEST_F(CertCallbacksTest, WithoutEnvironmentNothingIsAsked) {
  setCertCallbackEnvironment(nullptr);
  // The fixture's own environment was just removed; the callback has to return something other
  // than success and hand back no certificate.
  UserCertCall call(0);
  EXPECT_NE(call.run(), 1);  // strict UI: a dialog would fail the test
  EXPECT_EQ(call.cert, nullptr);
}

// --- user_cert_callback: the saved site certificate
// ------------------------------------------------

TEST_F(CertCallbacksTest, SavedSiteCertificateServesTheNextConnectWithoutDialog) {
  const std::string right = entity("user2", "password");
  // Three connects follow: the first goes through the dialog and saves the copy, the next ones use
  // the copy in silence, and the last finds it damaged and asks again.
  play({selectRule(0, "CN=Test User 2", right)});
  {
    UserCertCall first(kSiteCopy | kKeepSecrets);
    // Put into the block by hand, because this dialog asks for no PIN. It must come out as the
    // remembered one in state.lastPin.
    std::strcpy(first.userInfo.pin, "123456");
    ASSERT_EQ(first.run(), 1);
    EXPECT_EQ(first.location, 0);
    EXPECT_EQ(state.lastPassword, right);
    EXPECT_EQ(state.lastPin, "123456");
  }
  // Both files are needed for the later connects, so a missing one is reported here and not as a
  // puzzling dialog further on.
  struct stat st {};
  ASSERT_EQ(::stat(siteFile(kSiteCertFile).c_str(), &st), 0) << "the dialog saved no site copy";
  ASSERT_EQ(::stat(siteFile(kSiteKeyFile).c_str(), &st), 0);

  play({});  // a dialog now is a failure
  // The first dialog leaves the transcript, so the count of 0 below speaks for the two silent
  // connects alone.
  clearTranscript();
  {
    UserCertCall second(kSiteCopy | kKeepSecrets);
    ASSERT_EQ(second.run(), 1);
    // Location 2 is what the callback reports for the saved site copy; the dialog's choice gave 0.
    EXPECT_EQ(second.location, 2);
    EXPECT_EQ(state.location, 2);
    EXPECT_EQ(second.certDer(), fileOf("user2", "cert"));
    EXPECT_TRUE(second.keyMatches());
    // The block of this call started empty, so password and PIN can have come just from the
    // remembered state.
    EXPECT_STREQ(second.userInfo.password, right.c_str());
    EXPECT_STREQ(second.userInfo.pin, "123456");
  }
  {
    // Bit 0x10 alone uses the copy but leaves the block's secrets alone.
    UserCertCall quiet(kSiteCopy);
    ASSERT_EQ(quiet.run(), 1);
    EXPECT_EQ(quiet.location, 2);
    EXPECT_STREQ(quiet.userInfo.password, "");
  }
  EXPECT_EQ(opened(VRGUI_DLG_SELECT_CERT), 0);

  // A damaged key file falls back to the dialog, silently.
  std::ofstream(siteFile(kSiteKeyFile), std::ios::binary | std::ios::trunc) << "not a key";
  play({selectRule(0, "CN=Test User 2", right)});
  // After the fallback the location is 0 again, and the one dialog counted is the first since the
  // transcript was cleared.
  UserCertCall third(kSiteCopy | kKeepSecrets);
  ASSERT_EQ(third.run(), 1);
  EXPECT_EQ(third.location, 0);
  EXPECT_TRUE(third.keyMatches());
  EXPECT_EQ(opened(VRGUI_DLG_SELECT_CERT), 1);
}

// --- user_cert_callback: the removable drive's reference
// -------------------------------------------

TEST_F(CertCallbacksTest, RemovableDriveReferenceFollowsRemCertType) {
  // The private CA's user on the drive as well, beside the accredited users qz-testpki put there.
  std::string privateFolder;
  // Added by the test itself, since the case with the private CA needs such a user on the drive.
  ASSERT_EQ(pki::putUserCertKey("E:\\PRI", fileOf("privateUser", "cert"),
                                fileOf("privateUser", "key"), &privateFolder),
            0);
  struct Case {
    const char* name;
    const char* find;
    const char* id;
    int32_t remCertTypeBefore;
    bool keep;           // the dialog's check box: RemCertType afterwards
    const char* prefix;  // nullptr: no reference
  };
  // Each row starts with the setting opposite to the one it must end with: 0 becomes 1 when the
  // box is checked, 1 becomes 0 when it is cleared. A callback that ignored the box would fail
  // every row.
  const Case cases[] = {
      {"accredited, kept", "CN=Test User 2", "user2", 0, true, kReferenceAccredited},
      {"private CA, kept", "CN=Private User", "privateUser", 0, true, kReferencePrivate},
      {"accredited, not kept", "CN=Test User 2", "user2", 1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.config.remCertType = c.remCertTypeBefore;
    // Neither result may keep this text: a kept reference replaces it and a refused one empties
    // it.
    state.certReference = "stale";
    play({selectRule(1, c.find, entity(c.id, "password"), c.keep)});
    UserCertCall call(0);
    ASSERT_EQ(call.run(), 1);
    EXPECT_EQ(call.location, 1);
    EXPECT_EQ(state.location, 1);
    EXPECT_TRUE(call.keyMatches());
    EXPECT_EQ(config.config.remCertType, c.keep ? 1 : 0)
        << "the dialog's choice is the setting now";
    if (c.prefix) {
      // rfind with position 0 looks at the start alone, so this asks whether the reference begins
      // with the prefix.
      EXPECT_EQ(state.certReference.rfind(c.prefix, 0), 0u) << state.certReference;
      EXPECT_NE(state.certReference.find("E:\\"), std::string::npos) << state.certReference;
    } else {
      EXPECT_EQ(state.certReference, "");
    }
  }
}

// --- verify_cert_callback ----------------------------------------------------------------------

std::atomic<int> g_openedNotices{0};

// Counts the notice the verify dialog sends to its owner and passes everything on, this message
// included, to the default procedure.
LRESULT ownerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kServerVerifyOpenedMessage) ++g_openedNotices;
  return qz::plat::defaultWindowProcedure(window, message, wParam, lParam);
}

// A top-level window of the test thread: the foreground window while it lives.
struct OwnerWindow {
  HWND handle = nullptr;
  // Made the foreground window at once, because the callback takes the foreground window as the
  // owner of its dialog.
  OwnerWindow() {
    (void)qz::plat::registerWindowClass({"CertCallbacksOwner", &ownerProcedure});
    handle = *qz::plat::createWindow({.className = "CertCallbacksOwner", .title = "owner"});
    EXPECT_TRUE(qz::plat::setForegroundWindow(handle).ok());
  }
  ~OwnerWindow() { (void)qz::plat::destroyWindow(handle); }
};

// The record borrows the bytes and does not copy them, so the vector has to outlive it and keep
// its size. The non-const reference also keeps a temporary from being passed.
BIN binOf(pki::Bytes& bytes) { return BIN{static_cast<uint32_t>(bytes.size()), bytes.data()}; }

TEST_F(CertCallbacksTest, GatewayCertificateOfInstalledRootsPassesWithoutDialog) {
  pki::Bytes gateway = fileOf("gateway", "cert");
  const BIN der = binOf(gateway);
  // Passing needs no answer from the user: the fixture has no rules, so a dialog would fail the
  // test as well.
  EXPECT_EQ(verify_cert_callback(&der), 1);
  EXPECT_EQ(opened(kServerVerifyDialog), 0);
}

TEST_F(CertCallbacksTest, UnusableInputIsRejectedWithoutDialog) {
  // Bytes that are no certificate, an empty record and a null pointer must all end in -1 without
  // troubling the user.
  pki::Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x05, 0xFF, 0x00};
  const BIN der = binOf(garbage);
  const BIN empty{0, nullptr};
  EXPECT_EQ(verify_cert_callback(&der), -1);
  EXPECT_EQ(verify_cert_callback(&empty), -1);
  EXPECT_EQ(verify_cert_callback(nullptr), -1);
  EXPECT_EQ(opened(kServerVerifyDialog), 0);
}

TEST_F(CertCallbacksTest, UntrustedCertificateAsksTheUser) {
  pki::Bytes untrusted = fileOf("untrustedUser", "cert");
  const BIN der = binOf(untrusted);
  std::array<char, kVerifyErrorTextSize> reason{};
  // The expected reason is asked from the library, so the test follows its wording. It comes in
  // the ANSI code page and is converted, because the transcript is UTF-8.
  ASSERT_EQ(VRQZ_GetVerifyErrorText(QKA_VERIFY_UNTRUSTED, reason.data(),
                                    static_cast<int>(reason.size()), nullptr, 0),
            0);
  const std::string reasonUtf8 = *qz::plat::ansiToUtf8(reason.data());

  struct Case {
    const char* name;
    std::vector<UserAction> actions;
    bool ownerWindow;
    int verdict;
  };
  // Continuing is the one choice that gives 1; stop and the close box both reject. The viewer row
  // shows that looking at the certificate decides nothing, as the dialog still waits for stop.
  const Case cases[] = {
      {"stop, owned by the foreground window", {UserAction::click(kServerVerifyStop)}, true, -1},
      {"continue, without a foreground window",
       {UserAction::click(kServerVerifyContinue)},
       false,
       1},
      {"close box", {UserAction::close()}, false, -1},
      {"certificate viewer, then stop",
       {UserAction::click(kServerVerifyShowCert), UserAction::click(kServerVerifyStop)},
       true,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Transcript and counter start again for each row, since the checks below expect exact counts.
    clearTranscript();
    g_openedNotices = 0;
    play({DialogRule{.templateId = kServerVerifyDialog, .actions = c.actions, .times = 1},
          DialogRule{.templateId = VRGUI_DLG_VIEWER, .actions = {UserAction::click(VRGUI_IDOK)}}});
    // Built inside the loop, so the window is destroyed at the end of its row and the next one can
    // start without a foreground window.
    std::optional<OwnerWindow> owner;
    if (c.ownerWindow) owner.emplace();
    EXPECT_EQ(verify_cert_callback(&der), c.verdict);
    EXPECT_EQ(opened(kServerVerifyDialog), 1);
    // The notice goes to an owner window, so none is counted when there is none.
    EXPECT_EQ(g_openedNotices.load(), c.ownerWindow ? 1 : 0);
    const std::string message = openedText(kServerVerifyDialog, kServerVerifyMessage);
    EXPECT_NE(message.find(entity("untrustedUser", "subject")), std::string::npos) << message;
    EXPECT_NE(message.find(entity("untrustedUser", "issuer")), std::string::npos) << message;
    EXPECT_NE(message.find(reasonUtf8), std::string::npos) << message;
    // A "%s" left in the message would mean that one of its places was not filled.
    EXPECT_EQ(message.find("%s"), std::string::npos) << message;
    const bool viewer = c.actions.front().controlId == kServerVerifyShowCert;
    EXPECT_EQ(opened(VRGUI_DLG_VIEWER), viewer ? 1 : 0);
    if (viewer) {
      EXPECT_EQ(openedText(VRGUI_DLG_VIEWER, VRGUI_VIEW_SUBJECT),
                entity("untrustedUser", "subject"));
    }
  }
  // The last row had an owner window, which is gone by now.
  EXPECT_EQ(qz::plat::foregroundWindow(), nullptr) << "a destroyed window is no foreground window";
}

TEST(CertCallbacksOptionBits, ChosenByIssuerKind) {
  struct Case {
    int kind;
    bool accredited;
    bool srcLock;
    int bits;
  };
  // In these rows an accredited issuer gives 0x400C or 0x802C depending on the second value, and
  // the lock changes nothing. For other issuers the lock takes away 0x04: 0x000C becomes 0x0008.
  // An error code in place of a kind counts as another issuer without the lock.
  const Case cases[] = {
      {QZV_ISSUER_ACCREDITED, true, false, 0x400C},   {QZV_ISSUER_ACCREDITED, false, false, 0x802C},
      {QZV_ISSUER_ACCREDITED, true, true, 0x400C},    {QZV_ISSUER_GOVERNMENT, false, true, 0x010C},
      {QZV_ISSUER_GOVERNMENT2, false, false, 0x010C}, {QZV_ISSUER_OTHER, false, true, 0x0008},
      {QZV_ISSUER_OTHER, false, false, 0x000C},       {QKA_ERR_ARGUMENT, false, false, 0x000C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverVerifyOptionBits(c.kind, c.accredited, c.srcLock), c.bits)
        << "kind " << c.kind << " accredited " << c.accredited << " lock " << c.srcLock;
  }
}

// --- The banner --------------------------------------------------------------------------------

// Only the sandbox: the banner path needs no PKI.
using CertCallbacksBanner = qz::testing::SandboxTest;

TEST_F(CertCallbacksBanner, PathByProtectedModeAndKey) {
  std::array<char, 4096> base{};
  // The program folder is asked from the library and not written out, as the expected path must
  // start with whatever the sandbox reports.
  ASSERT_EQ(VRQZ_GetProgramFilesDir(base.data(), base.size()), 0);
  const std::string programFiles =
      std::string(base.data()) + "\\Varentis\\Qorvane\\ActiveX\\Download\\";
  struct Case {
    const char* winver;
    const char* protectedMode;
    std::string key;
    bool lowFolder;
    const char* folder;
  };
  // The low folder needs both version 6.1 and protected mode "1"; either one missing leads to the
  // program folder. An empty key and the keys with ".." parts end in "default".
  const Case cases[] = {
      {"6.1", "1", kPortTableKey, true, kPortTableKey},
      {"6.1", "1", "", true, "default"},
      {"6.1", "0", kPortTableKey, false, kPortTableKey},
      {"5.1", "1", kPortTableKey, false, kPortTableKey},
      {"5.1", "", "", false, "default"},
      {"5.1", "", "..", false, "default"},
      {"5.1", "", "a\\..\\..\\b", false, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.winver) + " protected '" + c.protectedMode + "' key '" + c.key +
                 "'");
    // Set before the profile folder and the banner path are asked for, so both follow the row's
    // system.
    sandbox().setEnv("QZ_WINVER", c.winver);
    sandbox().setEnv("QZ_IE_PROTECTED_MODE", c.protectedMode);
    const std::string profile = *qz::plat::knownFolder(qz::plat::KnownFolder::Profile);
    const std::string expected =
        (c.lowFolder ? profile + "\\AppData\\LocalLow\\Varentis\\Qorvane\\ActiveX\\Download\\"
                     : programFiles) +
        c.folder + "\\qorvane_big.bmp";
    EXPECT_EQ(bannerFilePath(c.key), expected);
  }
}

// --- The state --------------------------------------------------------------------------------

TEST(CertCallbacksState, ClearResultsKeepsTheRememberedSecrets) {
  // Each field gets a value other than its cleared one, so the test sees what was reset and what
  // was kept. The secrets must survive because a later connect with the saved site certificate
  // uses them again.
  ConnectCallbackState s;
  s.location = 1;
  s.certReference = "VRCA;E:\\NPKI\\";
  s.lastPassword = "pw";
  s.lastPin = "1234";
  s.clearResults();
  EXPECT_EQ(s.location, -1);
  EXPECT_EQ(s.certReference, "");
  EXPECT_EQ(s.lastPassword, "pw");
  EXPECT_EQ(s.lastPin, "1234");
}

}  // namespace
}  // namespace qz::sesmond
