// File and folder dialogs: answers typed by UI rules, the checks OK makes (the dialog stays open
// with a note), the common-dialog error state after a choice, a cancel and a failure, and the
// transcript's summary line.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qz/plat/file_dialog.h"
#include "qz/plat/ui.h"
#include "ui_test_support.h"

namespace {

using namespace qz::plat;

// Drives the file and folder dialogs with scripted user actions and checks each call from three
// sides: the returned result, the calling thread's common-dialog error, and the lines written to
// the transcript. The fixture lays out C:\Data with two files and a subfolder, and a strict
// provider turns a dialog that no rule matches into a failure reported at teardown. The transcript
// grows from call to call, so table tests empty it before each case. They also plant this stale
// error first, so a call that forgets to replace the state is noticed.
constexpr DWORD kStale = 0x7777;  // a state left by an earlier call, which every call replaces

// Supplies the folder tree and the helpers that script a dialog and read back what it showed.
class FileDialogTest : public qz::testing::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The parent has to come first, since mkdir creates one level only.
    makeFolder("C:\\Data");
    makeFolder("C:\\Data\\Sub");
    // Each temporary stream is closed at the end of its statement, so the files are complete on
    // disk before a test starts.
    for (const char* name : {"C:\\Data\\a.txt", "C:\\Data\\b.txt"})
      std::ofstream(sandbox().hostPath(name)) << "x";
  }
  void TearDown() override {
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list. The check precedes the base teardown, while the fixture's state is still in
    // place.
    EXPECT_TRUE(strictFailures().empty()) << strictFailures().front();
    UiTest::TearDown();
  }
  void makeFolder(const std::string& windowsPath) {
    // Also fails if the folder already exists, so the tree is known to be new. A failed ASSERT
    // leaves only this helper, not the SetUp that called it.
    ASSERT_EQ(::mkdir(sandbox().hostPath(windowsPath).c_str(), 0700), 0) << windowsPath;
  }
  // Rules for one template; anything else is a strict failure.
  void play(int templateId, std::vector<UserAction> actions) {
    // Replaces the provider, so rules from an earlier case cannot answer the next dialog. The
    // template id in the rule also proves that the expected kind of dialog was opened.
    UiScript script;
    script.add(DialogRule{.templateId = templateId, .actions = std::move(actions)});
    setUiProvider(makeScriptedProvider(std::move(script), Unmatched::Fail));
  }
  // The note texts the dialog showed, in order.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    // Changes to other controls are recorded under the same event, hence the filter on the control
    // id.
    for (const auto& e : transcript("dialog_changed"))
      if (e["control"]["id"] == filedlg::NoteText) out.push_back(e["control"]["text"]);
    return out;
  }
  // Opening with trunc is enough to empty the log. Without it the second case of a table would
  // find two summary lines where exactly one is expected.
  void clearTranscript() { std::ofstream(sandbox().uiLog(), std::ios::trunc); }
};

UserAction typeName(std::string text) { return UserAction::setText(filedlg::FileName, std::move(text)); }
const UserAction kOk = UserAction::click(button::Ok);
const UserAction kClose = UserAction::close();

