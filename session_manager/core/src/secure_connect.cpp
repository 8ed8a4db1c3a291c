// The secure connect; see qz/sesmond/secure_connect.h.
#include "qz/sesmond/secure_connect.h"

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "qz/common/decimal.h"
#include "qz/common/install_paths.h"
#include "qz/common/line.h"
#include "qz/plat/ini.h"
#include "qz/plat/secret.h"
#include "qz/plat/socket.h"
#include "qz/sesmond/commands.h"
#include "qz/sesmond/connect_request.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/secoption.h"
#include "qz/sesmond/session_info.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

using Pair = std::array<uint8_t, 2>;
constexpr Pair kBaseSuites[] = {{2, 7}, {2, 5}, {1, 20}, {1, 18}, {1, 11}, {1, 10},
                                {1, 13}, {1, 12}, {1, 3},  {1, 2},  {1, 1},  {1, 6},
                                {1, 5},  {1, 4},  {2, 1},  {2, 2},  {2, 3},  {2, 4}};
constexpr Pair kNeatSuites[] = {{1, 9}, {1, 8}, {1, 7}};
constexpr Pair kNesSuites[] = {{1, 15}, {1, 14}};

// The wait for the direct way's TCP connection (scaled by the platform in tests).
constexpr std::chrono::milliseconds kDirectConnectTimeout{30000};
// Largest folder text of the utility library.
constexpr std::size_t kFolderBuffer = 4096;
// Slot text limits (without the terminating zero).
constexpr std::size_t kSlotSecretMax = QZV_USERINFO_TEXT - 1;

// Secret-keeping bits of secOption, and the location rules of the completion.
constexpr int32_t kSecretBits = kSecOptionKeepSecrets | kSecOptionReportSecrets;
// Bits 9 to 11 of option3: if one of them is set, location 2 does not keep secrets in the
// completion of run.
constexpr int32_t kIcCardKeepMask = 0x0E00;

std::string cut(std::string_view text, std::size_t max) {
  return std::string(text.substr(0, max));
}

// A refusal still proves that the HTTP port reaches a gateway, so run remembers the port and tries
// no further candidate.
bool isRefusal(int result) {
  return result == QZV_CHANNEL_PATH_NOT_OFFERED || result == QZV_CHANNEL_GATEWAY_BUSY ||
         (result >= QZV_CHANNEL_REFUSAL_FIRST && result <= QZV_CHANNEL_REFUSAL_LAST);
}

// Results after which the direct way gives up and run turns to HTTP; other failures of the direct
// handshake are final.
bool asksForHttp(int result) {
  return result == QZV_CHANNEL_NO_RECORD || result == QZV_CHANNEL_NOT_OUR_PROTOCOL;
}

// The suite's installation folder under the utility library's base, where the cipher modules
// would be.
std::string cipherModuleFolder() {
  std::array<char, kFolderBuffer> base{};
  // An empty folder makes the constructor do without the optional suites.
  if (VRQZ_GetProgramFilesDir(base.data(), base.size()) != 0) return {};
  return std::string(base.data()) + std::string(qz::common::kSuiteFolder);
}

