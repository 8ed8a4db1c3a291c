// The file control's session lookups; see qz/filectl/session_lookup.h.
#include "qz/filectl/session_lookup.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qz/plat/mailslot.h"
#include "qz/plat/message.h"
#include "qz/plat/secret.h"
#include "qz/plat/socket.h"
#include "qz/plat/thread.h"
#include "qzv/util.h"

namespace qz::filectl {
namespace {

// The session key text: the gateway address and the owner process.
std::string sessionKey(std::string_view xaddr) {
  return std::string(xaddr) + ":" + ownerPidText();
}

// Trims as the utility library does (blanks, tabs, CR and LF at both ends).
void trimInPlace(std::string& text) {
  if (text.empty()) return;
  (void)VRQZ_TrimString(text.data());
  text.resize(::strlen(text.c_str()));
}

// A transfer lookup that waits on this thread. Lookups nest when a message dispatched by one
// lookup's pump starts another; the inner pump then takes the outer worker's completion.
struct Waiter {
  uint64_t handle = 0;             // the worker's handle value
  std::optional<UINT> completion;  // its completion, once taken from the queue
};
thread_local std::vector<Waiter*> t_waiters;

bool isCompletion(const plat::Message& m) {
  return m.window == nullptr &&
         (m.message == kMsgSessionReady || m.message == kMsgSessionFailed);
}

// Hands a completion to the lookup waiting for its worker. A completion that no lookup of this
// thread waits for belongs to a lookup that is over: it is dropped, never queued again.
void deliver(const plat::Message& m) {
  for (Waiter* w : t_waiters) {
    if (w->handle == static_cast<uint64_t>(m.wParam)) {
      w->completion = m.message;
      return;
    }
  }
}

// Takes every completion queued on this thread; the number taken.
std::size_t drainCompletions() {
  const plat::MessageFilter completions{nullptr, true, kMsgSessionReady, kMsgSessionFailed};
  std::size_t taken = 0;
  plat::Message m;
  while (plat::peekMessage(m, completions, plat::PeekMode::Remove)) {
    ++taken;
    deliver(m);
  }
  return taken;
}

int outcomeOf(UINT completion) { return completion == kMsgSessionReady ? 0 : -1; }

}  // namespace

std::string ownerPidText() { return std::to_string(VRQZ_GetOwnerProcessId()); }

int buildSearchRequest(std::string_view xaddr, std::string& out) {
  if (const int bad = checkLineValue(xaddr, kXaddrMax)) return bad;
  const std::string key = sessionKey(xaddr);
  if (const int bad = checkLineValue(key)) return bad;
  out = "SEARCH_ENC\nSESSIONINFO=" + key + "\n";
  return 0;
}

int buildConnectRequest(std::string_view xaddr, std::string_view path, std::string& out) {
  if (const int bad = checkLineValue(xaddr, kXaddrMax)) return bad;
  if (const int bad = checkLineValue(path, kPathMax)) return bad;
  const std::string key = sessionKey(xaddr);
  if (const int bad = checkLineValue(key)) return bad;
  out = "CONNECT_ENC\nPATH=" + std::string(path) + "\nSESSIONINFO=" + key + "\nPID=" +
        ownerPidText() + "\nSECOPTION=FALSE;0;0;0;0;NULL;NULL;\n";
  return 0;
}

SessionLookup::SessionLookup(SessionManagerClient& client, ErrorSink& errors)
    : client_(client), errors_(errors) {}

SessionLookup::~SessionLookup() {
  for (std::string* s : {&encPwd_, &encIcCardPwd_, &encRandKey_}) plat::secureWipe(*s);
}

int SessionLookup::GetSessionInfo(std::string_view request, std::string_view host,
                                  CipherSpec* spec, std::string* sid) {
  const auto& settings = client_.settings();
  // Without a gateway address there is no session to ask for.
  if (settings.port == 0 || settings.host.empty() || host.empty() || request.empty()) {
    errors_.setErrorCode(kErrNoEndpoint, host);
    return kErrNoEndpoint;
  }
  const int r = client_.SocketConnect(ConnectType::Lookup, settings.host, settings.port, request,
                                      sid, spec);
  if (r < 0) {
    errors_.setErrorCode(r, host);
  } else if (sid) {
    trimInPlace(*sid);
  }
  return r;
}

int SessionLookup::SearchSession() {
  std::string request;
  if (const int bad = buildSearchRequest(xaddr_, request)) {
    errors_.setErrorCode(bad, xaddr_);
    return bad;
  }
  if (const int r = transferSpec_.renew()) {
    errors_.setErrorCode(r, xaddr_);
    return r;
  }
  return GetSessionInfo(request, xaddr_, &transferSpec_.spec(), &sid_);
}

bool SessionLookup::connectProc() {
  std::string request;
  if (const int bad = buildConnectRequest(xaddr_, path_, request)) {
    errors_.setErrorCode(bad, xaddr_);
    return false;
  }
  if (const int r = transferSpec_.renew()) {
    errors_.setErrorCode(r, xaddr_);
    return false;
  }
  return GetSessionInfo(request, xaddr_, &transferSpec_.spec(), &sid_) >= 0;
}

int SessionLookup::ConnectSession() {
  callingThread_ = plat::ensureMessageQueue();
  // The worker posts its own handle value, which exists only once the start returned.
  struct Handoff {
    std::mutex m;
    std::condition_variable cv;
    uint64_t handle = 0;
    bool set = false;
  };
  auto handoff = std::make_shared<Handoff>();
  const DWORD caller = callingThread_;
  auto worker = plat::Thread::start(
      [this, handoff, caller]() -> DWORD {
        const bool ok = connectProc();
        uint64_t self = 0;
        {
          std::unique_lock<std::mutex> lock(handoff->m);
          handoff->cv.wait(lock, [&] { return handoff->set; });
          self = handoff->handle;
        }
        (void)plat::postThreadMessage(caller, ok ? kMsgSessionReady : kMsgSessionFailed,
                                      static_cast<WPARAM>(self), 0);
        return ok ? 1 : 0;
      },
      kWorkerStack);
  if (!worker) {
    errors_.setErrorCode(kErrThreadStart, xaddr_);
    return -1;
  }
  const uint64_t mine = worker->handleValue();
  {
    std::lock_guard<std::mutex> lock(handoff->m);
    handoff->handle = mine;
    handoff->set = true;
  }
  handoff->cv.notify_all();

  Waiter self{mine, std::nullopt};
  t_waiters.push_back(&self);
  struct Leave {
    Waiter* w;
    ~Leave() { t_waiters.erase(std::find(t_waiters.begin(), t_waiters.end(), w)); }
  } leave{&self};
  completionsTaken_ = 0;

  plat::Message message;
  while (!self.completion && plat::getMessage(message) > 0) {
    if (isCompletion(message)) {
      ++completionsTaken_;
      deliver(message);
      continue;
    }
    (void)plat::dispatchMessage(message);
    if (!self.completion && worker->ended()) {
      // The worker posted its completion before it ended: take it, so that no later pump of
      // this thread meets it.
      completionsTaken_ += drainCompletions();
      if (!self.completion) return worker->exitCode().value_or(0) != 0 ? 0 : -1;
    }
  }
  if (self.completion) return outcomeOf(*self.completion);
  errors_.setErrorCode(kErrLoopEnded, xaddr_);
  // The worker still uses this object: its waits are bounded, so wait for it to end.
  (void)worker->wait(plat::kWaitForever);
  completionsTaken_ += drainCompletions();
  return -1;
}

int SessionLookup::getSessionInfo(std::string_view request, std::string_view host) {
  sid_.clear();
  subject_.clear();
  issuer_.clear();
  const auto& settings = client_.settings();
  if (settings.port == 0 || settings.host.empty() || request.empty()) return kErrInputNull;
  const bool search = request.substr(0, 10) == "SEARCH_ENC";
  CipherSpecRecord& record = search ? searchSpec_ : connectSpec_;
  if (const int r = record.renew()) {
    errors_.setErrorCode(r, host);
    return r;
  }
  // Encrypted credentials are still secrets: wiped before they are replaced.
  for (std::string* s : {&encPwd_, &encIcCardPwd_, &encRandKey_}) plat::secureWipe(*s);
  SigningOutputs outputs{&subject_, &issuer_, &location_, &ofnPath_};
  if (search) {
    outputs.encPwd = &encPwd_;
    outputs.encIcCardPwd = &encIcCardPwd_;
    outputs.encRandKey = &encRandKey_;
  }
  const int r = client_.socketConnect(ConnectType::Lookup, settings.host, settings.port, request,
                                      &sid_, outputs, &record.spec());
  if (r < 0) {
    errors_.setErrorCode(r, host);
    return r;
  }
  trimInPlace(ofnPath_);
  trimInPlace(subject_);
  trimInPlace(issuer_);
  return r;
}

int SessionLookup::notifyVisible() {
  const auto& settings = client_.settings();
  return client_.socketConnect(ConnectType::NoticeMayStart, settings.host, settings.port,
                               "CSMVISIBLE\n", nullptr, {}, nullptr);
}

int SessionLookup::notifyInvisible() {
  const auto& settings = client_.settings();
  return client_.socketConnect(ConnectType::NoticeMayStart, settings.host, settings.port,
                               "CSMINVISIBLE\nPID=" + ownerPidText() + "\n", nullptr, {},
                               nullptr);
}

int announceProcessEnd(SessionManagerClient& client) {
  const std::string text = "PROCESSDIE\nPID=" + ownerPidText() + "\n";
  const auto& settings = client.settings();
  auto slot = plat::MailslotClient::open(settings.mailslotName);
  // With its terminating zero, as the manager's reader expects a C string. A write that fails
  // (the manager's queue is full, or it went away) goes over TCP as when there is no mailslot.
  if (slot && slot->write(text.c_str(), static_cast<DWORD>(text.size() + 1))) return 0;
  plat::SocketLibraryUse sockets;
  return client.SocketConnect(ConnectType::NoticeNoStart, settings.host, settings.port, text,
                              nullptr, nullptr);
}

}  // namespace qz::filectl
