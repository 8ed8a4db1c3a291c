// The certificate selection dialog: picking by rules, the password attempts, cancelling, the saved
// site certificate and the candidates of a location.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "qzv/core/dialogs.h"

namespace {

using namespace qzv::testing;
namespace pki = qzv::core::pki;
namespace dlg = qzv::core::dialogs;

// The site-copy test also derives the storage folder from this string, so the request and that
// lookup must keep sharing one constant.
constexpr const char* kSite = "127.0.0.1:443:80,8080:1234";

// The result's key belongs to the result's certificate.
bool keyMatches(const VRGUI_CertSelectResult& r) {
  // A failed decode or a missing key ends the chain at false before the key is dereferenced.
  // X509_check_private_key then compares the public half of the key with the one in the
  // certificate.
  pki::X509Ptr x = pki::decodeCertificate(r.certificate.data, r.certificate.length);
  return x && r.privateKey && X509_check_private_key(x.get(), r.privateKey->key.get()) == 1;
}

// Fields not set here stay zero through the empty braces, so optional outputs such as showRemWin
// start as null and a test sets just what it is about. The limit counts password attempts, the one
// typed in the selection dialog included.
VRGUI_CertSelectRequest request(int preset = 0, int limit = 3) {
  VRGUI_CertSelectRequest q{};
  q.language = 1033;
  q.locationPreset = preset;
  q.passwordLimit = limit;
  q.pinLimit = 3;
  q.sessionName = kSite;
  return q;
}

using DialogsSelect = DialogTest;

TEST_F(DialogsSelect, ScriptFilePicksCertificateAndTypesPassword) {
  const std::string pwd = password("user2");
  const std::string rules = sandbox().dir() + "/rules.jsonl";
  // The rule must be one JSON line, built from raw strings around the password. The password goes
  // in unescaped, so a quote or backslash in it would break the JSON. The stream is a temporary:
  // it is destroyed at the end of the statement, which writes the file out before the dialog needs
  // it.
  std::ofstream(rules) << R"({"on":"dialog","template":5110,"do":[{"click":5200},)"
                       << R"({"set_text":5111,"text":"CN=Test User 2"},{"set_text":5112,"text":")" << pwd
                       << R"("},{"click":5113},{"click":1}]})" << "\n";
  sandbox().setEnv("QZ_UI", "strict:" + rules);
  // With no provider set in code, the rules file named by QZ_UI has to answer the dialog.
  qz::plat::setUiProvider(nullptr);

  // The starting values are chosen so that a change shows: the click on 5200 must turn the 0 into
  // 1, while the 1 gets no click and must come back unchanged.
  int showRemWin = 0, remCertType = 1;
  VRGUI_CertSelectRequest q = request();
  q.showRemWin = &showRemWin;
  q.remCertType = &remCertType;
  VRGUI_CertSelectResult r{};
  ASSERT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), 0);
  pki::Bytes der(r.certificate.data, r.certificate.data + r.certificate.length);
  EXPECT_EQ(der, cert("user2"));
  EXPECT_TRUE(keyMatches(r));
  EXPECT_EQ(r.location, 0);
  EXPECT_EQ(r.certKind, VRGUI_CERTKIND_ACCREDITED);
  EXPECT_STREQ(r.password, pwd.c_str());
  EXPECT_NE(std::string(r.certPath).find("\\USER\\"), std::string::npos) << r.certPath;
  EXPECT_EQ(showRemWin, 1);   // clicked
  EXPECT_EQ(remCertType, 1);  // left as it was
  qzv_VRQZ_FreeDialogResult(&r);
  EXPECT_EQ(r.certificate.data, nullptr);
  EXPECT_EQ(r.privateKey, nullptr);

  const std::string log = transcript();
  EXPECT_EQ(log.find(pwd), std::string::npos) << "the password reached the transcript";
  bool shown = false, choice = false;
  for (const auto& e : events()) {
    if (e["template"] != VRGUI_DLG_SELECT_CERT) continue;
    shown = shown || e["event"] == "dialog_opened";
    // Searches the event's whole JSON text, so the check holds whichever field carries the choice.
    // Opening and closing are separate events, hence two flags gathered over the loop.
    choice = choice || (e["event"] == "dialog_closed" && e.dump().find("Chosen: " + subject("user2")) != std::string::npos);
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(choice) << log;
}

