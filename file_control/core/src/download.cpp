// Encrypted downloads: the script entry points; see qz/filectl/download.h.
//
// One file is one POST with an empty body whose address names the file (encrypted under the
// client key set); the answer is text lines under the server key set: an optional "FN=" name,
// the file information, then the data. The workers (download_workers.h) receive it with the
// receiving steps of download_receive.h.
#include "qz/filectl/download.h"

#include <algorithm>
#include <array>

#include "qz/filectl/download_local.h"
#include "qz/filectl/download_wire.h"
#include "qz/filectl/download_workers.h"
#include "qz/filectl/text.h"
#include "qz/filectl/transfer_call.h"
#include "qz/filectl/upload_wire.h"
#include "qz/plat/window.h"
#include "qzv/dialogs.h"
#include "qzv/language.h"
#include "qzv/util.h"

namespace qz::filectl {

namespace {

constexpr std::size_t kFileListMax = 4095;  // MultiFileDownload's list of addresses
constexpr std::size_t kFolderSize = 1024;   // FolderBrowse's answer
constexpr std::string_view kTextCancel = "CANCEL";
constexpr std::string_view kTextOk = "OK";

// Argument positions after the shared ones (declaration order of the interface table).
enum DownloadArg : std::size_t {
  kArgUrl = 5,
  kArgDir = 6,
  kArgDesc = 7,
  kArgDefFileName = 8,  // FileDownloadEx
  kArgOption = 9,       // FileDownloadEx
  kArgMultiOption = 8,  // MultiFileDownload
};

// Keeps the call's gateway, path, query, host, port and folder in the control and the lookup.
void keepCall(FileAccess& control, const CallArgs& args) {
  keepTransferCall(control, args);
  control.state().downloadDir = args[kArgDir].bytes;
}

}  // namespace

void fileDownloadEx(FileAccess& control, CallArgs& args, com::Variant& result) {
  setTextResult(result, {});
  keepCall(control, args);
  const ControlState& state = control.state();
  const std::string& bUrl = args[kArgUrl].bytes;
  const std::string& defFileName = args[kArgDefFileName].bytes;
  const auto options = static_cast<uint32_t>(args[kArgOption].value);

  if (CheckRelativePath(state.path)) {
    control.setErrorCode(kErrRelativePath, state.xaddr);
    return;
  }
  int mode = kModeAsk;
  if ((options & option::SaveWithoutAsking) != 0) {
    mode = kModeSave;
  } else if (hasDocumentExtension(bUrl) && (options & option::AskForDocuments) == 0) {
    mode = kModeShow;
  }
  if (control.lookup().ConnectSession() != 0) return;

  const auto name = targetName(defFileName.empty() ? lastPathPart(bUrl) : defFileName);
  if (!name) {
    control.setErrorCode(kErrWriteFile, state.xaddr);
    return;
  }
  std::string address;
  if (const int r = buildRequestAddress(control.lookup(), state.path, state.qs, bUrl, address)) {
    control.setErrorCode(r, state.xaddr);
    return;
  }
  control.state().requestAddress = address;
  HttpHandles handles;
  if (const int r = ConnectWinInet(state.hostName, state.port, address, handles)) {
    control.setErrorCode(r, state.xaddr);
    return;
  }

  SingleDownload job{control, handles, state.xaddr, state.downloadDir, options, *name};
  const TransferRequest request = makeTransferRequest(
      control, mode, options, args[kArgDesc].bytes,
      downloadFileNameField(bUrl, defFileName, options, state.downloadDir), 1);
  const INT_PTR outcome =
      DataProcess(control.module(), request, [&job](Transfer& t) { receiveProc(t, job); });
  handles.close();

  if (outcome == kResultCancel) {
    setTextResult(result, kTextCancel);
    return;
  }
  if (outcome != kResultOk) return;
  if (const int r = showOrOpen(job.finalMode, options, control.site().get(), job.localPath)) {
    control.setErrorCode(r, state.xaddr);
    return;
  }
  control.state().finalPath = job.localPath;
  setTextResult(result, job.localPath);
}

void multiFileDownload(FileAccess& control, CallArgs& args, com::Variant& result) {
  setTextResult(result, {});
  keepCall(control, args);
  const ControlState& state = control.state();
  const std::string& list = args[kArgUrl].bytes;
  auto options = static_cast<uint32_t>(args[kArgMultiOption].value);
  if (list.size() > kFileListMax) {
    control.setErrorCode(kErrInputBigParam, state.xaddr);
    return;
  }
  std::string folder = state.downloadDir;
  if (folder.empty()) {
    std::array<char, kFolderSize> chosen{};
    const std::string prompt = catalogueText(kTextFolderPrompt);
    const int r = FolderBrowse(plat::foregroundWindow(), prompt.c_str(), chosen.data(),
                               chosen.size());
    if (r != 0) {
      control.setErrorCode(r == QZV_DIALOG_CANCELLED ? kErrCancelDownloadFile : kErrFolderChoice,
                           state.xaddr);
      return;
    }
    folder = chosen.data();
    if (folder.size() > kFolderMax) {
      control.setErrorCode(kErrFolderChoice, state.xaddr);
      return;
    }
    control.state().downloadDir = folder;
  }
  if (CheckRelativePath(state.path)) {
    control.setErrorCode(kErrRelativePath, state.xaddr);
    return;
  }
  options |= option::MultiFile;
  const int files = 1 + static_cast<int>(std::count(list.begin(), list.end(), kListSeparator));
  MultiDownload job{control, list, folder, options, {}};
  const TransferRequest request =
      makeTransferRequest(control, kModeSave, options, args[kArgDesc].bytes, {}, files);
  const INT_PTR outcome =
      DataProcess(control.module(), request, [&job](Transfer& t) { multiReceiveProc(t, job); });
  if (outcome == kResultCancel) {
    setTextResult(result, kTextCancel);
  } else if (outcome == kResultOk) {
    setTextResult(result, kTextOk);
  } else {
    setTextResult(result, job.failed);
  }
}

}  // namespace qz::filectl
