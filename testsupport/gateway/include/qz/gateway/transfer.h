// The encrypted file transfers of the reference gateway: the upload and download endpoints.
//
// Both name their session in the query: "q=<sid>" or "q=<sid>;<URL-encoded line>", where the
// line is a data protection line (VRQZ_Encrypt_Base64) under the session's client key set.
//
// Upload (POST): the body is text lines ended by a line feed:
//   1. the session id, equal to the one of q;
//   2. a line of "<size>;<name>" (client key set);
//   3. one line per block of the file (client key set), in file order; an empty file has none.
// The file is written under the upload root as <name> (one safe name, see names.h) through a
// temporary file, and only when the blocks add up to <size>. Answer "OK\n<receipt>\n", or
// "SFE<nn>\n" with nn one of the kSfe* codes below. The body is taken line by line as it
// arrives and each block is decrypted and written on (memory: a read chunk, the longest line and
// a write chunk); a body that ends early is answered by closing the connection, nothing stored.
//
// Download (POST with an empty body, or GET): the line of q decrypts to "<qs>&filename=<name>"
// or "filename=<name>"; the file <name> of the download root is answered as lines under the
// session's server key set: optionally "FN=<name>", then "<size>;<name>", then data lines of
// blockBytes each (the last one shorter). A failure is answered as one plain line "SFE<nn>".
// The answer's length is known from the file's size before the first byte is sent; the data
// lines are read, encrypted and sent block by block. A file that no longer gives its announced
// bytes while it is sent ends the answer early: the connection is closed.
//
// The line format is deterministic and not bound to its position in the body: the gateway
// checks what it can (the session id, the size, the name), not the order of the blocks.
//
// Ownership: the endpoints keep references to the store and the faults, which outlive them.
// Thread safety: both endpoints may run on many connections at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/gateway/faults.h"
#include "qz/gateway/http.h"
#include "qz/gateway/log.h"
#include "qz/gateway/sessions.h"

namespace qz::gateway {

// The gateway's error answers ("SFE" + two digits), with the meanings the client's error
// catalogue gives them (it shows its own text for each number).
inline constexpr int kSfeUnknownSession = 10;     // no q, or an unknown or expired session
inline constexpr int kSfeInfoUndecryptable = 11;  // the q line or the information line
inline constexpr int kSfeStoreFailed = 12;        // the upload could not be stored
inline constexpr int kSfeDataUndecryptable = 13;  // a block, or blocks that miss the size
inline constexpr int kSfeTooLarge = 14;           // over the upload quota or the download limit
inline constexpr int kSfeNoSuchFile = 20;         // download: no such regular file
inline constexpr int kSfeAccessDenied = 21;       // upload: line 1 is not the session of q
inline constexpr int kSfeReadFailed = 22;         // download: the file could not be read or sent
inline constexpr int kSfePathInvalid = 23;        // the name is not one safe name, or none given

inline constexpr std::size_t kDefaultDownloadBlockBytes = 3000;
// Largest block. A client reads 4043 bytes at a time into a buffer of at most 9999 bytes, so
// only lines of at most 9999 - 4043 = 5956 characters are read whole wherever they start: 4431
// bytes give 5941 characters with 20-byte tags, the next padded length would give 5961.
inline constexpr std::size_t kMaxDownloadBlockBytes = 4431;
inline constexpr std::uint64_t kDefaultUploadQuotaBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kDefaultMaxDownloadBytes = std::uint64_t{256} << 20;
// Decrypted query text of a request.
inline constexpr std::size_t kMaxQueryPlainBytes = 8192;

struct TransferSettings {
  std::filesystem::path uploadRoot;
  std::filesystem::path downloadRoot;
  std::size_t downloadBlockBytes = kDefaultDownloadBlockBytes;
  std::uint64_t uploadQuotaBytes = kDefaultUploadQuotaBytes;
  std::uint64_t maxDownloadBytes = kDefaultMaxDownloadBytes;
};

// One stored upload.
struct UploadRecord {
  std::string sid;
  std::string name;
  std::uint64_t size = 0;
  std::string receipt;
  std::string query;  // the decrypted line of q (empty when none)
};

// The value of q: the session id and, after ";", the URL-decoded line.
struct SessionQuery {
  std::string sid;
  std::optional<std::string> line;
};
// Finds q among the "&"-separated fields of a query. Nothing when absent or malformed.
std::optional<SessionQuery> parseSessionQuery(std::string_view query);

// "%XX" escapes decoded; nothing for a broken escape or a NUL.
std::optional<std::string> urlDecode(std::string_view text);

// The file name a decrypted download query asks for (empty when it names none).
std::string downloadName(std::string_view plainQuery);

class TransferEndpoints {
 public:
  TransferEndpoints(TransferSettings settings, SessionStore& sessions, FaultSet& faults,
                    Logger log);

  // Both take the body through request.bodyReader when it is set (else request.body is it).
  HttpResponse upload(HttpRequest& request);
  HttpResponse download(HttpRequest& request);

  std::vector<UploadRecord> uploads() const;
  const TransferSettings& settings() const { return settings_; }

 private:
  struct DownloadPlan;
  int storeUpload(const HttpRequest& request, BodyReader& body, UploadRecord& record);
  int planDownload(const HttpRequest& request, DownloadPlan& plan);
  int sendDownload(DownloadPlan& plan, BodyWriter& out) const;
  // Waits (at most kMeetWait) until `count` downloads have arrived here.
  void meet(std::size_t count) const;

  TransferSettings settings_;
  SessionStore& sessions_;
  FaultSet& faults_;
  Logger log_;
  mutable std::mutex mutex_;
  std::vector<UploadRecord> uploads_;
  // download-meet: the downloads that have come to the meeting line.
  mutable std::condition_variable meetChanged_;
  mutable std::size_t meetArrived_ = 0;
};

}  // namespace qz::gateway
