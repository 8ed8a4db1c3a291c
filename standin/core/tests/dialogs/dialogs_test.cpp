// The other dialogs, and the modules as their callers reach them: QzvUI by ordinal, QzvCertMng's
// release of the result, OlvanePKIX_v4's save dialog and the screen lock's transcript entries.
#include <cstring>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "qz/plat/file_dialog.h"
#include "qz/plat/module.h"
#include "qzv/core/dialogs.h"

namespace {

using namespace qzv::testing;
using qz::plat::Module;
namespace dlg = qzv::core::dialogs;
namespace pki = qzv::core::pki;

// Tests that go through the built modules and their exports instead of calling the linked
// functions.
class DialogModules : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    folder_ = sandbox().stagePackage();
  }
  Module load(const char* name) {
    // The name is appended directly, so folder_ has to end in a separator.
    auto m = Module::load(folder_ + name);
    EXPECT_TRUE(m.ok()) << name << " error " << m.error();
    // A function that returns a value cannot use ASSERT, so a failed load gives an empty Module
    // and each test asserts loaded() before using it.
    return m.ok() ? std::move(*m) : Module();
  }
  std::string folder_;
};

TEST_F(DialogModules, SelectionByOrdinal29AndReleaseByTheCertificateLibrary) {
  Module ui = load("QzvUI.dll");
  Module certMng = load("QzvCertMng.dll");
  ASSERT_TRUE(ui.loaded() && certMng.loaded());
  const std::pair<uint16_t, const char*> ordinals[] = {
      {29, "VRGUI_SelectCertificate"}, {11, "VRGUI_ShowCertViewer"}, {26, "VRGUI_ChooseProvider"},
      {70, "VRGUI_OnCopyData"}};
  // value_or turns a missing ordinal into an empty name, which then shows up as a plain mismatch.
  for (const auto& [ordinal, name] : ordinals) EXPECT_EQ(ui.ordinalName(ordinal).value_or(""), name);
  // The explicit uint16_t picks the lookup by ordinal, while the next line looks up by name.
  auto select = ui.function<decltype(VRGUI_SelectCertificate)>(uint16_t{29});
  auto release = certMng.function<decltype(VRQZ_FreeDialogResult)>("VRQZ_FreeDialogResult");
  ASSERT_TRUE(select.ok() && release.ok());

  // The rule must be queued first, because the dialog opens and is answered inside the select
  // call.
  play({selectRule(0, "CN=Test User 2", password("user2"))});
  VRGUI_CertSelectRequest q{};
  q.passwordLimit = 2;
  VRGUI_CertSelectResult r{};
  ASSERT_EQ((*select)(&q, &r), 0);
  // The returned certificate is compared byte for byte with the file the PKI tool wrote. This has
  // to happen before the release.
  EXPECT_EQ(pki::Bytes(r.certificate.data, r.certificate.data + r.certificate.length), cert("user2"));
  EXPECT_NE(r.privateKey, nullptr);
  (*release)(&r);
  // The result was filled by one module and released by another. Afterwards the key pointer is
  // null and the password starts with a terminator, so the caller's record keeps neither.
  EXPECT_EQ(r.privateKey, nullptr);
  EXPECT_EQ(r.password[0], '\0');
}

TEST_F(DialogModules, ScreenLockCallsAppearInTheTranscript) {
  Module lock = load("QzvScrLock.dll");
  ASSERT_TRUE(lock.loaded());
  auto lockFn = lock.function<decltype(qzScrLock)>("qzScrLock");
  const char* names[] = {"qzScrSuspend", "qzScrResume", "qzScrTerminate"};
  ASSERT_TRUE(lockFn.ok());
  EXPECT_EQ((*lockFn)(nullptr, nullptr), 0);
  for (const char* name : names) {
    // The three functions share the type of qzScrSuspend, so one decltype serves the loop.
    // qzScrLock takes two arguments and is fetched separately.
    auto fn = lock.function<decltype(qzScrSuspend)>(name);
    ASSERT_TRUE(fn.ok()) << name;
    EXPECT_EQ((*fn)(), 0);
  }
  std::vector<std::string> calls;
  for (const auto& e : events()) {
    if (e["event"] == "screen_lock") calls.push_back(e["call"]);
  }
  // The vector comparison checks the order and the number of calls, so a missing or doubled entry
  // fails as well.
  EXPECT_EQ(calls, (std::vector<std::string>{"qzScrLock", "qzScrSuspend", "qzScrResume", "qzScrTerminate"}));
}

