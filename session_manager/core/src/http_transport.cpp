// `HttpTransport`: one handshake message of the channel as an HTTP POST through the system's
// proxy; see qz/sesmond/secure_connect.h.
#include <array>
#include <cstring>
#include <string>

#include "qz/plat/http.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/secure_connect.h"

namespace qz::sesmond {

namespace http = qz::plat::http;

int HttpTransport(const char* server, int port, const char* object, const char* request,
                  char response[QZV_HTTP_RESPONSE_SIZE]) {
  if (!server || !object || !request || !response || port < 1 || port > 65535)
    return kTransportNoConnection;
  // Session, connection, request.
  auto session = http::Session::open(kHttpAgent, http::Access::Preconfig);
  if (!session) return kTransportNoSession;
  auto connection = (*session)->connect(server, static_cast<uint16_t>(port), "", "");
  if (!connection) return kTransportNoConnection;
  auto opened = (*connection)->openRequest("POST", object, "HTTP/1.1",
                                           http::flags::NoCacheWrite |
                                               http::flags::KeepConnection);
  if (!opened) return kTransportNoRequest;
  http::Request& post = **opened;

  // Up to three sends; a resend the credential dialog asks for is not counted.
  int attempts = 0;
  int resends = 0;
  while (attempts < kTransportAttempts) {
    const auto sent = post.send({}, request);
    const DWORD answer =
        http::errorDialog(nullptr, post, sent ? 0 : sent.error(),
                          http::errordlg::FilterForErrors | http::errordlg::FlagsChangeOptions |
                              http::errordlg::FlagsGenerateData);
    if (answer == http::kErrorForceRetry && resends < kTransportMaxResends) {
      ++resends;
      continue;
    }
    ++attempts;
    if (!sent) break;  // no answer to read

    // The whole answer, in small reads; a longer one than the buffer is no answer at all.
    std::string body;
    bool readFailed = false;
    std::array<char, kTransportReadChunk> chunk{};
    for (;;) {
      auto got = post.read(chunk.data(), chunk.size());
      if (!got) {
        readFailed = true;
        break;
      }
      if (*got == 0) break;
      body.append(chunk.data(), *got);
      if (body.size() > QZV_HTTP_RESPONSE_SIZE) break;
    }
    if (readFailed) break;
    if (body.size() > kShortAnswerMax) {
      if (body.size() > QZV_HTTP_RESPONSE_SIZE) return kTransportNoAnswer;
      std::memset(response, 0, QZV_HTTP_RESPONSE_SIZE);
      std::memcpy(response, body.data(), body.size());
      return 0;
    }
  }
  // 5.
  return kTransportNoAnswer;
}

}  // namespace qz::sesmond