std::string defaultPortTablePath() {
  std::array<char, kFolderBuffer> buf{};
  const std::string name(kPortTableFile);
  if (VRQZ_GetConfigFilePath(name.c_str(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

// The connect's records, zeroed at its start and wiped at its end.
struct ConnectRecords {
  UserInfo userInfo{};
  CertContext certContext{};
  CallbackRecord callbacks{};
  // Location 0 is a real value in the completion, so "none yet" has to be -1.
  ConnectRecords() { certContext.location = -1; }
  // What the certificate library keeps of the context (a token or phone selection) belongs to
  // the session and goes with it, not with the connect: only this copy is wiped.
  ~ConnectRecords() {
    qz::plat::secureWipe(&userInfo, sizeof userInfo);
    qz::plat::secureWipe(&certContext, sizeof certContext);
  }
  // Not copyable, so the destructor wipes the one record that holds the secrets.
  ConnectRecords(const ConnectRecords&) = delete;
  ConnectRecords& operator=(const ConnectRecords&) = delete;
};

struct SessionFree {
  void operator()(ChannelSession* session) const { ChannelSession_Free(session); }
};
using SessionPtr = std::unique_ptr<ChannelSession, SessionFree>;

// A secret of the request block encrypted under the session's server key into a slot field
// (hexadecimal text); the field is zeroed when that fails.
void encryptSecret(const ChannelSession& session, const char* plain, char* field) {
  // Zeroed first, so each early way out leaves an empty field and no remains of an earlier secret.
  std::memset(field, 0, QZV_USERINFO_TEXT);
  const std::size_t length = ::strnlen(plain, QZV_USERINFO_TEXT);
  std::array<uint8_t, 16> ivBytes{};
  BIN in{static_cast<uint32_t>(length),
         reinterpret_cast<uint8_t*>(const_cast<char*>(plain))};
  QKA_SYMKEY key{session.secretAlgorithm,
                 BIN{QZV_KEY_SIZE, const_cast<uint8_t*>(session.server.key)}};
  BIN iv{static_cast<uint32_t>(ivBytes.size()), ivBytes.data()};
  BIN encrypted{};
  if (QKA_Encryption(&encrypted, &in, &key, &iv, QKA_PAD_PKCS7, 8, QKA_MODE_CBC) != 0) {
    QKA_BIN_Reset(&encrypted);
    return;
  }
  char* text = nullptr;
  if (bin2str(&encrypted, &text) == 0 && text) {
    // Looking one character past the limit tells a text that fits from one that is too long. A
    // long one is dropped, not cut, because part of the encrypted text could not be decrypted.
    const std::size_t n = ::strnlen(text, kSlotSecretMax + 1);
    if (n <= kSlotSecretMax) std::memcpy(field, text, n);
  }
  QKA_MemFree(text);
  QKA_BIN_Reset(&encrypted);
}

// The send result is ignored: a client that has gone away does not stop the connect's own
// bookkeeping.
void sendText(int sock, std::string_view text) { (void)qz::common::sendAll(sock, text); }

}  // namespace

// ---- Pieces ------------------------------------------------------------------------------------

std::vector<uint8_t> channelSuites(bool neat, bool nes) {
  // A flat list of two bytes per suite, which is why the constructor passes half its size as the
  // count. The base gives 18 suites (36 bytes), neat adds 3 and nes 2 more, 23 in all. nes counts
  // only together with neat.
  std::vector<uint8_t> out;
  auto add = [&out](const auto& pairs) {
    for (const Pair& p : pairs) out.insert(out.end(), p.begin(), p.end());
  };
  add(kBaseSuites);
  if (neat) {
    add(kNeatSuites);
    if (nes) add(kNesSuites);
  }
  return out;
}

std::string portTableKey(std::string_view host, std::string_view port,
                         std::string_view httpPorts) {
  // Host "h", port "443" and HTTP ports "80,8080" give "h_443_80_8080".
  std::string key = std::string(host) + "_" + std::string(port) + "_";
  for (char c : httpPorts) key += (c == ',') ? '_' : c;
  return key;
}

// Puts the remembered port first, then the listed ones in their order without repeats:
// "8080,80,8080" with 80 remembered gives 80, 8080. A remembered port is tried even if the list no
// longer names it; with neither, the result is empty.
std::vector<int> httpCandidates(std::string_view httpPorts, int remembered) {
  std::vector<int> list;
  std::size_t start = 0;
  while (start <= httpPorts.size()) {
    std::size_t end = httpPorts.find(',', start);
    if (end == std::string_view::npos) end = httpPorts.size();
    const std::string_view text = httpPorts.substr(start, end - start);
    // Entries that are too long, not a number or outside 1 to 65535 are left out, and the rest
    // still count.
    if (text.size() <= kPortTextMax)
      if (const auto port = common::exactDecimal<int>(text, 1, 65535)) list.push_back(*port);
    start = end + 1;
  }
  std::vector<int> candidates;
  if (remembered > 0) {
    candidates.push_back(remembered);
  } else if (!list.empty()) {
    candidates.push_back(list.front());
  }
  for (int port : list) {
    bool seen = false;
    for (int c : candidates) seen = seen || c == port;
    if (!seen) candidates.push_back(port);
  }
  return candidates;
}

// "8;16" gives 8 and 16. Without a semicolon the second limit keeps its default, as does each
// value below 1.
PasswordLimits parsePasswordLimits(std::string_view value) {
  PasswordLimits limits;
  const std::size_t semicolon = value.find(';');
  const int first = common::decimalValue(value.substr(0, semicolon), kDecimalOverflow);
  const int second =
      semicolon == std::string_view::npos
          ? 0
          : common::decimalValue(value.substr(semicolon + 1), kDecimalOverflow);
  if (first >= 1) limits.first = first;
  if (second >= 1) limits.second = second;
  return limits;
}

// ---- The service -------------------------------------------------------------------------------

SecureConnect::SecureConnect(SharedConfig& config, ScreenLock& screenLock)
    : config_(config), environment_{config, screenLock, state_} {
  qz::plat::startSockets();
  // Set before the client exists, since the certificate callbacks given to the client reach their
  // surroundings through it.
  setCertCallbackEnvironment(&environment_);
  const std::string modules = cipherModuleFolder();
  const bool neat = !modules.empty() && QKA_NEAT_SetPath(modules.c_str()) == 0;
  // Tried only when the first path was accepted, matching the nesting in channelSuites.
  const bool nes = neat && QKA_NES_SetPath(modules.c_str()) == 0;
  const std::vector<uint8_t> suites = channelSuites(neat, nes);
  client_ = CSSLClient_New(suites.data(), static_cast<int>(suites.size() / 2), kHandshakeSeconds,
                           kChannelVersionMajor, kChannelVersionMinor, &user_cert_callback,
                           &verify_cert_callback);
  // The constructor does not fail here; run answers each connect with an error while there is no
  // client.
  if (!client_) sesmondLog(kLogRequest, "secure-channel client not created");
  portTablePath_ = defaultPortTablePath();
}

SecureConnect::~SecureConnect() {
  // The client goes first, while the environment its callbacks use is still set and sockets are
  // still started.
  CSSLClient_Free(client_);
  setCertCallbackEnvironment(nullptr);
  (void)qz::plat::stopSockets();
}

int SecureConnect::httpPreference() {
  std::lock_guard lock(config_.mutex);
  return config_.config.proxyUsage;
}

// Without save, the value changes in memory only and reaches the file when the configuration is
// next saved.
void SecureConnect::setHttpPreference(int value, bool save) {
  std::lock_guard lock(config_.mutex);
  config_.config.proxyUsage = value;
  if (save) (void)SaveConfig(config_.config, config_.path);
}

// Carries one connect from request to session: reserves the slot, tries the direct way and HTTP in
// the preferred order, sends "OK" or an error reply, then moves the session into the slot and
// writes the session information. Returns 0 when done and -1 when not.
int SecureConnect::run(CommandContext& context, const ConnectVariant& variant,
                       ConnectRequest& request, int sock) {
  SessionTable& table = context.table;
  if (!client_) {
    sendText(sock, common::errorReply(QZV_CHANNEL_LOCAL_FAILURE));
    return -1;
  }
  // Owned by this scope, so each return below wipes the secrets.
  auto records = std::make_unique<ConnectRecords>();

  // The current session name, the fields and the port-table key. The callback results
  // start empty: a connect that asks for no certificate must not inherit an earlier one's.
  state_.clearResults();
  state_.sessionName = cut(request.sessionValue, kCurrentSessionNameMax);
  const auto fields = sessionNameFields(request.sessionValue);
  const std::string host(fields[0]);
  const std::string portText(fields[1]);
  const std::string httpPorts(fields[2]);
  state_.portTableKey = cut(portTableKey(host, portText, httpPorts), kPortTableKeyMax);

  // The slot.
  std::string slotName;
  // A shared connect uses "&" and the session value, so processes with the same value get the same
  // slot name. Otherwise a value of three fields gets the PID added, as in "value:1234", which
  // gives each process a name of its own.
  if (variant.shared) {
    slotName = "&" + request.sessionValue;
  } else if (fields.size() == 3) {
    slotName = request.sessionValue + ":" + request.pid;
  } else {
    slotName = request.sessionValue;
  }
  int index = table.sman_insert(slotName);
  if (index < 0) {
    sendText(sock, common::errorReply(kErrorBadKey));
    return -1;
  }
  (void)table.AppendPID(index, request.pid);

  // The request block, the port, the preference reset, the client's options.
  UserInfo& userInfo = records->userInfo;
  // Reads into a zeroed block, so options the request leaves out are 0.
  parseSecOption(request.secOption, userInfo);
  const int port = common::decimalValue(portText, kDecimalOverflow);
  if (variant.resetHttpPreference) setHttpPreference(0, true);
  const PasswordLimits limits = parsePasswordLimits(request.limitPwd);
  (void)CSSLClient_SetConnectOptions(client_, (userInfo.secOption & kSecOptionMacCheck) ? 1 : 0,
                                     limits.first, limits.second);

  // Held from before the session is created until the completion is over, so a process-death
  // notice cannot remove slots in between. It is empty during name resolution and the TCP connect,
  // which may take long and must not hold up such notices.
  std::optional<SessionTable::Guard> location;
  SessionPtr session;
  std::string address = host;
  bool directTried = false;
  bool directFailed = false;

  // Hands the slot's present channel, if there is one, to the new session. A descriptor of -1
  // stands for the HTTP way, which has no connected socket here.
  auto newSession = [&](int fd) {
    const SessionSlot* slot = table.slot(index);
    session.reset(ChannelSession_New(client_, slot ? slot->channel : nullptr, host.c_str(),
                                     request.path.c_str(), fd, &records->userInfo,
                                     &records->certContext, &records->callbacks));
  };
  // A failed connect: the slot free without PIDs (its previous session released), the error
  // reply, the callback results back to none.
  auto fail = [&](int result) {
    session.reset();
    // The name is compared because the slot may have been released and given to another session
    // meanwhile, which must not be released here.
    if (const SessionSlot* slot = table.slot(index); slot && slot->name == slotName)
      table.sman_release(index);
    sendText(sock, common::errorReply(result));
    state_.clearResults();
    location.reset();
    sesmondLog(kLogRequest, "%.*s failed: %d", static_cast<int>(variant.command.size()),
               variant.command.data(), result);
    return -1;
  };

  enum class Way { Direct, Http };
  Way way = httpPreference() != 0 ? Way::Http : Way::Direct;
  int result = kTransportNoAnswer;
  // Each way can lead to the other, but directTried ends the exchange. With HTTP preferred: the
  // first candidate fails, the direct way is tried, and if that fails too, HTTP goes through its
  // candidates and its result is final.
  for (;;) {
    if (way == Way::Direct) {
      // The direct attempt.
      directTried = true;
      // Prefers HTTP for later connects, in memory only. directFailed lets the HTTP way take this
      // back if it fails as well.
      auto toHttp = [&] {
        setHttpPreference(1, false);
        directFailed = true;
        way = Way::Http;
      };
      auto parsed = qz::plat::parseDottedAddress(host);
      if (!parsed) {
        parsed = qz::plat::resolveIpv4(host);
        if (!parsed) {
          toHttp();
          continue;
        }
        // The slot later shows the resolved address; a host already given as a dotted address
        // stays as it is.
        address = qz::plat::formatAddress(*parsed);
      }
      auto socket = qz::plat::Socket::tcp();
      // The range is checked before the cast to 16 bits, where 70000 would turn into port 4464.
      if (!socket || port < 1 || port > 65535 ||
          !socket->connect({*parsed, static_cast<uint16_t>(port)}, kDirectConnectTimeout)) {
        toHttp();
        continue;
      }
      location.emplace(table, SessionTable::Lock::Location);
      newSession(socket->fd());
      if (session) session->inner.shared = variant.shared ? 1 : 0;
      result = session ? ChannelSession_HandshakeSocket(session.get())
                       : QZV_CHANNEL_LOCAL_FAILURE;
      socket->close();
      if (result >= 0) {
        setHttpPreference(0, false);
        sendText(sock, "OK\n");
        break;
      }
      if (asksForHttp(result)) {
        // The session and the lock are given up before the switch, because the HTTP way takes the
        // lock and makes its sessions anew.
        session.reset();
        location.reset();
        toHttp();
        continue;
      }
      return fail(result);
    }

    // The HTTP attempts.
    location.emplace(table, SessionTable::Lock::Location);
    const std::string key = state_.portTableKey;
    const int remembered = static_cast<int>(qz::plat::readProfileInt(
        portTablePath_, kPortTableSection, key, 0));
    const std::vector<int> candidates = httpCandidates(httpPorts, remembered);
    // With no port to try, the direct way is the only one left, unless it has been tried.
    bool goDirect = candidates.empty() && !directTried;
    result = kTransportNoAnswer;
    for (int candidate : candidates) {
      newSession(-1);
      result = session ? ChannelSession_HandshakeHttp(session.get(), host.c_str(), candidate,
                                                      transport_)
                       : QZV_CHANNEL_LOCAL_FAILURE;
      // The port is recorded in the table file for the next connect and in the slot for this
      // session.
      if (result == 0 || isRefusal(result)) {
        const std::string portValue = std::to_string(candidate);
        if (!qz::plat::writeProfileString(portTablePath_, kPortTableSection, key, portValue))
          sesmondLog(kLogRequest, "port table not written");
        SessionTable::Guard tableLock(table, SessionTable::Lock::Table);
        if (SessionSlot* slot = table.slot(index)) slot->httpPort = candidate;
        break;
      }
      // While the direct way is untried, one failed candidate is enough to switch; the others get
      // their turn if HTTP is reached again.
      if (!directTried) {
        goDirect = true;
        break;
      }
      if (result > 0) break;
    }
    if (goDirect) {
      session.reset();
      location.reset();
      way = Way::Direct;
      continue;
    }
    // The outcome of the HTTP way.
    if (result < 0) {
      // Both ways failed, so the next connect starts with the direct one again.
      if (directFailed) setHttpPreference(0, false);
      return fail(result);
    }
    sendText(sock, "OK\n");
    break;
  }

  // Completion, with the location lock held.
  ChannelSession* channel = nullptr;
  {
    SessionTable::Guard tableLock(table, SessionTable::Lock::Table);
    SessionSlot* slot = table.slot(index);
    if (!slot || slot->name != slotName) {
      // Released while the handshake ran (a process-death notice): reserve it again.
      index = table.sman_insert(slotName);
      (void)table.AppendPID(index, request.pid);
      slot = table.slot(index);
    }
    // No error reply here, since "OK" has already been sent.
    if (!slot) {
      session.reset();
      state_.clearResults();
      return -1;
    }
    // The slot owns the session from here on; channel is only borrowed and stays valid under the
    // location lock.
    table.replaceChannel(index, session.release());
    channel = slot->channel;
    slot->address = cut(address, kSlotAddressSize - 1);
    slot->ports = cut(portText + ":" + httpPorts, kSlotPortsSize - 1);
    // A location the slot already has is kept; only -1 takes the one from the certificate
    // callbacks.
    if (slot->location == -1) slot->location = state_.location;
    if (slot->location == 1 && slot->ofnPath.empty())
      slot->ofnPath = cut(state_.certReference, kSlotOfnPathSize - 1);
    // From now on removeProcessFromSessions counts the slot as in use.
    slot->free = 0;
    if (channel->userInfoFlag == 0) qz::plat::secureWipe(&slot->userInfo, sizeof slot->userInfo);

    const int32_t where = slot->location;
    // With option5 at 0, the location decides whether secrets may be kept. Location 1, or location
    // 2 with option3 at 0x0200, loses the secret bits, and what is already kept for this session
    // is dropped.
    if ((userInfo.secOption & kSecretBits) != 0 && userInfo.option5 == 0) {
      const bool keeps = where == 5 || where == 6 || where == 7 ||
                         (where == 2 && (userInfo.option3 & kIcCardKeepMask) == 0);
      if (!keeps) {
        userInfo.secOption &= ~kSecretBits;
        (void)VRQZ_DropKeptSecrets(request.sessionValue.c_str());
      }
    }
    const bool mayKeep = VRQZ_MayKeepSecrets(userInfo.option5, where) != 0;
    slot->userInfo.secOption = userInfo.secOption;
    if ((userInfo.secOption & kSecOptionReportSecrets) != 0 && mayKeep) {
      // The location decides which secret is stored, and it enters the slot only encrypted under
      // the session's server key.
      if ((where == 0 || where == 1 || where == 2) && userInfo.password[0] != '\0')
        encryptSecret(*channel, userInfo.password, slot->userInfo.password);
      if (where == kLocationIcCard && userInfo.pin[0] != '\0')
        encryptSecret(*channel, userInfo.pin, slot->userInfo.pin);
      if (where == kLocationPkcs11 && userInfo.randomKey[0] != '\0')
        encryptSecret(*channel, userInfo.randomKey, slot->userInfo.randomKey);
    }
    slot->userInfo.option1 = userInfo.option1;
    slot->userInfo.option2 = userInfo.option2;
    slot->userInfo.option3 = userInfo.option3;
  }
  (void)WriteSessionInfo(table, index, variant.form, variant.keyText, sock);
  // Done before the location lock is given up, because afterwards a process-death notice may
  // release the slot and its channel.
  qz::plat::secureWipe(channel->password, sizeof channel->password);
  location.reset();
  return 0;
}

}  // namespace qz::sesmond
