// Sesmond's own windows in process, with the user played by a recording UI provider: the
// settings window (what it shows, Apply with OK and with Cancel, Close), the session list (rows,
// Delete session, the messages of its buttons), the session detail window, the about window with
// stamped version blocks, and the window-open flags.
#include "qz/sesmond/windows.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz/plat/ui.h"
#include "qz/plat/version_block.h"
#include "qz/plat/window.h"
#include "qz/sesmond/program.h"
#include "qz/testing/sandbox.h"
#include "qzv/dialogs.h"
#include "seed.h"

namespace qz::sesmond {
namespace {

namespace plat = qz::plat;
using plat::DialogUser;
using plat::DialogView;
using testing::SeedSession;

// Used for the table and for the configured slot count alike, so a table remade from the
// configuration has the size it started with.
constexpr int kSlots = 16;

// Plays the user: message boxes are recorded and answered from a queue (else their first
// button); a dialog runs its template's script when it opens (else it is closed at once). The
// last view of every template is kept, so tests read what the window showed when it closed.
class Recorder : public plat::UiProvider {
 public:
  struct Box {
    std::string text;
    std::string caption;
    UINT flags;
  };
  using Script = std::function<void(const DialogView&, DialogUser&)>;

  int messageBox(const plat::MessageBoxRequest& request) override {
    boxes.push_back({request.text, request.caption, request.flags});
    if (!answers.empty()) {
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    }
    return plat::messageBoxButtons(request.flags).front();
  }

  void dialogEvent(const DialogView& view, plat::DialogEvent event, DialogUser& user) override {
    // Stored on every event, not just on opening, so a script of a nested dialog can take the
    // window handle of the outer one from here and click in it while it is still open.
    lastView[view.templateId] = view;
    if (event != plat::DialogEvent::Opened) return;
    opened.push_back(view.templateId);
    // The script runs inside the dialog's own event, and a click in it may open another dialog and
    // enter this method again. The maps keep their entries in place when others are added, so `it`
    // stays valid.
    auto it = scripts.find(view.templateId);
    if (it != scripts.end()) {
      it->second(view, user);
    } else {
      (void)user.close();
    }
  }

  std::vector<Box> boxes;
  std::deque<int> answers;
  std::map<int, Script> scripts;
  std::map<int, DialogView> lastView;
  // Template ids in opening order. Nested dialogs are listed after the one that opened them, which
  // lets a test prove that a window did or did not open.
  std::vector<int> opened;
};

// A control that does not exist gives a marker instead of an empty text, so a check against ""
// cannot pass just because the control is absent.
std::string controlText(const DialogView& view, int id) {
  const auto* c = view.control(id);
  return c ? c->text : "<missing " + std::to_string(id) + ">";
}
bool controlChecked(const DialogView& view, int id) {
  const auto* c = view.control(id);
  return c && c->checked;
}
bool controlEnabled(const DialogView& view, int id) {
  const auto* c = view.control(id);
  return c && c->enabled;
}

std::string readText(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The windows get the table, the configuration and the flags by reference, so a test changes them
// before a window runs and reads the outcome from the same objects afterwards.
class WindowsTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The sandbox has to stand before the paths below are mapped into it with hostPath.
    SandboxTest::SetUp();
    recorder = std::make_shared<Recorder>();
    plat::setUiProvider(recorder);
    ASSERT_EQ(table.InitSlots(kSlots), 0);
    config.path = "C:\\Qorvane\\conf\\Sesmond.cfg";
    // Only the folder is made, not the file, so a test can tell from the file's existence whether
    // anything was saved.
    std::filesystem::create_directories(sandbox().hostPath("C:\\Qorvane\\conf"));
    config.config.numSlots = kSlots;
    config.config.providerName = "Old Provider";
    // Many checks compare a shown text with languageText. If the texts were not loaded, both sides
    // could be empty and the checks would prove nothing.
    ASSERT_FALSE(languageText(kTextNoUserCertificate).empty()) << "language texts are missing";
  }
  void TearDown() override {
    // The recorder is taken out before the sandbox goes down, the reverse of the order in SetUp.
    plat::setUiProvider(nullptr);
    SandboxTest::TearDown();
  }

