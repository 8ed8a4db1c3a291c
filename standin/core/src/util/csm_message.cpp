// VRQZ_SendMsgToCSM (QzvUtil): a window message for the session manager, carried as its
// SENDMESSAGE command over the loopback command protocol. The session manager is never started
// for it: when nothing listens, the message is dropped.
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qz/plat/socket.h"
#include "qzv/core/api.h"
#include "qzv/util.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSessionManagerPort = 3303;
constexpr auto kConnectTimeout = 3s;
// The session manager answers after its window handled the message; a handler that shows a
// notice may take a while, a session manager that hangs must not hang the caller.
constexpr auto kReplyTimeout = 30s;
constexpr auto kSendTimeout = 5s;
constexpr std::size_t kMaxLine = qz::common::kLineBufferSize - 1;

bool holdsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "COPYDATA=" line of a message: NONE, or kind$length$text of the data block at lParam.
int copyDataLine(UINT msg, LPARAM lParam, std::string& line) {
  line = "COPYDATA=";
  if (msg != QZV_WM_COPYDATA) {
    line += "NONE";
    return 0;
  }
  const auto* block = reinterpret_cast<const QzvCopyData*>(lParam);
  if (!block || (block->cbData > 0 && !block->lpData) || block->cbData > kMaxLine)
    return QZV_CSM_REFUSED;
  const std::string_view text(static_cast<const char*>(block->lpData), block->cbData);
  if (holdsLineBreakOrNul(text)) return QZV_CSM_REFUSED;
  line += std::to_string(block->dwData) + "$" + std::to_string(block->cbData) + "$";
  line += text;
  return 0;
}

int errorCodeLine(const char* line) {
  constexpr int kLowest = std::numeric_limits<int>::min();
  return qz::common::exactDecimal<int>(qz::common::trimWhiteSpace(line), kLowest, -1)
      .value_or(QZV_CSM_BAD_REPLY);
}

}  // namespace

QZV_API int qzv_VRQZ_SendMsgToCSM(UINT msg, WPARAM wParam, LPARAM lParam) {
  std::string copyData;
  if (int rc = copyDataLine(msg, lParam, copyData); rc != 0) return rc;
  if (copyData.size() > kMaxLine) return QZV_CSM_REFUSED;
  // The protocol's numbers are signed decimals ("PARAM=-1" switches the keystroke module off).
  const std::string request = "SENDMESSAGE\nMSG=" + std::to_string(static_cast<int>(msg)) +
                              "\nPARAM=" + std::to_string(static_cast<int>(wParam)) + "\n" +
                              copyData + "\n";

  qz::plat::SocketLibraryUse sockets;
  auto socket = qz::plat::Socket::tcp();
  if (!socket) return QZV_CSM_NOT_RUNNING;
  if (!socket->connect({qz::plat::kLoopbackAddress, kSessionManagerPort}, kConnectTimeout))
    return QZV_CSM_NOT_RUNNING;
  // Another local user could listen on the port first; our messages are for our own manager.
  if (auto same = qz::plat::peerIsSameUser(*socket); !same || !*same) return QZV_CSM_FOREIGN;
  if (!socket->setReceiveTimeout(kReplyTimeout) || !socket->setSendTimeout(kSendTimeout))
    return QZV_CSM_BAD_REPLY;

  if (qz::common::sendAll(socket->fd(), request) != static_cast<int64_t>(request.size()))
    return QZV_CSM_BAD_REPLY;
  char line[qz::common::kLineBufferSize];
  int got = qz::common::readProtocolLine(socket->fd(), line, sizeof line);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? QZV_CSM_TIMEOUT : QZV_CSM_BAD_REPLY;
  int result = QZV_CSM_BAD_REPLY;
  if (std::string_view(line) == "OK") {
    result = 0;
  } else if (std::string_view(line) == "ERROR") {
    got = qz::common::readProtocolLine(socket->fd(), line, sizeof line);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return QZV_CSM_TIMEOUT;
    result = got > 0 ? errorCodeLine(line) : QZV_CSM_BAD_REPLY;
  }
  // The client's closing line; the server reads it before it closes its end.
  (void)qz::common::sendAll(socket->fd(), std::string_view("OK\n"));
  return result;
}
QZV_SAME_SIGNATURE(VRQZ_SendMsgToCSM);