TEST_F(DialogModules, SaveDialogOfTheToolkitFront) {
  Module front = load("OlvanePKIX_v4.dll");
  ASSERT_TRUE(front.loaded());
  auto getPath = front.function<decltype(QKA_GetFilePath)>("QKA_GetFilePath");
  ASSERT_TRUE(getPath.ok());
  struct Case {
    const char* name;
    std::vector<UserAction> actions;
    int kind;
    int rc;
    const char* path;
    // The cases that leave this out expect no error, also after a cancel.
    DWORD error = qz::plat::commdlg::NoError;  // the common-dialog state afterwards
  };
  // For example, "other.txt" is relative and is joined to C:\Users, giving C:\Users\other.txt. A
  // path in a missing folder does not end the dialog, so that case needs a third action to cancel
  // it.
  const Case cases[] = {
      {"initial name accepted", {UserAction::click(VRGUI_IDOK)}, 1, 1, "C:\\Users\\report.txt"},
      {"relative answer goes into the folder",
       {UserAction::setText(VRGUI_SAVE_PATH, "other.txt"), UserAction::click(VRGUI_IDOK)}, 1, 1,
       "C:\\Users\\other.txt"},
      {"missing folder keeps it open, then cancel",
       {UserAction::setText(VRGUI_SAVE_PATH, "C:\\NoSuchFolder\\x.txt"), UserAction::click(VRGUI_IDOK),
        UserAction::click(VRGUI_IDCANCEL)},
       1, 0, "report.txt"},
      {"cancel", {UserAction::close()}, 1, 0, "report.txt"},
  };
  // An existing folder is as good as a new one here, since the cases only need C:\Users to be
  // present.
  ASSERT_EQ(::mkdir(sandbox().hostPath("C:\\Users").c_str(), 0700) == 0 || errno == EEXIST, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play({DialogRule{.templateId = VRGUI_DLG_SAVE_FILE, .actions = c.actions}});
    // A failure left by an earlier call must not make this cancel read as a failure.
    qz::plat::setCommonDialogError(qz::plat::commdlg::DialogFailure);
    // The buffer is both input and output: it carries the suggested name in and the full path out.
    // On cancel it must still hold "report.txt".
    char name[QKA_FILE_PATH_MAX] = "report.txt";
    EXPECT_EQ((*getPath)(nullptr, c.kind, 0, "C:\\Users", name), c.rc);
    EXPECT_STREQ(name, c.path);
    EXPECT_EQ(qz::plat::commonDialogError(), c.error);
  }
  char name[QKA_FILE_PATH_MAX] = "report.txt";
  EXPECT_EQ((*getPath)(nullptr, 2, 0, "C:\\Users", name), 0);  // only the save kind exists
  // Cancel and an unsupported kind both return 0, and only the error state separates them. The
  // last case left NoError, so the value seen here comes from this call.
  EXPECT_NE(qz::plat::commonDialogError(), qz::plat::commdlg::NoError);
}

using DialogsOther = DialogTest;

