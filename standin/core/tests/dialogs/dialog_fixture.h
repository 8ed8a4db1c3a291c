// A sandbox with a fresh test PKI (hard disk, removable drive E:) and UI rules in C++, plus
// readers for the UI transcript.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/ui.h"
#include "qz/testing/sandbox.h"
#include "qz/testing/ui_capture.h"
#include "qzv/core/pki.h"
#include "qzv/dialogs.h"

extern "C" {
// These are the functions the tests call directly, without loading a module. C linkage leaves the
// parameter types out of the symbol, so a signature that differs from the definition would still
// link; keep both in step by hand.
int qzv_VRGUI_SelectCertificate(const VRGUI_CertSelectRequest*, VRGUI_CertSelectResult*);
void qzv_VRQZ_FreeDialogResult(VRGUI_CertSelectResult*);
int qzv_VRGUI_ShowCertViewer(HWND, const BIN*, int, const char*);
int qzv_VRGUI_ChooseProvider(HWND, char*, size_t);
int qzv_VRGUI_OnCopyData(HWND, const char*);
int qzv_VRGUI_Get_IDNum(HWND, char*, size_t);
int qzv_VRGUI_Show_Info_File(HWND, const char*);
int qzv_QKA_GetFilePath(HWND, int, int, const char*, char*);
}

namespace qzv::testing {

using Json = nlohmann::json;
using qz::plat::DialogRule;
using qz::plat::UserAction;

// Binary mode keeps certificate bytes unchanged. A file that cannot be opened yields an empty
// string, not an error.
inline std::string readText(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Base of the dialog tests. SetUp builds the sandbox, the UI capture and the PKI in that order; a
// test then queues rules with play, makes its call and reads the transcript, and TearDown turns
// uncovered dialogs into failures.
class DialogTest : public qz::testing::SandboxTest {
 protected:
  std::string out;  // host folder of qz-testpki's output
  Json manifest;

  void SetUp() override {
    SandboxTest::SetUp();
    ui_.emplace();
    out = sandbox().dir() + "/pki";
    const std::string usb = sandbox().dir() + "/usb";
    // The folder has to exist, and the drive has to be declared, before the tool is started with
    // --removable-drive E.
    ASSERT_EQ(::mkdir(usb.c_str(), 0700), 0);
    sandbox().setEnv("QZ_DRIVES", "E=" + usb + ":removable");
    qz::testing::SpawnOptions o;
    o.outputName = "testpki";
    pid_t pid = sandbox().spawn({std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", out,
                                 "--iterations", "1000", "--install", "--removable-drive", "E"},
                                o);
    auto st = sandbox().waitFor(pid, std::chrono::seconds(60));
    // The test for st covers a wait that brought no status. A fatal failure here makes gtest skip
    // the test body but still run TearDown.
    ASSERT_TRUE(st && st->exited && st->code == 0) << sandbox().output("testpki", true);
    manifest = Json::parse(readText(out + "/manifest.json"));
  }
  void TearDown() override {
    // The capture is missing if the base SetUp threw. front() is evaluated only when the
    // expectation fails, so never on an empty list.
    if (ui_) {
      const auto failures = ui_->failures();
      EXPECT_TRUE(failures.empty()) << failures.front();
    }
    // The capture is destroyed before the sandbox it was created in, the reverse of SetUp.
    ui_.reset();
    SandboxTest::TearDown();
  }

  // Rules in C++; anything they do not cover is a strict failure.
  void play(std::vector<DialogRule> rules) { ui_->play(std::move(rules)); }

  // An unknown id gives a JSON null, and converting that to a string throws, so a misspelt id ends
  // the test.
  std::string password(const std::string& id) { return manifest["entities"][id]["password"]; }
  std::string subject(const std::string& id) { return manifest["entities"][id]["subject"]; }
  qzv::core::pki::Bytes cert(const std::string& id) {
    std::string s = readText(out + "/" + manifest["entities"][id]["cert"].get<std::string>());
    return qzv::core::pki::Bytes(s.begin(), s.end());
  }

  std::string transcript() { return readText(sandbox().uiLog()); }
  // The log holds one JSON object per line and is read again on each call, so the result includes
  // all events since the last clearTranscript.
  std::vector<Json> events() {
    std::vector<Json> all;
    std::ifstream in(sandbox().uiLog());
    for (std::string line; std::getline(in, line);) all.push_back(Json::parse(line));
    return all;
  }
  int opened(int templateId) {
    int n = 0;
    // Each comparison adds 0 or 1.
    for (const auto& e : events()) n += e["event"] == "dialog_opened" && e["template"] == templateId;
    return n;
  }
  void clearTranscript() { std::ofstream(sandbox().uiLog(), std::ios::trunc); }

 private:
  std::optional<qz::testing::StrictUiCapture> ui_;
};

// The selection dialog's rule: location, then the certificate (find text), password, OK.
inline DialogRule selectRule(int location, const std::string& find, const std::string& pwd) {
  // With times = 1 the rule answers one opening; a second one needs its own rule or counts as a
  // failure.
  return DialogRule{.templateId = VRGUI_DLG_SELECT_CERT,
                    .actions = {UserAction::click(VRGUI_SEL_LOCATION(location)),
                                UserAction::setText(VRGUI_SEL_FIND, find),
                                UserAction::setText(VRGUI_SEL_PASSWORD, pwd),
                                UserAction::click(VRGUI_IDOK)},
                    .times = 1};
}

// The password dialog of one attempt ("(n/limit)" in its message): types pwd and presses OK,
// or closes the dialog when pwd is empty.
inline DialogRule passwordRule(int attempt, const std::string& pwd) {
  // Closing is the default, and a non-empty password replaces it.
  std::vector<UserAction> actions{UserAction::close()};
  if (!pwd.empty()) actions = {UserAction::setText(VRGUI_ASK_SECRET, pwd), UserAction::click(VRGUI_IDOK)};
  // The parenthesis and slash make the match exact: attempt 1 looks for "(1/", which "(11/20)"
  // does not contain.
  return DialogRule{.templateId = VRGUI_DLG_PASSWORD,
                    .when = {qz::plat::DialogCondition::textHas(VRGUI_ASK_MESSAGE, "(" + std::to_string(attempt) + "/")},
                    .actions = std::move(actions),
                    .times = 1};
}

}  // namespace qzv::testing