TEST_F(DialogsSelect, ListRowOfRemovableDrive) {
  std::vector<dlg::Candidate> onDrive = dlg::listCandidates(1, nullptr);
  int row = -1;
  // Finds the row by subject, as its position depends on what the drive holds. The index works as
  // a dialog row only while the dialog lists candidates in the order listCandidates returns them;
  // -1 means not found and stops the test below.
  for (std::size_t i = 0; i < onDrive.size(); ++i) {
    if (onDrive[i].subject == subject("user1")) row = static_cast<int>(i);
  }
  ASSERT_GE(row, 0);
  // The location is clicked first because the row number counts within that location's list.
  play({DialogRule{.templateId = VRGUI_DLG_SELECT_CERT,
                   .actions = {UserAction::click(VRGUI_SEL_LOCATION(1)), UserAction::click(VRGUI_SEL_ROW(row)),
                               UserAction::setText(VRGUI_SEL_PASSWORD, password("user1")),
                               UserAction::click(VRGUI_IDOK)}}});
  VRGUI_CertSelectRequest q = request();
  VRGUI_CertSelectResult r{};
  ASSERT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), 0);
  EXPECT_EQ(r.location, 1);
  EXPECT_EQ(std::string(r.certPath).rfind("E:\\NPKI\\", 0), 0u) << r.certPath;
  EXPECT_TRUE(keyMatches(r));
  qzv_VRQZ_FreeDialogResult(&r);
}

TEST_F(DialogsSelect, PasswordAttemptsWithinTheLimit) {
  struct Case {
    const char* name;
    int limit;
    std::vector<const char*> retries;  // answers of the password dialog; "" = cancel it
    int rc;
  };
  // The first wrong password is typed in the selection dialog and already counts. With limit 2,
  // wrong-1 there and wrong-2 in one password dialog use up both attempts; with limit 1 no
  // password dialog opens at all. Cancelling a retry gives the cancel code, not the limit code,
  // since attempts were left.
  const Case cases[] = {
      {"wrong then right, limit 3", 3, {"RIGHT"}, 0},
      {"wrong twice, limit 2", 2, {"wrong-2"}, VRGUI_ERR_PASSWORD_LIMIT},
      {"wrong once, limit 1", 1, {}, VRGUI_ERR_PASSWORD_LIMIT},
      {"wrong, wrong, right, limit 3", 3, {"wrong-2", "RIGHT"}, 0},
      {"wrong then cancel", 3, {""}, VRGUI_ERR_CANCELLED},
  };
  const std::string right = password("user2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearTranscript();
    std::vector<DialogRule> rules{selectRule(0, "CN=Test User 2", "wrong-1")};
    int attempt = 2;  // the password dialog asks for the second attempt first
    for (const char* retry : c.retries) {
      // An empty retry becomes a rule without a password, which cancels. RIGHT is swapped for the
      // real password, known only at run time. For wrong-2 followed by RIGHT the rules are for
      // attempts 2 and 3.
      rules.push_back(!*retry ? passwordRule(attempt, {})
                              : passwordRule(attempt, std::string(retry) == "RIGHT" ? right : retry));
      ++attempt;
    }
    play(std::move(rules));
    VRGUI_CertSelectRequest q = request(0, c.limit);
    VRGUI_CertSelectResult r{};
    EXPECT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), c.rc);
    EXPECT_EQ(opened(VRGUI_DLG_PASSWORD), static_cast<int>(c.retries.size()));
    if (c.rc == 0) {
      EXPECT_TRUE(keyMatches(r));
      EXPECT_STREQ(r.password, right.c_str());
    } else {
      EXPECT_EQ(r.certificate.data, nullptr);
      EXPECT_EQ(r.privateKey, nullptr);
    }
    // Also runs after the failed cases, so freeing an empty result has to work.
    qzv_VRQZ_FreeDialogResult(&r);
    const std::string log = transcript();
    for (const char* secret : {"wrong-1", "wrong-2", right.c_str()}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(DialogsSelect, CancelGivesNoResult) {
  // The Cancel button and closing the window are separate user actions and must lead to the same
  // return code and an empty result.
  const std::vector<UserAction> ways[] = {{UserAction::click(VRGUI_IDCANCEL)}, {UserAction::close()}};
  for (const auto& way : ways) {
    play({DialogRule{.templateId = VRGUI_DLG_SELECT_CERT, .actions = way}});
    int showRemWin = 0;
    VRGUI_CertSelectRequest q = request();
    q.showRemWin = &showRemWin;
    VRGUI_CertSelectResult r{};
    EXPECT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), VRGUI_ERR_CANCELLED);
    EXPECT_EQ(r.certificate.data, nullptr);
    EXPECT_EQ(r.privateKey, nullptr);
  }
  // Nobody to answer: the headless user cancels.
  qz::plat::setUiProvider(qz::plat::makeHeadlessProvider());
  VRGUI_CertSelectRequest q = request();
  VRGUI_CertSelectResult r{};
  EXPECT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), VRGUI_ERR_CANCELLED);
}

