// The reference gateway (see qz/gateway/gateway.h).
#include "qz/gateway/gateway.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qzv/core/toolkit.h"

namespace qz::gateway {
namespace {

// A POST body that begins with these eight bytes is a channel handshake, whatever its path outside
// /_test/.
constexpr std::string_view kHandshakePrefix = "QZV1 HS ";
constexpr std::string_view kTestPrefix = "/_test/";
constexpr std::string_view kDirectHttp400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// How long the direct port's HTTP answer waits for the client's first bytes (so it answers
// after them, as an HTTP server would).
constexpr std::chrono::milliseconds kDirectFirstBytesWait{2000};

// Ends each line with a newline, the last one too; an empty list gives an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A key set from 200 hexadecimal digits (MAC 20, key 40, IV 40).
bool keySetFromHex(std::string_view hex, KeySet& keys) {
  qzv::core::Bytes bytes;
  // The size test keeps the three copies below within the decoded bytes: 20 + 40 + 40 = 100 bytes,
  // or 200 digits. It relies on KeySet holding nothing but these arrays. On failure keys is left
  // untouched.
  if (!qzv::core::hexDecode(hex, bytes) || bytes.size() != sizeof(KeySet)) return false;
  std::memcpy(keys.mac, bytes.data(), sizeof keys.mac);
  std::memcpy(keys.key, bytes.data() + sizeof keys.mac, sizeof keys.key);
  std::memcpy(keys.iv, bytes.data() + sizeof keys.mac + sizeof keys.key, sizeof keys.iv);
  return true;
}

// The answer to a request whose body ended early: none (the connection is closed).
HttpResponse noAnswer() {
  HttpResponse r;
  r.closeWithoutAnswer = true;
  return r;
}

// An algorithm number: at most three digits, within [low, high].
bool parseSmallNumber(std::string_view text, int low, int high, int& out) {
  if (text.size() > 3) return false;
  const auto v = common::exactDecimal<unsigned>(text, static_cast<unsigned>(low),
                                                static_cast<unsigned>(high));
  if (v) out = static_cast<int>(*v);
  return v.has_value();
}

}  // namespace

// sessions_ reads its options from config_ because the parameter has already been moved from. This
// needs config_ to be declared before sessions_ in the class.
Gateway::Gateway(GatewayConfig config, Logger log)
    : config_(std::move(config)),
      log_(std::move(log)),
      sessions_(SessionStore::Options{config_.maxSessions, config_.sessionIdle, config_.clock}) {}

// Returns a running gateway, or null with reason set. After a failed init() some parts may exist
// and others not, which stop() allows for.
std::unique_ptr<Gateway> Gateway::start(GatewayConfig config,
                                        const HandshakeServiceFactory& factory, Logger log,
                                        std::string& reason) {
  std::unique_ptr<Gateway> g(new Gateway(std::move(config), std::move(log)));
  if (g->init(factory, reason) != 0) {
    g->stop();
    return nullptr;
  }
  return g;
}

// Checks the configuration first, then loads the channel, then binds the ports, and starts serving
// last, so a bad setting is reported before a socket is opened. On failure it returns -1 at once
// and leaves the cleanup to start().
int Gateway::init(const HandshakeServiceFactory& factory, std::string& reason) {
  // No observer is set yet, so these lines notify nobody; the direct mode they leave is read when
  // the direct port is bound.
  for (const auto& line : config_.faults) {
    if (faults_.apply(line, reason) != 0) return -1;
  }
  for (const auto& line : config_.policies) {
    if (policy_.add(line, reason) != 0) return -1;
  }
  // handle() sends all paths under /_test/ to handleTest() first, so an upload or download path
  // there could not be reached.
  if (!config_.uploadPath.starts_with("/") || !config_.downloadPath.starts_with("/") ||
      config_.uploadPath.starts_with(kTestPrefix) ||
      config_.downloadPath.starts_with(kTestPrefix)) {
    reason = "the upload and download paths begin with \"/\" and not with /_test/";
    return -1;
  }
  if (config_.httpPorts.empty()) {
    reason = "at least one HTTP port is needed";
    return -1;
  }
  transfers_ = std::make_unique<TransferEndpoints>(config_.transfer, sessions_, faults_, log_);

  // A factory with a certificate folder turns the channel on, and a factory without one is an
  // error. With no factory handshake_ stays null and the gateway serves without the channel.
  if (factory && !config_.pkiDir.empty()) {
    if (loadPkiMaterial(config_.pkiDir, pki_, reason) != 0) return -1;
    // Kept in a member because the channel service holds a reference to it for its whole life.
    environment_ = std::make_unique<HandshakeEnvironment>(
        HandshakeEnvironment{config_, pki_, policy_, sessions_, faults_, log_});
    handshake_ = factory(*environment_, reason);
    if (!handshake_) return -1;
  } else if (factory) {
    reason = "the secure channel needs the certificate folder (--pki)";
    return -1;
  }

  http_ = std::make_unique<HttpServer>(
      config_.http, [this](HttpRequest& r) { return handle(r); }, log_);
  for (std::uint16_t port : config_.httpPorts) {
    // Failures come back as negative errno values, hence strerror(-rc).
    if (int rc = http_->bind(port); rc != 0) {
      reason = "cannot bind HTTP port " + std::to_string(port) + ": " + std::strerror(-rc);
      return -1;
    }
  }
  direct_ = std::make_unique<Listener>(
      "direct", config_.http.listener, [this](int fd) { serveDirect(fd); }, nullptr, log_);
  // Passes on whether the start-up faults already ask the port to refuse connections; later
  // changes arrive through the observer.
  if (int rc = direct_->bind(config_.directPort, faults_.directMode() == DirectMode::Refuse);
      rc != 0) {
    reason = "cannot bind the direct port " + std::to_string(config_.directPort) + ": " +
             std::strerror(-rc);
    return -1;
  }
  // Set once direct_ exists and before the servers start, so that a fault line sent in the very
  // first request already reaches the direct port.
  faults_.setObserver([this] { followDirectMode(); });
  if (int rc = http_->start(); rc != 0) {
    reason = std::string("cannot start: ") + std::strerror(-rc);
    return -1;
  }
  if (int rc = direct_->start(); rc != 0) {
    reason = std::string("cannot start: ") + std::strerror(-rc);
    return -1;
  }
  logLine(log_, "serving; channel " + std::string(handshake_ ? "on" : "off") + ", upload " +
                    config_.uploadPath + ", download " + config_.downloadPath);
  return 0;
}

Gateway::~Gateway() { stop(); }

// Copes with a partly built gateway through the null checks, and can run twice: start() calls it
// after a failed init() and the destructor calls it again. The observer is dropped because it
// captures this.
void Gateway::stop() {
  if (http_) http_->stop();
  if (direct_) direct_->stop();
  faults_.setObserver(nullptr);
}

std::uint16_t Gateway::directPort() const { return direct_ ? direct_->port() : 0; }

std::vector<std::uint16_t> Gateway::httpPorts() const {
  return http_ ? http_->ports() : std::vector<std::uint16_t>{};
}

// Gives a line such as "READY direct=4001 http=8080,8081", with the ports reported by the
// listeners, not those in the configuration.
std::string Gateway::readyLine() const {
  std::string line = "READY direct=" + std::to_string(directPort()) + " http=";
  bool first = true;
  for (std::uint16_t p : httpPorts()) {
    if (!first) line += ",";
    line += std::to_string(p);
    first = false;
  }
  return line;
}

// Runs as the fault observer after each accepted line, so it hands the current state to the
// listener even when nothing changed.
void Gateway::followDirectMode() {
  if (direct_) direct_->setRefusing(faults_.directMode() == DirectMode::Refuse);
}

// Keeps a bounded list of distinct User-Agent values. The text is cut before it is compared, so
// two agents that differ past the limit count as one. Control characters become "?", which keeps
// each agent on one line in the /_test/agents answer.
void Gateway::recordAgent(const HttpRequest& request) {
  auto agent = request.header("User-Agent");
  if (!agent) return;
  std::string value(agent->substr(0, kMaxRecordedAgentBytes));
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  // One lock covers both the search and the insertion; otherwise two requests could add the same
  // value.
  std::lock_guard lock(agentsMutex_);
  if (agents_.size() >= kMaxRecordedAgents ||
      std::find(agents_.begin(), agents_.end(), value) != agents_.end())
    return;
  agents_.push_back(std::move(value));
}

std::vector<std::string> Gateway::agents() const {
  std::lock_guard lock(agentsMutex_);
  return agents_;
}

// Test paths come first, so they neither use up a fault nor appear among the agents, and the
// faults can still be changed while some are armed. After that come the HTTP faults, the
// handshake, the upload and download paths, and 404.
HttpResponse Gateway::handle(HttpRequest& request) {
  if (request.path.starts_with(kTestPrefix)) return handleTest(request);
  recordAgent(request);
  // Takes one armed fault per request, even when the path would have ended in 404.
  switch (faults_.takeHttpFault()) {
    case HttpFault::None:
      break;
    case HttpFault::Answer401: {
      logLine(log_, request.method + " " + request.path + ": fault answer 401");
      HttpResponse r = HttpResponse::text(401, "authentication required\n");
      r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"qz-gateway\"");
      return r;
    }
    case HttpFault::Answer407: {
      logLine(log_, request.method + " " + request.path + ": fault answer 407");
      HttpResponse r = HttpResponse::text(407, "proxy authentication required\n");
      r.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"qz-gateway\"");
      return r;
    }
    case HttpFault::Close: {
      logLine(log_, request.method + " " + request.path + ": fault close without an answer");
      HttpResponse r;
      r.closeWithoutAnswer = true;
      return r;
    }
    case HttpFault::Short:
      logLine(log_, request.method + " " + request.path + ": fault short answer");
      return HttpResponse::text(200, std::string(kShortAnswer));
  }

  // Looks at the start of the body without reading it all, so an upload still reaches transfers_
  // without its body having been loaded here.
  if (request.method == "POST" &&
      request.peekBody(kHandshakePrefix.size()).starts_with(kHandshakePrefix)) {
    if (!handshake_) return HttpResponse::text(404, "no secure channel here\n");
    if (request.readBody() != 0) return noAnswer();  // the step never arrived whole
    // The HTTP status is 200 whatever the handshake step decided; its outcome is in the text
    // returned by handleHttp().
    return HttpResponse::text(200, handshake_->handleHttp(request.path, request.body));
  }
  if (request.path == config_.uploadPath) return transfers_->upload(request);
  if (request.path == config_.downloadPath) return transfers_->download(request);
  return HttpResponse::text(404, "not found\n");
}

