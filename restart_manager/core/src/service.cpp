// The restart service; see qz/rebrow/service.h.
#include "qz/rebrow/service.h"

#include <array>
#include <utility>

#include "qz/common/line.h"
#include "qz/plat/time.h"

namespace qz::rebrow {

// Owns the named table mutex (when its bounded wait succeeds) and the in-process lock.
class RestartService::TableLock {
 public:
  // Takes the named mutex first and the in-process lock second. When the named wait runs out,
  // owned_ stays false and the work goes on under the in-process lock alone, which still keeps
  // this process's threads apart.
  explicit TableLock(RestartService& s) : s_(s) {
    auto waited = s_.tableMutex_.wait(s_.settings_.tableLockWait);
    owned_ = waited.ok();
    memory_ = std::unique_lock(s_.tableMemory_);
  }
  ~TableLock() {
    memory_.unlock();
    // A wait that failed left nothing to release.
    if (owned_) (void)s_.tableMutex_.release();
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  RestartService& s_;
  bool owned_ = false;
  std::unique_lock<std::mutex> memory_;
};

// Counts a connection as under way for as long as it lives.
class RestartService::BusyMark {
 public:
  explicit BusyMark(std::atomic<int>& count) : count_(count) { ++count_; }
  ~BusyMark() { --count_; }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  std::atomic<int>& count_;
};

namespace {

// Releases the restart mutex on every path out of a request.
class RestartLock {
 public:
  RestartLock(qz::plat::NamedMutex& m, std::chrono::milliseconds bound) : m_(m) {
    // When the wait runs out the object exists without the mutex, so the caller has to ask owned()
    // before it goes on.
    owned_ = m_.wait(bound).ok();
  }
  ~RestartLock() {
    if (owned_) (void)m_.release();
  }
  RestartLock(const RestartLock&) = delete;
  RestartLock& operator=(const RestartLock&) = delete;
  bool owned() const { return owned_; }