TEST_F(DialogsSelect, SecOption0x10StoresTheSiteCopy) {
  const std::string pwd = password("user2");
  play({selectRule(0, "CN=Test User 2", pwd)});
  VRGUI_CertSelectRequest q = request();
  q.secOption = VRGUI_SECOPTION_SAVE_SITE_COPY;
  VRGUI_CertSelectResult r{};
  ASSERT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), 0);
  EXPECT_EQ(r.siteCopyResult, 0);
  qzv_VRQZ_FreeDialogResult(&r);

  // hostPath turns the Windows-style folder into a real path. File names are appended directly, so
  // siteDataFolder has to end in a separator.
  const std::string folder = sandbox().hostPath(pki::siteDataFolder(kSite));
  for (const char* name : {"_qzvcc_.dat", "_qzvck_.dat"}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder + name).c_str(), &st), 0) << folder << name;
    // The mask drops the file type bits: a regular file of mode 0100600 gives 0600, readable and
    // writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::string certDat = readText(folder + "_qzvcc_.dat");
  EXPECT_EQ(pki::Bytes(certDat.begin(), certDat.end()), cert("user2"));

  struct Case {
    std::string pass;
    bool opens;
  };
  // The openssl program reads the stored key independently of the code under test. It must open
  // with the password typed in the dialog and refuse a different one, which shows the key was
  // stored encrypted under that password.
  for (const auto& c : {Case{pwd, true}, Case{"not-" + pwd, false}}) {
    qz::testing::SpawnOptions o;
    o.outputName = "pkcs8";
    pid_t pid = sandbox().spawn({"/usr/bin/openssl", "pkcs8", "-inform", "DER", "-in", folder + "_qzvck_.dat",
                                 "-passin", "pass:" + c.pass, "-out", sandbox().dir() + "/key.pem"},
                                o);
    auto st = sandbox().waitFor(pid, std::chrono::seconds(60));
    // A timeout or a death by signal stops the test here, so it cannot pass for a refused password
    // in the exit code check.
    ASSERT_TRUE(st && st->exited);
    EXPECT_EQ(st->code == 0, c.opens) << sandbox().output("pkcs8", true);
  }
  // Without the bit nothing is written.
  ASSERT_EQ(::unlink((folder + "_qzvck_.dat").c_str()), 0);
  play({selectRule(0, "CN=Test User 2", pwd)});
  // 0x40 does not contain the 0x10 bit. The key file was deleted before this run, so finding it
  // afterwards could only mean that this call wrote it.
  q.secOption = 0x40;
  ASSERT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), 0);
  qzv_VRQZ_FreeDialogResult(&r);
  struct stat st {};
  EXPECT_NE(::stat((folder + "_qzvck_.dat").c_str(), &st), 0);
}

