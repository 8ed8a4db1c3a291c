// The utility library's file and folder dialogs: return codes, the buffers they fill (whole or
// not at all), the common-dialog error state the callers read, the catalogue's texts, and both
// functions as callers reach them in QzvUtil.dll.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qz/plat/file_dialog.h"
#include "qz/plat/module.h"
#include "qz/plat/ui.h"
#include "qz/testing/sandbox.h"
#include "qz/testing/ui_capture.h"
#include "qzv/util.h"

// Taking the types from the header keeps these declarations in step with it. Most tests call these
// two directly; the last one goes through QzvUtil.dll instead.
extern "C" decltype(::Do_GetFilePath) qzv_Do_GetFilePath;
extern "C" decltype(::FolderBrowse) qzv_FolderBrowse;

namespace {

using namespace qz::plat;
using Json = nlohmann::json;

constexpr DWORD kStale = 0x7777;  // left by an earlier call; every call replaces it

// Each test starts with the folders C:\Data and C:\Data\Sub and the files a.txt and b.txt, where
// only their existence matters. The UI capture sits in an optional so that it can be created after
// the sandbox is set up and released before it is torn down.
class FileDialogs : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ui_.emplace();
    for (const char* folder : {"C:\\Data", "C:\\Data\\Sub"})
      ASSERT_EQ(::mkdir(sandbox().hostPath(folder).c_str(), 0700), 0);
    for (const char* file : {"C:\\Data\\a.txt", "C:\\Data\\b.txt"})
      std::ofstream(sandbox().hostPath(file)) << "x";
  }
  void TearDown() override {
    if (ui_) {
      // Read before reset destroys the capture. gtest evaluates the streamed message only when the
      // check fails, so front is not called on an empty list.
      const auto failures = ui_->failures();
      EXPECT_TRUE(failures.empty()) << failures.front();
    }
    ui_.reset();
    SandboxTest::TearDown();
  }
  // The user's actions in the dialog of that template; any other dialog is a strict failure.
  void play(int templateId, std::vector<UserAction> actions) {
    ui_->play({DialogRule{.templateId = templateId, .actions = std::move(actions)}});
  }
  // The user by a whole script; an empty one means no dialog may open.
  void play(UiScript script) { ui_->play(std::move(script)); }
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    std::ifstream in(sandbox().uiLog());
    // The transcript holds one JSON object per line, and matches come back in the order written. A
    // line that is not valid JSON throws from parse and fails the test.
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line);
      if (j["event"] == name) out.push_back(std::move(j));
    }
    return out;
  }
  void clearTranscript() { std::ofstream(sandbox().uiLog(), std::ios::trunc); }

 private:
  std::optional<qz::testing::StrictUiCapture> ui_;
};

UserAction typeName(std::string text) { return UserAction::setText(filedlg::FileName, std::move(text)); }
const UserAction kOk = UserAction::click(button::Ok);
const UserAction kClose = UserAction::close();

