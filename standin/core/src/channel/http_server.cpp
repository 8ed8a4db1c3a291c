// The server side of the HTTP way: a table of half-done handshakes keyed by hsid, each answer
// kept for a resend of the same (hsid, seq).
#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <mutex>

#include "channel/serve.h"

namespace qzv::core::channel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMinPayloadChars = 4;  // one Base64 quantum

std::string digestOf(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string refusalAnswer(std::string hsid, std::uint64_t seq, int code) {
  HsResponse r;
  r.ok = false;
  r.hsid = std::move(hsid);
  r.seq = seq;
  r.code = code;
  return formatHsResponse(r);
}

struct Entry {
  std::mutex mutex;  // one request of this handshake at a time
  std::string hsid;
  std::string firstDigest;  // key of the first request in Impl::firstRequests
  std::string httpPath;
  std::unique_ptr<ServerHandshake> handshake;  // released when the handshake is over
  Bytes pending;                               // the server's bytes not sent yet
  std::uint64_t lastSeq = 0;
  std::string lastAnswer;
  std::atomic<bool> over{false};             // TLS and setup done (or failed)
  std::atomic<Clock::rep> lastUsed{0};       // Clock ticks
};

}  // namespace

struct HttpHandshakeServer::Impl {
  ServerContext& context;
  ServeCallbacks callbacks;
  Options options;
  mutable std::mutex mutex;  // the two tables
  std::map<std::string, std::shared_ptr<Entry>> entries;
  std::map<std::string, std::string> firstRequests;  // digest of a first request -> hsid

  Impl(ServerContext& c, ServeCallbacks cb, Options o)
      : context(c), callbacks(std::move(cb)), options(o) {
    options.maxPayloadChars = std::clamp(options.maxPayloadChars, kMinPayloadChars,
                                         kMaxPayloadChars);
  }

  void erase(std::map<std::string, std::shared_ptr<Entry>>::iterator it) {
    firstRequests.erase(it->second->firstDigest);
    entries.erase(it);
  }

  // Drops idle handshakes, and the oldest finished ones beyond maxPending (their answers are
  // only kept for resends). Called with `mutex` held.
  void expire(Clock::time_point now) {
    const Clock::rep limit =
        std::chrono::duration_cast<Clock::duration>(options.idleLimit).count();
    std::size_t finished = 0;
    for (auto it = entries.begin(); it != entries.end();) {
      if (now.time_since_epoch().count() - it->second->lastUsed.load() > limit) {
        erase(it++);
        continue;
      }
      finished += it->second->over.load() ? 1 : 0;
      ++it;
    }
    while (finished > options.maxPending) {
      auto oldest = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second->over.load() &&
            (oldest == entries.end() ||
             it->second->lastUsed.load() < oldest->second->lastUsed.load())) {
          oldest = it;
        }
      }
      erase(oldest);
      --finished;
    }
  }

  std::size_t active() const {
    std::size_t n = 0;
    for (const auto& [id, entry] : entries) n += entry->over.load() ? 0 : 1;
    return n;
  }

  // The entry a request belongs to, made for a first request; or the refusal to answer.
  std::shared_ptr<Entry> find(const HsRequest& request, std::string_view body,
                              std::string_view httpPath, std::string& refusal) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    expire(now);
    if (request.hsid != "-") {
      auto it = entries.find(request.hsid);
      if (it == entries.end()) {
        refusal = refusalAnswer(request.hsid, request.seq, kRequestMalformed);
        return nullptr;
      }
      return it->second;
    }
    if (request.seq != 1) {
      refusal = refusalAnswer("-", request.seq, kRequestMalformed);
      return nullptr;
    }
    const std::string digest = digestOf(body);
    if (auto it = firstRequests.find(digest); !digest.empty() && it != firstRequests.end()) {
      return entries.at(it->second);  // a resend of a first request
    }
    if (active() >= options.maxPending) {
      refusal = refusalAnswer("-", request.seq, kGatewayBusy);
      return nullptr;
    }
    auto entry = std::make_shared<Entry>();
    entry->hsid = newSessionId();
    entry->handshake = context.startHandshake(serve::certRequestFor(callbacks, httpPath));
    if (entry->hsid.empty() || digest.empty() || !entry->handshake) {
      refusal = refusalAnswer("-", request.seq, kGatewayInternal);
      return nullptr;
    }
    entry->firstDigest = digest;
    entry->httpPath = std::string(httpPath);
    entry->lastUsed = now.time_since_epoch().count();
    firstRequests[digest] = entry->hsid;
    entries[entry->hsid] = entry;
    return entry;
  }

  // One step of a handshake under its lock: feed the client's bytes, decide when the setup
  // request is complete, and answer with the next part of what the server has to send.
  std::string step(Entry& entry, const HsRequest& request) {
    entry.lastUsed = Clock::now().time_since_epoch().count();
    if (request.seq == entry.lastSeq) return entry.lastAnswer;  // a resend
    if (request.seq != entry.lastSeq + 1) {
      return refusalAnswer(entry.hsid, request.seq, kRequestMalformed);
    }
    bool failedSilently = false;
    if (entry.handshake) {
      Bytes out;
      auto state =
          entry.handshake->feed(request.payload.data(), request.payload.size(), out);
      if (state == ServerHandshake::State::SetupReceived) {
        state = serve::decide(*entry.handshake, callbacks, entry.httpPath, out).state;
      }
      entry.pending.insert(entry.pending.end(), out.begin(), out.end());
      if (state != ServerHandshake::State::NeedMore) {
        failedSilently = state == ServerHandshake::State::Failed && entry.pending.empty();
        entry.handshake.reset();  // the TLS objects are not needed any more
        entry.over = true;
      }
    }
    std::string answer;
    if (failedSilently) {
      answer = refusalAnswer(entry.hsid, request.seq, kRequestMalformed);
    } else {
      const std::size_t maxBytes = options.maxPayloadChars / 4 * 3;
      const std::size_t n = std::min(entry.pending.size(), maxBytes);
      HsResponse r;
      r.hsid = entry.hsid;
      r.seq = request.seq;
      r.payload.assign(entry.pending.begin(), entry.pending.begin() + static_cast<long>(n));
      entry.pending.erase(entry.pending.begin(), entry.pending.begin() + static_cast<long>(n));
      r.more = !entry.pending.empty();
      answer = formatHsResponse(r);
    }
    entry.lastSeq = request.seq;
    entry.lastAnswer = answer;
    return answer;
  }
};

HttpHandshakeServer::HttpHandshakeServer(ServerContext& context, ServeCallbacks callbacks,
                                         Options options)
    : impl_(std::make_unique<Impl>(context, std::move(callbacks), options)) {}

HttpHandshakeServer::~HttpHandshakeServer() = default;

std::string HttpHandshakeServer::handle(std::string_view httpPath, std::string_view body) {
  auto request = parseHsRequest(body);
  if (!request) return refusalAnswer("-", 0, kRequestMalformed);
  std::string refusal;
  auto entry = impl_->find(*request, body, httpPath, refusal);
  if (!entry) return refusal;
  std::lock_guard lock(entry->mutex);
  return impl_->step(*entry, *request);
}

std::size_t HttpHandshakeServer::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->active();
}

}  // namespace qzv::core::channel
