// The open, save and folder dialogs and the common-dialog error state; see qz/plat/file_dialog.h.
#include "qz/plat/file_dialog.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "qz/plat/codepage.h"
#include "qz/plat/dialog.h"
#include "qz/plat/fs.h"
#include "qz/plat/message.h"
#include "qz/plat/path.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"

namespace qz::plat {
namespace {

// Asks the user for files or a folder through modal dialogs and reports the result. chooseFile and
// chooseFolder check the request, fill a template and pass a Session on their own stack to
// dialogProcedure, which tests the typed text each time OK is pressed. A refused answer puts a
// note in the dialog and leaves it open; an accepted one is stored in the session and ends it. The
// outcome then becomes a code that sets this error value, goes into a UI event and is returned.
// The value is held per thread, so it must be read on the thread that made the call.
thread_local DWORD t_commonDialogError = commdlg::NoError;

// The dialogs' own texts, as the system's common dialogs carry theirs; the caller's texts
// (titles, filters, buttons) come in the request.
constexpr const char* kOpenTitle = "Open";
constexpr const char* kSaveTitle = "Save As";
constexpr const char* kFolderTitle = "Browse For Folder";
constexpr const char* kOpenButton = "Open";
constexpr const char* kSaveButton = "Save";
constexpr const char* kOkButton = "OK";
constexpr const char* kCancelButton = "Cancel";
constexpr const char* kFileNameLabel = "File name:";
constexpr const char* kNoteInvalidName = "The file name is not valid.";
constexpr const char* kNoteFileMissing = "The file does not exist. Check the name and try again.";
constexpr const char* kNoteFolderMissing = "The folder does not exist.";
constexpr const char* kNoteNotAFile = "This is a folder. Type the name of a file.";
constexpr const char* kNoteOneFile = "Only one file can be chosen.";
constexpr const char* kNoteTooMany = "Too many files are chosen.";

// The colon can be listed because acceptablePath skips the drive's two characters before
// searching. "C:\a:b" is therefore refused for its second colon only.
constexpr std::string_view kForbiddenInName = "<>:\"|?*";

// For display and event records only: the input is cut at kMaxDialogCaption bytes before
// conversion, and text that does not convert becomes empty. Never use the result as a path.
std::string shown(std::string_view ansi) {
  auto r = ansiToUtf8(ansi.substr(0, std::min(ansi.size(), kMaxDialogCaption)));
  return r ? std::move(*r) : std::string();
}

std::string orDefault(const std::string& text, const char* fallback) {
  return text.empty() ? std::string(fallback) : shown(text);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The result is a view into the caller's buffer, so that buffer must outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An absolute Windows-form path whose parts are plain names, which the path mapping accepts.
bool acceptablePath(std::string_view path) {
  if (path.size() > kMaxDialogPath || !isAbsoluteWindowsPath(path) || isUncPath(path)) return false;
  // Drops the drive letter and its colon, which the forbidden-character search below would
  // otherwise refuse.
  std::string_view rest = path.substr(2);
  std::size_t start = 0;
  // The index runs one past the last character so that the end counts as a separator and the last
  // part is checked too. For "C:\a\.." the parts are "", "a" and "..", and the last one refuses
  // the path. Empty parts pass, so a doubled or final separator is not refused here.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !isSeparator(rest[i])) {
      // Without the unsigned cast, ANSI bytes from 0x80 up could be negative where char is signed,
      // and would be taken for control characters.
      const auto c = static_cast<unsigned char>(rest[i]);
      if (c < 0x20 || kForbiddenInName.find(rest[i]) != std::string_view::npos) return false;
      continue;
    }
    std::string_view part = rest.substr(start, i - start);
    if (part == "." || part == "..") return false;
    start = i + 1;
  }
  // Only the success of the mapping matters here; the host path itself is discarded.
  return toHostPath(path).ok();
}

// An empty result covers every failed lookup, not just a missing file. checkFiles reads it as
// "missing" when opening and as a free name when saving.
std::optional<DWORD> attributesOf(std::string_view path) {
  const DWORD saved = lastError();  // a probe, not a failed call of the caller's
  auto a = fileAttributes(path);
  setLastError(saved);
  if (!a) return std::nullopt;
  return *a;
}

bool isFolder(std::string_view path) {
  auto a = attributesOf(path);
  return a && (*a & QZ_FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "C:\dir\" -> "C:\dir"; a drive root keeps its separator ("C:\").
std::string withoutFinalSeparator(std::string path) {
  while (path.size() > 3 && isSeparator(path.back())) path.pop_back();
  // A bare "C:" conventionally means the drive's current folder, so the separator is added to make
  // it the root.
  if (path.size() == 2) path += '\\';
  return path;
}

std::string folderOf(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return {};
  // The cut keeps the separator so that a file in the root works: "C:\a.txt" gives "C:\", while
  // "C:\dir\a.txt" gives "C:\dir\" and then "C:\dir".
  return withoutFinalSeparator(std::string(path.substr(0, cut + 1)));
}

// A typed name in the dialog's folder: absolute names stay, relative ones join the folder.
std::optional<std::string> resolved(std::string_view name, const std::string& folder) {
  if (name.empty()) return std::nullopt;
  if (isAbsoluteWindowsPath(name)) return std::string(name);
  // With no folder there is nothing to join to, so only absolute names can be used. A leading
  // separator names a root without saying which drive, and is refused rather than joined.
  if (folder.empty() || isSeparator(name.front())) return std::nullopt;
  return joinWindowsPath(folder, name);
}

// The name field's text: one name, or several names each in double quotes. Nothing when the
// quotes do not pair or something stands between them. Reading stops after one name more than
// kMaxChosenFiles.
std::optional<std::vector<std::string>> typedNames(std::string_view text) {
  text = trimBlanks(text);
  std::vector<std::string> names;
  // Text without an opening quote is a single name, inner blanks included, so my file.txt needs no
  // quotes. Blank text gives an empty list, not a parse failure, and the caller must check for it.
  if (text.empty() || text.front() != '"') {
    if (!text.empty()) names.emplace_back(text);
    return names;
  }
  // The one surplus name lets checkFiles see that the limit was passed; whatever follows it is not
  // parsed.
  while (!text.empty() && names.size() <= kMaxChosenFiles) {
    if (text.front() != '"') return std::nullopt;
    auto close = text.find('"', 1);
    // A closing quote at index 1 means an empty name. For "a" "b" the first close is at 2, which
    // yields a and leaves "b" for the next round; blanks between the names are optional.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    names.emplace_back(text.substr(1, close - 1));
    text = trimBlanks(text.substr(close + 1));
  }
  return names;
}

// The bar is an unambiguous divider for accepted answers, because acceptablePath refuses any path
// that contains one.
std::string joinedPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += '|';
    out += p;
  }
  return out;
}

// Names and patterns alternate, as in Text|*.txt|All|*.*, in the order of the request.
std::string filterText(const std::vector<FileFilter>& filters) {
  std::string out;
  for (const auto& f : filters) {
    if (!out.empty()) out += '|';
    out += f.name + "|" + f.pattern;
  }
  return out;
}

// One running dialog: the request, what OK found, and why it ended without a choice.
struct Session {
  bool folderBrowser = false;
  FileDialogKind kind = FileDialogKind::Open;
  bool allowMultiple = false;
  // Counted in ANSI bytes of the joined paths plus one: a limit of 10 admits 9 bytes of text and
  // refuses 10.
  std::size_t resultLimit = 0;
  std::string folder;                // ANSI: where relative names are taken
  std::vector<std::string> paths;    // ANSI: the accepted answer
  DWORD failure = commdlg::NoError;  // set when the dialog ended on a failure
};

// Null until InitDialog has stored the pointer. The session belongs to the function that opened
// the dialog, so the pointer must not be kept after the dialog ends.
Session* sessionOf(HWND dialog) {
  auto data = windowUserData(dialog);
  return data && *data != 0 ? reinterpret_cast<Session*>(*data) : nullptr;
}

// The note explaining why the answer is refused, or nothing when `paths` holds the answer.
std::optional<std::string> checkFiles(Session& s, std::string_view typedUtf8) {
  auto typed = utf8ToAnsi(typedUtf8);
  if (!typed) return kNoteInvalidName;
  auto names = typedNames(*typed);
  if (!names) return kNoteInvalidName;
  if (names->empty()) return kNoteInvalidName;
  // Tested before the count limit, so a dialog for one file always answers several names with the
  // one-file note.
  if (names->size() > 1 && !(s.allowMultiple && s.kind == FileDialogKind::Open)) return kNoteOneFile;
  if (names->size() > kMaxChosenFiles) return kNoteTooMany;
  std::vector<std::string> paths;
  for (const auto& name : *names) {
    auto path = resolved(name, s.folder);
    // A final separator is refused here because it names a folder; checkFolder accepts one and
    // strips it.
    if (!path || !acceptablePath(*path) || isSeparator(path->back())) return kNoteInvalidName;
    auto attributes = attributesOf(*path);
    if (attributes && (*attributes & QZ_FILE_ATTRIBUTE_DIRECTORY) != 0) return kNoteNotAFile;
    if (s.kind == FileDialogKind::Open && !attributes) return kNoteFileMissing;
    // When saving, the file itself may or may not exist, but the folder that is to hold it must.
    if (s.kind == FileDialogKind::Save && !isFolder(folderOf(*path))) return kNoteFolderMissing;
    paths.push_back(std::move(*path));
  }
  // Stored only after every name has passed, so a refusal at the third name leaves no first two
  // behind.
  s.paths = std::move(paths);
  return std::nullopt;
}

std::optional<std::string> checkFolder(Session& s, std::string_view typedUtf8) {
  auto typed = utf8ToAnsi(typedUtf8);
  if (!typed) return kNoteInvalidName;
  // Quotes are not parsed for folders: a quoted name fails in acceptablePath. Blank text fails in
  // resolved, which refuses an empty name.
  auto path = resolved(trimBlanks(*typed), s.folder);
  if (!path || !acceptablePath(*path)) return kNoteInvalidName;
  if (!isFolder(*path)) return kNoteFolderMissing;
  s.paths = {withoutFinalSeparator(std::move(*path))};
  return std::nullopt;
}

INT_PTR dialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == msg::InitDialog) {
    // Later commands find their session only through this value. If it cannot be stored, the
    // failure is written through lParam directly and the dialog ends at once, since no button
    // could work.
    if (!setWindowUserData(dialog, static_cast<INT_PTR>(lParam))) {
      if (auto* s = reinterpret_cast<Session*>(lParam)) s->failure = commdlg::DialogFailure;
      (void)endDialog(dialog, button::Cancel);
    }
    return QZ_TRUE;
  }
  if (message != msg::Command) return QZ_FALSE;
  Session* s = sessionOf(dialog);
  if (!s) return QZ_FALSE;
  const int id = lowWord(wParam);
  if (id == button::Cancel) {
    (void)endDialog(dialog, button::Cancel);
    return QZ_TRUE;
  }
  if (id != button::Ok) return QZ_FALSE;
  const int field = s->folderBrowser ? filedlg::FolderName : filedlg::FileName;
  auto typed = dialogItemText(dialog, field);
  // Starts as a refusal, so text that cannot be read or is too long is turned down without being
  // parsed.
  std::optional<std::string> note = kNoteInvalidName;
  if (typed && typed->size() <= kMaxFileDialogText) {
    note = s->folderBrowser ? checkFolder(*s, *typed) : checkFiles(*s, *typed);
  }
  if (note) {
    s->paths.clear();
    (void)setDialogItemText(dialog, filedlg::NoteText, *note);
    return QZ_TRUE;
  }
  // The answer must reach the caller whole: one that does not fit ends the dialog as a failure.
  if (joinedPaths(s->paths).size() + 1 > s->resultLimit) {
    s->paths.clear();
    // The dialog ends with the Cancel button here too; this field is what lets runSession tell the
    // failure from a real cancel.
    s->failure = commdlg::BufferTooSmall;
    (void)endDialog(dialog, button::Cancel);
    return QZ_TRUE;
  }
  (void)endDialog(dialog, button::Ok);
  return QZ_TRUE;
}

