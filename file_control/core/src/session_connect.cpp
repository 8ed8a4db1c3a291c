// The control's connection to the session manager; see qz/filectl/session_connect.h.
#include "qz/filectl/session_connect.h"

#include <unistd.h>

#include <limits>
#include <mutex>
#include <optional>

#include "qz/common/decimal.h"
#include "qz/common/install_paths.h"
#include "qz/common/line.h"
#include "qz/plat/fs.h"
#include "qz/plat/process.h"
#include "qz/plat/socket.h"
#include "qz/plat/time.h"
#include "qz/plat/window.h"
#include "qzv/util.h"

namespace qz::filectl {
namespace {

constexpr std::string_view kAck = "OK\n";
constexpr std::string_view kRefuse = "ERROR\n";
constexpr std::size_t kProgramFilesDirSize = 1024;

// What a reply may fill; every pointer may be null.
struct Fill {
  std::string* sid = nullptr;
  CipherSpec* spec = nullptr;
  const SigningOutputs* signing = nullptr;  // null: SocketConnect (the reply ends earlier)
};

std::string cut(std::string_view text, std::size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

// The algorithm numbers and the location: as atoi reads them, 0 beyond 32 bits.
int numberValue(std::string_view text) {
  return common::decimalValue(text, common::Overflow::Zero);
}

// The manager's error number: the whole trimmed line must be a negative decimal number.
int errorNumber(std::string_view line) {
  constexpr int kLowest = std::numeric_limits<int>::min();
  const auto number = common::exactDecimal<int>(common::trimWhiteSpace(line), kLowest, -1);
  return number.value_or(kErrBadReply);
}

// Decodes a key text into one of the specification's buffers. False when it is not a key text
// of this user or does not fit: the keys would silently stay zero otherwise.
bool decodeKey(std::string_view value, uint8_t* buffer, std::size_t size) {
  if (!buffer) return true;  // the caller asked for no keys
  const std::string text(value);
  return DecodeKeyText(text.c_str(), buffer, size) >= 0;
}

}  // namespace

struct SessionManagerClient::Outputs {
  Fill fill;
};

int checkLineValue(std::string_view value, std::size_t limit) {
  if (value.size() > limit || value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos)
    return kErrInputBigParam;
  return 0;
}

int checkRequest(std::string_view request) {
  if (request.empty() || request.back() != '\n' ||
      request.find_first_of(std::string_view("\r\0", 2)) != request.npos)
    return kErrInputBigParam;
  std::size_t start = 0;
  while (start < request.size()) {
    const std::size_t end = request.find('\n', start);
    if (end - start > kRequestLineMax) return kErrInputBigParam;
    start = end + 1;
  }
  return 0;
}

std::string SessionManagerClient::programPath() const {
  if (!settings_.programPath.empty()) return settings_.programPath;
  char base[kProgramFilesDirSize] = {};
  if (VRQZ_GetProgramFilesDir(base, sizeof base) != 0) return {};
  return std::string(base) + std::string(common::kSuiteFolder) + "Sesmond.exe";
}

int SessionManagerClient::SocketConnect(ConnectType type, std::string_view host, uint16_t port,
                                        std::string_view request, std::string* sid,
                                        CipherSpec* spec) {
  return run(type, host, port, request, Outputs{Fill{sid, spec, nullptr}});
}

int SessionManagerClient::socketConnect(ConnectType type, std::string_view host, uint16_t port,
                                        std::string_view request, std::string* sid,
                                        const SigningOutputs& outputs, CipherSpec* spec) {
  return run(type, host, port, request, Outputs{Fill{sid, spec, &outputs}});
}

int SessionManagerClient::run(ConnectType type, std::string_view host, uint16_t port,
                              std::string_view request, const Outputs& outputs) {
  if (const int bad = checkRequest(request)) return bad;
  const auto address = plat::parseDottedAddress(host);
  if (!address) return kErrUnreachable;
  const plat::Ipv4Endpoint endpoint{*address, port};

  // Connected socket, or the code. New socket for every attempt.
  auto attempt = [&](plat::Socket& out) -> int {
    auto s = plat::Socket::tcp();
    if (!s) return kErrNoSocket;
    if (!s->connect(endpoint, settings_.connectTimeout)) return 1;  // not (yet) listening
    out = std::move(*s);
    return 0;
  };
  auto retry = [&](plat::Socket& out, int times) -> int {
    for (int i = 0; i < times; ++i) {
      const int r = attempt(out);
      if (r <= 0) return r;
      plat::sleepFor(settings_.retryPause);
    }
    return kErrUnreachable;
  };

  plat::Socket sock;
  {
    // Steps of connecting and starting the manager are serialised across the process.
    std::unique_lock<plat::RecursiveLock> guard(lock_);
    int r = attempt(sock);
    if (r < 0) return r;
    if (r > 0) {
      if (type == ConnectType::NoticeNoStart) return 0;
      if (plat::findWindow(settings_.windowClass.c_str(), settings_.windowTitle.c_str())) {
        r = retry(sock, settings_.startingRetries);
      } else {
        const std::string program = programPath();
        if (program.empty() || !plat::pathExists(program)) return kErrUnreachable;
        plat::StartOptions options;
        options.show = plat::kShowHide;
        options.detached = true;  // it outlives us and keeps none of our standard streams
        if (!plat::startProcess(program, "", options)) return kErrStartFailed;
        r = retry(sock, settings_.startedRetries);
      }
      if (r != 0) return r;
    }
  }

  // Only a manager of this user hears our requests (they carry session names and get keys).
  if (settings_.requireSameUser) {
    const auto same = plat::peerIsSameUser(sock);
    if (!same || !*same) return kErrUnreachable;
  }
  (void)sock.setReceiveTimeout(settings_.replyTimeout);
  (void)sock.setSendTimeout(settings_.replyTimeout);
  const int fd = sock.fd();
  if (common::sendAll(fd, request) != static_cast<int64_t>(request.size())) return kErrBadReply;

  return readManagerReply(fd, type, outputs.fill.sid, outputs.fill.spec, outputs.fill.signing);
}

int readManagerReply(int fd, ConnectType type, std::string* sid, CipherSpec* spec,
                     const SigningOutputs* signingOutputs) {
  const Fill fill{sid, spec, signingOutputs};
  char line[kReplyLineBufferSize];
  if (common::readProtocolLine(fd, line, sizeof line) < 2) return kErrBadReply;
  if (std::string_view(line).substr(0, 2) != "OK") {
    // An error reply: its number on the next line.
    const int n = common::readProtocolLine(fd, line, sizeof line);
    const std::string_view text = n > 0 ? common::trimWhiteSpace(line) : std::string_view();
    if (fill.sid) *fill.sid = cut(text, kSidMax);
    (void)common::sendAll(fd, kAck);
    return errorNumber(text);
  }
  if (type != ConnectType::Lookup) {
    (void)common::sendAll(fd, kAck);
    return 0;
  }

  const bool signing = fill.signing != nullptr;
  auto put = [](std::string* out, std::string_view value) {
    if (out) *out = cut(value, kOutputTextMax);
  };
  for (;;) {
    // An empty line or the end of the stream is no input: the reply is unreadable.
    if (common::readProtocolLine(fd, line, sizeof line) <= 0) {
      (void)common::sendAll(fd, kRefuse);
      return kErrBadReply;
    }
    const auto kv = common::splitKeyLine(line);
    const std::string_view name = kv ? kv->key : std::string_view(line);
    const std::string_view value = kv ? kv->value : std::string_view();
    bool keyOk = true;
    if (!kv) {
      // Not a key line: not recognised, the reply ends here.
    } else if (name == "BLOCK_ALGORITHM") {
      if (spec) spec->block_algorithm = static_cast<uint8_t>(numberValue(value));
      continue;
    } else if (name == "HASH_ALGORITHM") {
      if (spec) spec->hash_algorithm = static_cast<uint8_t>(numberValue(value));
      continue;
    } else if (name == "MAC_KEY") {
      keyOk = decodeKey(value, spec ? spec->mac_key : nullptr, QZV_MAC_KEY_SIZE);
    } else if (name == "KEY") {
      keyOk = decodeKey(value, spec ? spec->key : nullptr, QZV_KEY_SIZE);
    } else if (name == "INIT_VECTOR") {
      keyOk = decodeKey(value, spec ? spec->init_vector : nullptr, QZV_INIT_VECTOR_SIZE);
    } else if (name == "SID") {
      if (fill.sid) *fill.sid = cut(value, kSidMax);
      continue;
    } else if (name == "SUBJECT" || name == "ISSUER" || name == "OFNPATH" || name == "ENCPWD") {
      if (signing) {
        const SigningOutputs& o = *fill.signing;
        put(name == "SUBJECT" ? o.subject
            : name == "ISSUER" ? o.issuer
            : name == "OFNPATH" ? o.ofnPath
                                : o.encPwd,
            value);
      }
      continue;
    } else if (name == "LOCATION") {
      if (signing && fill.signing->location) *fill.signing->location = numberValue(value);
      continue;
    } else if (name == "ENCICCARDPWD") {
      if (!signing) break;  // the end of a transfer lookup's reply
      put(fill.signing->encIcCardPwd, value);
      continue;
    } else if (name == "ENCRANDKEY" && signing) {
      put(fill.signing->encRandKey, value);
      break;
    }
    if (name == "MAC_KEY" || name == "KEY" || name == "INIT_VECTOR") {
      if (keyOk) continue;
      (void)common::sendAll(fd, kRefuse);
      return kErrBadReply;
    }
    // Not recognised: the reply ends with a name other than the final one.
    (void)common::sendAll(fd, kRefuse);
    return kErrProtocol;
  }
  (void)common::sendAll(fd, kAck);
  return 0;
}

}  // namespace qz::filectl
