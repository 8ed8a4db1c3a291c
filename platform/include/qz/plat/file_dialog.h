// File and folder dialogs: the open and save dialogs (GetOpenFileNameA / GetSaveFileNameA), the
// folder browser (SHBrowseForFolderA with its edit box, and SHGetPathFromIDListA of the answer),
// and the common-dialog error state (CommDlgExtendedError).
//
// Each dialog is a modal dialog of the UI core (dialog.h) run on the calling thread, so the
// process's UiProvider plays the user and the transcript records it: the dialog's own events
// (template ids and controls below), then one summary line, {"event":"file_dialog"} or
// {"event":"folder_browse"}, with the title or prompt, the initial folder, the filter, the outcome
// and the chosen path(s). Paths are not secrets; nothing else is typed into these dialogs. The
// dialogs await the user: the headless provider cancels them.
//
// The user types the answer into the name field: one name, or for several files the names in
// double quotes ("a.txt" "b.txt"), as the Windows dialog writes them there. A relative name is
// taken in the dialog's folder (the initial folder). OK is accepted only for an absolute
// Windows-form path (no ".", "..", control characters or <>:"|?* in its parts) that the path
// mapping accepts: for open an existing file, for save a name in an existing folder, for the
// folder browser an existing folder. Otherwise the dialog stays open and its note control says
// why, as the Windows dialog's message box would; a rule can react to that note.
//
// Texts in requests and results are in the system ANSI code page (the A forms of the calls); the
// dialogs show them converted for the UI core.
//
// Return contract: the chosen path(s); otherwise the error is QZ_ERROR_CANCELLED when the user
// cancelled, or the common-dialog code of the failure (commdlg::*). Every call also sets this
// thread's common-dialog error state: 0 after a choice or a cancel, the failure's code otherwise,
// so callers written for the Windows shape ("FALSE, then ask CommDlgExtendedError") read the
// same answer. The folder browser keeps the same state, so its callers tell a cancel from a
// failure the same way. A result that does not fit the caller's buffer (resultLimit, its
// terminating zero included) is a failure with commdlg::BufferTooSmall; it is never cut.
// Thread safety: the error state is per thread; each dialog runs on the thread that asks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// CommDlgExtendedError values the dialogs report.
namespace commdlg {
inline constexpr DWORD NoError = 0;               // a choice, or the user cancelled
inline constexpr DWORD Initialization = 0x0002;   // CDERR_INITIALIZATION: the request is unusable
inline constexpr DWORD DialogFailure = 0xFFFF;    // CDERR_DIALOGFAILURE: the dialog could not run
inline constexpr DWORD InvalidFileName = 0x3002;  // FNERR_INVALIDFILENAME: initial name or folder
inline constexpr DWORD BufferTooSmall = 0x3003;   // FNERR_BUFFERTOOSMALL: the answer does not fit
}  // namespace commdlg

// CommDlgExtendedError: this thread's common-dialog error state.
DWORD commonDialogError();

// Sets the state; for libraries in front of these dialogs that refuse a call before showing one,
// so that their callers read the failure the same way.
void setCommonDialogError(DWORD code);

// Templates and controls, for UI rules. The ids of the open dialog's controls are those of the
// Windows dialog (dlgs.h); the template ids follow FILEOPENORD.
namespace filedlg {
inline constexpr int OpenTemplate = 1536;       // FILEOPENORD: open, one file
inline constexpr int OpenMultipleTemplate = 1537;  // MULTIFILEOPENORD: open, several files
inline constexpr int SaveTemplate = 1538;       // save
inline constexpr int FolderTemplate = 1539;     // folder browser
inline constexpr int FolderText = 1088;    // stc1 static: the dialog's folder
inline constexpr int FileNameLabel = 1090;  // stc3 static: "File name:"
inline constexpr int NoteText = 1091;       // static: why OK did not end the dialog (else empty)
inline constexpr int FilterText = 1136;     // cmb1, shown as text: "name|pattern|..."
inline constexpr int FileName = 1152;       // edt1 edit: the name(s) typed
inline constexpr int FolderPrompt = 14146;  // folder browser: the caller's prompt (lpszTitle)
inline constexpr int FolderName = 14148;    // folder browser's edit box: the folder typed
}  // namespace filedlg

// Named limits.
inline constexpr std::size_t kMaxDialogPath = 32767;        // one path (the long-path limit)
inline constexpr std::size_t kMaxFileDialogText = 256 * 1024;  // what the name field may hold
inline constexpr std::size_t kMaxChosenFiles = 4096;        // names of one multiple choice
inline constexpr std::size_t kMaxDialogCaption = 4096;      // titles, prompts, labels shown

enum class FileDialogKind { Open, Save };

// One entry of lpstrFilter: "All files (*.*)" and "*.*". The dialog shows the filter; a typed
// name is not checked against it (as on Windows).
struct FileFilter {
  std::string name;
  std::string pattern;
};

// OPENFILENAMEA, the parts the system uses.
struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  HWND owner = nullptr;               // hwndOwner (nullptr: none)
  std::string title;                  // lpstrTitle; empty: "Open" / "Save As"
  std::string initialFolder;          // lpstrInitialDir; empty: none (then names must be absolute)
  std::string fileName;               // lpstrFile on entry: the name field's initial text
  std::vector<FileFilter> filters;    // lpstrFilter
  bool allowMultiple = false;         // OFN_ALLOWMULTISELECT (open only)
  std::size_t resultLimit = QZ_MAX_PATH;  // nMaxFile: the caller's buffer, its zero included
  std::string okText;                 // button texts; empty: "Open" / "Save", "Cancel"
  std::string cancelText;
};

struct FileDialogChoice {
  std::vector<std::string> paths;  // absolute Windows-form paths, in the order typed
  std::string folder;              // the first path's folder, without a final "\" (but "C:\")
  // The paths separated by "|", the suite's list form ("|" cannot occur in a Windows name);
  // what resultLimit is checked against.
  std::string joined() const;
};

// GetOpenFileNameA / GetSaveFileNameA. Errors: QZ_ERROR_CANCELLED, commdlg::InvalidFileName (the
// initial folder is not an existing folder, or the initial name is not valid),
// commdlg::BufferTooSmall, commdlg::DialogFailure (the dialog could not run: a bad owner ...).
Result<FileDialogChoice> chooseFile(const FileDialogRequest& request);

// BROWSEINFOA with BIF_EDITBOX | BIF_RETURNONLYFSDIRS, the parts the system uses.
struct FolderBrowseRequest {
  HWND owner = nullptr;
  std::string prompt;                 // lpszTitle: the text above the folders
  std::string initialFolder;          // BFFM_SETSELECTION; empty: none
  std::size_t resultLimit = QZ_MAX_PATH;  // the caller's buffer, its zero included
  std::string title;                  // the window title; empty: "Browse For Folder"
  std::string okText;                 // empty: "OK", "Cancel"
  std::string cancelText;
};

// The folder chosen, absolute and without a final "\" (but "C:\"). Errors as chooseFile.
Result<std::string> chooseFolder(const FolderBrowseRequest& request);

}  // namespace qz::plat
