// The UI core: message boxes, rule matching, provider selection, strict failures, transcript.
#include <fstream>

#include <gtest/gtest.h>

#include "qz/plat/ui.h"
#include "ui_test_support.h"

namespace {

using namespace qz::plat;

// Drives message boxes and one modal dialog through headless, scripted and strict providers, then
// checks the button returned, the strict failures raised and the transcript written. A test either
// installs a provider with setUiProvider or lets one be chosen from QZ_UI. The fixture captures
// strict failures instead of aborting, and they add up for the length of a test, so checks compare
// running totals or differences. The death test stays outside the fixture because it needs the
// abort itself.
class UiCoreTest : public qz::testing::UiTest {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file, so a rule file is complete on disk before its path is handed out.
  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = sandbox().dir() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(UiCoreTest, HeadlessAnswersTheDefaultButton) {
  setUiProvider(makeHeadlessProvider());
  // The default-button flag picks by position in the box, not by meaning: DefaultButton2 gives
  // Retry in an Abort/Retry/Ignore box but No in a Yes/No box.
  struct Case {
    UINT flags;
    int answer;
  } cases[] = {
      {msgbox::Ok | msgbox::IconError, button::Ok},
      {msgbox::OkCancel | msgbox::DefaultButton2, button::Cancel},
      {msgbox::YesNo, button::Yes},
      {msgbox::YesNo | msgbox::DefaultButton2, button::No},
      {msgbox::YesNoCancel | msgbox::DefaultButton3, button::Cancel},
      {msgbox::AbortRetryIgnore | msgbox::DefaultButton2, button::Retry},
      {msgbox::OkCancel | msgbox::DefaultButton3, button::Ok},  // no third button: the first
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageBox(nullptr, "text", "caption", c.flags), c.answer) << "flags " << c.flags;
  EXPECT_TRUE(strictFailures().empty());
}

TEST_F(UiCoreTest, MessageBoxRulesMatchInOrderWithLimitsAndOnlyPossibleAnswers) {
  // Rules are tried from the top. The first two match the same box, so the second answers only
  // once the first has spent its single use. An answer may be a button name or a number; the 2 in
  // the last rule comes back as button::Cancel.
  auto script = UiScript::parse(R"(# first start: restore, then refuse
{"on":"messagebox","caption":"Qorvane","text_has":"restore","answer":"YES","times":1}
{"on":"messagebox","caption":"Qorvane","text_has":"restore","answer":"NO"}
{"on":"messagebox","caption_has":"Warn","answer":"RETRY"}
{"on":"messagebox","text":"exact","answer":2}
)");
  // Must stop the test here on a parse error, since the next step dereferences the result and
  // moves the script out.
  ASSERT_TRUE(script.ok());
  setUiProvider(makeScriptedProvider(std::move(*script), Unmatched::Fail));
  // The order of the rows matters: rows one and two are identical, and only the spent "times"
  // limit makes their answers differ. Rows that expect a strict failure still get an answer, the
  // box's default button.
  struct Case {
    const char* caption;
    const char* text;
    UINT flags;
    int answer;
    bool strictFailure;
  } cases[] = {
      {"Qorvane", "Do you want to restore?", msgbox::YesNo, button::Yes, false},
      {"Qorvane", "Do you want to restore?", msgbox::YesNo, button::No, false},  // times: 1
      {"Qorvane", "Something else", msgbox::YesNo, button::Yes, true},
      {"Warning", "x", msgbox::YesNo, button::Yes, true},  // RETRY is no button of a Yes/No box
      {"Warning", "x", msgbox::RetryCancel, button::Retry, false},
      {"any", "exact", msgbox::OkCancel, button::Cancel, false},
      {"any", "exact!", msgbox::OkCancel, button::Ok, true},
  };
  // Running total of expected failures; over the seven rows it goes 0, 0, 1, 2, 2, 2, 3. Checking
  // it after each box ties a surplus or absent failure to its row.
  size_t failures = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(messageBox(nullptr, c.text, c.caption, c.flags), c.answer) << c.caption << "/" << c.text;
    if (c.strictFailure) ++failures;
    EXPECT_EQ(strictFailures().size(), failures) << c.caption << "/" << c.text;
  }
}

TEST_F(UiCoreTest, StrictFailsOnAnUnexpectedMessageBoxAndDialog) {
  // The sandbox's own setting: QZ_UI=strict.
  EXPECT_EQ(messageBox(nullptr, "Another instance runs", "Qorvane",
                       msgbox::YesNo | msgbox::SystemModal),
            button::Yes);
  auto failures = strictFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("unexpected message box"), std::string::npos);
  EXPECT_NE(failures[0].find("Another instance runs"), std::string::npos);

  // A dialog nobody expected fails too, then goes on as headless (cancelled).
  DialogTemplate t{4011, "About", {{2, ControlKind::Button, "Close", 0}}, true};
  // The dialog's one button has id 2, the value of button::Cancel, so a cancel arrives as a
  // Command whose low word is that id. The callback then ends the dialog with it, and this becomes
  // the result of runModalDialog.
  auto result = runModalDialog(t, nullptr, [](HWND d, UINT m, WPARAM w, LPARAM) -> INT_PTR {
    if (m == msg::Command && lowWord(w) == button::Cancel) (void)endDialog(d, button::Cancel);
    return m == msg::InitDialog || m == msg::Command;
  });
  // The -1 fallback keeps an error result from passing as a cancel.
  EXPECT_EQ(result.value_or(-1), button::Cancel);
  failures = strictFailures();
  // The message box failure is still in the list, so the dialog's is the second entry.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[1].find("unexpected dialog: template 4011"), std::string::npos);
  EXPECT_EQ(transcript("strict_failure").size(), 2u);
}