// The length is checked before the body is read, so an oversized request is answered with 413
// without being loaded.
HttpResponse Gateway::handleTest(HttpRequest& request) {
  if (request.bodyLength() > kMaxTestRequestBytes) return HttpResponse::text(413, "too large\n");
  if (request.readBody() != 0) return noAnswer();
  // Turns "/_test/fault" into "fault". The view points into request.path and is valid as long as
  // that string is unchanged.
  const std::string_view what = std::string_view(request.path).substr(kTestPrefix.size());
  if (what == "fault" && request.method == "POST") {
    std::string error;
    // A 400 does not undo the lines before the bad one; GET /_test/fault shows what is in force.
    if (faults_.applyText(request.body, error) != 0) {
      logLine(log_, "fault refused: " + error);
      return HttpResponse::text(400, error + "\n");
    }
    const auto now = faults_.describe();
    logLine(log_, "faults now: " + (now.empty() ? std::string("none") : joinLines(now)));
    return HttpResponse::text(200, "OK\n" + joinLines(now));
  }
  if (what == "fault" && request.method == "GET")
    return HttpResponse::text(200, joinLines(faults_.describe()));
  if (what == "sessions" && request.method == "GET") {
    std::string body;
    for (const Session& s : sessions_.list()) {
      // Seven fields separated by blanks, with "-" for an empty text so that the columns stay in
      // place. The subject comes last because it may contain blanks itself.
      body += s.sid + " " + (s.path.empty() ? "-" : s.path) + " " +
              (s.suite.empty() ? "-" : s.suite) + " " + std::to_string(s.block) + " " +
              std::to_string(s.hash) + " " + (s.shared ? "1" : "0") + " " +
              (s.clientSubject.empty() ? "-" : s.clientSubject) + "\n";
    }
    return HttpResponse::text(200, std::move(body));
  }
  if (what == "uploads" && request.method == "GET") {
    std::string body;
    for (const UploadRecord& u : transfers_->uploads())
      body += u.receipt + " " + std::to_string(u.size) + " " + u.name + "\n";
    return HttpResponse::text(200, std::move(body));
  }
  if (what == "agents" && request.method == "GET")
    return HttpResponse::text(200, joinLines(agents()));
  // With testSessions off, this falls through to the 404 below, as an unknown test path does.
  if (what == "session" && request.method == "POST" && config_.testSessions)
    return addTestSession(request);
  return HttpResponse::text(404, "not found\n");
}

