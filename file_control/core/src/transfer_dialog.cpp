// DataProcess and the progress dialog (template 203): the worker on its own thread while the
// dialog runs modally, or synchronously inside a hidden dialog with option 0x40; the progress
// texts, Cancel, and the dialog result. See qz/filectl/transfer.h.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qz/filectl/transfer.h"
#include "qz/filectl/transfer_call.h"
#include "qz/plat/codepage.h"
#include "qz/plat/dialog.h"
#include "qz/plat/message.h"
#include "qz/plat/paint.h"
#include "qz/plat/thread.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "qzv/language.h"

namespace qz::filectl {
namespace http = plat::http;

namespace {

// The worker thread's requested stack (raised by the platform to its minimum).
constexpr std::size_t kWorkerStack = 8192;
// Catalogue texts of the progress statuses.
constexpr int kTextEncryptingInfo = 10235;
constexpr int kTextSendingFormat = 10236;
constexpr int kTextWaitingReply = 10237;
constexpr int kTextReceivingInfo = 10238;
constexpr int kTextReceivingFormat = 10239;
constexpr uint64_t kPercentFull = 100;
// The Cancel button's text in the template.
constexpr std::string_view kCancelText = "취소";

// ANSI text for the dialog (the UI takes UTF-8).
std::string shown(std::string_view ansi) {
  auto utf8 = plat::ansiToUtf8(ansi);
  return utf8 ? std::move(*utf8) : std::string();
}

std::string bounded(std::string_view text, std::size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

// floor(current * 100 / total) for any 64-bit amounts without overflow, at most 100; total > 0.
uint64_t percentOf(uint64_t total, uint64_t current) {
  if (current >= total) return kPercentFull;
  // current < total: add current 100 times modulo total and count the wraps.
  uint64_t percent = 0;
  uint64_t rest = 0;
  for (uint64_t i = 0; i < kPercentFull; ++i) {
    if (rest >= total - current) {
      rest -= total - current;
      ++percent;
    } else {
      rest += current;
    }
  }
  return percent;
}

// A catalogue format text with "%d" replaced by the number and "%%" by "%". The text is never
// used as a printf format.
std::string fillNumber(std::string_view format, uint64_t number) {
  std::string out;
  out.reserve(format.size() + 20);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (format[i + 1] == 'd') {
        out.append(std::to_string(number));
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

// What one progress status shows: the status text (ANSI) and, for the counting statuses, the
// bar position. Nothing for an unknown status or a counting status with a total of 0.
struct ProgressView {
  std::string text;
  std::optional<uint64_t> bar;
};

std::optional<ProgressView> progressView(int status, uint64_t total, uint64_t current, int files,
                                         int filesLeft) {
  int fixed = 0;
  switch (status) {
    case kStatusEncryptingInfo: fixed = kTextEncryptingInfo; break;
    case kStatusThree: fixed = kTextWaitingReply; break;
    case kStatusUploaded: fixed = kTextUploadDone; break;
    case kStatusReceivingInfo: fixed = kTextReceivingInfo; break;
    case kStatusDownloaded: fixed = kTextDownloadDone; break;
    default: break;
  }
  if (fixed != 0) return ProgressView{catalogueText(fixed), std::nullopt};

  const bool sending = status == kStatusSending || status == kStatusMultiSending;
  const bool receiving = status == kStatusReceiving || status == kStatusMultiReceiving;
  if (!sending && !receiving) return std::nullopt;
  if (total == 0) return std::nullopt;
  const uint64_t percent = percentOf(total, current);
  uint64_t bar = percent;
  if (status == kStatusMultiSending || status == kStatusMultiReceiving) {
    const int done = std::clamp(files - filesLeft - 1, 0, std::max(files - 1, 0));
    bar += static_cast<uint64_t>(done) * kPercentFull;
  }
  return ProgressView{fillNumber(catalogueText(sending ? kTextSendingFormat : kTextReceivingFormat),
                                 percent),
                      bar};
}

plat::DialogTemplate progressTemplate() {
  using plat::ControlKind;
  plat::DialogTemplate t;
  t.id = progressdlg::Template;
  t.controls = {
      {progressdlg::Description, ControlKind::Static, "", 0},
      {progressdlg::Heading, ControlKind::Static, "", 0},
      {progressdlg::FileName, ControlKind::Static, "", 0},
      {progressdlg::Bar, ControlKind::Static, "0", 0},
      {progressdlg::Status, ControlKind::Static, "", 0},
      {progressdlg::Cancel, ControlKind::Button, std::string(kCancelText), 0},
  };
  // Not awaitsUser: the dialog runs until the worker's final message or a Cancel ends it.
  return t;
}

// One DataProcess: the Transfer the worker sees and the dialog's state.
class ProgressTransfer final : public Transfer {
 public:
  ProgressTransfer(const TransferRequest& request, TransferState& state,
                   const TransferWorker& worker)
      : r_(request), state_(state), worker_(worker), mode_(request.mode),
        files_(std::max(request.files, 1)), filesLeft_(files_) {}

  int mode() const override { return mode_; }
  void setMode(int mode) override { mode_ = mode; }
  uint32_t option() const override { return r_.option; }
  HWND dialog() const override { return dialog_; }
  bool shouldContinue() const override { return state_.shouldContinue(); }

  void showProgress(int status, uint64_t total, uint64_t current) override {
    if (hidden()) return;
    auto view = progressView(status, total, current, files_, filesLeft_);
    if (!view) return;
    (void)plat::setDialogItemText(dialog_, progressdlg::Status, shown(view->text));
    if (view->bar) (void)plat::setDialogItemText(dialog_, progressdlg::Bar, std::to_string(*view->bar));
  }

  void showFileName(std::string_view name) override {
    const std::string text = bounded(name, kDisplayTextMax);
    state_.withDisplay([&](TransferState::Display& d) { d.fileNames = text; });
    (void)plat::setDialogItemText(dialog_, progressdlg::FileName, shown(text));
  }

  void repaint() override { (void)plat::invalidateWindow(dialog_); }

  void setFilesLeft(int left) override {
    filesLeft_ = left;
    state_.withDisplay([&](TransferState::Display& d) { d.filesLeft = left; });
  }

  void setActiveRequest(http::Request* request) override {
    std::lock_guard lock(requestMutex_);
    activeRequest_ = request;
  }

  void finishOk() override { finish(kMsgTransferOk, 0); }
  void finishFail(INT_PTR result) override { finish(kMsgTransferFail, result); }
  void finishAbort(int code) override { finish(kMsgTransferAbort, code); }

  // Runs the dialog and the worker; returns the dialog's result.
  INT_PTR run() {
    const HWND owner =
        (r_.option & option::OwnedByForeground) != 0 ? plat::foregroundWindow() : nullptr;
    const auto self = reinterpret_cast<LPARAM>(this);
    if (hidden()) {
      auto created = plat::createModelessDialog(progressTemplate(), owner, &procedure, self);
      if (!created) return kResultFailed;
      (void)plat::destroyWindow(*created);
      return hiddenResult_;
    }
    auto ended = plat::runModalDialog(progressTemplate(), owner, &procedure, self);
    stopWorker();
    if (userCancelled_ && r_.errors)
      r_.errors->setErrorCode(r_.mode == kTransferUpload ? kErrCancelSending : kErrCancelDownloadFile,
                              {});
    return ended ? *ended : kResultFailed;
  }

 private:
  static INT_PTR procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == plat::msg::InitDialog) {
      (void)plat::setWindowUserData(dialog, lParam);
      reinterpret_cast<ProgressTransfer*>(lParam)->onInit(dialog);
      return QZ_TRUE;
    }
    auto data = plat::windowUserData(dialog);
    auto* self = data ? reinterpret_cast<ProgressTransfer*>(*data) : nullptr;
    if (!self) return QZ_FALSE;
    switch (message) {
      case plat::msg::Command: {
        const int id = plat::lowWord(wParam);
        // Esc and the close box come as IDCANCEL and act as the Cancel button.
        if (id != progressdlg::Cancel && id != plat::button::Cancel) return QZ_FALSE;
        self->state_.cancel();
        self->userCancelled_ = true;
        (void)plat::endDialog(dialog, kResultCancel);
        return QZ_TRUE;
      }
      case kMsgTransferOk:
      case kMsgTransferFail:
      case kMsgTransferAbort:
        if (message == kMsgTransferOk && !self->hidden()) {
          const int done = self->r_.mode == kTransferUpload ? kTextUploadDone : kTextDownloadDone;
          (void)plat::setDialogItemText(dialog, progressdlg::Status, shown(catalogueText(done)));
        }
        (void)plat::endDialog(dialog, self->finalResult(message, static_cast<INT_PTR>(wParam)));
        return QZ_TRUE;
      default:
        return QZ_FALSE;
    }
  }

  void onInit(HWND dialog) {
    dialog_ = dialog;
    const bool upload = r_.mode == kTransferUpload;
    (void)plat::setWindowText(dialog,
                              shown(catalogueText(upload ? kTextUploadTitle : kTextDownloadTitle)));
    (void)plat::setDialogItemText(
        dialog, progressdlg::Heading,
        shown(catalogueText(upload ? kTextUploadHeading : kTextDownloadHeading)));
    if (upload && multiFile())
      (void)plat::setDialogItemText(dialog, progressdlg::Cancel,
                                    shown(catalogueText(kTextCancelButton)));
    std::string description;
    std::string fileName;
    state_.withDisplay([&](TransferState::Display& d) {
      description = d.description;
      fileName = d.fileNames;
    });
    if (!hidden()) (void)plat::setDialogItemText(dialog, progressdlg::Description, shown(description));
    (void)plat::setDialogItemText(dialog, progressdlg::FileName, shown(fileName));

    if (hidden()) {
      // The worker runs here, on the calling thread; its final message gives the result at once.
      worker_(*this);
      (void)plat::endDialog(dialog, hiddenResult_);
      return;
    }
    auto started = plat::Thread::start(
        [this]() -> DWORD {
          (void)plat::ensureMessageQueue();
          worker_(*this);
          // A worker that ended without its final message would leave the dialog open for good.
          if (!finished_) finishFail(kResultFailed);
          return 0;
        },
        kWorkerStack);
    if (!started) {
      if (r_.errors) r_.errors->setErrorCode(kErrThreadStart, {});
      (void)plat::endDialog(dialog, kErrThreadStart);
      return;
    }
    thread_ = std::move(*started);
  }

  // The worker's final message: posted to the dialog, or with option 0x40 taken at once.
  void finish(UINT message, INT_PTR parameter) {
    finished_ = true;
    if (hidden()) {
      hiddenResult_ = finalResult(message, parameter);
      return;
    }
    (void)plat::postMessage(dialog_, message, static_cast<WPARAM>(parameter), 0);
  }

  // The dialog result of a final message (setting the error an abort carries).
  INT_PTR finalResult(UINT message, INT_PTR parameter) {
    switch (message) {
      case kMsgTransferOk:
        return kResultOk;
      case kMsgTransferFail: {
        const int code = r_.lastErrCode ? r_.lastErrCode() : 0;
        return code == kErrCancelSending || code == kErrCancelDownloadFile ? kResultCancel
                                                                           : parameter;
      }
      default: {
        const int code = static_cast<int>(parameter);
        if (code == kErrNoGatewayAnswer) return kResultNoAnswer;
        if (r_.errors) r_.errors->setErrorCode(code, {});
        return code == kErrCancelSending ? kResultCancel : code;
      }
    }
  }

  // The dialog has ended: a worker still running is told to stop, its blocked HTTP call is
  // cancelled, and it is joined.
  void stopWorker() {
    if (!thread_.valid()) return;
    if (!thread_.ended()) {
      state_.cancel();
      std::lock_guard lock(requestMutex_);
      if (activeRequest_) activeRequest_->cancel();
    }
    (void)thread_.wait(plat::kWaitForever);
  }

  const TransferRequest& r_;
  TransferState& state_;
  const TransferWorker& worker_;
  std::atomic<int> mode_;
  const int files_;
  std::atomic<int> filesLeft_;
  std::atomic<HWND> dialog_{nullptr};
  std::mutex requestMutex_;
  http::Request* activeRequest_ = nullptr;  // guarded by requestMutex_; owned by the worker
  plat::Thread thread_;
  std::atomic<bool> finished_{false};   // the worker sent its final message
  bool userCancelled_ = false;          // the dialog's thread only
  INT_PTR hiddenResult_ = kResultFailed;  // option 0x40: the final message's result
};

}  // namespace

INT_PTR DataProcess(ModuleState& module, const TransferRequest& request,
                    const TransferWorker& worker) {
  TransferState& state = module.transfer;
  // The control object owns the transfer; a request without one is keyed by itself.
  const void* owner = request.owner ? request.owner : &request;
  if (state.tryBegin(owner, request.mode, request.option) != 0) {
    if (request.errors) request.errors->setErrorCode(kErrThreadStart, {});
    return kErrThreadStart;
  }
  state.withDisplay([&](TransferState::Display& d) {
    d.description = bounded(request.description, kDisplayTextMax);
    d.fileNames = bounded(request.fileNameField, kDisplayTextMax);
    d.files = std::max(request.files, 1);
    d.filesLeft = d.files;
  });
  INT_PTR result = kResultFailed;
  {
    ProgressTransfer transfer(request, state, worker);
    result = transfer.run();
  }
  state.end(owner);
  return result;
}

}  // namespace qz::filectl