  // An established session with the given server subject and, when userCert is not empty, a
  // user certificate.
  int seed(const std::string& name, const std::string& serverSubject, const std::string& userCert,
           const std::string& userSubject = "CN=Kim User,O=test") {
    SeedSession s;
    s.name = name;
    s.subject = userSubject;
    const int index = testing::seedSession(table, s);
    if (index < 0) return index;
    // The channel belongs to the slot and goes when the slot is released, so the pointer is used
    // only while the location lock is held.
    SessionTable::Guard location(table, SessionTable::Lock::Location);
    ChannelSession* c = table.slot(index)->channel;
    std::snprintf(c->serverSubject, sizeof c->serverSubject, "%s", serverSubject.c_str());
    // The same short text for each session. The tests that seed this way depend only on whether a
    // certificate text is empty, not on its content.
    std::snprintf(c->serverCert, sizeof c->serverCert, "%s", "TUlJQg==");
    std::snprintf(c->userCert, sizeof c->userCert, "%s", userCert.c_str());
    c->startTime = 1700000000;
    return index;
  }

  int establishedCount() {
    int n = 0;
    // One lock around the whole loop gives a count from a single moment. A slot that is merely
    // reserved still has free 1 and is left out.
    SessionTable::Guard location(table, SessionTable::Lock::Location);
    for (int i = 0; i < table.numSlots(); ++i)
      if (table.slot(i)->free == 0) ++n;
    return n;
  }

