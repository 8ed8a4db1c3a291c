// The encrypted upload and download endpoints (see qz/gateway/transfer.h).
#include "qz/gateway/transfer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>

#include "line_codec.h"
#include "qz/gateway/names.h"
#include "qz/gateway/net.h"

namespace qz::gateway {
namespace {

// Upload records kept for inspection (the oldest are dropped).
constexpr std::size_t kMaxUploadRecords = 1024;
constexpr std::size_t kMaxSizeDigits = 20;

HttpResponse sfe(int code) { return HttpResponse::text(200, "SFE" + std::to_string(code) + "\n"); }

std::string randomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  unsigned char buf[32];
  if (bytes > sizeof buf || RAND_bytes(buf, static_cast<int>(bytes)) != 1) return {};
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(kDigits[buf[i] >> 4]);
    out.push_back(kDigits[buf[i] & 15]);
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Next line of a body (without its line feed and a carriage return before it).
bool nextLine(std::string_view& body, std::string_view& line) {
  if (body.empty()) return false;
  const std::size_t lf = body.find('\n');
  line = body.substr(0, lf);
  body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

// The session and the decrypted line of q. 0 or an SFE code.
int openQuery(SessionStore& sessions, const HttpRequest& request, std::optional<Session>& session,
              std::string& plainQuery) {
  auto q = parseSessionQuery(request.query);
  if (!q) return kSfeUnknownSession;
  session = sessions.use(q->sid);
  if (!session) return kSfeUnknownSession;
  plainQuery.clear();
  if (!q->line) return 0;
  KeySet keys = session->client;
  qzv::core::Bytes plain;
  const int rc = decryptLine(cipherSpec(*session, keys), *q->line, plain);
  OPENSSL_cleanse(&keys, sizeof keys);
  if (rc != 0 || plain.size() > kMaxQueryPlainBytes) return kSfeInfoUndecryptable;
  plainQuery.assign(plain.begin(), plain.end());
  return 0;
}

// Removes a temporary file unless it was kept.
struct TemporaryFile {
  std::filesystem::path path;
  Fd fd;
  bool keep = false;
  ~TemporaryFile() {
    fd.reset();
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

int writeAll(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Spoils a line so it no longer decrypts: its first Base64 character changes.
std::string spoiled(std::string line) {
  if (!line.empty()) line[0] = line[0] == 'A' ? 'B' : 'A';
  return line;
}

}  // namespace

std::optional<std::string> urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      unsigned value = 0;
      const auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec != std::errc() || ptr != text.data() + i + 3) return std::nullopt;
      c = static_cast<char>(value);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<SessionQuery> parseSessionQuery(std::string_view query) {
  std::optional<std::string_view> value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    if (field.starts_with("q=")) value = field.substr(2);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
  }
  if (!value) return std::nullopt;
  const std::size_t semi = value->find(';');
  SessionQuery q;
  q.sid = std::string(value->substr(0, semi));
  if (!isWellFormedSid(q.sid)) return std::nullopt;
  if (semi != std::string_view::npos) {
    auto line = urlDecode(value->substr(semi + 1));
    if (!line) return std::nullopt;
    q.line = std::move(*line);
  }
  return q;
}

std::string downloadName(std::string_view plainQuery) {
  constexpr std::string_view kKey = "filename=";
  constexpr std::string_view kField = "&filename=";
  const std::string_view text = trimSpace(plainQuery);
  if (text.starts_with(kKey)) return std::string(text.substr(kKey.size()));
  // The client appends the name last; the page's own fields come before it.
  const std::size_t at = text.rfind(kField);
  return at == std::string_view::npos ? std::string()
                                      : std::string(text.substr(at + kField.size()));
}

TransferEndpoints::TransferEndpoints(TransferSettings settings, SessionStore& sessions,
                                     FaultSet& faults, Logger log)
    : settings_(std::move(settings)), sessions_(sessions), faults_(faults), log_(std::move(log)) {}

std::vector<UploadRecord> TransferEndpoints::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

HttpResponse TransferEndpoints::upload(const HttpRequest& request) {
  if (request.method != "POST") return HttpResponse::text(405, "POST only\n");
  if (auto code = faults_.uploadError()) {
    logLine(log_, "upload: fault answer SFE" + std::to_string(*code));
    return sfe(*code);
  }
  UploadRecord record;
  const int code = storeUpload(request, record);
  if (code != 0) {
    logLine(log_, "upload: refused with SFE" + std::to_string(code));
    return sfe(code);
  }
  logLine(log_, "upload: stored \"" + record.name + "\" (" + std::to_string(record.size) +
                    " bytes), receipt " + record.receipt);
  std::string body = "OK\n" + record.receipt + "\n";
  {
    std::lock_guard lock(mutex_);
    if (uploads_.size() >= kMaxUploadRecords) uploads_.erase(uploads_.begin());
    uploads_.push_back(std::move(record));
  }
  return HttpResponse::text(200, std::move(body));
}

int TransferEndpoints::storeUpload(const HttpRequest& request, UploadRecord& record) {
  std::optional<Session> session;
  if (int rc = openQuery(sessions_, request, session, record.query); rc != 0) return rc;
  record.sid = session->sid;

  std::string_view body = request.body;
  std::string_view line;
  if (!nextLine(body, line) || line != session->sid) return kSfeAccessDenied;

  // The information line: "<size>;<name>".
  KeySet keys = session->client;
  const CipherSpec spec = cipherSpec(*session, keys);
  struct Wipe {
    KeySet& k;
    ~Wipe() { OPENSSL_cleanse(&k, sizeof k); }
  } wipe{keys};
  qzv::core::Bytes plain;
  if (!nextLine(body, line)) return kSfeInfoUndecryptable;
  if (decryptLine(spec, line, plain) != 0) return kSfeInfoUndecryptable;
  const std::string_view info(reinterpret_cast<const char*>(plain.data()), plain.size());
  const std::size_t semi = info.find(';');
  if (semi == std::string_view::npos || semi == 0 || semi > kMaxSizeDigits) return kSfeInfoUndecryptable;
  std::uint64_t size = 0;
  const auto [ptr, ec] = std::from_chars(info.data(), info.data() + semi, size);
  if (ec != std::errc() || ptr != info.data() + semi) return kSfeInfoUndecryptable;
  record.name = std::string(info.substr(semi + 1));
  record.size = size;
  const std::filesystem::path target = confinedPath(settings_.uploadRoot, record.name);
  if (target.empty()) return kSfePathInvalid;
  if (size > settings_.uploadQuotaBytes) return kSfeTooLarge;

  // The blocks, into a temporary file beside the target.
  TemporaryFile temp;
  const std::string suffix = randomHex(8);
  if (suffix.empty()) return kSfeStoreFailed;
  temp.path = settings_.uploadRoot / (".qz-upload-" + suffix + ".part");
  temp.fd.reset(
      ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp.fd.valid()) {
    temp.path.clear();
    return kSfeStoreFailed;
  }
  std::uint64_t total = 0;
  while (nextLine(body, line)) {
    if (line.empty()) continue;
    if (decryptLine(spec, line, plain) != 0) return kSfeDataUndecryptable;
    total += plain.size();
    if (total > size) return kSfeDataUndecryptable;
    if (writeAll(temp.fd.get(), plain.data(), plain.size()) != 0) return kSfeStoreFailed;
  }
  if (total != size) return kSfeDataUndecryptable;
  if (::fsync(temp.fd.get()) != 0) return kSfeStoreFailed;
  temp.fd.reset();
  if (::rename(temp.path.c_str(), target.c_str()) != 0) return kSfeStoreFailed;
  temp.keep = true;
  record.receipt = "R" + randomHex(8);
  return record.receipt.size() > 1 ? 0 : kSfeStoreFailed;
}

HttpResponse TransferEndpoints::download(const HttpRequest& request) {
  if (request.method != "POST" && request.method != "GET")
    return HttpResponse::text(405, "POST or GET\n");
  std::string body, name;
  const int code = buildDownload(request, body, name);
  if (code != 0) {
    logLine(log_, "download: refused with SFE" + std::to_string(code));
    return sfe(code);
  }
  logLine(log_, "download: sent \"" + name + "\"");
  return HttpResponse::text(200, std::move(body));
}

int TransferEndpoints::buildDownload(const HttpRequest& request, std::string& body,
                                     std::string& name) {
  std::optional<Session> session;
  std::string plainQuery;
  if (int rc = openQuery(sessions_, request, session, plainQuery); rc != 0) return rc;
  if (plainQuery.empty()) return kSfePathInvalid;
  name = downloadName(plainQuery);
  const std::filesystem::path path = confinedPath(settings_.downloadRoot, name);
  if (path.empty()) return kSfePathInvalid;

  // The file: a regular file right in the root (a link is not followed).
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kSfeNoSuchFile;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > settings_.maxDownloadBytes) return kSfeTooLarge;
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    const ssize_t r = ::read(fd.get(), content.data() + have, content.size() - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kSfeReadFailed;  // shrank or unreadable while we read it
    have += static_cast<std::size_t>(r);
  }

  KeySet keys = session->server;
  const CipherSpec spec = cipherSpec(*session, keys);
  struct Wipe {
    KeySet& k;
    ~Wipe() { OPENSSL_cleanse(&k, sizeof k); }
  } wipe{keys};
  const DownloadFaults faults = faults_.download();
  std::vector<std::string> lines;
  std::string line;
  if (faults.fnName) {
    if (encryptLine(spec, "FN=" + (faults.fnName->empty() ? name : *faults.fnName), line) != 0)
      return kSfeReadFailed;
    lines.push_back(line);
  }
  if (encryptLine(spec, std::to_string(size) + ";" + name, line) != 0) return kSfeReadFailed;
  lines.push_back(line);
  const std::size_t block =
      std::clamp<std::size_t>(settings_.downloadBlockBytes, 1, kMaxDownloadBlockBytes);
  const std::size_t blocks = (content.size() + block - 1) / block;
  std::size_t send = blocks;
  if (faults.shortLines) {
    send = *faults.shortLines == std::numeric_limits<std::size_t>::max()
               ? (blocks > 0 ? blocks - 1 : 0)
               : std::min(blocks, *faults.shortLines);
  }
  for (std::size_t i = 0; i < send; ++i) {
    const std::string_view piece = std::string_view(content).substr(i * block, block);
    if (encryptLine(spec, piece, line) != 0) return kSfeReadFailed;
    lines.push_back(line);
  }
  if (faults.badLineAt && *faults.badLineAt < lines.size())
    lines[*faults.badLineAt] = spoiled(lines[*faults.badLineAt]);

  // Lines inserted by faults go before the line of their number (or after the last line).
  body.clear();
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    const bool last = i == lines.size();
    if (faults.longLineAt && (*faults.longLineAt == i || (last && *faults.longLineAt > i)))
      body += std::string(kLongLineBytes, 'A') + "\n";
    if (faults.sfeCode && (faults.sfeAt == i || (last && faults.sfeAt > i))) {
      body += "SFE" + std::to_string(*faults.sfeCode) + "\n";
      break;  // an error line ends the answer
    }
    if (!last) body += lines[i] + "\n";
  }
  OPENSSL_cleanse(content.data(), content.size());
  return 0;
}

}  // namespace qz::gateway
