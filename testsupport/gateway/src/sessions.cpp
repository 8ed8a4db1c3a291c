// The session store (see qz/gateway/sessions.h).
#include "qz/gateway/sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "qz/plat/secret.h"

namespace qz::gateway {

// Keeps sessions by sid behind one mutex and forgets those idle too long. No timer runs: adding,
// looking up, listing and counting first drop what has expired, while remove and clear do not.
// Lookups hand out copies, so changing one does not reach the store. Each copy wipes its own key
// sets when it is destroyed.
Session::~Session() {
  qz::plat::secureWipe(&client, sizeof client);
  qz::plat::secureWipe(&server, sizeof server);
}

// The spec is laid over keys, so the key set must stay alive and unwiped while the spec is in use.
CipherSpec cipherSpec(const Session& session, KeySet& keys) {
  return CipherSpec{static_cast<uint8_t>(session.block), static_cast<uint8_t>(session.hash),
                    keys.mac, keys.key, keys.iv};
}

// Letters and digits only, so a sid cannot contain the ';' or '&' that delimit it in a query.
bool isWellFormedSid(std::string_view sid) {
  return !sid.empty() && sid.size() <= kMaxSidChars &&
         std::all_of(sid.begin(), sid.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

SessionStore::SessionStore(Options options) : options_(std::move(options)) {
  // A clock given by the caller must count in the same unit as idleLimit.
  if (!options_.clock) {
    options_.clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  }
}

SessionStore::SessionStore() : SessionStore(Options{}) {}

std::int64_t SessionStore::now() const { return options_.clock(); }

// Gives an empty string on failure. The sid is not reserved: the lock is released on return, and
// add checks for a duplicate again.
std::string SessionStore::newSid() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // A clash of 128 random bits does not happen; the loop only guards a broken generator.
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned char bytes[kSidHexChars / 2];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    std::string sid;
    for (unsigned char b : bytes) {
      sid.push_back(kDigits[b >> 4]);
      sid.push_back(kDigits[b & 15]);
    }
    std::lock_guard lock(mutex_);
    if (sessions_.find(sid) == sessions_.end()) return sid;
  }
  return {};
}

// The caller must hold the mutex. The limit itself is still alive: with a limit of 600 and a last
// use at 1000, a session stays at 1600 and goes at 1601.
void SessionStore::expireLocked(std::int64_t now) const {
  const std::int64_t limit = options_.idleLimit.count();
  std::erase_if(sessions_, [&](const auto& entry) { return now - entry.second.lastUsed > limit; });
}

int SessionStore::add(Session session) {
  const std::int64_t t = now();
  if (session.created == 0) session.created = t;
  if (session.lastUsed == 0) session.lastUsed = t;
  std::lock_guard lock(mutex_);
  // Expired sessions go first, so they neither block a sid nor count towards the maximum.
  expireLocked(t);
  if (sessions_.count(session.sid)) return kStoreDuplicate;
  if (sessions_.size() >= options_.maxSessions) return kStoreFull;
  // Copied beforehand, because the session that holds the sid is moved from in the same call.
  std::string key = session.sid;
  sessions_.emplace(std::move(key), std::move(session));
  return 0;
}

// A lookup that counts as activity and restarts the idle time; peek does not.
std::optional<Session> SessionStore::use(std::string_view sid) {
  const std::int64_t t = now();
  std::lock_guard lock(mutex_);
  expireLocked(t);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return std::nullopt;
  it->second.lastUsed = t;
  return it->second;
}

std::optional<Session> SessionStore::peek(std::string_view sid) const {
  std::lock_guard lock(mutex_);
  expireLocked(now());
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<Session> SessionStore::list() const {
  std::lock_guard lock(mutex_);
  expireLocked(now());
  std::vector<Session> out;
  for (const auto& [sid, s] : sessions_) out.push_back(s);
  return out;
}

bool SessionStore::remove(std::string_view sid) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

void SessionStore::clear() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mutex_);
  expireLocked(now());
  return sessions_.size();
}

// size takes the mutex itself, so it must not be held here. The answer can be outdated at once;
// add makes the binding check.
bool SessionStore::full() const { return size() >= options_.maxSessions; }

}  // namespace qz::gateway
