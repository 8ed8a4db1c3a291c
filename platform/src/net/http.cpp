// The WinINet-shaped HTTP client on libcurl; see qz/plat/http.h.
//
// One request owns one curl multi handle (its connection cache, so a resend reuses a kept-alive
// connection) and, while an answer is being read, one easy handle. Everything runs on the
// calling thread: send(), sendRequestEx(), write(), endRequest() and read() drive the transfer
// until they have what they wait for. The write callback takes body bytes only while the
// request's buffer has room and pauses the transfer otherwise; read() empties the buffer and
// resumes it. A streamed body goes the other way: write() fills an outgoing buffer, the read
// callback empties it and pauses the sending side when it is empty; write() resumes it.
// cancel() sets a flag and wakes the multi handle's poll (curl_multi_wakeup is safe from any
// thread), so the driving loop sees it at once.
#include "qz/plat/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qz/plat/secret.h"
#include "qz/plat/time.h"

namespace qz::plat::http {
namespace {

static_assert(kMaxBufferedBody >= CURL_MAX_WRITE_SIZE,
              "an empty buffer must take any piece libcurl hands over");

// Longest wait of one poll; libcurl's own timers (connect, idle) end the transfer, this only
// bounds how long the loop sleeps between looks.
constexpr int kPollSliceMs = 1000;

// Lines a caller may add to one request.
constexpr std::size_t kMaxExtraHeaderBytes = 64 * 1024;

struct Credentials {
  std::string user;
  SecretString password;  // wiped when replaced and when it goes
  bool set() const { return !user.empty() || !password.empty(); }
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool hasLineBreakNulOrSpace(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string_view::npos;
}

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (i + 1 < in.size()) v |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "Authorization: Basic <user:password in Base64>"; the intermediate text is wiped.
SecretString basicHeader(std::string_view name, const Credentials& c) {
  SecretString pair(c.user);
  pair += ':';
  pair += std::string_view(c.password);
  std::string encoded = base64(pair);
  SecretString line(name);
  line += ": Basic ";
  line += encoded;
  secureWipe(encoded);
  return line;
}

// The caller's extra header lines, split at CRLF, empty lines skipped. A line "Name:" with an
// empty value is written "Name;", libcurl's form for sending a field without a value (its
// "Name:" would remove the field instead). Nothing when a line is not acceptable.
std::optional<std::vector<std::string>> extraHeaderLines(std::string_view headers) {
  if (headers.size() > kMaxExtraHeaderBytes) return std::nullopt;
  std::vector<std::string> lines;
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    if (line.empty()) continue;
    if (hasLineBreakOrNul(line)) return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        trimmed(line.substr(0, colon)).size() != colon)
      return std::nullopt;
    if (trimmed(line.substr(colon + 1)).empty())
      lines.push_back(std::string(line.substr(0, colon)) + ";");
    else
      lines.emplace_back(line);
  }
  return lines;
}

bool namesField(std::string_view line, std::string_view name) {
  const std::size_t end = line.find_first_of(":;");
  return end != std::string_view::npos && equalsNoCase(line.substr(0, end), name);
}

// Owners of libcurl handles.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// A header list whose lines are wiped before they are freed (some carry credentials).
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { reset(); }
  bool append(const char* line) {
    curl_slist* next = curl_slist_append(list_, line);
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }
  void reset() {
    for (curl_slist* p = list_; p; p = p->next)
      if (p->data) secureWipe(p->data, std::strlen(p->data));
    curl_slist_free_all(list_);
    list_ = nullptr;
  }

 private:
  curl_slist* list_ = nullptr;
};

DWORD mapCurlError(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_OK:
      return QZ_ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrorCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrorTimeout;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return kErrorConnectionAborted;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return osErrno == ECONNRESET || osErrno == EPIPE ? kErrorConnectionReset
                                                       : kErrorConnectionAborted;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // an HTTP/0.9 answer
    case CURLE_BAD_CONTENT_ENCODING:
      return kErrorInvalidServerResponse;
    case CURLE_URL_MALFORMAT:
      return kErrorInvalidUrl;
    case CURLE_OUT_OF_MEMORY:
      return QZ_ERROR_NOT_ENOUGH_MEMORY;
    default:
      return kErrorInternal;
  }
}