  std::shared_ptr<Recorder> recorder;
  // The table hands the channels it drops to releaseSeeded, so a difference in releasedChannels()
  // tells how many sessions an action ended.
  SessionTable table{&testing::releaseSeeded};
  SharedConfig config;
  WindowFlags flags;
};

// ---- Settings -----------------------------------------------------------------------------------

TEST_F(WindowsTest, SettingsShowTheRecord) {
  struct Case {
    const char* name;
    int32_t value;  // every switch at once
  };
  // Both values are run so that a control which ignores the record and stays fixed in one state
  // fails in one of the two rounds.
  for (const Case& c : {Case{"all on", 1}, Case{"all off", 0}}) {
    SCOPED_TRACE(c.name);
    config.config.proxyUsage = c.value;
    config.config.chkMode = c.value;
    config.config.showRemWin = c.value;
    config.config.remCertType = c.value;
    config.config.defaultCsp = c.value;
    // No script is set for this template, so the recorder closes the window on opening; without an
    // Apply the result is false.
    EXPECT_FALSE(runSettingsWindow(nullptr, config, table, flags));  // closed at once
    const DialogView& v = recorder->lastView.at(kDlgSettings);
    EXPECT_EQ(v.title, languageText(kTextSettingsCaption));
    EXPECT_TRUE(v.awaitsUser);
    for (int id : {kSetProxyUsage, kSetChkMode, kSetShowRemWin, kSetDefaultCsp})
      EXPECT_EQ(controlChecked(v, id), c.value == 1) << id;
    // The certificate type is a pair of choices: remCertType 1 marks kSetPrivate and 0 marks
    // kSetAccredited, so exactly one of them is checked in each round.
    EXPECT_EQ(controlChecked(v, kSetPrivate), c.value == 1);
    EXPECT_EQ(controlChecked(v, kSetAccredited), c.value == 0);
    // The name is shown in both rounds; the defaultCsp switch decides only whether the field and
    // its button are enabled.
    EXPECT_EQ(controlText(v, kSetProviderName), "Old Provider");
    EXPECT_EQ(controlEnabled(v, kSetProviderName), c.value == 1);
    EXPECT_EQ(controlEnabled(v, kSetChooseProvider), c.value == 1);
  }
  // Looking at the settings must not count as a write, and the window's open flag must be given
  // back when it closes.
  EXPECT_FALSE(config.config.wasWritten);
  EXPECT_FALSE(flags.isOpen(AppWindow::Settings));
}

TEST_F(WindowsTest, SettingsApplyStoresSavesAndDropsEverySession) {
  // Gives the chooser a provider to list; the script below picks row 0 and the test expects this
  // name in the result.
  sandbox().setEnv("QZ_CspProvider.Test HSM", "token-1");
  struct Case {
    const char* name;
    bool defaultCsp;
    const char* storedProvider;
  };
  for (const Case& c : {Case{"with a module", true, "Test HSM"}, Case{"without", false, ""}}) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(seed("a.example:443:80:11", "CN=gw-a", ""), 0);
    ASSERT_GE(seed("b.example:443:80:12", "CN=gw-b", ""), 0);
    const int releasedBefore = testing::releasedChannels();
    // Each round starts from a fresh record, so what the first round stored cannot satisfy the
    // second. proxyUsage is set to 1 because the script turns it off, and that has to be a real
    // change.
    config.config = SesmondConfig{};
    config.config.numSlots = kSlots;
    config.config.proxyUsage = 1;
    recorder->boxes.clear();
    // The one queued answer is for the Apply question; Cancel there is covered by the next test.
    recorder->answers = {plat::button::Ok};
    // The chooser runs inside the settings window's loop, so Apply is pressed once the choice
    // is made, as a person would.
    recorder->scripts[VRGUI_DLG_PROVIDER] = [this](const DialogView&, DialogUser& u) {
      (void)u.click(VRGUI_PROV_ROW(0));
      (void)u.click(VRGUI_IDOK);
      (void)DialogUser(recorder->lastView.at(kDlgSettings).window).click(plat::button::Ok);
    };
    recorder->scripts[kDlgSettings] = [&c](const DialogView&, DialogUser& u) {
      (void)u.setCheck(kSetProxyUsage, false);
      (void)u.setCheck(kSetChkMode, true);
      (void)u.setCheck(kSetShowRemWin, false);
      (void)u.click(kSetPrivate);
      // The switch goes on before the chooser button is clicked, because that button is enabled
      // only with defaultCsp set. In this branch the chooser's script presses Apply; in the other
      // one Apply is pressed here.
      if (c.defaultCsp) {
        (void)u.setCheck(kSetDefaultCsp, true);
        (void)u.click(kSetChooseProvider);
      } else {
        (void)u.click(plat::button::Ok);
      }
    };
    EXPECT_TRUE(runSettingsWindow(nullptr, config, table, flags));

    ASSERT_EQ(recorder->boxes.size(), 1u);
    EXPECT_EQ(recorder->boxes[0].text, languageText(kTextApplyQuestion));
    EXPECT_EQ(recorder->boxes[0].caption, languageText(kTextApplyCaption));
    // The mask keeps only the button set, so other bits in the flags do not affect the check.
    EXPECT_EQ(recorder->boxes[0].flags & plat::msgbox::TypeMask, plat::msgbox::OkCancel);
    if (c.defaultCsp) {
      EXPECT_EQ(controlText(recorder->lastView.at(kDlgSettings), kSetProviderName), "Test HSM");
    }

    // The record, and the file read back.
    SesmondConfig fromFile;
    // Loaded into a new record, so the checks below see what was really written to the file and
    // not what is still in memory.
    ASSERT_EQ(LoadConfig(fromFile, config.path), 0);
    for (const SesmondConfig* r : {&config.config, &fromFile}) {
      EXPECT_EQ(r->proxyUsage, 0);
      EXPECT_EQ(r->chkMode, 1);
      EXPECT_EQ(r->showRemWin, 0);
      EXPECT_EQ(r->remCertType, 1);
      EXPECT_EQ(r->defaultCsp, c.defaultCsp ? 1 : 0);
      EXPECT_EQ(r->providerName, c.storedProvider);
    }
    EXPECT_FALSE(config.config.logDir.empty());
    // Every session is gone; the table is back at its configured size.
    EXPECT_EQ(establishedCount(), 0);
    // Both seeded sessions must go through the release function; an empty table alone would not
    // show that their channels were freed.
    EXPECT_EQ(testing::releasedChannels() - releasedBefore, 2);
    EXPECT_EQ(table.numSlots(), kSlots);
    EXPECT_EQ(table.ResolveSessionName("a.example:443:80:11"), -1);
  }
}