TEST_F(FileDialogTest, OpenAndSaveAnswersChecksAndErrorState) {
  // One dialog run: what the user does, the size of the caller's buffer, and the outcome expected
  // in the result, the error state and the notes.
  struct Case {
    const char* name;
    FileDialogKind kind;
    bool multiple;
    std::vector<UserAction> actions;
    std::size_t limit;
    DWORD error;           // 0: chosen
    const char* joined;    // the answer
    const char* note;      // a note shown before the end, or ""
  };
  // Must outlive the table below, which keeps pointers into it through c_str().
  const std::string ab = "C:\\Data\\a.txt|C:\\Data\\b.txt";
  std::string tooMany;
  // The bound is inclusive, so this types one name more than allowed. The names repeat one
  // existing file, so the count is the only thing wrong with the answer.
  for (std::size_t i = 0; i <= kMaxChosenFiles; ++i) tooMany += "\"a.txt\" ";
  // A refused OK leaves the dialog open, so those rows need kClose to end it and finish as a
  // cancel. A buffer that is too small ends the dialog at once and needs no close. The limit
  // counts the terminator: the two joined paths take 13 + 1 + 13 = 27 characters, so 28 fits and
  // 27 fails. In the row with too many names the limit is very large, so that the buffer cannot be
  // the cause.
  const Case cases[] = {
      {"absolute name", FileDialogKind::Open, false, {typeName("C:\\Data\\a.txt"), kOk}, 260, 0, "C:\\Data\\a.txt", ""},
      {"relative name in the folder, other case", FileDialogKind::Open, false, {typeName("B.TXT"), kOk}, 260, 0,
       "C:\\Data\\B.TXT", ""},
      {"several quoted names", FileDialogKind::Open, true, {typeName(R"("a.txt"  "C:\Data\b.txt")"), kOk}, 260, 0,
       ab.c_str(), ""},
      {"several need the option", FileDialogKind::Open, false, {typeName(R"("a.txt" "b.txt")"), kOk, kClose}, 260,
       QZ_ERROR_CANCELLED, "", "Only one"},
      {"missing file refused for open", FileDialogKind::Open, false, {typeName("none.txt"), kOk, kClose}, 260,
       QZ_ERROR_CANCELLED, "", "does not exist"},
      {"a folder is no file", FileDialogKind::Open, false, {typeName("Sub"), kOk, kClose}, 260, QZ_ERROR_CANCELLED,
       "", "folder"},
      {"parent step refused", FileDialogKind::Open, false, {typeName("..\\Data\\a.txt"), kOk, kClose}, 260,
       QZ_ERROR_CANCELLED, "", "not valid"},
      {"unpaired quote refused", FileDialogKind::Open, true, {typeName(R"("a.txt" "b.txt)"), kOk, kClose}, 260,
       QZ_ERROR_CANCELLED, "", "not valid"},
      {"cancel", FileDialogKind::Open, false, {kClose}, 260, QZ_ERROR_CANCELLED, "", ""},
      {"more names than allowed", FileDialogKind::Open, true, {typeName(tooMany), kOk, kClose}, 1 << 20,
       QZ_ERROR_CANCELLED, "", "Too many"},
      {"answer exactly fills the buffer", FileDialogKind::Open, true, {typeName(R"("a.txt" "b.txt")"), kOk},
       ab.size() + 1, 0, ab.c_str(), ""},
      {"one byte short: failure, never cut", FileDialogKind::Open, true, {typeName(R"("a.txt" "b.txt")"), kOk},
       ab.size(), commdlg::BufferTooSmall, "", ""},
      {"save a new name", FileDialogKind::Save, false, {typeName("new.txt"), kOk}, 260, 0, "C:\\Data\\new.txt", ""},
      {"save into a missing folder", FileDialogKind::Save, false, {typeName("C:\\Nowhere\\x.txt"), kOk, kClose}, 260,
       QZ_ERROR_CANCELLED, "", "folder does not exist"},
      {"save takes one name only", FileDialogKind::Save, true, {typeName(R"("x.txt" "y.txt")"), kOk, kClose}, 260,
       QZ_ERROR_CANCELLED, "", "Only one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearTranscript();
    const bool save = c.kind == FileDialogKind::Save;
    // Saving has a single template whatever allowMultiple says; the row that saves two names with
    // the option on still gets the "Only one" note.
    const int templateId = save ? filedlg::SaveTemplate
                           : c.multiple ? filedlg::OpenMultipleTemplate
                                        : filedlg::OpenTemplate;
    play(templateId, c.actions);
    // Planted just before the call: success and cancel must both bring it to 0, and a failure must
    // overwrite it with its own code.
    setCommonDialogError(kStale);
    FileDialogRequest q;
    q.kind = c.kind;
    q.initialFolder = "C:\\Data";
    q.allowMultiple = c.multiple;
    q.resultLimit = c.limit;
    auto r = chooseFile(q);
    EXPECT_EQ(r.error(), c.error);
    // A cancel is visible only in the result. The common-dialog state reads 0 for it, which is how
    // a caller tells a cancel from a failure.
    EXPECT_EQ(commonDialogError(), c.error == QZ_ERROR_CANCELLED ? 0 : c.error);
    // joined() is reached only on success; otherwise an empty text stands in for the answer. A
    // relative name comes back completed but in the case typed, so B.TXT gives C:\Data\B.TXT
    // although the file is b.txt.
    EXPECT_EQ(r.ok() ? r->joined() : std::string(), c.joined);
    if (r.ok()) {
      EXPECT_EQ(r->folder, "C:\\Data");
    }
    auto shownNotes = notes();
    if (*c.note) {
      // Stops the test before the element access below if there was no note.
      ASSERT_EQ(shownNotes.size(), 1u);
      EXPECT_NE(shownNotes[0].find(c.note), std::string::npos) << shownNotes[0];
    } else {
      EXPECT_TRUE(shownNotes.empty());
    }
    auto summary = transcript("file_dialog");
    ASSERT_EQ(summary.size(), 1u);
    // The summary line is written for a cancel and a failure too, then without paths.
    EXPECT_EQ(summary[0]["paths"], c.joined);
    EXPECT_EQ(summary[0]["outcome"], c.error == 0 ? "ok" : c.error == QZ_ERROR_CANCELLED ? "cancel" : "error");
  }
}

TEST_F(FileDialogTest, RequestsRefusedBeforeTheDialogOpens) {
  // With an empty script and Unmatched::Fail, a dialog that did open would also show up as a
  // strict failure at teardown.
  setUiProvider(makeScriptedProvider(UiScript(), Unmatched::Fail));  // no dialog may open
  struct Case {
    const char* name;
    std::string folder;
    std::string fileName;
    std::size_t limit;
    DWORD error;
  };
  // The initial folder has to be an absolute path to an existing directory, the suggested name
  // must be free of control characters, and the buffer must have room for something.
  const Case cases[] = {
      {"missing initial folder", "C:\\Nowhere", "", 260, commdlg::InvalidFileName},
      {"initial folder is a file", "C:\\Data\\a.txt", "", 260, commdlg::InvalidFileName},
      {"relative initial folder", "Data", "", 260, commdlg::InvalidFileName},
      {"control character in the name", "C:\\Data", "a\nb", 260, commdlg::InvalidFileName},
      {"no buffer", "C:\\Data", "", 0, commdlg::BufferTooSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileDialogRequest q;
    q.initialFolder = c.folder;
    q.fileName = c.fileName;
    q.resultLimit = c.limit;
    EXPECT_EQ(chooseFile(q).error(), c.error);
    // Read before chooseFolder runs, since that call replaces the state as well.
    EXPECT_EQ(commonDialogError(), c.error);
    FolderBrowseRequest f;
    f.initialFolder = c.folder;
    f.resultLimit = c.limit;
    // The folder browser takes no file name. In the row with the control character the folder is
    // valid, so chooseFolder would open a dialog that no rule answers.
    if (c.fileName.empty()) {
      EXPECT_EQ(chooseFolder(f).error(), c.error);
    }
  }
  EXPECT_TRUE(transcript("dialog_opened").empty());
  // A dialog that cannot run (its owner is no window) is a failure, not a cancel.
  FileDialogRequest q;
  // The rest of the request keeps its defaults, which pass the earlier checks, so the bad owner
  // alone causes the error.
  q.owner = reinterpret_cast<HWND>(0x5eed);
  EXPECT_EQ(chooseFile(q).error(), commdlg::DialogFailure);
  EXPECT_EQ(commonDialogError(), commdlg::DialogFailure);
}

TEST_F(FileDialogTest, FolderBrowser) {
  struct Case {
    const char* name;
    std::vector<UserAction> actions;
    std::size_t limit;
    DWORD error;
    const char* path;
    const char* note;
  };
  const UserAction typeFolder = UserAction::setText(filedlg::FolderName, "Sub\\");
  // The drive root keeps its separator, because C: alone would not name the root folder.
  // C:\Data\Sub has 11 characters and needs 12 with the terminator, so the limit of 11 fails. A
  // file typed as a folder gets the same note as a missing folder.
  const Case cases[] = {
      {"the initial folder as offered", {kOk}, 260, 0, "C:\\Data", ""},
      {"a subfolder, final separator dropped", {typeFolder, kOk}, 260, 0, "C:\\Data\\Sub", ""},
      {"the drive root", {UserAction::setText(filedlg::FolderName, "C:\\"), kOk}, 260, 0, "C:\\", ""},
      {"missing folder", {UserAction::setText(filedlg::FolderName, "C:\\Nowhere"), kOk, kClose}, 260,
       QZ_ERROR_CANCELLED, "", "does not exist"},
      {"a file is no folder", {UserAction::setText(filedlg::FolderName, "a.txt"), kOk, kClose}, 260,
       QZ_ERROR_CANCELLED, "", "does not exist"},
      {"cancel", {UserAction::click(button::Cancel)}, 260, QZ_ERROR_CANCELLED, "", ""},
      {"too small", {typeFolder, kOk}, 11, commdlg::BufferTooSmall, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearTranscript();
    play(filedlg::FolderTemplate, c.actions);
    setCommonDialogError(kStale);
    FolderBrowseRequest q;
    q.prompt = "Choose the folder to save the files in.";
    q.initialFolder = "C:\\Data";
    q.resultLimit = c.limit;
    auto r = chooseFolder(q);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(commonDialogError(), c.error == QZ_ERROR_CANCELLED ? 0 : c.error);
    EXPECT_EQ(r.value_or(""), c.path);
    auto shownNotes = notes();
    EXPECT_EQ(shownNotes.size(), *c.note ? 1u : 0u);
    // A plain test instead of an ASSERT, so a missing note does not keep the summary checks below
    // from running.
    if (!shownNotes.empty()) {
      EXPECT_NE(shownNotes[0].find(c.note), std::string::npos) << shownNotes[0];
    }
    auto summary = transcript("folder_browse");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["path"], c.path);
    EXPECT_EQ(summary[0]["prompt"], q.prompt);
  }
}

TEST_F(FileDialogTest, JsonRulesPlayTheDialogAndTheTranscriptShowsTheCall) {
  const std::string rules = sandbox().dir() + "/rules.jsonl";
  // The ids stand here as plain numbers, as in a rules file, so a change to the dialog's template
  // or control ids has to be repeated in this text. The stream closes with the statement, before
  // the rules are read.
  std::ofstream(rules) << R"({"on":"dialog","template":1536,"do":[{"set_text":1152,"text":"a.txt"},{"click":1}]})"
                       << "\n";
  sandbox().setEnv("QZ_UI", "strict:" + rules);
  // Drops the installed provider so that the next dialog takes its rules from QZ_UI, which
  // therefore has to be set first.
  setUiProvider(nullptr);
  FileDialogRequest q;
  q.title = "Open File";
  q.initialFolder = "C:\\Data";
  q.filters = {{"All files (*.*)", "*.*"}};
  auto r = chooseFile(q);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->joined(), "C:\\Data\\a.txt");

  auto opened = transcript("dialog_opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["title"], "Open File");
  auto summary = transcript("file_dialog");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["kind"], "open");
  EXPECT_EQ(summary[0]["title"], "Open File");
  EXPECT_EQ(summary[0]["folder"], "C:\\Data");
  // The label and the pattern of a filter are joined by a bar in the transcript.
  EXPECT_EQ(summary[0]["filter"], "All files (*.*)|*.*");
  EXPECT_EQ(summary[0]["outcome"], "ok");
  EXPECT_EQ(summary[0]["paths"], "C:\\Data\\a.txt");

  // The headless provider cancels: no error.
  setUiProvider(makeHeadlessProvider());
  // The request that succeeded above is reused unchanged, so only the provider accounts for the
  // different result.
  EXPECT_EQ(chooseFile(q).error(), QZ_ERROR_CANCELLED);
  EXPECT_EQ(commonDialogError(), 0u);
}

TEST_F(FileDialogTest, ErrorStateBelongsToTheThread) {
  setUiProvider(makeScriptedProvider(UiScript(), Unmatched::Fail));
  setCommonDialogError(0);
  // The worker inherits the installed provider but never reaches it, because a limit of 0 is
  // refused before a dialog opens.
  std::thread worker([] {
    FileDialogRequest q;
    q.resultLimit = 0;
    EXPECT_EQ(chooseFile(q).error(), commdlg::BufferTooSmall);
    EXPECT_EQ(commonDialogError(), commdlg::BufferTooSmall);
  });
  // Joining first makes sure the worker's failure has already happened; otherwise the 0 below
  // could be read too early and prove nothing.
  worker.join();
  EXPECT_EQ(commonDialogError(), 0u);
}

}  // namespace