// What a request inherits from its session and connection (copied, so a request never looks
// back into them).
struct Endpoint {
  std::string agent;
  Access access = Access::Preconfig;
  Timeouts timeouts;
  std::string host;
  uint16_t port = 80;
};

}  // namespace

// ---- Session ------------------------------------------------------------------------------

struct Session::State {
  std::string agent;
  Access access = Access::Preconfig;
  Timeouts timeouts;
};

struct Connection::State {
  Endpoint endpoint;
  Credentials server;
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::open(std::string_view agent, Access access) {
  if (hasLineBreakOrNul(agent)) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (access != Access::Preconfig && access != Access::Direct) return Error{QZ_ERROR_INVALID_PARAMETER};
  initCurlOnce();
  auto state = std::make_unique<State>();
  state->agent = std::string(agent);
  state->access = access;
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

const std::string& Session::agent() const { return state_->agent; }

void Session::setTimeouts(const Timeouts& timeouts) { state_->timeouts = timeouts; }

Result<std::unique_ptr<Connection>> Session::connect(std::string_view host, uint16_t port,
                                                     std::string_view user,
                                                     std::string_view password) {
  if (host.empty() || hasLineBreakNulOrSpace(host)) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (std::any_of(host.begin(), host.end(), isControl) ||
      host.find_first_of("/?#@\\") != std::string_view::npos)
    return Error{kErrorInvalidUrl};
  auto state = std::make_unique<Connection::State>();
  state->endpoint.agent = state_->agent;
  state->endpoint.access = state_->access;
  state->endpoint.timeouts = state_->timeouts;
  state->endpoint.host = std::string(host);
  state->endpoint.port = port == 0 ? 80 : port;  // INTERNET_DEFAULT_HTTP_PORT
  state->server.user = std::string(user);
  state->server.password = password;
  return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::~Connection() = default;

struct Request::State {
  Endpoint endpoint;
  std::string verb;
  std::string object;
  bool http10 = false;
  Credentials server;
  Credentials proxy;

  // The transfer of the last send.
  MultiHandle multi;
  EasyHandle easy;
  HeaderList headers;       // to the server (and to a proxy)
  HeaderList proxyHeaders;  // to a proxy only
  std::string body;         // what libcurl sends (send()); kept while the transfer runs
  bool sent = false;        // a send started an answer that can be queried
  bool headersComplete = false;
  bool done = false;
  bool paused = false;
  bool headTooLarge = false;
  DWORD failure = QZ_ERROR_SUCCESS;  // the transfer's error, once done

  // The answer.
  std::string statusLine;
  DWORD status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t headBytes = 0;

  // Body bytes between libcurl and the reader: [pendingStart, pending.size()).
  std::vector<char> pending;
  std::size_t pendingStart = 0;
  std::size_t highWater = 0;

  std::size_t buffered() const { return pending.size() - pendingStart; }

  // A streamed body (sendRequestEx .. endRequest): [outStart, out.size()) is not yet sent.
  bool streaming = false;
  bool sendPaused = false;
  uint64_t announced = 0;
  uint64_t written = 0;  // accepted by write() in all
  std::vector<char> out;
  std::size_t outStart = 0;
  std::size_t writeHighWater = 0;

  std::size_t outBuffered() const { return out.size() - outStart; }

  // Set by cancel() from any thread; everything else is the owning thread's.
  std::atomic<bool> cancelled{false};

  ~State() { endTransfer(); }

  // Drops the transfer (a connection with an unread answer is closed by libcurl) and every
  // header line that carried credentials.
  void endTransfer() {
    if (easy && multi) curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();
    headers.reset();
    proxyHeaders.reset();
  }

  void resetAnswer() {
    sent = headersComplete = done = paused = headTooLarge = false;
    streaming = sendPaused = false;
    announced = written = 0;
    out.clear();
    outStart = 0;
    writeHighWater = 0;
    failure = QZ_ERROR_SUCCESS;
    statusLine.clear();
    status = 0;
    fields.clear();
    headBytes = 0;
    pending.clear();
    pendingStart = 0;
    highWater = 0;
    body.clear();
  }

  void onHeaderLine(std::string_view line) {
    if (headersComplete) return;  // trailers of a chunked body
    headBytes += line.size();
    if (headBytes > kMaxAnswerHead) {
      headTooLarge = true;
      return;
    }
    std::string_view text = trimmed(line);
    if (line.starts_with("HTTP/")) {
      statusLine = std::string(text);
      fields.clear();
      status = 0;
      const std::size_t space = text.find(' ');
      if (space != std::string_view::npos) {
        DWORD code = 0;
        std::size_t i = space + 1;
        for (; i < text.size() && i < space + 4 && text[i] >= '0' && text[i] <= '9'; ++i)
          code = code * 10 + static_cast<DWORD>(text[i] - '0');
        if (i == space + 4) status = code;
      }
      return;
    }
    if (text.empty()) {
      // The end of a head; an interim (1xx) answer is followed by the real one.
      if (status >= 200) headersComplete = true;
      return;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    fields.emplace_back(std::string(trimmed(text.substr(0, colon))),
                        std::string(trimmed(text.substr(colon + 1))));
  }

  // Takes a piece of the body when it fits; false asks libcurl to pause.
  bool take(const char* data, std::size_t n) {
    if (buffered() + n > kMaxBufferedBody) return false;
    if (pending.size() + n > kMaxBufferedBody) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingStart));
      pendingStart = 0;
    }
    if (pending.capacity() < kMaxBufferedBody) pending.reserve(kMaxBufferedBody);
    pending.insert(pending.end(), data, data + n);
    highWater = std::max(highWater, buffered());
    return true;
  }

  // Queues streamed body bytes; the caller checked that they fit.
  void queue(const char* data, std::size_t n) {
    if (out.size() + n > kMaxBufferedWrite) {
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outStart));
      outStart = 0;
    }
    if (out.capacity() < kMaxBufferedWrite) out.reserve(kMaxBufferedWrite);
    out.insert(out.end(), data, data + n);
    writeHighWater = std::max(writeHighWater, outBuffered());
  }

  // Up to n queued bytes for libcurl; 0 when none is queued.
  std::size_t give(char* to, std::size_t n) {
    n = std::min(n, outBuffered());
    if (n == 0) return 0;
    std::memcpy(to, out.data() + outStart, n);
    outStart += n;
    if (outStart == out.size()) {
      out.clear();
      outStart = 0;
    }
    return n;
  }

  // Lifts the pauses whose reason is gone (the flags say which side must stay paused).
  void resume() {
    const int mask = (paused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0);
    if (curl_easy_pause(easy.get(), mask) != CURLE_OK) finish(kErrorInternal);
  }

  // The request head is on its way: libcurl is past connecting (the pre-transfer time is set
  // just before the head is sent, at least one microsecond), or further.
  bool headHandedOver() const {
    if (headersComplete) return true;
    curl_off_t t = 0;
    return curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &t) == CURLE_OK && t > 0;
  }

  // Runs libcurl until `ready` holds or the transfer is done (a cancel ends it). Waits are
  // bounded by libcurl's connect and idle timers.
  template <typename Ready>
  void drive(Ready ready) {
    while (!done && !ready()) {
      if (cancelled.load()) {
        finish(kErrorOperationCancelled);
        endTransfer();  // closes the connection now, whatever it was doing
        return;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        finish(mc == CURLM_OUT_OF_MEMORY ? QZ_ERROR_NOT_ENOUGH_MEMORY : kErrorInternal);
        return;
      }
      collectDone();
      if (done || ready()) return;
      mc = curl_multi_poll(multi.get(), nullptr, 0, kPollSliceMs, nullptr);
      if (mc != CURLM_OK) {
        finish(kErrorInternal);
        return;
      }
    }
  }

  void collectDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE || m->easy_handle != easy.get()) continue;
      long osErrno = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
      DWORD code = mapCurlError(m->data.result, osErrno);
      if (headTooLarge) code = kErrorInvalidServerResponse;
      finish(code);
    }
  }

  void finish(DWORD code) {
    done = true;
    failure = cancelled.load() ? kErrorOperationCancelled : code;
    // Credentials leave memory as soon as nothing will send them again.
    headers.reset();
    proxyHeaders.reset();
  }
};

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Request::State*>(user);
  const std::size_t n = size * count;
  s->onHeaderLine(std::string_view(data, n));
  return s->headTooLarge ? 0 : n;  // 0 ends the transfer
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Request::State*>(user);
  const std::size_t n = size * count;
  if (!s->take(data, n)) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return n;
}

