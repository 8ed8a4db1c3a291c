// The encrypted upload and download endpoints (see qz/gateway/transfer.h).
#include "qz/gateway/transfer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>

#include "line_codec.h"
#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qz/gateway/names.h"
#include "qz/gateway/net.h"
#include "qz/plat/secret.h"

namespace qz::gateway {
namespace {

// Upload records kept for inspection (the oldest are dropped).
constexpr std::size_t kMaxUploadRecords = 1024;
constexpr std::size_t kMaxSizeDigits = 20;
// Plain bytes an upload collects before a write, and a download reads at a time (whole blocks).
constexpr std::size_t kUploadWriteBytes = 65536;
constexpr std::size_t kDownloadReadBytes = 65536;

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
  qz::plat::secureWipe(&keys, sizeof keys);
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
  const std::string_view text = common::trimWhiteSpace(plainQuery);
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

HttpResponse TransferEndpoints::upload(HttpRequest& request) {
  if (request.method != "POST") return HttpResponse::text(405, "POST only\n");
  if (auto code = faults_.uploadError()) {
    logLine(log_, "upload: fault answer SFE" + std::to_string(*code));
    return sfe(*code);
  }
  UploadRecord record;
  BodyReader whole(request.body);
  BodyReader& body = request.bodyReader ? *request.bodyReader : whole;
  const int code = storeUpload(request, body, record);
  if (body.failed()) {
    logLine(log_, "upload: the body ended early, nothing stored");
    HttpResponse r;
    r.closeWithoutAnswer = true;
    return r;
  }
  if (code != 0) {
    logLine(log_, "upload: refused with SFE" + std::to_string(code));
    return sfe(code);
  }
  logLine(log_, "upload: stored \"" + record.name + "\" (" + std::to_string(record.size) +
                    " bytes), receipt " + record.receipt);
  std::string answer = "OK\n" + record.receipt + "\n";
  {
    std::lock_guard lock(mutex_);
    if (uploads_.size() >= kMaxUploadRecords) uploads_.erase(uploads_.begin());
    uploads_.push_back(std::move(record));
  }
  return HttpResponse::text(200, std::move(answer));
}

int TransferEndpoints::storeUpload(const HttpRequest& request, BodyReader& body,
                                   UploadRecord& record) {
  using Line = BodyReader::LineResult;
  std::optional<Session> session;
  if (int rc = openQuery(sessions_, request, session, record.query); rc != 0) return rc;
  record.sid = session->sid;

  // Lines that cannot match are dropped as they arrive: a first line longer than the sid (with
  // a carriage return), later lines longer than any line that decrypts.
  std::string_view line;
  if (body.readLine(line, session->sid.size() + 1) != Line::Line || line != session->sid)
    return kSfeAccessDenied;
  const std::size_t maxLine = longestLegalLine();

  // The information line: "<size>;<name>".
  qz::plat::Wiped<KeySet> keys;
  keys.value = session->client;
  const CipherSpec spec = cipherSpec(*session, keys.value);
  qzv::core::Bytes plain;
  if (body.readLine(line, maxLine) != Line::Line) return kSfeInfoUndecryptable;
  if (decryptLine(spec, line, plain) != 0) return kSfeInfoUndecryptable;
  const std::string_view info(reinterpret_cast<const char*>(plain.data()), plain.size());
  const std::size_t semi = info.find(';');
  if (semi == std::string_view::npos || semi == 0 || semi > kMaxSizeDigits) return kSfeInfoUndecryptable;
  const auto exact = common::exactDecimal<std::uint64_t>(info.substr(0, semi));
  if (!exact) return kSfeInfoUndecryptable;
  const std::uint64_t size = *exact;
  record.name = std::string(info.substr(semi + 1));
  record.size = size;
  const std::filesystem::path target = confinedPath(settings_.uploadRoot, record.name);
  if (target.empty()) return kSfePathInvalid;
  if (size > settings_.uploadQuotaBytes) return kSfeTooLarge;

  // The blocks, each written as it arrives into a temporary file beside the target.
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
  // Decrypted blocks are collected (in a buffer that wipes itself) and written
  // kUploadWriteBytes at a time.
  qzv::core::Bytes pending;
  pending.reserve(kUploadWriteBytes);
  auto writePending = [&] {
    const int rc = writeAll(temp.fd.get(), pending.data(), pending.size());
    pending.clear();
    return rc;
  };
  std::uint64_t total = 0;
  for (Line got; (got = body.readLine(line, maxLine)) != Line::End;) {
    if (got == Line::TooLong) return kSfeDataUndecryptable;
    if (line.empty()) continue;
    if (decryptLine(spec, line, plain) != 0) return kSfeDataUndecryptable;
    total += plain.size();
    if (total > size) return kSfeDataUndecryptable;
    pending.insert(pending.end(), plain.begin(), plain.end());
    if (pending.size() >= kUploadWriteBytes && writePending() != 0) return kSfeStoreFailed;
  }
  // A body that ended early is never stored (the caller answers it by closing).
  if (body.failed() || total != size) return kSfeDataUndecryptable;
  if (writePending() != 0 || ::fsync(temp.fd.get()) != 0) return kSfeStoreFailed;
  temp.fd.reset();
  if (::rename(temp.path.c_str(), target.c_str()) != 0) return kSfeStoreFailed;
  temp.keep = true;
  record.receipt = "R" + randomHex(8);
  return record.receipt.size() > 1 ? 0 : kSfeStoreFailed;
}

// What a download sends, settled before its first byte: the file (open), the lines before the
// data, how many data lines, the faults, and the answer's length.
struct TransferEndpoints::DownloadPlan {
  std::string name;
  Fd file;
  std::uint64_t size = 0;
  std::size_t block = 0;
  KeySet keys{};
  CipherSpec spec{};  // over `keys`
  int hash = 0;
  DownloadFaults faults;
  std::vector<std::string> heads;  // the "FN=" line when sent, the information line
  std::size_t dataLines = 0;       // data lines sent (fewer than the blocks under download-short)
  std::uint64_t length = 0;        // the answer's bytes