TEST_F(WindowsTest, SettingsCancelOrCloseChangeNothing) {
  struct Case {
    const char* name;
    bool apply;  // Apply, then Cancel in the question; else Close
  };
  for (const Case& c : {Case{"apply, then cancel", true}, Case{"close", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(seed("a.example:443:80:11", "CN=gw-a", ""), 0);
    // A copy taken before the window runs; the script changes controls that must not reach the
    // record.
    const SesmondConfig before = config.config;
    recorder->boxes.clear();
    recorder->answers = {plat::button::Cancel};
    recorder->scripts[kDlgSettings] = [&c](const DialogView&, DialogUser& u) {
      (void)u.setCheck(kSetChkMode, true);
      (void)u.click(kSetPrivate);
      // Apply is answered with Cancel, which leaves the window open and the record untouched; the
      // click after it then closes the window. In the other case that last click is the only one.
      if (c.apply) (void)u.click(plat::button::Ok);
      (void)u.click(plat::button::Cancel);
    };
    EXPECT_FALSE(runSettingsWindow(nullptr, config, table, flags));
    EXPECT_EQ(recorder->boxes.size(), c.apply ? 1u : 0u);
    // Comparing the text the file would get covers the saved settings in one check, without naming
    // each field.
    EXPECT_EQ(configFileText(config.config), configFileText(before));
    EXPECT_FALSE(config.config.wasWritten);
    EXPECT_FALSE(std::filesystem::exists(sandbox().hostPath(config.path)));
    // Stays 1 in the second round too: the same name is seeded again, gets its old slot back and
    // adds no further session.
    EXPECT_EQ(establishedCount(), 1);
  }
}

// ---- Session list -------------------------------------------------------------------------------

TEST_F(WindowsTest, SessionListRowsAreEstablishedSlotsInIndexOrder) {
  const int a = seed("a.example:443:80:11", "CN=Gateway A,O=Bank", "TUlJQg==", "CN=Kim,O=test");
  // The common name stands last here, so the list has to find CN wherever it is in the subject.
  // The user subject is still seeded, but without a certificate the row must show the "no
  // certificate" text instead of that name.
  const int b = seed("b.example:443:80:12", "O=Bank,CN=Gateway B", "");
  const int c = seed("&c.example:443:80", "CN=Gateway C", "TUlJQg==", "CN=Lee,O=test");
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
  // Inserted but never completed: the slot is reserved, and the check after the last row proves
  // that it adds no row.
  const int reserved = table.sman_insert(std::string_view("d.example:443:80:13"));  // not listed
  ASSERT_GE(reserved, 0);

  // Slots depend on the hash of the names, so the order of seeding says nothing about the order of
  // rows. Keying by slot index sorts the expected rows as the list must.
  std::map<int, std::string> expected = {
      {a, "Gateway A\tKim\t" + std::to_string(a)},
      {b, "Gateway B\t" + languageText(kTextNoUserCertificate) + "\t" + std::to_string(b)},
      {c, "Gateway C\tLee\t" + std::to_string(c)}};
  runSessionListWindow(nullptr, table, config, flags);
  const DialogView& v = recorder->lastView.at(kDlgSessionList);
  EXPECT_EQ(v.title, languageText(kTextListCaption));
  for (std::size_t i = 0; i < kSessionListColumns.size(); ++i)
    EXPECT_EQ(controlText(v, kListColumnFirst + static_cast<int>(i)),
              languageText(kSessionListColumns[i].textId));
  int row = 0;
  for (const auto& [slot, text] : expected) {  // std::map: index order
    EXPECT_EQ(controlText(v, kListRowFirst + row), text) << "slot " << slot;
    ++row;
  }
  EXPECT_EQ(v.control(kListRowFirst + row), nullptr);
}

TEST_F(WindowsTest, SessionListDeleteReleasesTheSelectedSession) {
  const int a = seed("a.example:443:80:11", "CN=Gateway A", "");
  const int b = seed("b.example:443:80:12", "CN=Gateway B", "");
  ASSERT_TRUE(a >= 0 && b >= 0);
  // Row 1 is the session with the lower slot index, which need not be the one seeded first. The
  // names are therefore assigned by index.
  const int first = std::min(a, b);
  const int second = std::max(a, b);
  const std::string firstName = first == a ? "a.example:443:80:11" : "b.example:443:80:12";
  const std::string secondName = first == a ? "b.example:443:80:12" : "a.example:443:80:11";
  const int releasedBefore = testing::releasedChannels();
  // The selection is a row number counted from 1, so "1" means the control kListRowFirst.
  recorder->scripts[kDlgSessionList] = [](const DialogView&, DialogUser& u) {
    (void)u.setText(kListSelection, "1");
    (void)u.click(kListDelete);
    (void)u.click(plat::button::Cancel);
  };
  runSessionListWindow(nullptr, table, config, flags);

  // Delete acts at once, without a question or a message.
  EXPECT_TRUE(recorder->boxes.empty());
  // The lookup SEARCH uses no longer finds it; the other session stays.
  EXPECT_EQ(table.ResolveSessionName(firstName), -1);
  EXPECT_EQ(table.ResolveSessionName(secondName), second);
  EXPECT_EQ(testing::releasedChannels() - releasedBefore, 1);
  const DialogView& v = recorder->lastView.at(kDlgSessionList);
  // The remaining session moves up into the first row. The second row's control still exists but
  // is emptied, and the selection is cleared, so a second Delete would not hit the session that
  // moved up.
  EXPECT_EQ(controlText(v, kListRowFirst), sessionListRows(table).at(0).text());
  EXPECT_EQ(controlText(v, kListRowFirst + 1), "");
  EXPECT_EQ(controlText(v, kListSelection), "");
}

TEST_F(WindowsTest, SessionListMessages) {
  // One row per message: what the table holds, what is typed as the selection, which button is
  // pressed, and the text and caption expected. Viewing in an empty list is the one case with the
  // caption "Warning"; deleting there gives the ordinary request to select a row.
  struct Case {
    const char* name;
    int sessions;
    const char* selection;  // nullptr: none typed
    int button;
    bool shrinkTable;  // the table is made anew (one slot) while the list is open
    int text;
    std::string caption;
  };
  const std::string listCaption = languageText(kTextListMessageCaption);
  const std::vector<Case> cases = {
      {"detail of an empty list", 0, nullptr, kListDetail, false, kTextNoSession, "Warning"},
      {"detail without a selection", 2, nullptr, kListDetail, false, kTextSelectToView,
       listCaption},
      {"detail of a row that is not there", 2, "7", kListDetail, false, kTextSelectToView,
       listCaption},
      {"delete without a selection", 2, nullptr, kListDelete, false, kTextSelectToDelete,
       listCaption},
      {"delete in an empty list", 0, "1", kListDelete, false, kTextSelectToDelete, listCaption},
      {"detail of a slot outside the table", 2, "2", kListDetail, true, kTextSlotOutOfRange,
       listCaption},
      {"delete of a slot outside the table", 2, "2", kListDelete, true, kTextSlotOutOfRange,
       listCaption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the table, so each case has exactly its own number of sessions, and brings it back
    // to full size after a case that shrank it to one slot.
    ASSERT_EQ(table.ResetSlots(kSlots), 0);
    for (int i = 0; i < c.sessions; ++i)
      ASSERT_GE(seed("s" + std::to_string(i) + ".example:443:80:1", "CN=gw", ""), 0);
    recorder->boxes.clear();
    recorder->scripts[kDlgSessionList] = [&](const DialogView&, DialogUser& u) {
      // The second row's slot index is at least 1, so a one-slot table has no such slot.
      if (c.shrinkTable) {
        // The open list still holds the slot numbers it read earlier, so the button now acts on a
        // number the table no longer has. That must end in a message, not in an access outside the
        // table.
        ASSERT_EQ(table.ResetSlots(1), 0);
      }
      // A null selection leaves the field as the window made it, which is the state of a user who
      // typed nothing.
      if (c.selection) (void)u.setText(kListSelection, c.selection);
      (void)u.click(c.button);
      (void)u.click(plat::button::Cancel);
    };
    runSessionListWindow(nullptr, table, config, flags);
    // Exactly one box: the button must not add a second message or a question after the first.
    ASSERT_EQ(recorder->boxes.size(), 1u);
    EXPECT_EQ(recorder->boxes[0].text, languageText(c.text));
    EXPECT_EQ(recorder->boxes[0].caption, c.caption);
  }
}

// ---- Session detail -----------------------------------------------------------------------------

TEST_F(WindowsTest, SessionDetailShowsStateTimeAndCertificateButtons) {
  struct Case {
    const char* name;
    std::string serverCert;
    std::string userCert;
    int stateText;
  };
  // The user certificate alone decides the state text: without one the session counts as
  // server-only, even when the server certificate is missing too.
  const std::vector<Case> cases = {
      {"mutual", "TUlJQg==", "TUlJQg==", kTextMutualSession},
      {"server only", "TUlJQg==", "", kTextServerOnlySession},
      {"no certificates", "", "", kTextServerOnlySession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The detail window works from this record and not from the table, so the cases need no seeded
    // session.
    SessionDetail d;
    d.serverSubject = "CN=Gateway,O=Bank";
    d.serverCert = c.serverCert;
    d.userSubject = c.userCert.empty() ? "" : "CN=Kim,O=test";
    d.userCert = c.userCert;
    d.startTime = 1700000000;
    recorder->opened.clear();
    // A click on a greyed button does nothing; no viewer opens.
    recorder->scripts[kDlgSessionDetail] = [&c](const DialogView&, DialogUser& u) {
      // Only the disabled buttons are clicked. An enabled one would open the viewer, and the check
      // on `opened` below would fail.
      if (c.serverCert.empty()) (void)u.click(kDetailServerView);
      if (c.userCert.empty()) (void)u.click(kDetailUserView);
      (void)u.click(plat::button::Cancel);
    };
    runSessionDetailWindow(nullptr, d, config, flags);
    const DialogView& v = recorder->lastView.at(kDlgSessionDetail);
    EXPECT_EQ(v.title, languageText(kTextDetailCaption));
    EXPECT_EQ(controlText(v, kDetailState), languageText(c.stateText));
    // The text depends on the machine's time zone, so it is compared with the same conversion
    // instead of a fixed string. The next check rules out that both are empty.
    EXPECT_EQ(controlText(v, kDetailStartTime), localStartTimeText(1700000000));
    EXPECT_FALSE(controlText(v, kDetailStartTime).empty());
    EXPECT_EQ(controlText(v, kDetailServerSubject), d.serverSubject);
    EXPECT_EQ(controlText(v, kDetailUserSubject), d.userSubject);
    EXPECT_EQ(controlEnabled(v, kDetailServerView), !c.serverCert.empty());
    EXPECT_EQ(controlEnabled(v, kDetailUserView), !c.userCert.empty());
    EXPECT_EQ(recorder->opened, std::vector<int>{kDlgSessionDetail});
  }
}

// A self-signed certificate with this common name, as the channel keeps it (Base64 DER).
std::string selfSignedBase64(const char* commonName) {
  // A failure in key, certificate or signing leaves the result empty, which the caller can assert
  // on.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  std::string out;
  if (key && x) {
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // Valid from now for 3600 seconds, so the certificate is current whenever the test runs.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, is what makes the certificate
    // self-signed.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    unsigned char* der = nullptr;
    // Signing comes after all fields are set, since the signature covers them. With a null `der`,
    // i2d_X509 allocates the buffer itself, which is why it is freed below.
    const int n = X509_sign(x, key, EVP_sha256()) > 0 ? i2d_X509(x, &der) : -1;
    if (n > 0) {
      // Base64 takes 4 characters for each 3 bytes begun, and EVP_EncodeBlock also writes a
      // closing zero byte. For n = 400 that is 4 * 134 + 1 = 537 bytes, of which 536 are text; the
      // zero is cut off on return.
      std::string b64(static_cast<std::size_t>(4 * ((n + 2) / 3) + 1), '\0');
      const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, n);
      out = b64.substr(0, static_cast<std::size_t>(m));
    }
    OPENSSL_free(der);
  }
  // The certificate took its own reference to the key, so both are freed. These free functions
  // accept null, which covers a failed creation.
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST_F(WindowsTest, SessionDetailButtonsOpenTheCertificateViewer) {
  SessionDetail d;
  d.serverSubject = "CN=Viewer Gateway";
  // Real certificates are needed here, because the viewer has to parse them to show a subject.
  d.serverCert = selfSignedBase64("Viewer Gateway");
  d.userSubject = "CN=Viewer User";
  d.userCert = selfSignedBase64("Viewer User");
  ASSERT_FALSE(d.serverCert.empty());
  std::vector<std::string> subjects;
  // Each viewer runs inside the detail window's loop: the next button is pressed once it closes.
  recorder->scripts[VRGUI_DLG_VIEWER] = [&](const DialogView& v, DialogUser& u) {
    // Read before the click closes the viewer. The number of subjects so far also tells the two
    // viewers apart: after the first the user button is pressed, after the second the detail
    // window is cancelled.
    subjects.push_back(controlText(v, VRGUI_VIEW_SUBJECT));
    (void)u.click(VRGUI_IDOK);
    DialogUser detail(recorder->lastView.at(kDlgSessionDetail).window);
    (void)detail.click(subjects.size() == 1 ? kDetailUserView : plat::button::Cancel);
  };
  // Starts the chain with the server button only; the viewer script drives the rest.
  recorder->scripts[kDlgSessionDetail] = [](const DialogView&, DialogUser& u) {
    (void)u.click(kDetailServerView);
  };
  runSessionDetailWindow(nullptr, d, config, flags);
  ASSERT_EQ(subjects.size(), 2u);
  // Searched for and not compared whole, since the viewer may show more of the subject than the
  // common name.
  EXPECT_NE(subjects[0].find("Viewer Gateway"), std::string::npos) << subjects[0];
  EXPECT_NE(subjects[1].find("Viewer User"), std::string::npos) << subjects[1];
}

TEST_F(WindowsTest, SessionListDetailOpensTheSelectedSession) {
  const int a = seed("a.example:443:80:11", "CN=Gateway A,O=Bank", "TUlJQg==", "CN=Kim,O=test");
  ASSERT_GE(a, 0);
  recorder->scripts[kDlgSessionList] = [](const DialogView&, DialogUser& u) {
    (void)u.setText(kListSelection, "1");
    (void)u.click(kListDetail);
    (void)u.click(plat::button::Cancel);
  };
  runSessionListWindow(nullptr, table, config, flags);
  EXPECT_TRUE(recorder->boxes.empty());
  // The detail window has no script, so it is closed as soon as it opens, and the list's script
  // then goes on to Cancel. The order shows that the list opened it.
  EXPECT_EQ(recorder->opened, (std::vector<int>{kDlgSessionList, kDlgSessionDetail}));
  const DialogView& v = recorder->lastView.at(kDlgSessionDetail);
  EXPECT_EQ(controlText(v, kDetailState), languageText(kTextMutualSession));
  EXPECT_EQ(controlText(v, kDetailServerSubject), "CN=Gateway A,O=Bank");
  EXPECT_EQ(controlText(v, kDetailUserSubject), "CN=Kim,O=test");
}

// ---- About and the window-open flags ------------------------------------------------------------

template <std::size_t N>
std::string blockBytes(const std::array<unsigned char, N>& block) {
  // Built from the range and not from a C string, so the zero bytes inside the block are kept.
  return std::string(block.begin(), block.end());
}

constexpr plat::VersionTranslation kTranslations[] = {{0x0412, 0x04b5}};
constexpr plat::VersionString kStrings[] = {{u"FileVersion", u"x"}};
// Known at compile time because it is the template argument that fixes the size of the built
// block.
constexpr std::size_t kBlockSize = plat::versionBlockSize(kTranslations, kStrings);

TEST_F(WindowsTest, AboutShowsTheProgramAndControlVersions) {
  const std::string program = blockBytes(plat::buildVersionBlock<kBlockSize>(
      {{4, 1, 2, 30}, {4, 1, 0, 0}}, kTranslations, kStrings));
  const std::string control = blockBytes(plat::buildVersionBlock<kBlockSize>(
      {{2, 0, 7, 1}, {2, 0, 0, 0}}, kTranslations, kStrings));
  struct Case {
    const char* name;
    std::optional<std::string> controlFile;  // nothing: no file
    std::string shown;
  };
  // The block lies between other bytes, so it has to be found by searching the file and not at a
  // fixed place. A missing file and a file without a block both give an empty line, not an error.
  const std::vector<Case> cases = {
      {"stamped control", "junk" + control + "junk", "Control Version 2.0.7.1"},
      {"no control file", std::nullopt, ""},
      {"control without a version", std::string("plain bytes"), ""},
  };
  const std::string folder = sandbox().hostPath("C:\\Program Files\\Qorvane");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/Sesmond.exe", std::ios::binary) << "ELF?" << program;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the control file of the case before, or the "no control file" case would still
    // find one. Removing a file that is not there is no error.
    std::filesystem::remove(folder + "/QzvCLT.dll");
    if (c.controlFile) std::ofstream(folder + "/QzvCLT.dll", std::ios::binary) << *c.controlFile;
    runAboutWindowFor(nullptr, flags, folder + "/Sesmond.exe");
    const DialogView& v = recorder->lastView.at(kDlgAbout);
    // The same in each case: the program's own line must not depend on the control file.
    EXPECT_EQ(controlText(v, kAboutProgram), "Qorvane Sesmond 4.1.2.30");
    EXPECT_EQ(controlText(v, kAboutControl), c.shown);
  }
}

TEST_F(WindowsTest, ASecondOpenBringsTheOpenWindowForwardAndReturns) {
  const std::string folder = sandbox().hostPath("C:\\Program Files\\Qorvane");
  std::filesystem::create_directories(folder);
  // Without a version block the program line ends after the name and its blank, which the check on
  // "Qorvane Sesmond " relies on.
  std::ofstream(folder + "/Sesmond.exe") << "no version";
  HWND first = nullptr;
  bool secondReturned = false;
  recorder->scripts[kDlgAbout] = [&](const DialogView& view, DialogUser& u) {
    first = view.window;
    EXPECT_TRUE(flags.isOpen(AppWindow::About));
    // Called while the first window is still open, from inside its script. If it opened a second
    // window, this script would run again and `opened` would hold more than one entry.
    runAboutWindowFor(nullptr, flags, folder + "/Sesmond.exe");  // returns at once
    secondReturned = true;
    EXPECT_EQ(plat::foregroundWindow(), first);
    // Other windows keep their own flags.
    EXPECT_FALSE(flags.isOpen(AppWindow::Settings));
    (void)u.click(plat::button::Cancel);
  };
  runAboutWindowFor(nullptr, flags, folder + "/Sesmond.exe");
  EXPECT_TRUE(secondReturned);
  EXPECT_EQ(recorder->opened, std::vector<int>{kDlgAbout});
  // The refused second call must not clear the flag early, and the first window must clear it on
  // closing. The flag was checked as set inside the script.
  EXPECT_FALSE(flags.isOpen(AppWindow::About));
  EXPECT_EQ(controlText(recorder->lastView.at(kDlgAbout), kAboutProgram), "Qorvane Sesmond ");
  // The log of the user interface calls shows that the second call really activated the open
  // window; that the window was in front could be true without it.
  const std::string transcript = readText(sandbox().uiLog());
  EXPECT_NE(transcript.find("\"activate\""), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("\"4011\""), std::string::npos);

  // A claim held elsewhere (the certificate manager on a connection thread) is kept per window.
  auto held = flags.claim(AppWindow::CertificateManager, 1234);
  ASSERT_TRUE(held);
  // Refused although the number is the same: a claim belongs to the window kind, and the holder
  // cannot take it twice. `held` stays in scope, so the flag is still set at the last check.
  EXPECT_FALSE(flags.claim(AppWindow::CertificateManager, 1234));
  EXPECT_TRUE(flags.isOpen(AppWindow::CertificateManager));
}

}  // namespace
}  // namespace qz::sesmond
