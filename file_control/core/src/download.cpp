// Encrypted downloads; see qz/filectl/download.h.
//
// One file is one POST with an empty body whose address names the file (encrypted under the
// client key set); the answer is text lines under the server key set: an optional "FN=" name,
// the file information, then the data. The data goes into a file of this download's own (the
// working file, a file in a new temporary folder, or a temporary file beside the target), and
// only a complete file whose size matches the announced one becomes the target, so a failed
// download never leaves a partial file behind nor damages a file that was already there.
#include "qz/filectl/download.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "qz/elevation/uac_wrapper.h"
#include "qz/filectl/download_local.h"
#include "qz/filectl/download_wire.h"
#include "qz/filectl/text.h"
#include "qz/filectl/transfer_call.h"
#include "qz/filectl/upload_wire.h"
#include "qz/plat/file_dialog.h"
#include "qz/plat/fs.h"
#include "qz/plat/window.h"
#include "qzv/channel.h"
#include "qzv/dialogs.h"
#include "qzv/language.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"

namespace qz::filectl {
namespace http = plat::http;

namespace {

constexpr int kForceRetryLimit = 16;         // repeats of a call that asks to be repeated
constexpr int kFailedAnswerLinesMax = 64;    // lines of a failed answer searched for "SFE"
constexpr std::size_t kFileListMax = 4095;   // MultiFileDownload's list of addresses
constexpr std::size_t kWorkDirSize = 261;    // the working folder (260 characters and the zero)
constexpr std::size_t kFolderSize = 1024;    // FolderBrowse's answer
constexpr std::size_t kWriteChunk = 64 * 1024;  // received bytes written to the file at once
constexpr std::string_view kTextCancel = "CANCEL";
constexpr std::string_view kTextOk = "OK";
constexpr std::string_view kPartPrefix = "qzd";  // temporary files beside a multi-file target
constexpr char kListSeparator = '|';

// Argument positions after the shared ones (declaration order of the interface table).
enum DownloadArg : std::size_t {
  kArgUrl = 5,
  kArgDir = 6,
  kArgDesc = 7,
  kArgDefFileName = 8,  // FileDownloadEx
  kArgOption = 9,       // FileDownloadEx
  kArgMultiOption = 8,  // MultiFileDownload
};

std::optional<std::string> decryptLine(const CipherSpec& spec, const std::string& line) {
  uint8_t* bytes = nullptr;
  std::size_t n = 0;
  if (VRQZ_Decrypt_Base64(&spec, line.c_str(), &bytes, &n) != 0 || bytes == nullptr) return {};
  std::string plain(reinterpret_cast<const char*>(bytes), n);
  VRSSL_Free(bytes);
  return plain;
}

// The request address for one wanted file: 0, -1001 or -850 (longer than the address field).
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

// Protected mode for the duration of one worker: the elevation wrapper is initialised when the
// browser runs with low rights; when that fails the download goes on as if not protected.
class ProtectedMode {
 public:
  ProtectedMode() : active_(CheckVista(1) == 1 && qzUACInitialize() == 0) {}
  ~ProtectedMode() {
    if (active_) (void)qzUACUnInitialize();
  }
  ProtectedMode(const ProtectedMode&) = delete;
  ProtectedMode& operator=(const ProtectedMode&) = delete;
  bool active() const { return active_; }

 private:
  bool active_;
};

// Files and folders this download made, removed again unless the download succeeded.
class Leftovers {
 public:
  explicit Leftovers(bool protectedMode) : protected_(protectedMode) {}
  ~Leftovers() { removeAll(); }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  void file(std::string path) { files_.push_back(std::move(path)); }
  void folder(std::string path) { folders_.push_back(std::move(path)); }
  // The download succeeded: what is left stays (the target, the temporary folder of modes 2
  // and 3, which the suite's file clearing removes later).
  void keep() {
    files_.clear();
    folders_.clear();
  }
  void removeAll() {
    for (const auto& f : files_) removeFile(f, protected_);
    for (const auto& d : folders_) (void)plat::removeDirectory(d);
    keep();
  }
  static void removeFile(const std::string& path, bool protectedMode) {
    if (protectedMode) {
      (void)QKA_File_Delete4Vista(path.c_str());
    } else {
      (void)plat::deleteFile(path);
    }
  }

 private:
  bool protected_;
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
};

// The steps of one file's answer on its open request (shared by both workers).
class Receiver {
 public:
  Receiver(Transfer& transfer, FileAccess& control, http::Request& request)
      : t_(transfer), control_(control), request_(request) {}

