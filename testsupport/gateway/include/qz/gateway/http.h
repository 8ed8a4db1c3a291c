// The reference gateway's HTTP/1.1 server core.
//
// Requests: request line, header fields, a body of exactly Content-Length bytes (bounded by
// maxBodyBytes; "Expect: 100-continue" is answered before the body is read; chunked bodies are
// not accepted). Answers always carry Content-Length. Connections are kept alive (HTTP/1.1
// unless "Connection: close"; HTTP/1.0 only with "Connection: keep-alive"). Every read waits at
// most ioTimeout, and an idle kept-alive connection is closed after idleTimeout.
//
// Errors of the request itself are answered here and end the connection: 400 malformed, 411 a
// POST without Content-Length, 413 body over the limit, 431 head over the limit, 501 a transfer
// coding, 505 another protocol version; 503 when the connection limit is reached.
//
// Ownership: the server owns its listeners and their threads; the handler is called on the
// connection's thread and must be thread-safe. stop() (also the destructor) ends everything.
// Return contract: 0 or a negative errno value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz/gateway/listener.h"
#include "qz/gateway/log.h"

namespace qz::gateway {

// Limits of one request.
inline constexpr std::size_t kMaxRequestLineBytes = 8192;  // the upload target carries ~4.6 KB
inline constexpr std::size_t kMaxHeadBytes = 32768;        // request line and header fields
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;
// Requests served on one connection before it is closed.
inline constexpr std::size_t kMaxRequestsPerConnection = 100000;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target up to "?"
  std::string query;   // after "?" (empty when none)
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::string body;
  std::uint16_t localPort = 0;  // the port the request arrived on

  // The first field of that name (case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the length and connection
  std::string body;
  bool close = false;               // close the connection after this answer
  bool closeWithoutAnswer = false;  // close at once, nothing is sent

  static HttpResponse text(int status, std::string body);
};

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reasonPhrase(int status);

// The answer's bytes: status line, given fields, Content-Length, Connection, blank line, body.
std::string formatResponse(const HttpResponse& response, bool keepAlive);

struct HttpServerOptions {
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::chrono::milliseconds ioTimeout{30000};    // each read and write wait
  std::chrono::milliseconds idleTimeout{30000};  // between requests on a kept-alive connection
  ListenerOptions listener;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler, Logger log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds one port (0: the system picks); call once per port before start().
  int bind(std::uint16_t port);
  int start();
  std::vector<std::uint16_t> ports() const;
  void stop();

 private:
  void serveConnection(int fd);

  HttpServerOptions options_;
  HttpHandler handler_;
  Logger log_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

// Parses a request head (request line and fields, without the blank line). The status to answer
// when it is not acceptable (400, 431, 505), else 0 with `request` filled (body empty).
int parseRequestHead(std::string_view head, HttpRequest& request);

}  // namespace qz::gateway