TEST_F(FileDialogs, GetFilePathResultsBuffersAndErrorState) {
  struct Case {
    const char* name;
    int kind;
    int option;
    const char* initialName;  // path on entry
    std::vector<UserAction> actions;  // empty: no dialog may open
    std::size_t size;
    int rc;
    DWORD error;        // the common-dialog error state afterwards
    const char* path;   // the result buffer afterwards
    const char* folder; // initDir afterwards ("C:\\Data\\" on entry)
  };
  // In the 20 byte case both paths joined by a bar take 13 + 1 + 13 characters plus the
  // terminator, 28 bytes. One path alone would fit with 14, yet the buffer must end up empty, not
  // cut to the first file. initDir loses its closing backslash on success and keeps it on cancel
  // or failure, which shows whether it was written.
  const Case cases[] = {
      {"one file", 0, 0, "", {typeName("a.txt"), kOk}, 1024, 0, 0, "C:\\Data\\a.txt", "C:\\Data"},
      {"the initial name accepted", 0, 0, "b.txt", {kOk}, 1024, 0, 0, "C:\\Data\\b.txt", "C:\\Data"},
      {"several files with option 0x1", 0, 0x1 | 0x100, "", {typeName(R"("a.txt" "b.txt")"), kOk}, 66560, 0, 0,
       "C:\\Data\\a.txt|C:\\Data\\b.txt", "C:\\Data"},
      {"several refused without it, then cancel", 0, 0, "", {typeName(R"("a.txt" "b.txt")"), kOk, kClose}, 1024,
       QZV_DIALOG_CANCELLED, 0, "", "C:\\Data\\"},
      {"a missing file refused for open, then cancel", 0, 0, "", {typeName("gone.txt"), kOk, kClose}, 1024,
       QZV_DIALOG_CANCELLED, 0, "", "C:\\Data\\"},
      {"cancel", 0, 0, "a.txt", {kClose}, 1024, QZV_DIALOG_CANCELLED, 0, "", "C:\\Data\\"},
      {"buffer too small: an error, nothing cut", 0, 0x1, "", {typeName(R"("a.txt" "b.txt")"), kOk}, 20,
       QZV_DIALOG_FAILED, commdlg::BufferTooSmall, "", "C:\\Data\\"},
      {"save a new file", 1, 0, "report.txt", {kOk}, 260, 0, 0, "C:\\Data\\report.txt", "C:\\Data"},
      {"unknown kind", 2, 0, "", {}, 260, QZV_DIALOG_FAILED, commdlg::Initialization, "", "C:\\Data\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Picks the dialog expected to open. Option 0x101 has its low bit set, so it selects the
    // multiple template; kind 1 means save whatever the option. Kind 2 falls to the open template,
    // but its action list is empty and the count at the end of the loop then requires that no
    // dialog opened.
    const int templateId = c.kind == 1 ? filedlg::SaveTemplate
                           : (c.option & 1) ? filedlg::OpenMultipleTemplate
                                            : filedlg::OpenTemplate;
    play(templateId, c.actions);
    clearTranscript();
    setCommonDialogError(kStale);
    // The filler holds no terminator, so the only one on entry is that of the initial name. In the
    // cancel case a.txt is in the buffer beforehand and must be gone afterwards. The size must
    // exceed the initial name's length for the strcpy below.
    std::vector<char> path(c.size, 'Z');
    std::strcpy(path.data(), c.initialName);
    char initDir[QZV_FILE_DIALOG_FOLDER_SIZE] = "C:\\Data\\";
    EXPECT_EQ(qzv_Do_GetFilePath(1033, nullptr, c.kind, c.option, initDir, path.data(), c.size), c.rc);
    EXPECT_EQ(commonDialogError(), c.error);
    EXPECT_STREQ(path.data(), c.path);
    EXPECT_STREQ(initDir, c.folder);
    EXPECT_EQ(events("dialog_opened").size(), c.actions.empty() ? 0u : 1u);
  }
}

TEST_F(FileDialogs, GetFilePathRefusesUnusableFoldersAndBuffers) {
  play(UiScript());  // no dialog may open
  char path[64] = "";
  struct Case {
    const char* name;
    const char* initDir;
    char* path;
    std::size_t size;
    DWORD error;
  };
  // Each row is wrong in one respect only, so its error code points to a single cause.
  const Case cases[] = {
      {"initial folder missing", "C:\\Nowhere", path, sizeof path, commdlg::InvalidFileName},
      {"initial folder is a file", "C:\\Data\\a.txt", path, sizeof path, commdlg::InvalidFileName},
      {"no result buffer", "C:\\Data", nullptr, 64, commdlg::Initialization},
      {"empty result buffer", "C:\\Data", path, 0, commdlg::BufferTooSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char initDir[QZV_FILE_DIALOG_FOLDER_SIZE];
    std::strcpy(initDir, c.initDir);
    setCommonDialogError(kStale);
    EXPECT_EQ(qzv_Do_GetFilePath(0, nullptr, 0, 0, initDir, c.path, c.size), QZV_DIALOG_FAILED);
    EXPECT_EQ(commonDialogError(), c.error);
    // A refused call leaves the caller's folder text as it was.
    EXPECT_STREQ(initDir, c.initDir);
  }
  // An initial folder not ended within its buffer is not read past it.
  char unended[QZV_FILE_DIALOG_FOLDER_SIZE];
  std::memset(unended, 'A', sizeof unended);
  EXPECT_EQ(qzv_Do_GetFilePath(0, nullptr, 0, 0, unended, path, sizeof path), QZV_DIALOG_FAILED);
  EXPECT_EQ(commonDialogError(), commdlg::InvalidFileName);
  // The transcript is not cleared in this test, so this covers all the calls above.
  EXPECT_TRUE(events("dialog_opened").empty());
}

TEST_F(FileDialogs, TitlesAndFilterComeFromTheCatalogue) {
  struct Case {
    int language;
    int kind;
    const char* title;
    // Null skips the filter check; the Korean row compares the title alone.
    const char* filter;
  };
  const Case cases[] = {
      {1033, 0, "Open File", "All files (*.*)|*.*"},
      {1033, 1, "Save As", "All files (*.*)|*.*"},
      {1042, 0, "파일 열기", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    play(c.kind == 1 ? filedlg::SaveTemplate : filedlg::OpenTemplate, {kClose});
    clearTranscript();
    char path[260] = "";
    char initDir[QZV_FILE_DIALOG_FOLDER_SIZE] = "C:\\Data";
    EXPECT_EQ(qzv_Do_GetFilePath(c.language, nullptr, c.kind, 0, initDir, path, sizeof path),
              QZV_DIALOG_CANCELLED);
    // Two events describe one call: file_dialog carries kind, folder and filter, dialog_opened the
    // title. The size checks come first so that index 0 is valid.
    auto summary = events("file_dialog");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["kind"], c.kind == 1 ? "save" : "open");
    EXPECT_EQ(summary[0]["folder"], "C:\\Data");
    if (c.filter) {
      EXPECT_EQ(summary[0]["filter"], c.filter);
    }
    auto opened = events("dialog_opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["title"], c.title);
  }
}

TEST_F(FileDialogs, FolderBrowseResults) {
  struct Case {
    const char* name;
    std::vector<UserAction> actions;
    std::size_t size;
    int rc;
    DWORD error;
    const char* folder;
  };
  const UserAction typeFolder = UserAction::setText(filedlg::FolderName, "C:\\Data\\Sub\\");
  // C:\Data\Sub has 11 characters and needs 12 bytes with its terminator, so 11 is the largest
  // size that must still fail. A refused entry keeps the dialog open, which is why those cases go
  // on to close it.
  const Case cases[] = {
      {"a folder", {typeFolder, kOk}, 260, 0, 0, "C:\\Data\\Sub"},
      {"a missing folder refused, then cancel",
       {UserAction::setText(filedlg::FolderName, "C:\\Data\\None"), kOk, kClose}, 260, QZV_DIALOG_CANCELLED, 0, ""},
      {"nothing typed is no folder, then cancel", {kOk, kClose}, 260, QZV_DIALOG_CANCELLED, 0, ""},
      {"cancel", {UserAction::click(button::Cancel)}, 260, QZV_DIALOG_CANCELLED, 0, ""},
      {"buffer too small", {typeFolder, kOk}, 11, QZV_DIALOG_FAILED, commdlg::BufferTooSmall, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(filedlg::FolderTemplate, c.actions);
    clearTranscript();
    setCommonDialogError(kStale);
    // Without a terminator in the filler, the empty text expected after cancel or failure has to
    // be written by the function.
    std::vector<char> buf(c.size, 'Z');
    EXPECT_EQ(qzv_FolderBrowse(nullptr, "Choose the folder to save the files in.", buf.data(), c.size), c.rc);
    EXPECT_EQ(commonDialogError(), c.error);
    EXPECT_STREQ(buf.data(), c.folder);
    // One summary is expected for each outcome here, failure included, and its path must equal
    // what the buffer holds.
    auto summary = events("folder_browse");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["prompt"], "Choose the folder to save the files in.");
    EXPECT_EQ(summary[0]["path"], c.folder);
  }
  EXPECT_EQ(qzv_FolderBrowse(nullptr, nullptr, nullptr, 260), QZV_DIALOG_FAILED);
}

TEST_F(FileDialogs, BothThroughTheUtilityLibrary) {
  auto util = Module::load(sandbox().stagePackage() + "QzvUtil.dll");
  ASSERT_TRUE(util.ok()) << util.error();
  // The header's function types give the loaded entries their signatures. Both lookups are checked
  // with ok before the calls below dereference them.
  auto getFilePath = util->function<decltype(Do_GetFilePath)>("Do_GetFilePath");
  auto folderBrowse = util->function<decltype(FolderBrowse)>("FolderBrowse");
  ASSERT_TRUE(getFilePath.ok() && folderBrowse.ok());

  UiScript script;
  // The names are typed as full paths with b.txt first, and the result must keep that order
  // instead of sorting.
  script.add(DialogRule{.templateId = filedlg::OpenMultipleTemplate,
                        .actions = {typeName(R"("C:\Data\b.txt" "C:\Data\a.txt")"), kOk}});
  script.add(DialogRule{.templateId = filedlg::FolderTemplate, .actions = {kClose}});
  play(std::move(script));
  std::vector<char> path(66560, '\0');
  // A null initial folder is accepted here, where the typed paths are complete. Option 1 leads to
  // the multiple-selection template scripted above.
  EXPECT_EQ((*getFilePath)(0, nullptr, 0, 1, nullptr, path.data(), path.size()), 0);
  EXPECT_STREQ(path.data(), "C:\\Data\\b.txt|C:\\Data\\a.txt");
  char folder[260];
  EXPECT_EQ((*folderBrowse)(nullptr, "prompt", folder, sizeof folder), QZV_DIALOG_CANCELLED);
  EXPECT_EQ(commonDialogError(), 0u);
}

}  // namespace
