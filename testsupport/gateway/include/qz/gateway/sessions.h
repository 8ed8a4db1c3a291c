// The reference gateway's session store: session id -> the key sets and facts of a secure
// session, as the handshake leaves them and the file transfers use them.
//
// Sessions expire after idleLimit seconds without use (checked on every look-up against the
// store's clock, which tests replace). At most maxSessions live at once.
//
// Ownership: the store owns its sessions; look-ups hand out copies, whose key sets are wiped
// when the copy goes away. Thread safety: every member may be called from any thread.
// Return contract: add() gives 0, kStoreFull or kStoreDuplicate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qzv/channel.h"

namespace qz::gateway {

inline constexpr std::size_t kDefaultMaxSessions = 4096;
inline constexpr std::chrono::seconds kDefaultSessionIdle{1800};
inline constexpr std::size_t kSidHexChars = 32;
// Longest session id a request may name (the client keeps at most 64 characters).
inline constexpr std::size_t kMaxSidChars = 64;

inline constexpr int kStoreFull = -151;       // the session limit of the channel's codes
inline constexpr int kStoreDuplicate = -150;  // an id that is taken (an internal error)

struct Session {
  std::string sid;
  KeySet client{};            // what the client encrypts with (and the gateway decrypts with)
  KeySet server{};            // what the gateway encrypts with
  int block = 0;              // block algorithm number
  int hash = 0;               // hash algorithm number (1: 16-byte tags)
  std::string suite;          // "a.b"
  std::string clientSubject;  // empty without a client certificate
  bool shared = false;
  std::string path;          // the path of the setup request
  std::int64_t created = 0;  // store clock, seconds
  std::int64_t lastUsed = 0;

  Session() = default;
  Session(const Session&) = default;
  Session& operator=(const Session&) = default;
  ~Session();  // wipes the key sets
};

// A cipher specification over one key set of a session (the set must outlive it).
CipherSpec cipherSpec(const Session& session, KeySet& keys);

// True for a session id a request may carry: 1..kMaxSidChars letters and digits.
bool isWellFormedSid(std::string_view sid);

class SessionStore {
 public:
  struct Options {
    std::size_t maxSessions = kDefaultMaxSessions;
    std::chrono::seconds idleLimit = kDefaultSessionIdle;
    std::function<std::int64_t()> clock;  // seconds; default: the system clock
  };

  explicit SessionStore(Options options);
  SessionStore();

  // 32 random lower-case hexadecimal characters not in use (empty when randomness failed).
  std::string newSid() const;
  // Stores a session; created and lastUsed are set from the clock when 0.
  int add(Session session);
  // A live session, marked as used now; expired sessions are dropped on the way.
  std::optional<Session> use(std::string_view sid);
  // A live session without marking it used.
  std::optional<Session> peek(std::string_view sid) const;
  std::vector<Session> list() const;
  bool remove(std::string_view sid);
  void clear();
  std::size_t size() const;
  bool full() const;
  std::int64_t now() const;

 private:
  void expireLocked(std::int64_t now) const;

  Options options_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace qz::gateway
