// Encrypted uploads; see qz/filectl/upload.h.
//
// One file is one POST whose body is the session id line, the encrypted file information line
// and one encrypted line per 3000-byte block. The body length is announced before the first
// byte is sent and the sender counts what it writes: a body that does not come out at exactly
// the announced length is a failure (-305), never a silently short or long request.
#include "qz/filectl/upload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "qz/common/sfe.h"
#include "qz/filectl/text.h"
#include "qz/filectl/transfer_call.h"
#include "qz/filectl/upload_wire.h"
#include "qz/plat/fs.h"
#include "qzv/channel.h"
#include "qzv/language.h"
#include "qzv/util.h"

namespace qz::filectl {
namespace http = plat::http;

namespace {

constexpr std::size_t kReplyChunk = 255;           // bytes read from the reply at a time
constexpr std::size_t kReplyKeptMax = 64 * 1024;   // reply bytes kept (the rest is read, dropped)
constexpr int kForceRetryLimit = 16;               // repeats of a call that asks to be repeated
constexpr INT_PTR kResultSomeFilesFailed = -13;    // MSG_TRANSFER_FAIL of a multi-file run
constexpr std::string_view kReplyOk = "OK";
constexpr std::string_view kCancelledResult = "CANCEL";
constexpr char kListSeparator = '|';

// Argument positions after the shared ones (declaration order of the interface table).
enum UploadArg : std::size_t {
  kArgFileName = 5,
  kArgDesc = 6,
  kArgOption = 7,
};

// The error of a reply that is not a success: its "SFE" number, else 24.
int failureOfReply(std::string_view body) {
  return common::uploadReplyErrorNumber(body).value_or(kErrNoGatewayAnswer);
}

// VRQZ_Encrypt_Base64 into a text; 0 or -1001.
int encryptLine(const CipherSpec& spec, const void* plain, std::size_t n, std::string& line) {
  char* text = nullptr;
  const int r = VRQZ_Encrypt_Base64(&spec, static_cast<const uint8_t*>(plain), n, &text);
  if (r != 0 || text == nullptr) {
    VRSSL_Free(text);
    return kErrEncrypt;
  }
  line.assign(text);
  VRSSL_Free(text);
  return 0;
}

// The name part of a local path: after its last "\" (the whole path without one).
std::string_view fileNameOf(std::string_view path) {
  const auto slash = path.rfind('\\');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The display name of a multi-file entry: after its last "/" or "\".
std::string_view displayNameOf(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The request address of the current session: 0, -1001 (qs not encrypted) or -850 (longer than
// the address field).
int buildRequestAddress(FileAccess& control, std::string_view path, std::string_view qs,
                        std::string& address) {
  SessionLookup& lookup = control.lookup();
  std::string encrypted;
  if (!qs.empty()) {
    if (const int r = encryptLine(lookup.transferSpec().spec(), qs.data(), qs.size(), encrypted))
      return r;
  }
  address = uploadRequestAddress(path, lookup.sid(), encrypted);
  if (address.size() > kRequestAddressMax) return kErrInputBigParam;
  return 0;
}

// One file of an upload on its open request.
class FileSender {
 public:
  FileSender(Transfer& transfer, FileAccess& control, http::Request& request,
             std::string localPath)
      : t_(transfer), control_(control), request_(request), localPath_(std::move(localPath)) {}

  // The upload (header, session id, file information, blocks, end) and the response; after a
  // proxy authentication retry everything is sent again from the header: 0 with the response
  // kept in the control, or the error code.
  int run() {
    for (;;) {
      int r = sendOnce();
      if (r != 0) return r;
      if (!t_.shouldContinue()) return kErrCancelSending;
      r = ProxyAuthentication(request_);
      if (r == kAuthRetry) continue;
      if (r != 0) return r;
      return AcceptResponse();
    }
  }

 private:
  int sendOnce() {
    if (int r = SendUploadHeader()) return r;
    if (int r = SendSid()) return r;
    if (int r = SendEncFileInfo()) return r;
    if (int r = SendEncFileBlocks()) return r;
    return SendEnd();
  }

  const CipherSpec& spec() { return control_.lookup().transferSpec().spec(); }

  int SendUploadHeader() {
    if (!t_.shouldContinue()) return kErrCancelSending;
    auto file = plat::File::open(localPath_, plat::FileAccess::Read,
                                 plat::CreateDisposition::OpenExisting);
    if (!file) return kErrOpenFile;
    auto size = file->size();
    if (!size) return kErrFileSize;
    size_ = *size;
    std::string info = std::to_string(size_) + ";" + std::string(fileNameOf(localPath_));
    if (info.size() > kFileInfoMax) return kErrInputBigParam;
    control_.state().fileInfo = std::move(info);
    blocks_ = (size_ + kUploadBlockSize - 1) / kUploadBlockSize;
    announced_ = announcedBodyLength(control_.lookup().sid().size(),
                                     control_.state().fileInfo.size(), size_,
                                     spec().hash_algorithm);
    (void)file->close();
    written_ = 0;
    for (int attempt = 0;; ++attempt) {
      const auto started = request_.sendRequestEx({}, announced_);
      if (started) return 0;
      if (started.error() != http::kErrorForceRetry || attempt >= kForceRetryLimit)
        return kErrSendRequest;
    }
  }

  // One body line and its line feed, counted against the announced length.
  int writeLine(std::string line) {
    line.push_back('\n');
    if (written_ + line.size() > announced_) return kErrSendRequest;
    for (int attempt = 0;; ++attempt) {
      const auto n = request_.write(line.data(), line.size());
      if (n && *n == line.size()) break;
      if (n || n.error() != http::kErrorForceRetry || attempt >= kForceRetryLimit)
        return kErrSendRequest;
    }
    written_ += line.size();
    return 0;
  }

  int SendSid() {
    if (!t_.shouldContinue()) return kErrCancelSending;
    return writeLine(control_.lookup().sid());
  }

  int SendEncFileInfo() {
    if (!t_.shouldContinue()) return kErrCancelSending;
    if (!t_.hidden()) t_.showProgress(kStatusEncryptingInfo, 0, 0);
    const std::string& info = control_.state().fileInfo;
    std::string line;
    if (int r = encryptLine(spec(), info.data(), info.size(), line)) return r;
    return writeLine(std::move(line));
  }

  // Reads up to one block (fewer only at the end of the file or of the announced size).
  plat::Result<std::size_t> readBlock(plat::File& file, std::vector<uint8_t>& block,
                                      uint64_t left) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, kUploadBlockSize));
    std::size_t have = 0;
    while (have < want) {
      auto n = file.read(block.data() + have, want - have);
      if (!n) return n;
      if (*n == 0) break;
      have += *n;
    }
    return have;
  }

  int SendEncFileBlocks() {
    if (!t_.shouldContinue()) return kErrCancelSending;
    auto file = plat::File::open(localPath_, plat::FileAccess::Read,
                                 plat::CreateDisposition::OpenExisting);
    if (!file) return kErrOpenFile;
    std::vector<uint8_t> block(kUploadBlockSize);
    const int status = t_.multiFile() ? kStatusMultiSending : kStatusSending;
    uint64_t sent = 0;
    for (uint64_t number = 1;; ++number) {
      // The file is sent up to the size its information line announced.
      auto n = readBlock(*file, block, size_ - sent);
      if (!n) return kErrReadFile;
      if (*n == 0) return 0;
      std::string line;
      if (int r = encryptLine(spec(), block.data(), *n, line)) return r;
      if (!t_.hidden()) t_.showProgress(status, blocks_, number);
      if (int r = writeLine(std::move(line))) return r;
      sent += *n;
      if (*n < kUploadBlockSize) return 0;
      if (!t_.shouldContinue()) return kErrCancelSending;
    }
  }

  int SendEnd() {
    if (!t_.shouldContinue()) return kErrCancelSending;
    // A file that shrank since its size was taken leaves the body short of its announcement.
    if (written_ != announced_) return kErrSendRequest;
    return request_.endRequest() ? 0 : kErrEndRequest;
  }

  int AcceptResponse() {
    if (!t_.shouldContinue()) return kErrCancelSending;
    std::string body;
    std::array<char, kReplyChunk> chunk{};
    for (int retries = 0;;) {
      const auto n = request_.read(chunk.data(), chunk.size());
      if (!n) {
        if (n.error() == http::kErrorForceRetry && ++retries <= kForceRetryLimit) continue;
        return kErrReadReply;
      }
      if (*n == 0) break;
      const std::size_t keep = std::min(*n, kReplyKeptMax - body.size());
      body.append(chunk.data(), keep);
    }
    // After the authentication step a status outside 2xx is the gateway's failure, whatever
    // its page says.
    if (!statusIsSuccess(request_)) return failureOfReply(body);
    if (const int r = classifyUploadReply(body)) return r;
    control_.state().transferResponse = std::move(body);
    return 0;
  }

  Transfer& t_;
  FileAccess& control_;
  http::Request& request_;
  std::string localPath_;
  uint64_t size_ = 0;
  uint64_t blocks_ = 0;
  uint64_t announced_ = 0;
  uint64_t written_ = 0;
};

// Runs one file on open handles, the request registered with the driver while it is in use.
int sendFileOn(Transfer& t, FileAccess& control, HttpHandles& handles,
               const std::string& localPath) {
  t.setActiveRequest(handles.request.get());
  const int r = FileSender(t, control, *handles.request, localPath).run();
  t.setActiveRequest(nullptr);
  // A cancel aborts the request under the step that was waiting on it: whatever that step
  // reported, the file ended by the cancel.
  if (r != 0 && !t.shouldContinue()) return kErrCancelSending;
  return r;
}

// send_proc: the one file of FileUploadExWithCP on the method's handles.
void sendProc(Transfer& t, FileAccess& control, HttpHandles& handles,
              const std::string& localPath) {
  if (!t.hidden()) t.repaint();
  const int r = sendFileOn(t, control, handles, localPath);
  if (r == 0) {
    t.finishOk();
    return;
  }
  control.setErrorCode(r, control.state().xaddr);
  t.finishFail(kResultFailed);
}

// The entries of a multi-file list (empty entries are no files and are skipped).
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = std::min(list.find(kListSeparator, start), list.size());
    if (end > start) entries.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// The failed files of a multi-file run, at most kFailedListMax bytes: names are added whole;
// from the first name that does not fit on, none is added (the run still reports failure).
class FailedList {
 public:
  void add(std::string_view name) {
    if (full_ || text_.size() + name.size() > kFailedListMax) {
      full_ = true;
      return;
    }
    text_.append(name);
  }
  void separate() {
    if (full_ || text_.size() + 1 > kFailedListMax) {
      full_ = true;
      return;
    }
    text_.push_back(kListSeparator);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool full_ = false;
};

// multi_send_proc: every entry of the list with its own session lookup and request.
void multiSendProc(Transfer& t, FileAccess& control, const std::vector<std::string>& entries,
                   FailedList& failed) {
  ControlState& state = control.state();
  bool anyFailed = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!t.shouldContinue()) {
      control.setErrorCode(kErrCancelSending, state.xaddr);
      t.finishFail(kResultFailed);
      return;
    }
    const std::string& entry = entries[i];
    const std::string_view name = displayNameOf(entry);
    t.showFileName(name);
    t.setFilesLeft(static_cast<int>(entries.size() - i - 1));