TEST_F(DialogsSelect, CandidatesFollowTheIssuerFilterAndTheAllowedLocations) {
  pki::Bytes untrustedRoot = cert("untrustedRoot");
  pki::X509Ptr root = pki::decodeCertificate(untrustedRoot.data(), untrustedRoot.size());
  ASSERT_TRUE(root);
  const unsigned char* der = nullptr;
  std::size_t n = 0;
  // The returned bytes belong to the certificate's name and the BIN only points at them, so root
  // must stay alive until the filtered listing is done. The cast below is there because BIN holds
  // a non-const pointer.
  ASSERT_EQ(X509_NAME_get0_der(X509_get_subject_name(root.get()), &der, &n), 1);
  BIN name{static_cast<uint32_t>(n), const_cast<uint8_t*>(der)};
  BIN_LIST issuers{1, &name};

  auto all = dlg::listCandidates(0, nullptr);
  auto filtered = dlg::listCandidates(0, &issuers);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].subject, subject("untrustedUser"));

  // The hard disk's three lists in order: the six accredited folders, the private folder, then
  // the key database's certificate with a linked key.
  ASSERT_EQ(all.size(), 8u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(all[i].kind, VRGUI_CERTKIND_ACCREDITED) << all[i].subject;
    EXPECT_EQ(all[i].folder.find("\\PRI\\"), std::string::npos) << all[i].folder;
  }
  EXPECT_EQ(all[6].subject, subject("privateUser"));
  EXPECT_EQ(all[6].kind, VRGUI_CERTKIND_PRIVATE);
  EXPECT_EQ(all[7].subject, subject("keyDbUser"));
  EXPECT_EQ(all[7].folder, pki::keyDbFolder() + "\\");
  EXPECT_EQ(all[7].keyFile.rfind(pki::keyDbFolder() + "\\keys\\", 0), 0u) << all[7].keyFile;
  // A key database certificate whose key is not linked is not offered.
  std::ofstream(sandbox().hostPath(pki::keyDbFolder() + "\\links.txt"), std::ios::trunc) << "junk\n";
  EXPECT_EQ(dlg::listCandidates(0, nullptr).size(), 7u);

  // A mask that allows only the removable drive: the click on the hard disk is ignored and the find text names nobody,
  // so OK keeps the dialog open and the rule's close cancels it.
  play({DialogRule{.templateId = VRGUI_DLG_SELECT_CERT,
                   .actions = {UserAction::click(VRGUI_SEL_LOCATION(0)), UserAction::setText(VRGUI_SEL_FIND, "Nobody Here"),
                               UserAction::click(VRGUI_IDOK), UserAction::close()}}});
  VRGUI_CertSelectRequest q = request(0);
  q.option3 = 0x20;
  VRGUI_CertSelectResult r{};
  EXPECT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), VRGUI_ERR_CANCELLED);
  // Stays false when the location's control is absent from the event, so a missing button fails
  // the test as well as an enabled one.
  bool disabledHard = false;
  for (const auto& e : events()) {
    if (e["event"] != "dialog_opened" || e["template"] != VRGUI_DLG_SELECT_CERT) continue;
    for (const auto& c : e["controls"]) {
      if (c["id"] == VRGUI_SEL_LOCATION(0)) disabledHard = c["enabled"] == false;
    }
  }
  EXPECT_TRUE(disabledHard);
}

