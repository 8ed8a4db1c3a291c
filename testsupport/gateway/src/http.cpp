// The HTTP/1.1 server core (see qz/gateway/http.h).
#include "qz/gateway/http.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

namespace qz::gateway {
namespace {

constexpr std::size_t kReadChunk = 16384;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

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

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Where the head ends: the index just past the empty line, or npos.
std::size_t headEnd(std::string_view buffer) {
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
  request.query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  request.target = std::string(target);
  return 0;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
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

std::string formatResponse(const HttpResponse& response, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += reasonPhrase(response.status);
  out += "\r\n";
  bool hasType = false;
  for (const auto& [name, value] : response.headers) {
    hasType = hasType || equalsIgnoreCase(name, "Content-Type");
    out += name + ": " + value + "\r\n";
  }
  if (!hasType) out += "Content-Type: text/plain\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

int parseRequestHead(std::string_view head, HttpRequest& request) {
  request = HttpRequest{};
  std::size_t fields = 0;
  bool first = true;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
      return 400;
    if (first) {
      first = false;
      if (line.size() > kMaxRequestLineBytes) return 400;
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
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
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return 400;
    if (++fields > kMaxHeaderFields) return 431;
    request.headers.emplace_back(std::string(name),
                                 std::string(trimBlanks(line.substr(colon + 1))));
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
  auto listener = std::make_unique<Listener>(
      "http", options_.listener, [this](int fd) { serveConnection(fd); }, overloaded, log_);
  if (int rc = listener->bind(port, false); rc != 0) return rc;
  listeners_.push_back(std::move(listener));
  return 0;
}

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
  char chunk[kReadChunk];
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
      const auto wait = buffer.empty() ? options_.idleTimeout : options_.ioTimeout;
      const long got = readSome(fd, chunk, sizeof chunk, nullptr, wait);
      if (got <= 0) return;  // closed, timed out or stopped: nothing to answer
      buffer.append(chunk, static_cast<std::size_t>(got));
      end = headEnd(buffer);
    }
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
      const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
      if (ec != std::errc() || ptr != value->data() + value->size() || value->empty())
        return answerAndClose(400);
    } else if (request.method == "POST" || request.method == "PUT") {
      return answerAndClose(411);
    }
    if (length > options_.maxBodyBytes) {
      logLine(log_, request.method + " " + request.path + ": body of " + std::to_string(length) +
                        " bytes refused");
      return answerAndClose(413);
    }
    if (auto expect = request.header("Expect");
        expect && equalsIgnoreCase(*expect, "100-continue")) {
      if (sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", options_.ioTimeout) != 0) return;
    }
    const auto want = static_cast<std::size_t>(length);
    if (buffer.size() >= want) {
      request.body = buffer.substr(0, want);
      buffer.erase(0, want);
    } else {
      request.body.swap(buffer);
      buffer.clear();
      request.body.reserve(want);
      while (request.body.size() < want) {
        const long got = readSome(fd, chunk, std::min(sizeof chunk, want - request.body.size()),
                                  nullptr, options_.ioTimeout);
        if (got <= 0) return;  // the body never arrived whole: no answer
        request.body.append(chunk, static_cast<std::size_t>(got));
      }
    }

    HttpResponse response;
    try {
      response = handler_(request);
    } catch (const std::exception&) {
      response = HttpResponse::text(500, "internal error\n");
      response.close = true;
    }
    if (response.closeWithoutAnswer) return;
    const bool keep = keepAlive && !response.close;
    if (sendAll(fd, formatResponse(response, keep), options_.ioTimeout) != 0) return;
    if (!keep) return finishSending(fd);
  }
}

}  // namespace qz::gateway