// Reads one key per line and stores the session after the whole body has been accepted, so an
// error part way leaves the store unchanged. A repeated key overwrites the earlier value.
HttpResponse Gateway::addTestSession(const HttpRequest& request) {
  Session s;
  bool haveClient = false, haveServer = false;
  std::string_view body = request.body;
  auto bad = [](std::string why) { return HttpResponse::text(400, why + "\n"); };
  while (!body.empty()) {
    const std::size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
    // Accepts lines ending in CR LF as well as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto kv = qz::common::splitKeyLine(line);
    if (!kv) return bad("not a key line");
    const std::string_view key = kv->key, value = kv->value;
    bool ok = true;
    if (key == "SID") {
      s.sid = std::string(value);
    } else if (key == "BLOCK") {
      ok = parseSmallNumber(value, 1, 255, s.block);
    } else if (key == "HASH") {
      ok = parseSmallNumber(value, 1, 255, s.hash);
    } else if (key == "CLIENT") {
      // The double assignment records that the key set is present and also reports a bad value, so
      // the check after the loop can rely on the flag.
      ok = haveClient = keySetFromHex(value, s.client);
    } else if (key == "SERVER") {
      ok = haveServer = keySetFromHex(value, s.server);
    } else if (key == "PATH") {
      s.path = std::string(value);
    } else if (key == "SHARED") {
      s.shared = value == "1";
    } else if (key == "SUBJECT") {
      s.clientSubject = std::string(value);
    } else {
      ok = false;
    }
    if (!ok) return bad("unknown or bad key " + std::string(key));
  }
  // Without a SID line the store supplies the id, and the answer returns it to the caller.
  if (s.sid.empty()) s.sid = sessions_.newSid();
  // parseSmallNumber() accepts 1 to 255, so a block or hash of 0 cannot have come from a parsed
  // line and means the key is missing.
  if (!isWellFormedSid(s.sid) || !haveClient || !haveServer || s.block == 0 || s.hash == 0)
    return bad("a session needs BLOCK, HASH, CLIENT, SERVER and a well-formed SID");
  // Copied because the session is moved into the store, while the log line and the answer still
  // need the id.
  const std::string sid = s.sid;
  if (int rc = sessions_.add(std::move(s)); rc != 0)
    return bad("session not stored (" + std::to_string(rc) + ")");
  logLine(log_, "test session " + sid + " added");
  return HttpResponse::text(200, "OK\n" + sid + "\n");
}

