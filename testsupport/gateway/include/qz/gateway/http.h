// The reference gateway's HTTP/1.1 server core.
//
// Requests: request line, header fields, a body of exactly Content-Length bytes (bounded by
// maxBodyBytes; "Expect: 100-continue" is answered before the body is read; chunked bodies are
// not accepted). The handler takes the body as it arrives through the request's BodyReader (or
// reads it whole); what it leaves unread is read and dropped before the answer, and a body that
// ends early (the peer closed, a read timed out) gets no answer: the connection is closed.
// Answers always carry Content-Length: a text body, or a body written by a producer after the
// head (large answers), announced in advance. Connections are kept alive (HTTP/1.1 unless
// "Connection: close"; HTTP/1.0 only with "Connection: keep-alive"). Every read waits at most
// ioTimeout, and an idle kept-alive connection is closed after idleTimeout.
//
// Errors of the request itself are answered here and end the connection: 400 malformed, 411 a
// POST without Content-Length, 413 body over the limit, 431 head over the limit, 501 a transfer
// coding, 505 another protocol version; 503 when the connection limit is reached.
//
// Ownership: the server owns its listeners and their threads; the handler is called on the
// connection's thread and must be thread-safe. stop() (also the destructor) ends everything.
// Return contract: 0 or a negative errno value.
#pragma once

#include <atomic>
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
// Bytes taken from the socket at a time (a head, a body), and bytes of a produced body collected
// before a send.
inline constexpr std::size_t kReadChunkBytes = 16384;
inline constexpr std::size_t kBodyChunkBytes = 65536;
inline constexpr std::size_t kWriteChunkBytes = 65536;

// The high-water mark of body bytes held in memory at once by one request or answer (a reader's
// buffer, a body read whole, a text answer, a writer's buffer). Thread-safe.
class BufferGauge {
 public:
  void note(std::size_t bytes);
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> peak_{0};
};

// The body of one request, taken from the connection as the handler asks for it: never more
// than the announced length, through one buffer of a body chunk plus the longest line asked for.
// A body that ends before its announced length (the peer closed, a read failed or timed out)
// sets failed(); the calls then give what arrived and report the end.
// Ownership: the server owns the reader of a request for the handler's call; a reader over a
// text (a request built in memory) keeps a copy.
class BodyReader {
 public:
  enum class LineResult { Line, TooLong, End };

  // Over the connection: `pending` holds bytes already read after the head (the body's first
  // bytes are taken from it, the rest stays for the next request).
  BodyReader(int fd, std::string& pending, std::uint64_t length,
             std::chrono::milliseconds timeout, BufferGauge* gauge);
  // Over a body given whole.
  explicit BodyReader(std::string_view whole);
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  std::uint64_t length() const { return length_; }
  bool failed() const { return failed_; }

  // The first n bytes not yet taken (fewer when the body is shorter), without taking them.
  std::string_view peek(std::size_t n);
  // Takes the rest of the body. 0, or -1 when it ended early.
  int readAll(std::string& out);
  // Takes the next line: its text without the line feed and a carriage return before it (valid
  // until the next call); the last line may lack its line feed. A line longer than maxBytes is
  // taken whole and dropped (TooLong). End when nothing is left or the body ended early.
  LineResult readLine(std::string_view& line, std::size_t maxBytes);
  // Reads and drops the rest. 0, or -1 when the body ended early.
  int drain();

 private:
  bool fill();  // more body bytes into the buffer; false at the end or on failure

  int fd_ = -1;
  std::uint64_t length_ = 0;
  std::uint64_t unread_ = 0;  // bytes of the body still on the connection
  std::chrono::milliseconds timeout_{0};
  BufferGauge* gauge_ = nullptr;
  std::string buffer_;
  std::size_t pos_ = 0;  // taken bytes at the front of buffer_
  bool failed_ = false;
};

// Writes a produced body to the connection: collects up to kWriteChunkBytes, then sends them.
// Never writes more than the announced length (a write past it fails and writes nothing).
// Return contract: 0, or -1 when the connection failed or the length would be exceeded.
class BodyWriter {
 public:
  BodyWriter(int fd, std::uint64_t length, std::chrono::milliseconds timeout, BufferGauge* gauge);
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  int write(std::string_view bytes);
  int flush();
  std::uint64_t written() const { return written_; }  // accepted so far (sent or collected)

 private:
  int fd_;
  std::uint64_t length_;
  std::chrono::milliseconds timeout_;
  BufferGauge* gauge_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  bool broken_ = false;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target up to "?"
  std::string query;   // after "?" (empty when none)
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  // The body: taken through bodyReader when set (the server sets it; `body` stays empty until
  // the handler reads it whole), else `body` is the whole body.
  std::string body;
  BodyReader* bodyReader = nullptr;
  std::uint16_t localPort = 0;  // the port the request arrived on

  // The first field of that name (case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body's announced length.
  std::uint64_t bodyLength() const;
  // The body's first n bytes (fewer when it is shorter), without taking them.
  std::string_view peekBody(std::size_t n);
  // Reads the rest of the body into `body` (a reader is then used up). 0, or -1 when the body
  // ended early.
  int readBody();
};

// Writes a produced body: 0 when it wrote all of it, anything else when it could not (the
// connection is then closed after what was sent).
using BodyProducer = std::function<int(BodyWriter&)>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the length and connection
  std::string body;
  // Set: the body is what the producer writes, exactly producedLength bytes (`body` unused).
  // A body that comes out shorter closes the connection.
  BodyProducer producer;
  std::uint64_t producedLength = 0;
  bool close = false;               // close the connection after this answer
  bool closeWithoutAnswer = false;  // close at once, nothing is sent

  static HttpResponse text(int status, std::string body);
};

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reasonPhrase(int status);

// The answer's head: status line, given fields, Content-Length (contentLength), Connection,
// blank line.
std::string formatHead(const HttpResponse& response, bool keepAlive, std::uint64_t contentLength);
// The answer's bytes with its text body: the head, then the body.
std::string formatResponse(const HttpResponse& response, bool keepAlive);

struct HttpServerOptions {
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::chrono::milliseconds ioTimeout{30000};    // each read and write wait
  std::chrono::milliseconds idleTimeout{30000};  // between requests on a kept-alive connection
  ListenerOptions listener;
};

// Called with the request on the connection's thread; it may take the body through bodyReader.
using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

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
  // The most body bytes one request or answer held in memory at once so far (BufferGauge).
  std::size_t peakBufferedBodyBytes() const { return gauge_.peak(); }

 private:
  void serveConnection(int fd);

  HttpServerOptions options_;
  HttpHandler handler_;
  Logger log_;
  BufferGauge gauge_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

// Parses a request head (request line and fields, without the blank line). The status to answer
// when it is not acceptable (400, 431, 505), else 0 with `request` filled (body empty).
int parseRequestHead(std::string_view head, HttpRequest& request);

}  // namespace qz::gateway
