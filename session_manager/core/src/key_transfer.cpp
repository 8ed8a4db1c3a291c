// The start-up transfer of the older bank key database; see qz/sesmond/key_transfer.h.
#include "qz/sesmond/key_transfer.h"

#include <array>
#include <cstring>
#include <string>

#include "qz/common/install_paths.h"
#include "qz/plat/fs.h"
#include "qz/sesmond/log.h"
#include "qzv/certmng.h"
#include "qzv/pki.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

namespace plat = qz::plat;

// The utility library's folder buffer (its terminating zero included).
constexpr std::size_t kInstallBaseBuffer = 4096;

// The certificate list of the older database; released (and wiped) by the library.
class LegacyCertList {
 public:
  LegacyCertList() = default;
  ~LegacyCertList() { VRQZ_FreeCertList(&list_); }
  LegacyCertList(const LegacyCertList&) = delete;
  LegacyCertList& operator=(const LegacyCertList&) = delete;
  BIN_LIST* get() { return &list_; }
  const BIN_LIST& operator*() const { return list_; }

 private:
  BIN_LIST list_{};
};

// A certificate object read by the toolkit; only its readability is asked for.
class ToolkitCertificate {
 public:
  ToolkitCertificate() = default;
  ~ToolkitCertificate() { QKA_X509_Free(cert_); }
  ToolkitCertificate(const ToolkitCertificate&) = delete;
  ToolkitCertificate& operator=(const ToolkitCertificate&) = delete;
  QKA_X509** out() { return &cert_; }

 private:
  QKA_X509* cert_ = nullptr;
};

// A buffer of the toolkit (hash) or of the certificate library (key), released and wiped by its
// owner's free function.
class ToolkitBytes {
 public:
  ToolkitBytes() = default;
  ~ToolkitBytes() { QKA_BIN_Reset(&bin_); }
  ToolkitBytes(const ToolkitBytes&) = delete;
  ToolkitBytes& operator=(const ToolkitBytes&) = delete;
  BIN* get() { return &bin_; }

 private:
  BIN bin_{};
};

class LibraryKey {
 public:
  LibraryKey() = default;
  ~LibraryKey() { VRQZ_FreeCertKeyDerData(nullptr, &bin_); }
  LibraryKey(const LibraryKey&) = delete;
  LibraryKey& operator=(const LibraryKey&) = delete;
  BIN* get() { return &bin_; }

 private:
  BIN bin_{};
};

std::string inFolder(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

// The kept record's first bytes (at most one record); empty when there is no file.
std::string readKeptRecord(const std::string& path) {
  auto file = plat::File::open(path, plat::FileAccess::Read, plat::CreateDisposition::OpenExisting);
  if (!file) return {};
  std::string bytes(plat::kFileInformationRecordBytes, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    auto n = file->read(bytes.data() + have, bytes.size() - have);
    if (!n || *n == 0) break;
    have += *n;
  }
  bytes.resize(have);
  return bytes;
}

// True when the kept record holds the same last-write time; a missing or short record differs.
bool sameLastWrite(const std::string& kept, const plat::FileInformationRecord& now) {
  constexpr std::size_t at = plat::kFileInformationLastWriteOffset;
  constexpr std::size_t length = 8;  // a FILETIME
  static_assert(at + length <= plat::kFileInformationRecordBytes);
  return kept.size() >= plat::kFileInformationRecordBytes &&
         std::memcmp(kept.data() + at, now.data() + at, length) == 0;
}

// Hash, key lookup, pair check and store of one listed certificate: 0 when stored.
int copyOne(const BIN& cert) {
  {
    ToolkitCertificate readable;
    if (int rc = QKA_X509_New(&cert, readable.out()); rc != 0) return rc;
  }
  ToolkitBytes hash;
  if (int rc = QKA_Hash(QKA_HASH_SHA256, &cert, hash.get()); rc != 0) return rc;
  LibraryKey key;
  if (int rc = VRQZ_FindLegacyKeyByHash(nullptr, hash.get(), key.get()); rc != 0) return rc;
  // Stored without a password: the library checks the key's form, and the pair rests on the
  // certificate hash it was filed under.
  return VRQZ_StoreCertKey(&cert, key.get(), nullptr);
}

}  // namespace

std::string keyTransferRecordPath() {
  std::array<char, kInstallBaseBuffer> base{};
  if (VRQZ_GetProgramFilesDir(base.data(), base.size()) != 0 || base[0] == '\0') return {};
  return std::string(base.data(), ::strnlen(base.data(), base.size())) +
         std::string(qz::common::kSuiteFolder) + std::string(kKeyTransferRecordName);
}

int TransferKeyDatabase(const SesmondConfig& config) {
  const std::string& folder = config.keyDbDir30;
  if (folder.empty()) return 0;
  const std::string userDb = inFolder(folder, QZV_LEGACY_USER_DB);
  if (!plat::pathExists(userDb) || !plat::pathExists(inFolder(folder, QZV_LEGACY_KEY_DB))) return 0;

  auto info = plat::fileInformation(userDb);
  if (!info) {
    sesmondLog(kLogRequest, "key transfer: no file information (%lu)",
               static_cast<unsigned long>(info.error()));
    return kKeyTransferNoFileInformation;
  }
  const std::string recordPath = keyTransferRecordPath();
  if (recordPath.empty()) return kKeyTransferNoInstallFolder;
  const plat::FileInformationRecord record = plat::encodeFileInformation(*info);
  if (sameLastWrite(readKeptRecord(recordPath), record)) return 0;

  if (int rc = VRQZ_SetKeyDBDir(folder.c_str()); rc != 0) {
    sesmondLog(kLogRequest, "key transfer: key folder not set (%d)", rc);
    return rc;
  }
  LegacyCertList certs;
  if (int rc = VRQZ_ListLegacyDb(nullptr, certs.get()); rc != 0) {
    sesmondLog(kLogRequest, "key transfer: database not listed (%d)", rc);
    return rc;
  }
  // The record is written once the database could be listed, so a listing that failed is tried
  // again at the next start.
  const std::string_view recordBytes(reinterpret_cast<const char*>(record.data()), record.size());
  if (auto written = plat::replaceFileContents(recordPath, recordBytes); !written) {
    sesmondLog(kLogRequest, "key transfer: record not written (%lu)",
               static_cast<unsigned long>(written.error()));
  }
  int stored = 0;
  for (uint32_t i = 0; i < (*certs).count; ++i) {
    if (int rc = copyOne((*certs).items[i]); rc != 0) {
      sesmondLog(kLogDetail, "key transfer: certificate %u skipped (%d)", i, rc);
      continue;
    }
    ++stored;
  }
  sesmondLog(kLogResult, "key transfer: %d of %u certificates stored", stored, (*certs).count);
  return stored;
}

}  // namespace qz::sesmond