 private:
  qz::plat::NamedMutex& m_;
  bool owned_ = false;
};

// One line into a buffer of `Size` bytes; nothing when none came (end, error or timeout).
template <std::size_t Size>
std::optional<std::string> readOneLine(qz::plat::Socket& s) {
  std::array<char, Size> buf{};
  const int n = qz::common::readProtocolLine(s.fd(), buf.data(), buf.size());
  // An empty line counts as nothing too, so a lone newline in place of the command gets the
  // kErrNoCommand reply.
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

void send(qz::plat::Socket& s, std::string_view text) { (void)qz::common::sendAll(s.fd(), text); }

}  // namespace

RestartService::RestartService(Settings settings, qz::plat::NamedMutex& tableMutex,
                               qz::plat::NamedMutex& restartMutex)
    : settings_(settings),
      tableMutex_(tableMutex),
      restartMutex_(restartMutex),
      tabs_(settings.tabSlots) {}

// Reads the command, then the request lines, then checks and restarts. The first step that fails
// fills the reply, and a filled reply skips the steps after it, so one closing reply is sent.
void RestartService::serveConnection(qz::plat::Socket& connection) {
  BusyMark busy(busy_);
  (void)connection.setReceiveTimeout(settings_.receiveTimeout);
  (void)connection.setSendTimeout(settings_.sendTimeout);

  auto commandLine = readOneLine<kCommandLineBuffer>(connection);
  if (!commandLine) {
    send(connection, errorReply(kErrNoCommand));
    return;
  }
  auto command = parseCommand(*commandLine);
  if (!command) {
    send(connection, errorReply(kErrBadRequest));
    return;
  }

  RestartRequest request;
  std::string reply;
  for (std::size_t lines = 0; !request.complete; ++lines) {
    // Checked before the read: WARNING may still arrive as line number kMaxRequestLines, but no
    // further line is read as part of the request.
    if (lines == kMaxRequestLines) {
      reply = errorReply(kErrBadRequest);
      break;
    }
    auto line = readOneLine<kRequestLineBuffer>(connection);
    if (!line) {
      reply = errorReply(kErrIncomplete);
      break;
    }
    if (int rc = addRequestLine(request, *line); rc != 0) {
      reply = errorReply(rc);
      break;
    }
  }
  if (reply.empty()) {
    if (int rc = checkRequest(request); rc != 0) reply = errorReply(rc);
  }
  if (reply.empty()) reply = restart(connection, *command, request);
  send(connection, reply);
  // The client's closing line; what it says does not matter.
  (void)readOneLine<kRequestLineBuffer>(connection);
}

// The restart mutex is held to the end, through the confirmation and the launch, so requests pass
// one at a time and each sees what the one before it recorded.
std::string RestartService::restart(qz::plat::Socket& connection, Command command,
                                    const RestartRequest& req) {
  RestartLock lock(restartMutex_, settings_.restartLockWait);
  if (!lock.owned()) return errorReply(kErrIncomplete);
  {
    std::lock_guard memory(recentMemory_);
    if (recent_.contains(req.tid)) return errorReply(kErrRecentRequester);
  }
  {
    // The table lock ends with this block, before the confirmation wait; otherwise a watch pass
    // would be held up while a person decides.
    TableLock table(*this);
    // The ids are compared as the text the client sent: "07:12" does not match the entry "7:12".
    if (tabs_.contains(req.pid + ":" + req.tid)) return std::string(kReplyOwnTab);
  }
  if (req.wantsConfirmation()) {
    // The same text serves as the proposal here and as the success reply later, so a client that
    // answers "CONTINUE" can receive it twice.
    send(connection, kReplyRestarted);
    (void)connection.setReceiveTimeout(settings_.confirmTimeout);
    auto line = readOneLine<kRequestLineBuffer>(connection);
    (void)connection.setReceiveTimeout(settings_.receiveTimeout);
    if (!line) return errorReply(kErrIncomplete);
    auto answer = parseAnswer(*line);
    if (!answer) return errorReply(kErrBadRequest);
    // A declined requester has not been put on the recent list yet and may ask again at once.
    if (*answer == Answer::Stop) return std::string(kReplyDeclined);
  }
  return launchAndRecord(command, req);
}

std::string RestartService::launchAndRecord(Command command, const RestartRequest& req) {
  {
    std::lock_guard memory(recentMemory_);
    // Recorded before the launch, so a requester whose browser fails to start is refused as recent
    // on its next request.
    recent_.add(req.tid);
  }
  auto browser = launchBrowser(browserPath(), browserParameters(command, req.hostname));
  if (!browser) return errorReply(kErrBrowserNotStarted);
  const DWORD browserPid = *browser;

  (void)waitForInputIdle(browserPid, settings_.idleWait, settings_.idlePoll);
  // The results of the idle waits are dropped because they only give the browser time; the search
  // below decides. With no child yet, a pause takes the place of the second wait.
  if (auto child = firstChild(browserPid))
    (void)waitForInputIdle(*child, settings_.idleWait, settings_.idlePoll);
  else
    qz::plat::sleepFor(settings_.settlePause);
  qz::plat::sleepFor(settings_.settlePause);

  {
    TableLock table(*this);
    // Clears the previous restart's tab, so that a failed search does not leave it in found_.
    found_ = {};
  }
  std::optional<TabIds> tab;
  // With the defaults, 200 tries with 50 ms pauses make about 10 s, plus the time of the searches.
  for (int i = 0; i < settings_.searchTries && !tab; ++i) {
    tab = findBrowserTab(browserPid);
    if (!tab) qz::plat::sleepFor(settings_.searchPause);
  }
  if (!tab) return errorReply(kErrTabNotFound);

  TableLock table(*this);
  found_ = *tab;
  // With a full table the browser keeps running, but its tab is not recorded and mayEnd_ stays as
  // it was.
  if (!tabs_.add(tabEntry(found_.pid, found_.tid))) return errorReply(kErrTabTableFull);
  // Set under the same lock as the add: a watch pass that found the table empty just before is
  // overruled here, and a later one sees the new entry.
  mayEnd_ = false;
  return std::string(kReplyRestarted);
}

// Only a pass that finds no entry at all sets mayEnd_. The pass that removes the last tab still
// saw it, so the flag is set by the next pass at the earliest.
void RestartService::watchPass() {
  TableLock table(*this);
  const bool sawAny = tabs_.prune({&processExists, &processHasThread});
  if (!sawAny) mayEnd_ = true;
}

std::vector<std::string> RestartService::tabEntries() {
  TableLock table(*this);
  return tabs_.entries();
}

std::vector<std::string> RestartService::recentEntries() {
  std::lock_guard memory(recentMemory_);
  return recent_.entries();
}

}  // namespace qz::rebrow