TEST(UiStrictDeathTest, WithoutAHandlerTheProcessAbortsWithTheReason) {
  // The threadsafe style runs the test binary afresh for the child process instead of carrying on
  // from a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so the cleared handler and the replaced provider do not reach
  // later tests. The text is a regular expression matched against the child's stderr.
  EXPECT_DEATH(
      {
        setStrictFailureHandler(nullptr);
        setUiProvider(makeScriptedProvider(UiScript{}, Unmatched::Fail));
        messageBox(nullptr, "unexpected", "Qorvane", msgbox::Ok);
      },
      "strict UI failure: unexpected message box: caption \"Qorvane\"");
}

TEST_F(UiCoreTest, ProviderFromQzUi) {
  std::string rules = writeFile("rules.jsonl", R"({"on":"messagebox","caption":"Q","answer":"NO"})");
  struct Case {
    std::string qzUi;
    int answer;          // to a Yes/No box captioned "Q"
    int answerOther;     // to one captioned "other"
    // The box captioned "other" matches no rule: "script:" lets that pass, "strict:" counts 1. An
    // unusable setting gives 3, one for the setting itself and one for each of the two boxes.
    size_t failures;     // strict failures after both boxes
  } cases[] = {
      {"headless", button::Yes, button::Yes, 0},
      {"script:" + rules, button::No, button::Yes, 0},
      {"strict:" + rules, button::No, button::Yes, 1},
      {"script:" + sandbox().dir() + "/missing.jsonl", button::Yes, button::Yes, 3},
      {"qt-not-yet", button::Yes, button::Yes, 3},
  };
  for (const auto& c : cases) {
    sandbox().setEnv("QZ_UI", c.qzUi);
    // Drops the previous row's provider so that QZ_UI is read again. The choice happens at the
    // next message box, which is why the count taken below still precedes the failure for an
    // unusable setting.
    setUiProvider(nullptr);
    size_t before = strictFailures().size();
    EXPECT_EQ(messageBox(nullptr, "t", "Q", msgbox::YesNo), c.answer) << c.qzUi;
    EXPECT_EQ(messageBox(nullptr, "t", "other", msgbox::YesNo), c.answerOther) << c.qzUi;
    // An unusable QZ_UI is a strict failure, and the process then runs strict.
    EXPECT_EQ(strictFailures().size() - before, c.failures) << c.qzUi;
  }
}

TEST_F(UiCoreTest, RuleFilesWithFaultsAreRefusedWithTheLineAndReason) {
  // Each reason is only a fragment that the parser's message must contain, so wording around it
  // may change freely.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"{\"on\":\"messagebox\",\"answer\":\"YES\"}\nnot json", "line 2: not a JSON object"},
      {R"({"on":"clipboard","do":[]})", "\"on\":\"clipboard\" is not supported"},
      {R"({"on":"messagebox","caption":"x"})", "needs \"answer\""},
      {R"({"on":"messagebox","answer":"MAYBE"})", "unknown answer \"MAYBE\""},
      {R"({"on":"messagebox","answer":"OK","txt":"x"})", "unknown key \"txt\""},
      {R"({"on":"dialog","do":[{"click":1}]})", "needs \"template\" or \"title_has\""},
      {R"({"on":"dialog","template":203,"when":{"progress":202,"at_least":1}})", "in \"when\""},
      {R"({"on":"dialog","template":203,"do":[{"set_text":3}]})", "\"set_text\" needs \"text\""},
      {R"({"on":"dialog","template":"203"})", "\"template\" must be an integer"},
      {R"({"on":"dialog","template":203,"do":[{"press":1}]})", "unknown action"},
  };
  for (const auto& c : cases) {
    std::string why;
    auto script = UiScript::parse(c.text, &why);
    EXPECT_EQ(script.error(), QZ_ERROR_INVALID_DATA) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " gave: " << why;
  }
  // The documented forms read back as rules.
  auto good = UiScript::parse(
      R"({"on":"messagebox","caption":"Qorvane","text_has":"restore","answer":"YES"})" "\n"
      R"({"on":"dialog","template":4015,"title_has":"Server","when":[{"control":3026,"text_has":"expired"},{"enabled":1}],"do":[{"click":2}],"times":1})");
  ASSERT_TRUE(good.ok());
  // Checked with ASSERT because the next line indexes the first rule.
  ASSERT_EQ(good->dialogRules().size(), 1u);
  EXPECT_EQ(good->dialogRules()[0].when.size(), 2u);
  // The name "YES" is already turned into its button number when the rule is parsed.
  EXPECT_EQ(good->messageBoxRules()[0].answer, button::Yes);
}

TEST_F(UiCoreTest, TranscriptRecordsMessageBoxesInUtf8) {
  setUiProvider(makeHeadlessProvider());
  messageBox(nullptr, "세션을 복원할까요?", "Qorvane", msgbox::YesNo | msgbox::SystemModal);
  // The byte 0xFF never occurs in valid UTF-8, so it cannot go into the JSON transcript as it is;
  // U+FFFD takes its place and the text around it survives.
  messageBox(nullptr, std::string("bad \xff byte"), "Qorvane", msgbox::Ok);
  auto boxes = transcript("messagebox");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]["text"], "세션을 복원할까요?");
  EXPECT_EQ(boxes[0]["caption"], "Qorvane");
  EXPECT_EQ(boxes[0]["flags"], msgbox::YesNo | msgbox::SystemModal);
  EXPECT_EQ(boxes[0]["system_modal"], true);
  EXPECT_EQ(boxes[0]["answer"], button::Yes);
  EXPECT_EQ(boxes[1]["text"], "bad \xEF\xBF\xBD byte");  // replaced, not lost
}

}  // namespace
