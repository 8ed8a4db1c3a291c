// The utility library's file and folder dialogs (Do_GetFilePath, FolderBrowse): the platform's
// dialogs with the catalogue's texts, their answers copied whole into the caller's buffers, and
// the common-dialog error state left for the caller to tell a cancel from a failure.
#include <cstring>
#include <string>
#include <string_view>

#include "qz/plat/file_dialog.h"
#include "qzv/core/api.h"
#include "qzv/core/language.h"
#include "qzv/util.h"

namespace qzv::core::dialogs {
namespace {

namespace plat = qz::plat;

// Catalogue numbers of the dialogs' texts.
constexpr int kOpenTitleText = 1409;     // "Open File"
constexpr int kSaveTitleText = 1415;     // "Save As"
constexpr int kAllFilesText = 1355;      // "All files (*.*)"
constexpr int kAllFilesPattern = 1356;   // "*.*"
constexpr int kOkText = 1107;
constexpr int kCancelText = 1108;

constexpr std::size_t kMaxPromptText = 4096;  // a prompt is shown at most this long

// The text in the ANSI page; empty (the platform's own text) when the catalogue has none.
std::string catalogueText(int language, int id) {
  std::string out;
  if (language::ansiText(language, id, out) != 0) out.clear();
  return out;
}

// A caller's zero-terminated text of at most limit - 1 bytes; nothing when it is not ended
// within the limit.
bool boundedText(const char* text, std::size_t limit, std::string& out) {
  const std::size_t n = strnlen(text, limit);
  if (n == limit) return false;
  out.assign(text, n);
  return true;
}

int failed(DWORD why, char* buf, std::size_t size) {
  if (buf && size > 0) buf[0] = '\0';
  plat::setCommonDialogError(why);
  return QZV_DIALOG_FAILED;
}

int endedWithout(DWORD error, char* buf, std::size_t size) {
  if (buf && size > 0) buf[0] = '\0';
  return error == QZ_ERROR_CANCELLED ? QZV_DIALOG_CANCELLED : QZV_DIALOG_FAILED;
}

}  // namespace
}  // namespace qzv::core::dialogs

namespace dlg = qzv::core::dialogs;
namespace plat = qz::plat;

QZV_API int qzv_Do_GetFilePath(int language, HWND owner, int kind, int option, char* initDir,
                               char* path, size_t size) {
  if (!path) return dlg::failed(plat::commdlg::Initialization, path, size);
  if (kind != QZV_FILE_DIALOG_OPEN && kind != QZV_FILE_DIALOG_SAVE)
    return dlg::failed(plat::commdlg::Initialization, path, size);
  plat::FileDialogRequest q;
  q.kind = kind == QZV_FILE_DIALOG_SAVE ? plat::FileDialogKind::Save : plat::FileDialogKind::Open;
  q.owner = owner;
  q.allowMultiple = kind == QZV_FILE_DIALOG_OPEN && (option & QZV_FILE_DIALOG_MULTIPLE) != 0;
  q.resultLimit = size;
  // The buffer's text on entry is the initial name; one not ended within the buffer is none.
  if (size > 0 && !dlg::boundedText(path, size, q.fileName)) q.fileName.clear();
  if (initDir && !dlg::boundedText(initDir, QZV_FILE_DIALOG_FOLDER_SIZE, q.initialFolder))
    return dlg::failed(plat::commdlg::InvalidFileName, path, size);
  q.title = dlg::catalogueText(language, q.kind == plat::FileDialogKind::Save ? dlg::kSaveTitleText
                                                                              : dlg::kOpenTitleText);
  q.filters = {{dlg::catalogueText(language, dlg::kAllFilesText),
                dlg::catalogueText(language, dlg::kAllFilesPattern)}};
  q.okText = dlg::catalogueText(language, dlg::kOkText);
  q.cancelText = dlg::catalogueText(language, dlg::kCancelText);

  auto chosen = plat::chooseFile(q);
  if (!chosen) return dlg::endedWithout(chosen.error(), path, size);
  // Both answers are written, or neither: the folder must fit initDir as the paths fit path.
  if (initDir && chosen->folder.size() >= QZV_FILE_DIALOG_FOLDER_SIZE)
    return dlg::failed(plat::commdlg::BufferTooSmall, path, size);
  const std::string joined = chosen->joined();  // fits: the platform checked it against size
  std::memcpy(path, joined.c_str(), joined.size() + 1);
  if (initDir) std::memcpy(initDir, chosen->folder.c_str(), chosen->folder.size() + 1);
  return 0;
}
QZV_SAME_SIGNATURE(Do_GetFilePath);

QZV_API int qzv_FolderBrowse(HWND owner, const char* prompt, char* buf, size_t size) {
  if (!buf) return dlg::failed(plat::commdlg::Initialization, buf, size);
  plat::FolderBrowseRequest q;
  q.owner = owner;
  if (prompt) q.prompt.assign(prompt, strnlen(prompt, dlg::kMaxPromptText));
  q.resultLimit = size;
  q.okText = dlg::catalogueText(0, dlg::kOkText);
  q.cancelText = dlg::catalogueText(0, dlg::kCancelText);
  auto chosen = plat::chooseFolder(q);
  if (!chosen) return dlg::endedWithout(chosen.error(), buf, size);
  std::memcpy(buf, chosen->c_str(), chosen->size() + 1);  // fits: checked against size
  return 0;
}
QZV_SAME_SIGNATURE(FolderBrowse);
