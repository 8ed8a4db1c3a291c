// The phone store: "<PhoneStoreRoot>\<service>\<entry>\" folders with cert.der, key.p8 and
// phone.dat, listed for the phone storage service only.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "qz/plat/path.h"
#include "qzv/core/pki.h"
#include "qzv/core/util.h"

namespace qzv::core::pki {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRootSetting = "PhoneStoreRoot";
constexpr std::string_view kDefaultRootName = "Phone";

// Builds "<root>\<service>" without a trailing backslash; with root "D:\Phone" and service 7 it is
// "D:\Phone\7". Callers add the separator.
std::string serviceFolder(int service) { return phoneStoreRoot() + "\\" + std::to_string(service); }

// `symlink_status` looks at the link itself, so a link to a regular file is refused. A missing or
// unreadable path gives an error status, which is not a regular file either.
bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

// An unset or empty setting falls back to the folder in the user's data directory. Trailing
// separators are cut from either, because callers append "\" themselves.
std::string phoneStoreRoot() {
  std::string root;
  if (auto configured = setting(kRootSetting); configured && !configured->empty()) {
    root = *configured;
  } else {
    root = qzv::core::userDataDir() + "\\" + std::string(kDefaultRootName);
  }
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
}

std::vector<PhoneEntry> phoneEntries(int service) {
  std::vector<PhoneEntry> out;
  if (service != kPhoneStorageService) return out;
  // The Windows form is kept next to the host path: the scan uses the host path, while the folder
  // returned in each entry is built from this one.
  const std::string windowsBase = serviceFolder(service);
  auto host = qz::plat::toHostPath(windowsBase);
  if (!host) return out;
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened sets `ec`, so the loop does not run and the list is empty.
  fs::directory_iterator it(*host, ec), end;
  // `seen` counts whatever the folder holds, not just usable entries, so a folder full of stray
  // files cannot make the scan run on.
  for (std::size_t seen = 0; !ec && it != end && seen < kMaxFilesPerFolderScan;
       it.increment(ec), ++seen) {
    // Links are not followed: an entry cannot point the store at files elsewhere.
    const auto st = it->symlink_status(ec);
    if (ec) break;
    std::string name = it->path().filename().string();
    if (fs::is_directory(st) && isSafeStoreName(name, kMaxPhoneEntryName)) {
      names.push_back(std::move(name));
    }
  }
  // Directory order is unspecified. Sorting gives a steady listing and makes the entry cap below
  // pick in name order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (out.size() >= kMaxPhoneEntries) break;
    const fs::path folder = fs::path(*host) / name;
    // An entry is listed only when all three files are present, which hides folders that
    // `putPhoneEntry` has not finished filling.
    if (!regularFile(folder / kPhoneCertFile) || !regularFile(folder / kPhoneKeyFile) ||
        !regularFile(folder / kPhoneDataFile)) {
      continue;
    }
    PhoneEntry e;
    e.service = service;
    e.name = name;
    // Ends in a backslash because `readPhoneData` requires that and appends the file name
    // directly.
    e.folder = windowsBase + "\\" + name + "\\";
    // The file must decode as one DER certificate with nothing after it. Otherwise the entry is
    // skipped and the rest of the listing goes on.
    if (readFile(e.folder + std::string(kPhoneCertFile), kMaxCertificateBytes, e.certificate) != 0 ||
        !decodeCertificate(e.certificate.data(), e.certificate.size())) {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Expects the folder text as found in `PhoneEntry::folder` or returned by `putPhoneEntry`. An
// empty phone.dat counts as a read error, so success means `data` has content.
int readPhoneData(std::string_view entryFolder, Bytes& data) {
  data.clear();
  if (entryFolder.empty() || entryFolder.back() != '\\') return QKA_ERR_ARGUMENT;
  if (int rc = readFile(std::string(entryFolder) + std::string(kPhoneDataFile), kMaxPhoneDataBytes,
                        data);
      rc != 0) {
    return rc;
  }
  return data.empty() ? QKA_ERR_FILE_READ : 0;
}

int putPhoneEntry(int service, std::string_view name, const Bytes& certDer, const Bytes& keyP8,
                  const Bytes& phoneData, std::string* folder) {
  // All inputs are checked before the first folder is made, so refused arguments leave nothing on
  // disk. The name check comes first of all because the name becomes part of the path.
  if (service != kPhoneStorageService || !isSafeStoreName(name, kMaxPhoneEntryName) ||
      keyP8.empty() || keyP8.size() > kMaxKeyBytes || phoneData.empty() ||
      phoneData.size() > kMaxPhoneDataBytes || !decodeCertificate(certDer.data(), certDer.size())) {
    return QKA_ERR_ARGUMENT;
  }
  const std::string dir = serviceFolder(service) + "\\" + std::string(name) + "\\";
  if (int rc = makeFolders(dir); rc != 0) return rc;
  if (int rc = writeFile(dir + std::string(kPhoneCertFile), certDer, false); rc != 0) return rc;
  if (int rc = writeFile(dir + std::string(kPhoneKeyFile), keyP8, true); rc != 0) return rc;
  // Each file is replaced as a whole, but the three are separate steps. For a new entry, phone.dat
  // arriving last is what makes it visible to `phoneEntries`. Key and phone data are written
  // readable by the owner alone.
  if (int rc = writeFile(dir + std::string(kPhoneDataFile), phoneData, true); rc != 0) return rc;
  if (folder) *folder = dir;
  return 0;
}

}  // namespace qzv::core::pki
