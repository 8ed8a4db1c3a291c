// The transfer driver's HTTP steps and field texts; see qz/filectl/transfer.h (DataProcess and
// the progress dialog are in transfer_dialog.cpp).
#include "qz/filectl/transfer.h"

#include <array>

namespace qz::filectl {
namespace http = plat::http;

namespace {
constexpr DWORD kErrorIncorrectPassword = 12014;  // ERROR_INTERNET_INCORRECT_PASSWORD
constexpr std::size_t kFileNameFieldMax = 45;
}  // namespace

int ConnectWinInet(std::string_view host, int port, std::string_view address, HttpHandles& out) {
  // Drop the handles of an earlier call first, so that an error return leaves out closed rather
  // than holding a stale request.
  out.close();
  auto session = http::Session::open(kTransferUserAgent, http::Access::Preconfig);
  if (!session) return kErrInternetOpen;
  // Checked before the narrowing cast, which would otherwise wrap: 65616 would silently become
  // port 80.
  if (port < 0 || port > 65535) return kErrConnect;
  auto connection = session.value()->connect(host, static_cast<uint16_t>(port));
  if (!connection) {
    // A host the client refuses (CR, LF, NUL, a space, or characters that would change what the
    // address names) fails like a request that cannot be opened: nothing was sent.
    const DWORD e = connection.error();
    return e == QZ_ERROR_INVALID_PARAMETER || e == http::kErrorInvalidUrl ? kErrOpenRequest
                                                                         : kErrConnect;
  }
  auto request = connection.value()->openRequest(
      "POST", address, "HTTP/1.1", http::flags::NoCacheWrite | http::flags::KeepConnection);
  if (!request) return kErrOpenRequest;
  // Handed over only once all three steps succeeded, so the caller gets a complete set or nothing.
  out.internet = std::move(session.value());
  out.connection = std::move(connection.value());
  out.request = std::move(request.value());
  return 0;
}

// Up to 45 bytes the path is shown whole. A longer one keeps only its last part with the
// backslash, as in "..\report.txt"; that name is not shortened further.
std::string uploadFileNameField(std::string_view localPath) {
  if (localPath.size() <= kFileNameFieldMax) return std::string(localPath);
  const auto slash = localPath.rfind('\\');
  if (slash == std::string_view::npos) return std::string(localPath);
  return ".." + std::string(localPath.substr(slash));
}

// The target folder's last component wins when the option asks for it, then the default name, then
// the part of the URL after its last slash. A folder ending in a separator yields an empty text.
std::string downloadFileNameField(std::string_view bUrl, std::string_view defaultFileName,
                                  uint32_t option, std::string_view downloadDir) {
  if ((option & option::FullTargetPath) != 0 && !downloadDir.empty()) {
    auto cut = downloadDir.rfind('\\');
    // A forward slash counts only when the path has no backslash at all.
    if (cut == std::string_view::npos) cut = downloadDir.rfind('/');
    return std::string(cut == std::string_view::npos ? downloadDir : downloadDir.substr(cut + 1));
  }
  if (!defaultFileName.empty()) return std::string(defaultFileName);
  const auto slash = bUrl.rfind('/');
  return std::string(slash == std::string_view::npos ? bUrl : bUrl.substr(slash + 1));
}

int ProxyAuthentication(http::Request& request) {
  auto status = request.statusCode();
  if (!status) return kErrQueryStatus;
  if (*status != 401 && *status != 407) return 0;
  // Read the rest of the 401 or 407 page and discard it before the dialog, so the same request
  // handle can be sent again. A read error just ends the draining.
  std::array<char, 50> drop{};
  for (;;) {
    auto n = request.read(drop.data(), drop.size());
    if (!n || *n == 0) break;
  }
  const DWORD answer =
      http::errorDialog(nullptr, request, kErrorIncorrectPassword,
                        http::errordlg::FilterForErrors | http::errordlg::FlagsChangeOptions |
                            http::errordlg::FlagsGenerateData);
  // The caller must repeat the whole request, body included, as FileSender::run does by starting
  // again from the header.
  if (answer == http::kErrorForceRetry) return kAuthRetry;
  if (answer != 0) return kErrAuthDialog;
  // Zero means only that no retry was asked for. The status may still be 401 or 407, so callers
  // check statusIsSuccess afterwards.
  return 0;
}

bool statusIsSuccess(http::Request& request) {
  auto status = request.statusCode();
  return status && *status >= 200 && *status < 300;
}

}  // namespace qz::filectl