  DownloadPlan() = default;
  DownloadPlan(const DownloadPlan&) = delete;
  DownloadPlan& operator=(const DownloadPlan&) = delete;
  ~DownloadPlan() { qz::plat::secureWipe(&keys, sizeof keys); }

  std::size_t lineCount() const { return heads.size() + dataLines; }
  // Plain bytes of data line j.
  std::size_t dataBytes(std::size_t j) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(block, size - j * block));
  }
};

namespace {

// Walks a download answer in order: the lines faults insert (before the line of their number,
// or after the last line; an "SFE" line ends the answer) and the numbered lines. `text(piece)`
// gets an inserted line with its line feed, `line(i)` stands for numbered line i. Stops at the
// first nonzero result and gives it.
template <typename Plan, typename Text, typename NumberedLine>
int walkDownload(const Plan& plan, Text&& text, NumberedLine&& line) {
  const DownloadFaults& f = plan.faults;
  const std::size_t count = plan.lineCount();
  for (std::size_t i = 0; i <= count; ++i) {
    const bool last = i == count;
    if (f.longLineAt && (*f.longLineAt == i || (last && *f.longLineAt > i))) {
      if (int rc = text(std::string(kLongLineBytes, 'A') + "\n"); rc != 0) return rc;
    }
    if (f.sfeCode && (f.sfeAt == i || (last && f.sfeAt > i)))
      return text("SFE" + std::to_string(*f.sfeCode) + "\n");
    if (!last) {
      if (int rc = line(i); rc != 0) return rc;
    }
  }
  return 0;
}

// Reads exactly n bytes at offset. 0, or -1 when the file ends first or cannot be read.
int readAt(int fd, unsigned char* data, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, data, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    data += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return 0;
}

}  // namespace

HttpResponse TransferEndpoints::download(HttpRequest& request) {
  if (request.method != "POST" && request.method != "GET")
    return HttpResponse::text(405, "POST or GET\n");
  auto plan = std::make_shared<DownloadPlan>();
  const int code = planDownload(request, *plan);
  if (code != 0) {
    logLine(log_, "download: refused with SFE" + std::to_string(code));
    return sfe(code);
  }
  HttpResponse r;
  r.producedLength = plan->length;
  r.producer = [this, plan](BodyWriter& out) {
    const int rc = sendDownload(*plan, out);
    logLine(log_, rc == 0 ? "download: sent \"" + plan->name + "\""
                          : "download: \"" + plan->name +
                                "\" not sent whole (the file changed or the connection failed)");
    return rc;
  };
  return r;
}