// Handles one connection of the direct port on the descriptor it is given. Each way out passes fd
// to finishSending() exactly once; a new branch has to do the same.
void Gateway::serveDirect(int fd) {
  switch (faults_.directMode()) {
    // The listener normally does the refusing; a connection that slips through during the switch
    // is ended like one in Close mode.
    case DirectMode::Refuse:  // switched while this connection was accepted
    case DirectMode::Close:
      finishSending(fd);
      return;
    case DirectMode::Http400: {
      // The bytes read are discarded; the read serves just to wait for the client. Both results
      // are ignored because the connection ends either way.
      char scratch[4096];
      (void)readSome(fd, scratch, sizeof scratch, nullptr, kDirectFirstBytesWait);
      (void)sendAll(fd, kDirectHttp400, config_.http.ioTimeout);
      finishSending(fd);
      return;
    }
    case DirectMode::Serve:
      break;
  }
  // Without the channel the connection is ended with no answer, unlike the HTTP side, which
  // returns 404.
  if (!handshake_) {
    finishSending(fd);
    return;
  }
  // The result is logged and not acted on: the connection is finished the same way after success
  // and failure.
  const int rc = handshake_->serveDirect(fd);
  logLine(log_, "direct handshake: " + std::to_string(rc));
  finishSending(fd);
}

}  // namespace qz::gateway