    int r = 0;
    HttpHandles handles;
    if (control.lookup().ConnectSession() != 0) {
      r = control.error().lastErrCode != 0 ? control.error().lastErrCode : kErrUnknown;
    } else if ((r = buildRequestAddress(control, state.path, state.qs, state.requestAddress))) {
      control.setErrorCode(r, state.xaddr);
    } else if ((r = ConnectWinInet(state.hostName, state.port, state.requestAddress, handles))) {
      control.setErrorCode(r, state.xaddr);
    } else if ((r = sendFileOn(t, control, handles, entry))) {
      control.setErrorCode(r, state.xaddr);
    }
    handles.close();
    if (r == 0) continue;

    anyFailed = true;
    failed.add(name);
    const bool more = i + 1 < entries.size();
    if ((t.option() & option::ContinueAfterFailure) && more && r != kErrCancelSending) {
      failed.separate();
      continue;
    }
    t.finishFail(kResultFailed);
    return;
  }
  if (anyFailed) {
    t.finishFail(kResultSomeFilesFailed);
  } else {
    t.finishOk();
  }
}

// The text result of a finished single upload.
std::string uploadResult(std::string response) {
  if (response.empty()) return {};
  (void)VRQZ_TrimString(response.data());
  response.resize(std::strlen(response.c_str()));
  if (response == kReplyOk) return response;
  const auto first = response.find('\n');
  if (first == std::string::npos) return {};
  std::string second = response.substr(first + 1, response.find('\n', first + 1) - first - 1);
  if (!second.empty() && second.back() == '\r') second.pop_back();
  return second;
}

}  // namespace

