// Caches of decoded certificates and certificate files; see pki/cert_cache.h.
#include "pki/cert_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <string_view>
#include <utility>

#include "util/file_identity.h"
#include "util/lru_map.h"

namespace qzv::core::pki {
namespace {

using files::FileIdentity;
using files::identityOf;

std::string_view viewOf(const std::uint8_t* data, std::size_t n) {
  return {reinterpret_cast<const char*>(data), n};
}

std::mutex g_decodedMutex;
LruMap<DecodedCertificatePtr> g_decoded(kMaxCachedCertificates);  // guarded by g_decodedMutex

struct FileEntry {
  FileIdentity identity;
  DecodedCertificatePtr certificate;  // nullptr: the file holds no certificate
};
std::mutex g_filesMutex;
LruMap<FileEntry> g_files(kMaxCachedCertificateFiles);  // guarded by g_filesMutex

DecodedCertificatePtr decodeNow(const std::uint8_t* data, std::size_t n) {
  auto decoded = std::make_shared<DecodedCertificate>();
  decoded->cert = decodeCertificate(data, n);
  decoded->der = decoded->cert != nullptr;
  if (!decoded->cert) decoded->cert = decodeCertificateAny(Bytes(data, data + n));
  if (!decoded->cert) return nullptr;
  decoded->encoded = encodeCertificate(decoded->cert.get());
  decoded->subject = nameText(X509_get_subject_name(decoded->cert.get()));
  if (decoded->encoded.empty()) return nullptr;
  return decoded;
}

using files::Descriptor;

// The whole regular file (not a link) of at most `limit` bytes, and the identity it had.
int readWhole(const std::string& hostPath, std::size_t limit, Bytes& bytes,
              FileIdentity& identity) {
  Descriptor fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return QKA_ERR_FILE_READ;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > limit) {
    return QKA_ERR_FILE_READ;
  }
  identity = identityOf(st);
  bytes.assign(static_cast<std::size_t>(st.st_size), 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done == bytes.size() ? 0 : QKA_ERR_FILE_READ;
}

namespace fs = std::filesystem;

bool isCertificateFileName(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".der" || ext == ".cer" || ext == ".crt" || ext == ".pem";
}

struct FolderEntry {
  std::vector<std::pair<std::string, FileIdentity>> folders;  // the walk's folders, root first
  std::vector<std::string> files;
};
std::mutex g_foldersMutex;
LruMap<FolderEntry> g_folders(kMaxCachedFolders);  // guarded by g_foldersMutex

// True while every folder of a kept walk still has the identity it had.
bool unchanged(const FolderEntry& entry) {
  for (const auto& [folder, identity] : entry.folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(identityOf(st) == identity)) {
      return false;
    }
  }
  return true;
}

// The walk itself. `folders` gets the folders it went into (root first); `keepable` is false
// when the answer may change without a change of one of them.
std::vector<std::string> walk(const std::string& host, std::vector<std::string>& folders,
                              bool& keepable) {
  keepable = false;
  std::error_code ec;
  fs::file_status st = fs::status(host, ec);
  if (ec) return {};
  if (fs::is_regular_file(st)) return {host};
  if (!fs::is_directory(st)) return {};
  keepable = true;
  folders.push_back(host);
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(host, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const bool named = isCertificateFileName(it->path());
    std::error_code typeError;
    const fs::file_type type = it->symlink_status(typeError).type();
    // The iterator goes into folders that are not links; a link may point anywhere later.
    if (typeError || (named && type == fs::file_type::symlink)) keepable = false;
    if (type == fs::file_type::directory) folders.push_back(it->path().string());
    if (it->is_regular_file(ec) && named) files.push_back(it->path());
    if (files.size() >= kMaxFilesPerFolderScan) break;
  }
  if (ec) keepable = false;
  // Directory order is arbitrary; a sorted order keeps the lists the same from call to call.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  out.reserve(files.size());
  for (auto& f : files) out.push_back(std::move(f).string());
  return out;
}

struct PathSpan {
  std::int64_t from = 0;
  std::int64_t until = 0;
};
std::mutex g_pathsMutex;
LruMap<PathSpan> g_paths(kMaxCachedPaths);  // guarded by g_pathsMutex

}  // namespace

