// The HTTP/1.1 server core (see qz/gateway/http.h).
#include "qz/gateway/http.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include "qz/common/decimal.h"
#include "qz/common/line.h"

namespace qz::gateway {
namespace {

// The casts to unsigned char matter: tolower is undefined for a negative char, and header bytes
// above 0x7f are negative where char is signed.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Walks a comma-separated field value and compares each item whole, after trimming blanks. For
// "keep-alive, Close" and the token "close", the first round compares "keep-alive", the second
// drops the blank and matches "Close". A value such as "closed" does not match.
bool containsTokenIgnoreCase(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// strchr also finds the terminating zero of its string, so a zero byte would pass here.
// parseRequestHead therefore refuses lines with zero bytes before it tests a name or method.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Where the head ends: the index just past the empty line, or npos.
std::size_t headEnd(std::string_view buffer) {
  // Every line feed is tried as the end of the last head line, and bare line feeds count as well
  // as CR LF. In "GET / HTTP/1.1\r\n\r\n" the first line feed is at 15, CR LF follows at 16 and
  // 17, and the result is 18. If the buffer stops before the empty line is whole, the result is
  // npos and the caller reads more.
  for (std::size_t p = buffer.find('\n'); p != std::string_view::npos;
       p = buffer.find('\n', p + 1)) {
    if (p + 1 < buffer.size() && buffer[p + 1] == '\n') return p + 2;
    if (p + 2 < buffer.size() && buffer[p + 1] == '\r' && buffer[p + 2] == '\n') return p + 3;
  }
  return std::string_view::npos;
}

int parseTarget(std::string_view target, HttpRequest& request) {
  if (target.empty() || target.size() > kMaxRequestLineBytes) return 400;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 400;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form, as a proxy may forward it: drop "scheme://authority".
    const std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return 400;
    rest.remove_prefix(scheme + 3);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  const std::size_t q = rest.find('?');
  request.path = std::string(rest.substr(0, q));
  // A target without '?' and one that ends in '?' both give an empty query; only target still
  // tells them apart.
  request.query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  request.target = std::string(target);
  return 0;
}

}  // namespace

void BufferGauge::note(std::size_t bytes) {
  std::size_t seen = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen with the current peak, so the loop ends either when this value
  // is stored or when another thread has recorded one at least as large. Relaxed order is enough
  // because no other data is published through the peak.
  while (bytes > seen && !peak_.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

BodyReader::BodyReader(int fd, std::string& pending, std::uint64_t length,
                       std::chrono::milliseconds timeout, BufferGauge* gauge)
    : fd_(fd), length_(length), unread_(length), timeout_(timeout), gauge_(gauge) {
  // Bytes read along with the head may hold the body and the start of the next request. With
  // length 10 and 14 pending bytes, 10 move to buffer_, 4 stay in pending for the next head, and
  // unread_ becomes 0.
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, pending.size()));
  buffer_.assign(pending, 0, take);
  pending.erase(0, take);
  unread_ -= take;
  if (gauge_) gauge_->note(buffer_.size());
}

BodyReader::BodyReader(std::string_view whole) : length_(whole.size()), buffer_(whole) {}

// Appends one chunk from the socket behind the bytes not taken yet. It moves the contents of
// buffer_, so views handed out by peek() or readLine() are invalid afterwards. False means either
// the end of the body or a failure; failed_ tells which, and it stays set.
bool BodyReader::fill() {
  if (unread_ == 0 || failed_ || fd_ < 0) return false;
  if (pos_ > 0) {  // keep only what is not taken yet (at most one partial line)
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  // Capping the read at unread_ keeps the reader from swallowing bytes of the next request on the
  // same connection.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunkBytes, unread_));
  const std::size_t have = buffer_.size();
  buffer_.resize(have + want);
  const long got = readSome(fd_, buffer_.data() + have, want, nullptr, timeout_);
  buffer_.resize(have + static_cast<std::size_t>(std::max(got, 0L)));
  if (got <= 0) {  // closed, timed out or stopped before the announced length
    failed_ = true;
    return false;
  }
  unread_ -= static_cast<std::uint64_t>(got);
  if (gauge_) gauge_->note(buffer_.size());
  return true;
}

// Does not advance pos_, so the same bytes are still delivered by a later read. The view is
// shorter than n when the body ends or fails first.
std::string_view BodyReader::peek(std::size_t n) {
  while (buffer_.size() - pos_ < n && fill()) {
  }
  return std::string_view(buffer_).substr(pos_, n);
}

// Hands over the bytes from pos_ on, then the rest of the socket's share. On -1, out holds just
// the part that arrived.
int BodyReader::readAll(std::string& out) {
  out.assign(buffer_, pos_);
  buffer_.clear();
  pos_ = 0;
  while (!failed_ && unread_ > 0 && fd_ >= 0) {
    // out.size() plus unread_ is the same sum in each round, so the first reserve covers the whole
    // body and later appends do not reallocate.
    out.reserve(out.size() + static_cast<std::size_t>(unread_));
    if (!fill()) break;
    out += buffer_;
    buffer_.clear();
  }
  if (gauge_) gauge_->note(out.size());
  return failed_ ? -1 : 0;
}

// The view in line points into buffer_ and lasts until the next call that changes it. maxBytes
// counts a carriage return before the line feed, so callers must allow for it. An overlong line is
// skipped through its line feed, and the next call starts at the following line. End also covers a
// failed read, which drain() then reports as -1.
BodyReader::LineResult BodyReader::readLine(std::string_view& line, std::size_t maxBytes) {
  line = {};
  std::size_t scanned = 0;  // bytes after pos_ known to hold no line feed
  bool tooLong = false;
  for (;;) {
    // scanned is relative to pos_, so it stays right when fill() moves the remaining bytes to the
    // front, and old bytes are not searched again.
    const std::size_t lf = buffer_.find('\n', pos_ + scanned);
    if (lf != std::string::npos) {
      std::string_view text(buffer_.data() + pos_, lf - pos_);
      pos_ = lf + 1;
      if (tooLong || text.size() > maxBytes) return LineResult::TooLong;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      line = text;
      return LineResult::Line;
    }
    // Dropping the start of an overlong line bounds the buffer: at most maxBytes are kept before
    // fill() adds one chunk, however long the line is.
    if (buffer_.size() - pos_ > maxBytes) {  // past the limit: drop what came so far
      tooLong = true;
      pos_ = buffer_.size();
    }
    scanned = buffer_.size() - pos_;
    if (!fill()) {
      // A partial line before a broken connection is not returned as a line, since its end is
      // unknown. The last line of a complete body may lack its line feed and is returned below.
      if (failed_) return LineResult::End;
      if (tooLong) return LineResult::TooLong;
      if (pos_ == buffer_.size()) return LineResult::End;
      std::string_view text(buffer_.data() + pos_, buffer_.size() - pos_);  // no line feed
      pos_ = buffer_.size();
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      line = text;
      return LineResult::Line;
    }
  }
}

// Clearing before each fill() discards the rest of the body one chunk at a time. It returns 0 once
// the whole announced length has been read, also when nothing was left.
int BodyReader::drain() {
  do {
    buffer_.clear();
    pos_ = 0;
  } while (fill());
  return failed_ ? -1 : 0;
}

BodyWriter::BodyWriter(int fd, std::uint64_t length, std::chrono::milliseconds timeout,
                       BufferGauge* gauge)
    : fd_(fd), length_(length), timeout_(timeout), gauge_(gauge) {}

int BodyWriter::write(std::string_view bytes) {
  // written_ never exceeds length_, so the subtraction cannot wrap, whereas adding the sizes
  // could. With length 10 and 8 written, 3 more bytes are refused whole and the writer stays
  // broken.
  if (broken_ || bytes.size() > length_ - written_) {
    broken_ = true;
    return -1;
  }
  written_ += bytes.size();
  // Buffered bytes must go out before a large block is sent directly, or the body would be
  // reordered. If the buffer holds anything and the block is at least kWriteChunkBytes, the sum
  // exceeds the limit, so the buffer is empty when the direct send below runs.
  if (buffer_.size() + bytes.size() > kWriteChunkBytes && flush() != 0) return -1;
  if (bytes.size() >= kWriteChunkBytes) {
    if (sendAll(fd_, bytes, timeout_) != 0) broken_ = true;
    return broken_ ? -1 : 0;
  }
  if (buffer_.capacity() < kWriteChunkBytes) buffer_.reserve(kWriteChunkBytes);
  buffer_ += bytes;
  if (gauge_) gauge_->note(buffer_.size());
  return 0;
}

// The producer's last bytes may still be buffered, so serveConnection calls this after the
// producer returns. written_ counts accepted bytes, not sent ones, and so cannot replace this
// check.
int BodyWriter::flush() {
  if (broken_) return -1;
  if (!buffer_.empty() && sendAll(fd_, buffer_, timeout_) != 0) broken_ = true;
  buffer_.clear();
  return broken_ ? -1 : 0;
}

// The first field with this name wins. The view points into headers and is valid while that entry
// is unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// With a reader attached this is the announced length, regardless of how much has arrived or been
// taken.
std::uint64_t HttpRequest::bodyLength() const {
  return bodyReader ? bodyReader->length() : body.size();
}

std::string_view HttpRequest::peekBody(std::size_t n) {
  return bodyReader ? bodyReader->peek(n) : std::string_view(body).substr(0, n);
}

// Moves the rest of the stream into body and detaches the reader, so the other body methods then
// work on the string. A second call returns 0 even if the first failed, so the first result must
// be checked.
int HttpRequest::readBody() {
  if (!bodyReader) return 0;
  const int rc = bodyReader->readAll(body);
  bodyReader = nullptr;
  return rc;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

// contentLength is passed in because a produced body is not in response.body. Content-Length and
// Connection are written here, so handlers should not put them in headers.
std::string formatHead(const HttpResponse& response, bool keepAlive,
                       std::uint64_t contentLength) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += reasonPhrase(response.status);
  out += "\r\n";
  bool hasType = false;
  for (const auto& [name, value] : response.headers) {
    hasType = hasType || equalsIgnoreCase(name, "Content-Type");
    out += name + ": " + value + "\r\n";
  }
  if (!hasType) out += "Content-Type: text/plain\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string formatResponse(const HttpResponse& response, bool keepAlive) {
  return formatHead(response, keepAlive, response.body.size()) + response.body;
}

// Returns 0 or the status to answer with. The values are copied into request, which lets the
// caller erase the head from its buffer afterwards.
int parseRequestHead(std::string_view head, HttpRequest& request) {
  request = HttpRequest{};
  std::size_t fields = 0;
  bool first = true;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the carriage return before the line feed has been removed; one elsewhere could make
    // another parser see a different line break.
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
      return 400;
    if (first) {
      first = false;
      if (line.size() > kMaxRequestLineBytes) return 400;
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      // The request line needs exactly two spaces. "GET /a b HTTP/1.1" has three and gives 400.
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return 400;
      const std::string_view method = line.substr(0, sp1);
      const std::string_view version = line.substr(sp2 + 1);
      if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) return 400;
      if (version == "HTTP/1.1") {
        request.minorVersion = 1;
      } else if (version == "HTTP/1.0") {
        request.minorVersion = 0;
      } else {
        // "HTTP/2.0" gives 505, while text that does not start with "HTTP/" gives 400.
        return version.starts_with("HTTP/") ? 505 : 400;
      }
      request.method = std::string(method);
      if (int rc = parseTarget(line.substr(sp1 + 1, sp2 - sp1 - 1), request); rc != 0) return rc;
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return 400;  // folded field
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 400;
    const std::string_view name = line.substr(0, colon);
    // A blank is no token character, so "Name : x" is refused too.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return 400;
    if (++fields > kMaxHeaderFields) return 431;
    const auto value = common::trimWhiteSpace(line.substr(colon + 1), common::kLineBlanks);
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  return first ? 400 : 0;
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler, Logger log)
    : options_(options), handler_(std::move(handler)), log_(std::move(log)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(std::uint16_t port) {
  auto overloaded = [timeout = options_.ioTimeout](int fd) {
    HttpResponse busy = HttpResponse::text(503, "busy\n");
    (void)sendAll(fd, formatResponse(busy, false), timeout);
  };
  // The callback captures this, so the server must outlive its connection threads; the destructor
  // ensures that through stop().
  auto listener = std::make_unique<Listener>(
      "http", options_.listener, [this](int fd) { serveConnection(fd); }, overloaded, log_);
  if (int rc = listener->bind(port, false); rc != 0) return rc;
  listeners_.push_back(std::move(listener));
  return 0;
}

// Bind the ports first. If one listener fails to start, those before it keep running until stop().
int HttpServer::start() {
  for (auto& l : listeners_) {
    if (int rc = l->start(); rc != 0) return rc;
  }
  return 0;
}

std::vector<std::uint16_t> HttpServer::ports() const {
  std::vector<std::uint16_t> out;
  for (const auto& l : listeners_) out.push_back(l->port());
  return out;
}

void HttpServer::stop() {
  for (auto& l : listeners_) l->stop();
}

void HttpServer::serveConnection(int fd) {
  const std::uint16_t port = localPort(fd);
  std::string buffer;
  char chunk[kReadChunkBytes];
  // Used where the rest of the request is not read. The position of the next head is then unknown,
  // so the connection cannot be kept.
  auto answerAndClose = [&](int status) {
    (void)sendAll(
        fd,
        formatResponse(HttpResponse::text(status, std::string(reasonPhrase(status)) + "\n"), false),
        options_.ioTimeout);
    finishSending(fd);
  };

  for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
    // The head.
    std::size_t end = headEnd(buffer);
    while (end == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes) return answerAndClose(431);
      // The idle timeout applies while no byte of the next request is here; once a head has begun,
      // the I/O timeout applies to each read.
      const auto wait = buffer.empty() ? options_.idleTimeout : options_.ioTimeout;
      const long got = readSome(fd, chunk, sizeof chunk, nullptr, wait);
      if (got <= 0) return;  // closed, timed out or stopped: nothing to answer
      buffer.append(chunk, static_cast<std::size_t>(got));
      end = headEnd(buffer);
    }
    // The check in the loop does not see a head that passes the limit and ends within the same
    // chunk.
    if (end > kMaxHeadBytes) return answerAndClose(431);
    HttpRequest request;
    if (int status = parseRequestHead(std::string_view(buffer).substr(0, end), request);
        status != 0)
      return answerAndClose(status);
    buffer.erase(0, end);
    request.localPort = port;

    bool keepAlive = request.minorVersion == 1;
    if (auto connection = request.header("Connection")) {
      if (containsTokenIgnoreCase(*connection, "close")) keepAlive = false;
      if (containsTokenIgnoreCase(*connection, "keep-alive")) keepAlive = true;
    }
    if (request.header("Transfer-Encoding")) return answerAndClose(501);

    // The body: exactly Content-Length bytes.
    std::uint64_t length = 0;
    if (auto value = request.header("Content-Length")) {
      const auto exact = common::exactDecimal<std::uint64_t>(*value);
      if (!exact) return answerAndClose(400);
      length = *exact;
    } else if (request.method == "POST" || request.method == "PUT") {
      return answerAndClose(411);
    }
    // The limit is checked before "100 Continue" is sent, so a client that waits for it need not
    // send a body that would be refused.
    if (length > options_.maxBodyBytes) {
      logLine(log_, request.method + " " + request.path + ": body of " + std::to_string(length) +
                        " bytes refused");
      return answerAndClose(413);
    }
    if (auto expect = request.header("Expect");
        expect && equalsIgnoreCase(*expect, "100-continue")) {
      if (sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", options_.ioTimeout) != 0) return;
    }
    BodyReader body(fd, buffer, length, options_.ioTimeout, &gauge_);
    request.bodyReader = &body;

    HttpResponse response;
    try {
      response = handler_(request);
    } catch (const std::exception&) {
      response = HttpResponse::text(500, "internal error\n");
      response.close = true;
    }
    // body lives on this stack frame, so the pointer is cleared. Draining then leaves the
    // connection at the next request's head, even if the handler ignored the body.
    request.bodyReader = nullptr;
    // What the handler left unread; a body that never arrived whole gets no answer.
    if (body.drain() != 0) return;
    if (response.closeWithoutAnswer) return;
    const bool keep = keepAlive && !response.close;
    if (!response.producer) {
      gauge_.note(response.body.size());
      if (sendAll(fd, formatResponse(response, keep), options_.ioTimeout) != 0) return;
    } else {
      if (sendAll(fd, formatHead(response, keep, response.producedLength), options_.ioTimeout) !=
          0)
        return;
      BodyWriter writer(fd, response.producedLength, options_.ioTimeout, &gauge_);
      int rc = -1;
      try {
        rc = response.producer(writer);
      } catch (const std::exception&) {
        rc = -1;
      }
      // The head with its Content-Length is already out, so no error status can follow. Keeping
      // the connection would make the peer take the next answer for the missing bytes.
      if (rc != 0 || writer.flush() != 0 || writer.written() != response.producedLength) {
        // The body came out shorter than announced: the connection's end tells the peer.
        logLine(log_, request.method + " " + request.path + ": answer cut short, closing");
        return finishSending(fd);
      }
    }
    if (!keep) return finishSending(fd);
  }
}

}  // namespace qz::gateway