int classifyUploadReply(std::string_view body) {
  // An error report stays one when its text happens to hold "OK" ("SFE12 TOKEN EXPIRED").
  if (!common::uploadReplyIsErrorReport(body) && body.find(kReplyOk) != std::string_view::npos)
    return 0;
  return failureOfReply(body);
}

void fileUploadExWithCP(FileAccess& control, CallArgs& args, com::Variant& result) {
  setTextResult(result, {});
  ControlState& state = control.state();
  keepTransferCall(control, args);
  state.filePath = args[kArgFileName].bytes;
  const uint32_t options = static_cast<uint32_t>(args[kArgOption].value);

  if (CheckRelativePath(state.path)) {
    control.setErrorCode(kErrRelativePath, state.xaddr);
    return;
  }
  if (control.lookup().ConnectSession() != 0) return;
  if (const int r = buildRequestAddress(control, state.path, state.qs, state.requestAddress)) {
    control.setErrorCode(r, state.xaddr);
    return;
  }
  HttpHandles handles;
  if (const int r = ConnectWinInet(state.hostName, state.port, state.requestAddress, handles)) {
    control.setErrorCode(r, state.xaddr);
    return;
  }
  const std::string localPath = state.filePath;
  const TransferRequest request = makeTransferRequest(
      control, kTransferUpload, options, args[kArgDesc].bytes, uploadFileNameField(localPath), 1);
  const INT_PTR outcome = DataProcess(control.module(), request, [&](Transfer& t) {
    sendProc(t, control, handles, localPath);
  });
  handles.close();

  std::string response = std::move(state.transferResponse);
  state.transferResponse.clear();
  if (outcome == kResultCancel) {
    setTextResult(result, kCancelledResult);
  } else if (outcome == kResultOk) {
    setTextResult(result, uploadResult(std::move(response)));
  }
}