TEST_F(DialogsOther, ViewerShowsNamesValidityAndTheCheck) {
  struct Case {
    const char* id;
    int chkMode;
    const char* check;
  };
  // The two revokedUser rows show what the mode changes: revocation is reported with 1 and not
  // with 0. Expiry and missing trust are reported even with 0.
  const Case cases[] = {
      {"user2", 1, "OK"},
      {"revokedUser", 1, "(-4105)"},
      {"revokedUser", 0, "OK"},
      {"expiredUser", 0, "(-4103)"},
      {"untrustedUser", 0, "(-4102)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " chk " + std::to_string(c.chkMode));
    // Without this the loop below would also read the dialogs of earlier cases.
    clearTranscript();
    play({DialogRule{.templateId = VRGUI_DLG_VIEWER, .actions = {UserAction::click(VRGUI_IDOK)}}});
    pki::Bytes der = cert(c.id);
    // The BIN only points into der, so der must live until the viewer returns.
    BIN bin{static_cast<uint32_t>(der.size()), der.data()};
    // The call returns 0 for a bad certificate too; the outcome of the check is shown in the
    // dialog text, not in the return value.
    EXPECT_EQ(qzv_VRGUI_ShowCertViewer(nullptr, &bin, c.chkMode, ""), 0);
    std::string subjectText, checkText;
    for (const auto& e : events()) {
      if (e["event"] != "dialog_opened") continue;
      for (const auto& ctl : e["controls"]) {
        if (ctl["id"] == VRGUI_VIEW_SUBJECT) subjectText = ctl["text"];
        if (ctl["id"] == VRGUI_VIEW_CHECK) checkText = ctl["text"];
      }
    }
    EXPECT_EQ(subjectText, subject(c.id));
    EXPECT_NE(checkText.find(c.check), std::string::npos) << checkText;
  }
  // Three bytes that are not a certificate are refused as an argument error. The cast is needed
  // because BIN points to non-const bytes.
  BIN junk{3, reinterpret_cast<uint8_t*>(const_cast<char*>("abc"))};
  EXPECT_EQ(qzv_VRGUI_ShowCertViewer(nullptr, &junk, 0, ""), VRGUI_ERR_ARGUMENT);
}

TEST_F(DialogsOther, ProviderChooser) {
  char buf[64];
  // No provider is set yet and no rule is queued, so the function has to return before it opens a
  // dialog.
  EXPECT_EQ(qzv_VRGUI_ChooseProvider(nullptr, buf, sizeof buf), VRGUI_ERR_NOT_FOUND);
  sandbox().setEnv("QZ_CspProvider.Test HSM", "token-1");
  sandbox().setEnv("QZ_CspProvider.Another", "token-2");
  // The first rule is used up after one opening, so the second call meets the closing rule.
  // Swapping them would cancel the first call.
  play({DialogRule{.templateId = VRGUI_DLG_PROVIDER,
                   .actions = {UserAction::click(VRGUI_PROV_ROW(1)), UserAction::click(VRGUI_IDOK)},
                   .times = 1},
        DialogRule{.templateId = VRGUI_DLG_PROVIDER, .actions = {UserAction::close()}}});
  EXPECT_EQ(qzv_VRGUI_ChooseProvider(nullptr, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Test HSM");
  EXPECT_EQ(qzv_VRGUI_ChooseProvider(nullptr, buf, sizeof buf), VRGUI_ERR_CANCELLED);
  // buf still held "Test HSM" from the call before, so this shows that a cancel clears it.
  EXPECT_STREQ(buf, "");
}

TEST_F(DialogsOther, SecretDialogsNeverShowTheSecret) {
  struct Case {
    const char* name;
    int templateId;
    int editId;
    const char* typed;
    // For the id number the hyphen is dropped, 880101-1234567 becoming the 13 digits
    // 8801011234567. The other two come back as typed.
    const char* expected;  // nullptr: cancelled
  };
  const Case cases[] = {
      {"id number with a hyphen", VRGUI_DLG_IDNUM, VRGUI_IDNUM_EDIT, "880101-1234567", "8801011234567"},
      {"pin", VRGUI_DLG_PIN, VRGUI_ASK_SECRET, "914273", "914273"},
      {"password", VRGUI_DLG_PASSWORD, VRGUI_ASK_SECRET, "pa55-w0rd", "pa55-w0rd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearTranscript();
    play({DialogRule{.templateId = c.templateId,
                     .actions = {UserAction::setText(c.editId, c.typed), UserAction::click(VRGUI_IDOK)},
                     .times = 1},
          DialogRule{.templateId = c.templateId, .actions = {UserAction::close()}}});
    std::string got;
    if (c.templateId == VRGUI_DLG_IDNUM) {
      char buf[VRGUI_IDNUM_MAX];
      // The id number dialog returns 1 for OK and 0 for cancel, whereas the ask functions below
      // return 0 for success and an error code for cancel.
      EXPECT_EQ(qzv_VRGUI_Get_IDNum(nullptr, buf, sizeof buf), 1);
      got = buf;
      EXPECT_EQ(qzv_VRGUI_Get_IDNum(nullptr, buf, sizeof buf), 0);  // cancelled
      EXPECT_STREQ(buf, "");
    } else {
      qzv::core::SecretString secret;
      auto ask = c.templateId == VRGUI_DLG_PIN ? &dlg::askPin : &dlg::askPassword;
      EXPECT_EQ(ask(nullptr, 1033, "for the test", secret), 0);
      // The text is copied out before the second ask, which is given the same secret object.
      got.assign(secret.begin(), secret.end());
      EXPECT_EQ(ask(nullptr, 1033, "for the test", secret), VRGUI_ERR_CANCELLED);
    }
    EXPECT_EQ(got, c.expected);
    const std::string log = transcript();
    EXPECT_EQ(log.find(c.typed), std::string::npos);
    // Both forms are searched because the id number without its hyphen would not be found by
    // looking for the typed text.
    EXPECT_EQ(log.find(c.expected), std::string::npos);
    // The mask must be present, which shows that the entry was logged with its text replaced and
    // not just left out.
    EXPECT_NE(log.find("\"***\""), std::string::npos);
  }
}

TEST_F(DialogsOther, NoticeAndFileInformation) {
  play({DialogRule{.templateId = VRGUI_DLG_NOTICE, .actions = {UserAction::click(VRGUI_IDOK)}},
        DialogRule{.templateId = VRGUI_DLG_FILE_INFO, .actions = {UserAction::click(VRGUI_IDOK)}}});
  EXPECT_EQ(qzv_VRGUI_OnCopyData(nullptr, "update ready"), 0);
  const std::string file = "C:\\info.txt";
  // The temporary stream is closed at the end of this statement, so the five bytes are on disk
  // before the dialog reads the size.
  std::ofstream(sandbox().hostPath(file)) << "12345";
  EXPECT_EQ(qzv_VRGUI_Show_Info_File(nullptr, file.c_str()), 0);
  EXPECT_EQ(qzv_VRGUI_Show_Info_File(nullptr, "C:\\missing.txt"), VRGUI_ERR_FILE);
  EXPECT_EQ(qzv_VRGUI_OnCopyData(nullptr, nullptr), VRGUI_ERR_ARGUMENT);
  const std::string log = transcript();
  EXPECT_NE(log.find("update ready"), std::string::npos);
  // The transcript is raw JSON text, where a line break in a control appears as a backslash and an
  // n. The doubled backslash matches those two characters.
  EXPECT_NE(log.find("info.txt\\n5 bytes"), std::string::npos) << log;
}

}  // namespace