bool pathValidatedBefore(std::string_view inputs, std::int64_t now) {
  std::lock_guard lock(g_pathsMutex);
  const PathSpan* hit = g_paths.find(inputs);
  return hit && hit->from <= now && now < hit->until;
}

void rememberValidatedPath(std::string_view inputs, std::int64_t from, std::int64_t until) {
  if (inputs.size() > kMaxCachedPathInputBytes || from >= until) return;
  std::lock_guard lock(g_pathsMutex);
  g_paths.put(std::string(inputs), PathSpan{from, until});
}

std::vector<std::string> certificateFilesBelow(const std::string& hostPath) {
  {
    std::lock_guard lock(g_foldersMutex);
    if (const FolderEntry* hit = g_folders.find(hostPath)) {
      if (unchanged(*hit)) return hit->files;
      g_folders.erase(hostPath);
    }
  }
  const timespec before = files::settleClock();
  std::vector<std::string> folders;
  bool keepable = false;
  std::vector<std::string> found = walk(hostPath, folders, keepable);
  if (!keepable || found.size() > kMaxCachedFolderFiles) return found;
  // Identities taken after the walk stand for what it saw only when settled since before it.
  FolderEntry entry;
  entry.files = found;
  for (auto& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
    const FileIdentity identity = identityOf(st);
    if (!files::isSettled(identity, before)) return found;
    entry.folders.emplace_back(std::move(folder), identity);
  }
  std::lock_guard lock(g_foldersMutex);
  g_folders.put(hostPath, std::move(entry));
  return found;
}

DecodedCertificatePtr decodedCertificate(const std::uint8_t* data, std::size_t n) {
  if (!data || n == 0) return nullptr;
  const bool keep = n <= kMaxCachedCertificateBytes;
  if (keep) {
    std::lock_guard lock(g_decodedMutex);
    if (const DecodedCertificatePtr* hit = g_decoded.find(viewOf(data, n))) return *hit;
  }
  DecodedCertificatePtr decoded = decodeNow(data, n);
  // Only exact DER certificates are kept by content: a PEM text may hold more than its
  // certificate (a private key block, say), and nothing of that may stay in memory.
  if (decoded && decoded->der && keep) {
    std::lock_guard lock(g_decodedMutex);
    g_decoded.put(std::string(viewOf(data, n)), decoded);
  }
  return decoded;
}

DecodedCertificatePtr decodedDerCertificate(const std::uint8_t* data, std::size_t n) {
  DecodedCertificatePtr decoded = decodedCertificate(data, n);
  return decoded && decoded->der ? decoded : nullptr;
}

int certificateFile(const std::string& hostPath, std::size_t limit,
                    DecodedCertificatePtr& certificate) {
  certificate.reset();
  {
    // A regular file of the identity read before is the same file: no need to open it. A link
    // fails here as in readWhole (O_NOFOLLOW).
    struct stat st {};
    std::lock_guard lock(g_filesMutex);
    if (const FileEntry* hit = g_files.find(hostPath)) {
      if (::lstat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          identityOf(st) == hit->identity) {
        if (static_cast<std::size_t>(st.st_size) > limit) return QKA_ERR_FILE_READ;
        certificate = hit->certificate;
        return 0;
      }
      g_files.erase(hostPath);
    }
  }
  const timespec before = files::settleClock();
  Bytes raw;  // wipes itself: a misplaced key file may have been read
  FileIdentity identity;
  if (int rc = readWhole(hostPath, limit, raw, identity); rc != 0) return rc;
  if (raw.empty()) return QKA_ERR_FILE_READ;
  certificate = decodedCertificate(raw);
  if (raw.size() <= kMaxCachedCertificateBytes && files::isSettled(identity, before)) {
    std::lock_guard lock(g_filesMutex);
    g_files.put(hostPath, FileEntry{identity, certificate});
  }
  return 0;
}

}  // namespace qzv::core::pki