void multiFileUpload(FileAccess& control, CallArgs& args, com::Variant& result) {
  setTextResult(result, {});
  ControlState& state = control.state();
  if (args[kArgFileName].bytes.empty()) {
    control.setErrorCode(kErrInputNull);
    return;
  }
  keepTransferCall(control, args);
  const uint32_t options = static_cast<uint32_t>(args[kArgOption].value) | option::MultiFile;
  if (CheckRelativePath(state.path)) {
    control.setErrorCode(kErrRelativePath, state.xaddr);
    return;
  }
  const std::vector<std::string> entries = splitList(args[kArgFileName].bytes);
  if (entries.empty()) {
    control.setErrorCode(kErrInputNull);
    return;
  }
  FailedList failed;
  const TransferRequest request =
      makeTransferRequest(control, kTransferUpload, options, args[kArgDesc].bytes,
                          std::string(displayNameOf(entries.front())),
                          static_cast<int>(entries.size()));
  const INT_PTR outcome = DataProcess(control.module(), request, [&](Transfer& t) {
    multiSendProc(t, control, entries, failed);
  });
  state.transferResponse.clear();
  if (outcome == kResultCancel) {
    setTextResult(result, kCancelledResult);
  } else if (outcome == kResultOk) {
    setTextResult(result, kReplyOk);
  } else {
    setTextResult(result, failed.text());
  }
}

}  // namespace qz::filectl
