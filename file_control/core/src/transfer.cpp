// The transfer driver; see qz/filectl/transfer.h.
#include "qz/filectl/transfer.h"

#include <array>

namespace qz::filectl {
namespace http = plat::http;

namespace {
constexpr DWORD kErrorIncorrectPassword = 12014;  // ERROR_INTERNET_INCORRECT_PASSWORD
constexpr std::size_t kFileNameFieldMax = 45;
}  // namespace

int ConnectWinInet(std::string_view host, int port, std::string_view address, HttpHandles& out) {
  out.close();
  auto session = http::Session::open(kTransferUserAgent, http::Access::Preconfig);
  if (!session) return kErrInternetOpen;
  if (port < 0 || port > 65535) return kErrConnect;
  auto connection = session.value()->connect(host, static_cast<uint16_t>(port));
  if (!connection) return kErrConnect;
  auto request = connection.value()->openRequest(
      "POST", address, "HTTP/1.1", http::flags::NoCacheWrite | http::flags::KeepConnection);
  if (!request) return kErrOpenRequest;
  out.internet = std::move(session.value());
  out.connection = std::move(connection.value());
  out.request = std::move(request.value());
  return 0;
}

std::string uploadFileNameField(std::string_view localPath) {
  if (localPath.size() <= kFileNameFieldMax) return std::string(localPath);
  const auto slash = localPath.rfind('\\');
  if (slash == std::string_view::npos) return std::string(localPath);
  return ".." + std::string(localPath.substr(slash));
}

int ProxyAuthentication(http::Request& request) {
  auto status = request.statusCode();
  if (!status) return kErrQueryStatus;
  if (*status != 401 && *status != 407) return 0;
  std::array<char, 50> drop{};
  for (;;) {
    auto n = request.read(drop.data(), drop.size());
    if (!n || *n == 0) break;
  }
  const DWORD answer =
      http::errorDialog(nullptr, request, kErrorIncorrectPassword,
                        http::errordlg::FilterForErrors | http::errordlg::FlagsChangeOptions |
                            http::errordlg::FlagsGenerateData);
  if (answer == http::kErrorForceRetry) return kAuthRetry;
  if (answer != 0) return kErrAuthDialog;
  return 0;
}

bool statusIsSuccess(http::Request& request) {
  auto status = request.statusCode();
  return status && *status >= 200 && *status < 300;
}

// ---- DataProcess ------------------------------------------------------------------------------
// Provisional: runs the worker synchronously without a dialog (as option 0x40 does) until the
// progress dialog is in.
namespace {

class SyncTransfer final : public Transfer {
 public:
  SyncTransfer(const TransferRequest& r, TransferState& state) : r_(r), state_(state) {}
  int mode() const override { return mode_; }
  void setMode(int mode) override { mode_ = mode; }
  uint32_t option() const override { return r_.option; }
  HWND dialog() const override { return nullptr; }
  bool shouldContinue() const override { return state_.shouldContinue(); }
  void showProgress(int, uint64_t, uint64_t) override {}
  void showFileName(std::string_view) override {}
  void repaint() override {}
  void setFilesLeft(int) override {}
  void setActiveRequest(http::Request*) override {}
  void finishOk() override { result_ = kResultOk; }
  void finishFail(INT_PTR result) override {
    const int code = r_.lastErrCode ? r_.lastErrCode() : 0;
    result_ = (code == kErrCancelSending || code == kErrCancelDownloadFile) ? kResultCancel
                                                                           : result;
  }
  void finishAbort(int code) override {
    if (code == kErrNoGatewayAnswer) {
      result_ = kResultNoAnswer;
      return;
    }
    if (r_.errors) r_.errors->setErrorCode(code, {});
    result_ = code == kErrCancelSending ? kResultCancel : code;
  }
  INT_PTR result() const { return result_; }

 private:
  const TransferRequest& r_;
  TransferState& state_;
  int mode_ = r_.mode;
  INT_PTR result_ = kResultFailed;
};

}  // namespace

INT_PTR DataProcess(ModuleState& module, const TransferRequest& request,
                    const TransferWorker& worker) {
  TransferState& state = module.transfer;
  if (state.tryBegin(request.owner, request.mode, request.option) != 0) {
    if (request.errors) request.errors->setErrorCode(kErrThreadStart, {});
    return kErrThreadStart;
  }
  SyncTransfer transfer(request, state);
  worker(transfer);
  state.end(request.owner);
  return transfer.result();
}

}  // namespace qz::filectl