size_t onUpload(char* to, size_t size, size_t count, void* user) {
  auto* s = static_cast<Request::State*>(user);
  if (s->cancelled.load()) return CURL_READFUNC_ABORT;
  const std::size_t n = s->give(to, size * count);
  if (n > 0) return n;
  // Nothing queued (libcurl asks only while announced bytes are missing): wait for write().
  s->sendPaused = true;
  return CURL_READFUNC_PAUSE;
}

std::string urlOf(const Endpoint& e, const std::string& object) {
  const bool ipv6 = e.host.find(':') != std::string::npos && e.host.front() != '[';
  return "http://" + (ipv6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port) + object;
}

long idleSeconds(std::chrono::milliseconds nominal) {
  const auto ms = scaled(nominal).count();
  return std::max<long>(1, static_cast<long>((ms + 999) / 1000));
}

}  // namespace

Result<std::unique_ptr<Request>> Connection::openRequest(std::string_view verb,
                                                         std::string_view object,
                                                         std::string_view version, DWORD flags) {
  (void)flags;  // caching and keep-alive flags change nothing here
  if (hasLineBreakNulOrSpace(verb) || hasLineBreakNulOrSpace(object) ||
      hasLineBreakNulOrSpace(version) || std::any_of(verb.begin(), verb.end(), isControl))
    return Error{QZ_ERROR_INVALID_PARAMETER};
  if (!version.empty() && version != "HTTP/1.1" && version != "HTTP/1.0")
    return Error{QZ_ERROR_INVALID_PARAMETER};
  if (!object.starts_with("/")) return Error{kErrorInvalidUrl};
  auto state = std::make_unique<Request::State>();
  state->endpoint = state_->endpoint;
  state->verb = verb.empty() ? std::string("GET") : std::string(verb);
  state->object = std::string(object);
  state->http10 = version == "HTTP/1.0";
  state->server = state_->server;
  state->multi.reset(curl_multi_init());
  if (!state->multi) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  return std::unique_ptr<Request>(new Request(std::move(state)));
}

