// The per-user local secret file and HKDF keys derived from it (see qzv/core/local_secret.h).
#include "qzv/core/local_secret.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "qz/common/install_paths.h"
#include "qz/plat/env.h"
#include "qz/plat/path.h"
#include "qzv/core/toolkit.h"
#include "util/host_folders.h"

namespace qzv::core {
namespace {

constexpr std::string_view kSettingVariable = "QZ_LocalSecretFile";
constexpr std::string_view kDefaultRelativePath = "conf\\local.key";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // close() with its result: a failed close of a written file means the bytes may be lost.
  bool closeChecked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

bool readExactly(int fd, unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Reads the file when it exists: 0, 1 when it does not exist, or a failure code.
int readSecretFile(const std::string& hostPath, LocalSecret& out) {
  UniqueFd fd(::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return errno == ENOENT ? 1 : (errno == ELOOP ? kLocalSecretBadFile : kLocalSecretUnreadable);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kLocalSecretUnreadable;
  // Someone else's file, or one others can read, may be known to them: never use it.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kLocalSecretSize))
    return kLocalSecretBadFile;
  if (!readExactly(fd.get(), out.data(), out.size())) {
    qz::plat::secureWipe(out.data(), out.size());
    return kLocalSecretUnreadable;
  }
  return 0;
}

// The file's folder, made private when it is new.
bool makeParentFolders(const std::string& hostPath) {
  const std::size_t slash = hostPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  return makeHostFolders(hostPath.substr(0, slash), kFolderMode);
}

void syncFolderOf(const std::string& hostPath) {
  const std::size_t slash = hostPath.rfind('/');
  const std::string folder = slash == 0 ? "/" : hostPath.substr(0, slash);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());  // best effort: the link itself is already atomic
}

// Makes the file: a complete temporary file is linked to the name, so a reader never sees a
// partial secret and of two processes that race exactly one wins.
int createSecretFile(const std::string& hostPath) {
  if (!makeParentFolders(hostPath)) return kLocalSecretNotMade;
  LocalSecret fresh;
  if (RAND_priv_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return kLocalSecretCrypto;

  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return kLocalSecretCrypto;
  const std::string temp = hostPath + ".tmp." + std::to_string(::getpid()) + "." +
                           std::string(hexEncode(ByteView(tag, sizeof tag)));
  UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return kLocalSecretNotMade;
  // The umask may have taken bits away; the mode must be exactly 0600 for readers to accept it.
  const bool written = ::fchmod(fd.get(), kFileMode) == 0 &&
                       writeAll(fd.get(), fresh.data(), fresh.size()) && ::fsync(fd.get()) == 0;
  if (!fd.closeChecked() || !written) {
    ::unlink(temp.c_str());
    return kLocalSecretNotMade;
  }
  const bool linked = ::link(temp.c_str(), hostPath.c_str()) == 0 || errno == EEXIST;
  ::unlink(temp.c_str());
  if (!linked) return kLocalSecretNotMade;
  syncFolderOf(hostPath);
  return 0;
}

}  // namespace

std::string localSecretPath() {
  if (auto value = qz::plat::getEnv(std::string(kSettingVariable)); value && !value->empty())
    return *value;
  return qz::common::perUserFolder() + std::string(kDefaultRelativePath);
}

int loadLocalSecret(LocalSecret& out) {
  auto hostPath = qz::plat::toHostPath(localSecretPath());
  if (!hostPath) return kLocalSecretUnreadable;
  int rc = readSecretFile(*hostPath, out);
  if (rc != 1) return rc;
  if ((rc = createSecretFile(*hostPath)) != 0) return rc;
  // Read back what is on disk: when another process won the race, its secret is the one.
  rc = readSecretFile(*hostPath, out);
  return rc == 1 ? kLocalSecretNotMade : rc;
}

int deriveLocalKey(std::string_view purpose, DerivedKey& out) {
  LocalSecret secret;
  if (int rc = loadLocalSecret(secret); rc != 0) return rc;

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return kLocalSecretCrypto;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return kLocalSecretCrypto;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(purpose.data()),
                                        purpose.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    qz::plat::secureWipe(out.data(), out.size());
    return kLocalSecretCrypto;
  }
  return 0;
}

}  // namespace qzv::core