  // SendDownloadHeader, SendEnd and ProxyAuthentication (again after the credential dialog),
  // then the status: an answer outside 2xx fails with its "SFE" number, else 24.
  int sendRequest() {
    for (;;) {
      if (!t_.shouldContinue()) return kErrCancelDownloadFile;
      plat::Status sent = request_.sendRequestEx({}, 0);
      for (int i = 0; !sent && sent.error() == http::kErrorForceRetry && i < kForceRetryLimit; ++i)
        sent = request_.sendRequestEx({}, 0);
      if (!sent) return unlessCancelled(kErrSendRequest);
      if (!t_.shouldContinue()) return kErrCancelDownloadFile;
      if (!request_.endRequest()) return unlessCancelled(kErrEndRequest);
      const int auth = ProxyAuthentication(request_);
      if (auth == kAuthRetry) continue;
      if (auth != 0) return unlessCancelled(auth);
      if (!statusIsSuccess(request_)) return failedAnswerCode();
      return 0;
    }
  }

  // SearchSession (the server key set decrypts the answer), then ReceiveEncFileInfo, and again
  // after an "FN=" line, whose name (reduced to one name) replaces `name`.
  int receiveFileInfo(std::string& name) {
    (void)control_.lookup().SearchSession();
    reader_.clear();
    if (!t_.hidden()) t_.showProgress(kStatusReceivingInfo, 0, 0);
    std::string plain;
    if (const int r = readPlainLine(plain)) return r;
    if (plain.starts_with("FN=")) {
      auto given = targetName(std::string_view(plain).substr(3));
      if (!given || given->size() > kFilePathMax) return kErrWriteFile;
      name = std::move(*given);
      t_.showFileName(name);
      if (const int r = readPlainLine(plain)) return r;
    }
    if (plain.size() > kFileInfoMax) plain.resize(kFileInfoMax);
    fileInfo_ = std::move(plain);
    return 0;
  }

  // ReceiveEncFileBlocks into path (created or replaced), until the announced size is reached
  // or the answer ends. `created` is set once the file exists.
  int receiveBlocks(const std::string& path, bool& created) {
    const std::optional<uint64_t> expected = announcedSize(fileInfo_);
    if (!expected) return kErrFileSizeMismatch;  // nothing to check the file against
    auto file = plat::File::open(path, plat::FileAccess::Write,
                                 plat::CreateDisposition::CreateAlways);
    if (!file) return kErrOpenFile;
    created = true;
    const int status = t_.multiFile() ? kStatusMultiReceiving : kStatusReceiving;
    uint64_t total = 0;
    std::string line;
    // Plain bytes are written in pieces of kWriteChunk rather than one write per line.
    std::string pending;
    pending.reserve(kWriteChunk + kLineCarryMax);
    auto flush = [&]() -> bool {
      if (pending.empty()) return true;
      auto written = file->write(pending.data(), pending.size());
      const bool ok = written && *written == pending.size();
      pending.clear();
      return ok;
    };
    do {
      if (!t_.shouldContinue()) return kErrCancelDownloadFile;
      if (const int r = reader_.readLine(source(), line)) return r;
      if (line.empty()) break;
      auto plain = decryptLine(spec(), line);
      if (!plain) return kErrDecrypt;
      pending += *plain;
      if (pending.size() >= kWriteChunk && !flush()) return kErrWriteFile;
      total += plain->size();
      if (!t_.hidden()) t_.showProgress(status, *expected, total);
    } while (total < *expected);
    if (!flush() || !file->close()) return kErrWriteFile;
    return 0;
  }

  // The size check of a received file.
  int checkSize(const std::string& path, bool protectedMode) const {
    if (protectedMode)
      return CheckDownloadedFile(path.c_str(), fileInfo_.c_str()) == 0 ? 0 : kErrFileSizeMismatch;
    const std::optional<uint64_t> expected = announcedSize(fileInfo_);
    auto size = plat::fileSize(path);
    if (!expected || !size || *size != *expected) return kErrFileSizeMismatch;
    return 0;
  }

 private:
  const CipherSpec& spec() { return control_.lookup().transferSpec().spec(); }

  int unlessCancelled(int code) const {
    return t_.shouldContinue() ? code : kErrCancelDownloadFile;
  }

  LineReader::Source source() {
    return [this](char* buffer, std::size_t size) -> int64_t {
      auto got = request_.read(buffer, size);
      for (int i = 0; !got && got.error() == http::kErrorForceRetry && i < kForceRetryLimit; ++i)
        got = request_.read(buffer, size);
      if (!got) return unlessCancelled(kErrReadReply);
      return static_cast<int64_t>(*got);
    };
  }

  int readPlainLine(std::string& plain) {
    std::string line;
    if (const int r = reader_.readLine(source(), line)) return r;
    auto decrypted = decryptLine(spec(), line);
    if (!decrypted) return kErrDecrypt;
    plain = std::move(*decrypted);
    return 0;
  }