// ---- Request ------------------------------------------------------------------------------

Request::Request(std::unique_ptr<State> state) : state_(std::move(state)) {}
Request::~Request() = default;

void Request::setCredentials(bool forProxy, std::string_view user, std::string_view password) {
  Credentials& c = forProxy ? state_->proxy : state_->server;
  c.user = std::string(user);
  c.password = password;
}

std::size_t Request::bufferedBodyHighWater() const { return state_->highWater; }

std::size_t Request::bufferedWriteHighWater() const { return state_->writeHighWater; }

namespace {

// Starts a transfer: the whole body of send() (streamed false), or a streamed one of `length`
// bytes that write() supplies. Nothing is driven yet.
Status startTransfer(Request::State& s, std::string_view headers, bool streamed,
                     std::string_view body, uint64_t length) {
  auto extra = extraHeaderLines(headers);
  if (!extra) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (streamed && length > static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max()))
    return Error{QZ_ERROR_INVALID_PARAMETER};

  s.endTransfer();
  s.resetAnswer();
  s.easy.reset(curl_easy_init());
  if (!s.easy) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  CURL* h = s.easy.get();
  s.body.assign(body.data(), body.size());

  // Our own fields first: libcurl uses the first line of a name. A caller's Content-Type or
  // Accept replaces libcurl's defaults, which otherwise are removed (WinINet adds neither).
  bool ok = s.headers.append("Expect:");
  const bool callerSetsType = std::any_of(extra->begin(), extra->end(), [](const std::string& l) {
    return namesField(l, "Content-Type");
  });
  const bool callerSetsAccept = std::any_of(extra->begin(), extra->end(), [](const std::string& l) {
    return namesField(l, "Accept");
  });
  if (!callerSetsType) ok = ok && s.headers.append("Content-Type:");
  if (!callerSetsAccept) ok = ok && s.headers.append("Accept:");
  if (s.server.set()) ok = ok && s.headers.append(basicHeader("Authorization", s.server).c_str());
  if (s.proxy.set())
    ok = ok && s.proxyHeaders.append(basicHeader("Proxy-Authorization", s.proxy).c_str());
  for (const auto& line : *extra) ok = ok && s.headers.append(line.c_str());
  if (!ok) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};

  const std::string url = urlOf(s.endpoint, s.object);
  const Timeouts& t = s.endpoint.timeouts;
  ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  if (!ok) return Error{kErrorInvalidUrl};
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   s.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(scaled(t.connect).count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idleSeconds(t.idle));
  if (s.endpoint.access == Access::Direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!s.endpoint.agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s.endpoint.agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers.get());
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, s.proxyHeaders.get());
  curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);

  const bool post = s.verb == "POST";
  if (streamed) {
    // The announced length as Content-Length; without POSTFIELDS libcurl takes the body from
    // the read callback.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &s);
    if (!post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, s.verb.c_str());
    s.streaming = true;
    s.announced = length;
  } else if (s.verb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (post || s.verb == "PUT" || !s.body.empty()) {
    // The whole body with its Content-Length, also when it is empty.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, s.body.data());
    if (!post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, s.verb.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (s.verb != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, s.verb.c_str());
  }

  if (curl_multi_add_handle(s.multi.get(), h) != CURLM_OK) {
    s.easy.reset();
    s.resetAnswer();
    return Error{kErrorInternal};
  }
  return Done{};
}

// Waits for the answer's status line and headers (send, endRequest). On failure the transfer
// and what there was of the answer are dropped.
Status awaitAnswerHead(Request::State& s) {
  s.drive([&s] { return s.headersComplete; });
  if (!s.headersComplete || s.cancelled.load()) {
    const DWORD code = s.done && s.failure != QZ_ERROR_SUCCESS ? s.failure
                                                                : kErrorInvalidServerResponse;
    s.endTransfer();
    s.resetAnswer();
    return Error{s.cancelled.load() ? kErrorOperationCancelled : code};
  }
  s.sent = true;
  return Done{};
}

}  // namespace

