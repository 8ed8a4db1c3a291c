// The local side of a download: the open-or-save dialog (template 205), the new temporary folder
// of modes 2 and 3, and showing a downloaded document in the browser or opening it with its
// program.
//
// Ownership: the dialog runs modally on the calling thread (the worker's) without an owner; the
// folder made belongs to the download that asked for it.
// Return contract: askOpenOrSave gives the chosen mode (kModeOpen or kModeAsk for "save") or 0
// when the user cancelled; makeTemporaryFolder the folder's Windows path or a Windows code;
// showOrOpen 0, kErrShowInBrowser (-1004) or kErrOpenWithProgram (-1005).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qz/plat/host/site.h"
#include "qz/plat/result.h"

namespace qz::filectl {

// The open-or-save dialog, template 205.
namespace openorsavedlg {
inline constexpr int Template = 205;
inline constexpr int FileName = 219;   // static: the file name
inline constexpr int Open = 221;       // radio "열기"
inline constexpr int Save = 222;       // radio "디스크에 저장" (preselected)
inline constexpr int OpenLabel = 223;  // static "열기 :"
inline constexpr int Prompt = 224;     // static: the question
}  // namespace openorsavedlg

// Catalogue texts of the dialog.
inline constexpr int kTextOpenOrSaveTitle = 1420;
inline constexpr int kTextOpenLabel = 1327;
inline constexpr int kTextOpenOrSavePrompt = 10242;
inline constexpr int kTextOpenChoice = 1421;
inline constexpr int kTextSaveChoice = 1422;
inline constexpr int kTextOkButton = 1107;

// The prefix of the temporary folders (in the system's temporary folder).
inline constexpr std::string_view kTemporaryFolderPrefix = "qorix";

// Shows the dialog for the file name: kModeOpen after "Open" and OK, kModeAsk after "Save" and
// OK, 0 after Cancel (or when the dialog cannot be shown).
int askOpenOrSave(std::string_view fileName);

// A new folder "qorix" + six random characters in the system's temporary folder, created with
// mode 0700 so that no other user can read or plant files in it.
plat::Result<std::string> makeTemporaryFolder();

// After a successful download: mode 2 without option 0x2 and with a site -> the browser
// navigates to the file (failure -1004); mode 3, or mode 2 with 0x2 or without a site -> the
// file is opened with the program associated with it, and when there is none the system's
// "open with" choice is started (failure -1005). Other modes: nothing, 0.
int showOrOpen(int mode, uint32_t option, plat::host::Site* site, const std::string& localPath);

}  // namespace qz::filectl