  // The error of an answer outside 2xx: an "SFE" line in it, else 24.
  int failedAnswerCode() {
    reader_.clear();
    std::string line;
    bool last = false;
    for (int i = 0; i < kFailedAnswerLinesMax; ++i) {
      const int r = reader_.readLine(source(), line, &last);
      if (r == kErrLineTooLong) return kErrNoGatewayAnswer;
      if (r != 0) return r;
      if (last) return sfeCode(line).value_or(kErrNoGatewayAnswer);
    }
    return kErrNoGatewayAnswer;
  }

  Transfer& t_;
  FileAccess& control_;
  http::Request& request_;
  LineReader reader_;
  std::string fileInfo_;
};

// The worker's registration of its request, cleared on every way out.
class ActiveRequest {
 public:
  ActiveRequest(Transfer& t, http::Request* request) : t_(t) { t_.setActiveRequest(request); }
  ~ActiveRequest() { t_.setActiveRequest(nullptr); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  Transfer& t_;
};

// ---- FileDownloadEx -----------------------------------------------------------------------

// What FileDownloadEx hands its worker, and what the worker hands back.
struct SingleDownload {
  FileAccess& control;
  HttpHandles& handles;
  std::string xaddr;
  std::string downloadDir;
  uint32_t option = 0;
  std::string name;       // the file name (b_url's, the default one, or the gateway's)
  std::string localPath;  // the file's path after a success
  int finalMode = 0;
  INT_PTR failResult = kResultFailed;
};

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

// One file received, from the request to the file at its target (request, file information,
// open-or-save choice, target and working names, blocks, size check, move); 0 with
// job.localPath and job.finalMode set.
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

  std::string target, working;
  if (t.mode() == kModeAsk || t.mode() == kModeSave) {
    if ((job.option & option::FullTargetPath) != 0 && !job.downloadDir.empty()) {
      target = job.downloadDir;
    } else if (const int r = chooseSavePath(t, job, target)) {
      return r;
    }
    std::array<char, kWorkDirSize> workDir{};
    if (VRQZ_GetWorkDir(workDir.data(), workDir.size()) != 0) return kErrOpenFile;
    working = std::string(workDir.data()) + "\\" + job.name;
  } else {
    auto folder = makeTemporaryFolder();
    if (!folder) return kErrMakeTempDir;
    leftovers.folder(*folder);
    target = working = *folder + "\\" + job.name;
  }
  if (working.size() > kFilePathMax) return kErrWriteFile;

  if (!t.hidden()) t.repaint();
  bool created = false;
  const int received = receiver.receiveBlocks(working, created);
  if (created) leftovers.file(working);
  if (received != 0) return received;
  if (const int r = receiver.checkSize(working, protectedMode)) return r;

  // The move; a target that is the working file itself stays as it is.
  if (working != target) {
    const int copied = QKA_CopyFile(working.c_str(), target.c_str());
    if (copied < 0) return kErrWriteFile;
    if (copied == 0) Leftovers::removeFile(working, protectedMode);
  }
  job.localPath = target;
  job.finalMode = t.mode();
  return 0;
}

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

// Keeps the call's gateway, path, query, host, port and folder in the control and the lookup.
void keepCall(FileAccess& control, const CallArgs& args) {
  keepTransferCall(control, args);
  control.state().downloadDir = args[kArgDir].bytes;
}

// ---- MultiFileDownload --------------------------------------------------------------------

struct MultiDownload {
  FileAccess& control;
  std::string list;
  std::string downloadDir;
  uint32_t option = 0;
  std::string failed;  // the failed list (at most kFailedListMax bytes)
};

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

  bool created = false;
  if (protectedMode && CheckVistaWritablePath(target.c_str()) == 0) {
    // The browser cannot write there: receive in the working folder, then copy.
    std::array<char, kWorkDirSize> workDir{};
    if (VRQZ_GetWorkDir(workDir.data(), workDir.size()) != 0) return kErrOpenFile;
    const std::string working = std::string(workDir.data()) + "\\" + name;
    const int received = receiver.receiveBlocks(working, created);
    if (created) leftovers.file(working);
    if (received != 0) return received;
    if (QKA_CopyFile(working.c_str(), target.c_str()) != 0) return kErrWriteFile;
    Leftovers::removeFile(working, protectedMode);
    return receiver.checkSize(target, protectedMode);
  }

  // A temporary file of our own beside the target, renamed over it once complete.
  auto part = plat::createTempFile(job.downloadDir, kPartPrefix);
  if (!part) return kErrOpenFile;
  leftovers.file(*part);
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