Status Request::send(std::string_view headers, std::string_view body) {
  State& s = *state_;
  if (s.cancelled.load()) return Error{kErrorOperationCancelled};
  if (auto started = startTransfer(s, headers, false, body, 0); !started) return started;
  return awaitAnswerHead(s);
}

Status Request::sendRequestEx(std::string_view headers, uint64_t announcedLength) {
  State& s = *state_;
  if (s.cancelled.load()) return Error{kErrorOperationCancelled};
  if (auto started = startTransfer(s, headers, true, {}, announcedLength); !started)
    return started;
  s.drive([&s] { return s.headHandedOver(); });
  if (s.cancelled.load() || (s.done && s.failure != QZ_ERROR_SUCCESS)) {
    const DWORD code = s.cancelled.load() ? kErrorOperationCancelled : s.failure;
    s.endTransfer();
    s.resetAnswer();
    return Error{code};
  }
  return Done{};
}

Result<std::size_t> Request::write(const void* data, std::size_t size) {
  State& s = *state_;
  if (s.cancelled.load()) return Error{kErrorOperationCancelled};
  if (!s.streaming) return Error{kErrorIncorrectHandleState};
  if (size == 0) return std::size_t{0};
  if (!data) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (size > s.announced - s.written) return Error{QZ_ERROR_INVALID_PARAMETER};
  const char* from = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    if (s.done && s.failure != QZ_ERROR_SUCCESS) return Error{s.failure};
    if (s.done || s.headersComplete) {
      // The server has answered already (libcurl stops sending then); the rest of the body has
      // nowhere to go.
      s.written += left;
      break;
    }
    const std::size_t room = kMaxBufferedWrite - s.outBuffered();
    if (room == 0) {
      // Full: wait until the network has taken half, so that pieces go out in runs.
      s.drive([&s] { return s.outBuffered() <= kMaxBufferedWrite / 2 || s.headersComplete; });
      continue;
    }
    const std::size_t n = std::min(room, left);
    s.queue(from, n);
    from += n;
    left -= n;
    s.written += n;
    if (s.sendPaused) {
      s.sendPaused = false;
      s.resume();
    }
  }
  if (s.cancelled.load()) return Error{kErrorOperationCancelled};
  return size;
}