// The key database's and the phone store's certificates open exactly like folder ones: the find
// text (subject or serial), the password and its attempts; a phone entry adds its phone data.
TEST_F(DialogsSelect, KeyDatabaseAndPhoneEntriesAreChosenAndOpened) {
  const auto phone = dlg::listCandidates(dlg::kPhoneLocation, nullptr);
  ASSERT_EQ(phone.size(), 1u);
  // Compared whole with certPath and later joined directly with phone.dat, so this path must end
  // in a separator.
  const std::string phoneFolder = manifest["installed"]["phone"]["phoneUser"];
  const std::string phoneData = readText(out + "/" + manifest["entities"]["phoneUser"]["phoneData"].get<std::string>());
  struct Case {
    const char* id;
    int location;
    std::string find;
    bool wrongFirst;
    std::string path;
    std::string data;
  };
  const Case cases[] = {
      {"keyDbUser", 0, "CN=Key Database User", false, pki::keyDbFolder() + "\\", ""},
      {"keyDbUser", 0, "CN=Key Database User", true, pki::keyDbFolder() + "\\", ""},
      {"phoneUser", 9, phone[0].serialHex, false, phoneFolder, phoneData},
      {"phoneUser", 9, phone[0].serialHex, true, phoneFolder, phoneData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.wrongFirst ? " after a wrong password" : ""));
    clearTranscript();
    const std::string pwd = password(c.id);
    std::vector<DialogRule> rules{selectRule(c.location, c.find, c.wrongFirst ? "wrong-1" : pwd)};
    if (c.wrongFirst) rules.push_back(passwordRule(2, pwd));
    play(std::move(rules));
    VRGUI_CertSelectRequest q = request(0, 2);
    VRGUI_CertSelectResult r{};
    ASSERT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), 0);
    EXPECT_EQ(opened(VRGUI_DLG_PASSWORD), c.wrongFirst ? 1 : 0);
    EXPECT_EQ(pki::Bytes(r.certificate.data, r.certificate.data + r.certificate.length), cert(c.id));
    EXPECT_TRUE(keyMatches(r));
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(r.certKind, VRGUI_CERTKIND_ACCREDITED);
    EXPECT_STREQ(r.certPath, c.path.c_str());
    EXPECT_STREQ(r.password, pwd.c_str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.phoneData.data), r.phoneData.length), c.data);
    qzv_VRQZ_FreeDialogResult(&r);
    EXPECT_EQ(r.phoneData.data, nullptr);
    const std::string log = transcript();
    EXPECT_EQ(log.find(pwd), std::string::npos) << "the password reached the transcript";
    EXPECT_NE(log.find("Chosen: " + subject(c.id)), std::string::npos) << log;
  }
  // Without its phone data the entry cannot be used.
  ASSERT_EQ(::unlink(sandbox().hostPath(phoneFolder + "phone.dat").c_str()), 0);
  EXPECT_TRUE(dlg::listCandidates(dlg::kPhoneLocation, nullptr).empty());
}

// Token, smart-card and provider locations list nothing yet: the dialog shows them empty, OK
// only asks for a certificate, and closing it cancels.
TEST_F(DialogsSelect, TokenLocationsShowNoCertificates) {
  std::vector<UserAction> actions;
  // Seven locations take three clicks each, 21 actions in one dialog. They can all run only if OK
  // on an empty list leaves the dialog open; the close added last is what ends it.
  for (int l = 2; l <= 8; ++l) {
    EXPECT_TRUE(dlg::listCandidates(l, nullptr).empty()) << l;
    actions.push_back(UserAction::click(VRGUI_SEL_LOCATION(l)));
    actions.push_back(UserAction::click(VRGUI_SEL_ROW(0)));
    actions.push_back(UserAction::click(VRGUI_IDOK));
  }
  actions.push_back(UserAction::close());
  play({DialogRule{.templateId = VRGUI_DLG_SELECT_CERT, .actions = std::move(actions)}});
  VRGUI_CertSelectRequest q = request(4);
  VRGUI_CertSelectResult r{};
  EXPECT_EQ(qzv_VRGUI_SelectCertificate(&q, &r), VRGUI_ERR_CANCELLED);
  EXPECT_EQ(r.certificate.data, nullptr);

  int locations = 0;
  bool asked = false;
  for (const auto& e : events()) {
    if (e["template"] != VRGUI_DLG_SELECT_CERT) continue;
    if (e["event"] == "dialog_opened") {
      for (const auto& c : e["controls"]) {
        const int id = c["id"];
        // Relies on the location ids being consecutive from 0 to 9. The count of 10 also requires
        // a single dialog_opened event, as a second one would double it.
        if (id >= VRGUI_SEL_LOCATION(0) && id <= VRGUI_SEL_LOCATION(9)) {
          ++locations;
          EXPECT_FALSE(c["text"].get<std::string>().empty()) << id;
        }
      }
    }
    // The prompt may turn up in any event of this dialog, so each one is searched, not just the
    // opening.
    asked = asked || e.dump().find("Choose a certificate of the list") != std::string::npos;
  }
  EXPECT_EQ(locations, 10);
  EXPECT_TRUE(asked) << transcript();
}

}  // namespace