int TransferEndpoints::planDownload(const HttpRequest& request, DownloadPlan& plan) {
  std::optional<Session> session;
  std::string plainQuery;
  if (int rc = openQuery(sessions_, request, session, plainQuery); rc != 0) return rc;
  if (plainQuery.empty()) return kSfePathInvalid;
  plan.name = downloadName(plainQuery);
  const std::filesystem::path path = confinedPath(settings_.downloadRoot, plan.name);
  if (path.empty()) return kSfePathInvalid;

  // The file: a regular file right in the root (a link is not followed).
  plan.file.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!plan.file.valid() || ::fstat(plan.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return kSfeNoSuchFile;
  plan.size = static_cast<std::uint64_t>(st.st_size);
  if (plan.size > settings_.maxDownloadBytes) return kSfeTooLarge;
  plan.block = std::clamp<std::size_t>(settings_.downloadBlockBytes, 1, kMaxDownloadBlockBytes);
  // The first block is read now, so that an unreadable file is still answered SFE22.
  if (plan.size > 0) {
    std::vector<unsigned char> first(plan.dataBytes(0));
    const int rc = readAt(plan.file.get(), first.data(), first.size(), 0);
    qz::plat::secureWipe(first.data(), first.size());
    if (rc != 0) return kSfeReadFailed;
  }

  plan.keys = session->server;
  plan.spec = cipherSpec(*session, plan.keys);
  plan.hash = session->hash;
  plan.faults = faults_.download();
  std::string line;
  if (plan.faults.fnName) {
    const std::string& fn = plan.faults.fnName->empty() ? plan.name : *plan.faults.fnName;
    if (encryptLine(plan.spec, "FN=" + fn, line) != 0) return kSfeReadFailed;
    plan.heads.push_back(line);
  }
  if (encryptLine(plan.spec, std::to_string(plan.size) + ";" + plan.name, line) != 0)
    return kSfeReadFailed;
  plan.heads.push_back(line);
  const auto blocks = static_cast<std::size_t>((plan.size + plan.block - 1) / plan.block);
  plan.dataLines = blocks;
  if (plan.faults.shortLines) {
    plan.dataLines = *plan.faults.shortLines == std::numeric_limits<std::size_t>::max()
                         ? (blocks > 0 ? blocks - 1 : 0)
                         : std::min(blocks, *plan.faults.shortLines);
  }

  // The answer's length: the line of n plain bytes has a length fixed by n (a spoiled line
  // keeps its length).
  plan.length = 0;
  (void)walkDownload(
      plan,
      [&](const std::string& text) {
        plan.length += text.size();
        return 0;
      },
      [&](std::size_t i) {
        const std::size_t h = plan.heads.size();
        plan.length +=
            (i < h ? plan.heads[i].size() : lineLengthOf(plan.dataBytes(i - h), plan.hash)) + 1;
        return 0;
      });
  return 0;
}

void TransferEndpoints::meet(std::size_t count) const {
  std::unique_lock lock(mutex_);
  ++meetArrived_;
  meetChanged_.notify_all();
  (void)meetChanged_.wait_for(lock, kMeetWait, [&] { return meetArrived_ >= count; });
}

int TransferEndpoints::sendDownload(DownloadPlan& plan, BodyWriter& out) const {
  // The file is read whole blocks at a time: blocks [first, first + held) are in `window`.
  const std::size_t perRead = std::max<std::size_t>(1, kDownloadReadBytes / plan.block);
  std::vector<unsigned char> window(perRead * plan.block);
  std::size_t first = 0, held = 0;
  std::string line;
  auto send = [&](std::size_t i, std::size_t expected) {
    if (line.size() != expected) return -1;  // the announced length would not hold
    if (plan.faults.badLineAt == i) line = spoiled(std::move(line));
    line += '\n';
    return out.write(line);
  };
  const int rc = walkDownload(
      plan, [&](const std::string& text) { return out.write(text); },
      [&](std::size_t i) {
        if (plan.faults.meetCount && plan.faults.meetAt == i) meet(*plan.faults.meetCount);
        const std::size_t h = plan.heads.size();
        if (i < h) {
          line = plan.heads[i];
          return send(i, plan.heads[i].size());
        }
        const std::size_t j = i - h;
        if (j < first || j >= first + held) {
          // The file may have shrunk since it was measured: it ends the answer early.
          const std::uint64_t offset = std::uint64_t{j} * plan.block;
          const auto bytes = static_cast<std::size_t>(
              std::min<std::uint64_t>(window.size(), plan.size - offset));
          if (readAt(plan.file.get(), window.data(), bytes, offset) != 0) return -1;
          first = j;
          held = (bytes + plan.block - 1) / plan.block;
        }
        const std::size_t n = plan.dataBytes(j);
        const std::string_view plain(
            reinterpret_cast<const char*>(window.data() + (j - first) * plan.block), n);
        if (encryptLine(plan.spec, plain, line) != 0) return -1;
        return send(i, lineLengthOf(n, plan.hash));
      });
  qz::plat::secureWipe(window.data(), window.size());
  return rc;
}

}  // namespace qz::gateway