Status Request::endRequest() {
  State& s = *state_;
  if (s.cancelled.load()) return Error{kErrorOperationCancelled};
  if (!s.streaming) return Error{kErrorIncorrectHandleState};
  s.streaming = false;
  if (s.written < s.announced) {
    // Removing the unfinished transfer closes its connection: the request never completes.
    s.endTransfer();
    s.resetAnswer();
    return Error{kErrorIncorrectHandleState};
  }
  return awaitAnswerHead(s);
}

void Request::cancel() {
  state_->cancelled.store(true);
  (void)curl_multi_wakeup(state_->multi.get());
}

Result<DWORD> Request::statusCode() const {
  if (state_->cancelled.load()) return Error{kErrorOperationCancelled};
  if (!state_->sent) return Error{kErrorIncorrectHandleState};
  return state_->status;
}

Result<std::string> Request::header(std::string_view name) const {
  if (state_->cancelled.load()) return Error{kErrorOperationCancelled};
  if (!state_->sent) return Error{kErrorIncorrectHandleState};
  for (const auto& [field, value] : state_->fields)
    if (equalsNoCase(field, name)) return value;
  return Error{kErrorHeaderNotFound};
}

Result<uint64_t> Request::contentLength() const {
  auto text = header("Content-Length");
  if (!text) return Error{text.error()};
  if (text->empty() || text->size() > 19) return Error{kErrorInvalidServerResponse};
  uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return Error{kErrorInvalidServerResponse};
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

Result<std::size_t> Request::read(void* buffer, std::size_t size) {
  State& s = *state_;
  if (s.cancelled.load()) return Error{kErrorOperationCancelled};
  if (!s.sent) return Error{kErrorIncorrectHandleState};
  if (size == 0) return std::size_t{0};
  if (!buffer) return Error{QZ_ERROR_INVALID_PARAMETER};
  for (;;) {
    if (s.cancelled.load()) return Error{kErrorOperationCancelled};
    if (s.buffered() > 0) {
      const std::size_t n = std::min(size, s.buffered());
      std::memcpy(buffer, s.pending.data() + s.pendingStart, n);
      s.pendingStart += n;
      if (s.pendingStart == s.pending.size()) {
        s.pending.clear();
        s.pendingStart = 0;
      }
      return n;
    }
    if (s.done) {
      if (s.failure != QZ_ERROR_SUCCESS) return Error{s.failure};
      return std::size_t{0};
    }
    if (s.paused) {
      // The buffer is empty: every piece libcurl holds fits now.
      s.paused = false;
      s.resume();
      continue;
    }
    s.drive([&s] { return s.buffered() > 0 || s.paused; });
  }
}

}  // namespace qz::plat::http
