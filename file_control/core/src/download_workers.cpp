// The download workers; see qz/filectl/download_workers.h.
//
// Every file is received into a file of this download's own (a part file in the working folder
// or beside the target, or a file in a new temporary folder), and only a complete file whose
// size matches the announced one becomes the target, so a failed download never leaves a
// partial file behind nor damages a file that was already there.
#include "qz/filectl/download_workers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "qz/elevation/uac_wrapper.h"
#include "qz/filectl/download_local.h"
#include "qz/filectl/download_protected.h"
#include "qz/filectl/download_receive.h"
#include "qz/filectl/download_wire.h"
#include "qz/filectl/upload_wire.h"
#include "qz/plat/file_dialog.h"
#include "qz/plat/fs.h"
#include "qzv/channel.h"
#include "qzv/dialogs.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"

namespace qz::filectl {
namespace {

// The save dialog: 0 with the chosen path, -3014 (the dialog failed) or -3010 (cancelled; the
// dialog result becomes 2).
int chooseSavePath(Transfer& t, SingleDownload& job, std::string& target) {
  std::array<char, QKA_FILE_PATH_MAX> name{};
  if (job.name.size() >= name.size()) return kErrSaveDialog;
  std::memcpy(name.data(), job.name.data(), job.name.size());
  plat::setCommonDialogError(plat::commdlg::NoError);
  if (QKA_GetFilePath(t.dialog(), QZV_FILE_DIALOG_SAVE, static_cast<int>(job.option),
                      job.downloadDir.c_str(), name.data()) == 0) {
    if (plat::commonDialogError() != plat::commdlg::NoError) return kErrSaveDialog;
    job.failResult = kResultCancel;
    return kErrCancelDownloadFile;
  }
  target = name.data();
  return target.size() > kFilePathMax ? kErrSaveDialog : 0;
}

// receive_proc from the request to the moved file; 0 with job.localPath and job.finalMode set.
int receiveFile(Transfer& t, SingleDownload& job, bool protectedMode, Leftovers& leftovers) {
  Receiver receiver(t, job.control, *job.handles.request);
  if (const int r = receiver.sendRequest()) return r;
  if (const int r = receiver.receiveFileInfo(job.name)) return r;
  // The automatic show or open is for documents only, by the name the file finally gets.
  if (t.mode() == kModeShow && !hasDocumentExtension(job.name)) t.setMode(kModeAsk);
  if (t.mode() == kModeAsk) {
    const int choice = askOpenOrSave(job.name);
    if (choice == 0) return kErrCancelDownloadFile;
    t.setMode(choice);
  }

  if (t.mode() == kModeAsk || t.mode() == kModeSave) {
    std::string target;
    if ((job.option & option::FullTargetPath) != 0 && !job.downloadDir.empty()) {
      target = job.downloadDir;
    } else if (const int r = chooseSavePath(t, job, target)) {
      return r;
    }
    if (!t.hidden()) t.repaint();
    // Received into a part file of this download's own in the shared working folder, checked,
    // then copied to the target.
    if (const int r = receiveThroughWorkingFolder(receiver, target, protectedMode, leftovers))
      return r;
    job.localPath = target;
    job.finalMode = t.mode();
    return 0;
  }

  // Modes 2 and 3: received in place, in a new temporary folder.
  auto folder = makeTemporaryFolder();
  if (!folder) return kErrMakeTempDir;
  leftovers.folder(*folder);
  const std::string target = *folder + "\\" + job.name;
  if (target.size() > kFilePathMax) return kErrWriteFile;
  if (!t.hidden()) t.repaint();
  bool created = false;
  const int received = receiver.receiveBlocks(target, created);
  if (created) leftovers.file(target);
  if (received != 0) return received;
  if (const int r = receiver.checkSize(target, protectedMode)) return r;
  job.localPath = target;
  job.finalMode = t.mode();
  return 0;
}

}  // namespace

void receiveProc(Transfer& t, SingleDownload& job) {
  const ProtectedMode protectedMode;
  Leftovers leftovers(protectedMode.active());
  const ActiveRequest active(t, job.handles.request.get());
  const int r = receiveFile(t, job, protectedMode.active(), leftovers);
  if (r == 0) {
    leftovers.keep();
    t.finishOk();
    return;
  }
  job.control.setErrorCode(r, job.xaddr);
  leftovers.removeAll();
  t.finishFail(job.failResult);
}

// ---- MultiFileDownload --------------------------------------------------------------------

namespace {

// One entry of the list, from the session lookup to the target.
int receiveEntry(Transfer& t, MultiDownload& job, const std::string& entry, bool protectedMode,
                 Leftovers& leftovers) {
  FileAccess& control = job.control;
  const ControlState& state = control.state();
  auto reduced = targetName(entry);
  if (!reduced) return kErrWriteFile;
  std::string name = std::move(*reduced);
  if (control.lookup().ConnectSession() != 0)
    return control.error().lastErrCode != 0 ? control.error().lastErrCode : kErrUnknown;
  std::string address;
  if (const int r = buildRequestAddress(control.lookup(), state.path, state.qs, entry, address))
    return r;
  control.state().requestAddress = address;
  HttpHandles handles;
  if (const int r = ConnectWinInet(state.hostName, state.port, address, handles)) return r;
  const ActiveRequest active(t, handles.request.get());
  Receiver receiver(t, control, *handles.request);
  if (const int r = receiver.sendRequest()) return r;
  if (const int r = receiver.receiveFileInfo(name)) return r;

  std::string folder = job.downloadDir;
  if (!folder.ends_with('\\') && !folder.ends_with('/')) folder += '\\';
  const std::string target = folder + name;
  if (target.size() > kFilePathMax) return kErrWriteFile;

  // The browser cannot write there: received in the working folder, checked, then copied.
  if (protectedMode && CheckVistaWritablePath(target.c_str()) == 0)
    return receiveThroughWorkingFolder(receiver, target, protectedMode, leftovers);

  // A temporary file of our own beside the target, renamed over it once complete.
  auto part = plat::createTempFile(job.downloadDir, kPartPrefix);
  if (!part) return kErrOpenFile;
  leftovers.file(*part);
  bool created = false;
  const int received = receiver.receiveBlocks(*part, created);
  if (received != 0) return received;
  if (const int r = receiver.checkSize(*part, protectedMode)) return r;
  if (!plat::moveFile(*part, target, /*replaceExisting=*/true)) return kErrWriteFile;
  return 0;
}

void appendFailed(std::string& failed, std::string_view text) {
  const std::size_t room = kFailedListMax - std::min(failed.size(), kFailedListMax);
  failed.append(text.substr(0, room));
}

}  // namespace

void multiReceiveProc(Transfer& t, MultiDownload& job) {
  const ProtectedMode protectedMode;
  std::vector<std::string> entries;
  for (std::size_t at = 0;;) {
    const auto bar = job.list.find(kListSeparator, at);
    entries.push_back(job.list.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    const std::string_view name = lastPathPart(entry);  // the display name
    t.showFileName(name);
    t.setFilesLeft(static_cast<int>(entries.size() - i - 1));
    Leftovers leftovers(protectedMode.active());
    const int r = receiveEntry(t, job, entry, protectedMode.active(), leftovers);
    if (r == 0) {
      leftovers.keep();
      continue;
    }
    job.control.setErrorCode(r, job.control.state().xaddr);
    leftovers.removeAll();
    appendFailed(job.failed, name);
    const bool entriesLeft = i + 1 < entries.size();
    if ((job.option & option::ContinueAfterFailure) != 0 && entriesLeft &&
        r != kErrCancelDownloadFile) {
      appendFailed(job.failed, std::string_view(&kListSeparator, 1));
      continue;
    }
    t.finishFail(kResultFailed);
    return;
  }
  if (job.failed.empty()) {
    t.finishOk();
  } else {
    t.finishFail(kErrFileSizeMismatch);
  }
}

int buildRequestAddress(SessionLookup& lookup, std::string_view path, std::string_view qs,
                        std::string_view bUrl, std::string& address) {
  const std::string plain = downloadQueryText(qs, bUrl);
  char* text = nullptr;
  if (VRQZ_Encrypt_Base64(&lookup.transferSpec().spec(),
                          reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                          &text) != 0 ||
      text == nullptr) {
    VRSSL_Free(text);
    return kErrEncrypt;
  }
  const std::string encrypted(text);
  VRSSL_Free(text);
  address = uploadRequestAddress(path, lookup.sid(), encrypted);
  return address.size() > kRequestAddressMax ? kErrInputBigParam : 0;
}

}  // namespace qz::filectl