// Checks made before the dialog opens: the initial folder and name must be usable.
DWORD checkRequest(std::size_t resultLimit, const std::string& initialFolder,
                   const std::string& initialName) {
  // A zero limit could not hold even an empty answer, so the request fails before anything is
  // shown.
  if (resultLimit == 0) return commdlg::BufferTooSmall;
  if (!initialFolder.empty() && (!acceptablePath(initialFolder) || !isFolder(initialFolder)))
    return commdlg::InvalidFileName;
  // Only length and control characters are checked here. The rest of the name is judged when OK is
  // pressed, after the user has had a chance to edit it.
  if (initialName.size() > kMaxFileDialogText ||
      std::any_of(initialName.begin(), initialName.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return commdlg::InvalidFileName;
  return commdlg::NoError;
}

// Runs the dialog; the outcome goes into the session. QZ_ERROR_SUCCESS, QZ_ERROR_CANCELLED or a
// common-dialog code.
DWORD runSession(const DialogTemplate& t, HWND owner, Session& s) {
  auto ended = runModalDialog(t, owner, &dialogProcedure, reinterpret_cast<LPARAM>(&s));
  if (!ended) return commdlg::DialogFailure;
  // Must come before the button test, because failed dialogs also end with Cancel and would
  // otherwise be reported as cancelled.
  if (s.failure != commdlg::NoError) return s.failure;
  // Treating an empty answer as a cancel guarantees at least one path on success; both callers
  // take front() without checking.
  if (*ended != button::Ok || s.paths.empty()) return QZ_ERROR_CANCELLED;
  return QZ_ERROR_SUCCESS;
}

const char* outcomeName(DWORD code) {
  if (code == QZ_ERROR_SUCCESS) return "ok";
  if (code == QZ_ERROR_CANCELLED) return "cancel";
  return "error";
}

// The error state a finished call leaves: 0 for a choice or a cancel.
void finish(DWORD code) {
  // A cancel clears any older error, so commonDialogError() returns 0 after it, although the call
  // itself returns QZ_ERROR_CANCELLED.
  setCommonDialogError(code == QZ_ERROR_SUCCESS || code == QZ_ERROR_CANCELLED ? commdlg::NoError
                                                                              : code);
}

}  // namespace

DWORD commonDialogError() { return t_commonDialogError; }

void setCommonDialogError(DWORD code) { t_commonDialogError = code; }

std::string FileDialogChoice::joined() const { return joinedPaths(paths); }

Result<FileDialogChoice> chooseFile(const FileDialogRequest& request) {
  const bool save = request.kind == FileDialogKind::Save;
  // Multiple choice applies to opening only; a save request that asks for it is treated as a
  // single choice.
  const bool multiple = request.allowMultiple && !save;
  Session s;
  s.kind = request.kind;
  s.allowMultiple = multiple;
  s.resultLimit = request.resultLimit;
  s.folder = request.initialFolder.empty() ? std::string() : withoutFinalSeparator(request.initialFolder);

  DWORD code = checkRequest(request.resultLimit, request.initialFolder, request.fileName);
  if (code == commdlg::NoError) {
    DialogTemplate t;
    t.id = save ? filedlg::SaveTemplate : multiple ? filedlg::OpenMultipleTemplate : filedlg::OpenTemplate;
    t.title = orDefault(request.title, save ? kSaveTitle : kOpenTitle);
    t.awaitsUser = true;
    t.controls = {
        {filedlg::FolderText, ControlKind::Static, shown(s.folder), 0},
        {filedlg::FileNameLabel, ControlKind::Static, kFileNameLabel, 0},
        {filedlg::FileName, ControlKind::Edit, shown(request.fileName), 0},
        {filedlg::FilterText, ControlKind::Static, shown(filterText(request.filters)), 0},
        {filedlg::NoteText, ControlKind::Static, "", 0},
        {button::Ok, ControlKind::Button, orDefault(request.okText, save ? kSaveButton : kOpenButton),
         style::DefaultPushButton},
        {button::Cancel, ControlKind::Button, orDefault(request.cancelText, kCancelButton), 0},
    };
    code = runSession(t, request.owner, s);
  }
  FileDialogChoice choice;
  if (code == QZ_ERROR_SUCCESS) {
    choice.paths = std::move(s.paths);
    // The folder is taken from the first path. Quoted absolute names may lie elsewhere, so it need
    // not hold the other files.
    choice.folder = folderOf(choice.paths.front());
  }
  // Must precede the event, which reads the code back through commonDialogError(). A request
  // refused before the dialog opened is recorded as well.
  finish(code);
  recordUiEvent("file_dialog", {{"kind", save ? "save" : "open"},
                                {"title", shown(request.title)},
                                {"folder", shown(request.initialFolder)},
                                {"filter", shown(filterText(request.filters))},
                                {"multiple", multiple ? "1" : "0"},
                                {"outcome", outcomeName(code)},
                                {"error", std::to_string(commonDialogError())},
                                {"paths", shown(choice.joined())}});
  if (code != QZ_ERROR_SUCCESS) return Error{code};
  return choice;
}

Result<std::string> chooseFolder(const FolderBrowseRequest& request) {
  Session s;
  s.folderBrowser = true;
  s.resultLimit = request.resultLimit;
  s.folder = request.initialFolder.empty() ? std::string() : withoutFinalSeparator(request.initialFolder);

  DWORD code = checkRequest(request.resultLimit, request.initialFolder, {});
  if (code == commdlg::NoError) {
    DialogTemplate t;
    t.id = filedlg::FolderTemplate;
    t.title = orDefault(request.title, kFolderTitle);
    t.awaitsUser = true;
    // The edit field starts with the initial folder, so pressing OK at once chooses that folder.
    t.controls = {
        {filedlg::FolderPrompt, ControlKind::Static, shown(request.prompt), 0},
        {filedlg::FolderText, ControlKind::Static, shown(s.folder), 0},
        {filedlg::FolderName, ControlKind::Edit, shown(s.folder), 0},
        {filedlg::NoteText, ControlKind::Static, "", 0},
        {button::Ok, ControlKind::Button, orDefault(request.okText, kOkButton), style::DefaultPushButton},
        {button::Cancel, ControlKind::Button, orDefault(request.cancelText, kCancelButton), 0},
    };
    code = runSession(t, request.owner, s);
  }
  // The path is moved out only on success, when runSession has ensured there is one; otherwise the
  // event records an empty path.
  std::string chosen = code == QZ_ERROR_SUCCESS ? std::move(s.paths.front()) : std::string();
  finish(code);
  recordUiEvent("folder_browse", {{"prompt", shown(request.prompt)},
                                  {"folder", shown(request.initialFolder)},
                                  {"outcome", outcomeName(code)},
                                  {"error", std::to_string(commonDialogError())},
                                  {"path", shown(chosen)}});
  if (code != QZ_ERROR_SUCCESS) return Error{code};
  return chosen;
}

}  // namespace qz::plat
