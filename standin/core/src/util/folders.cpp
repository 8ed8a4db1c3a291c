// The suite's folders (QzvUtil): program files base, certificate root, configuration file path,
// per-user data, site data and working folders.
#include <cstring>
#include <vector>

#include "qz/common/install_paths.h"
#include "qz/plat/env.h"
#include "qz/plat/fs.h"
#include "qz/plat/path.h"
#include "qzv/core/api.h"
#include "qzv/core/textforms.h"
#include "qzv/core/util.h"
#include "qzv/util.h"
#include "util/host_folders.h"
#include "util/output.h"

namespace qzv::core {
namespace {

constexpr std::string_view kCertRootSetting = "QZ_CertRoot";
constexpr std::string_view kCertRootName = "Certs";
constexpr std::string_view kDataFolderName = "data";
constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::size_t kMaxSiteFolderName = 200;
constexpr std::size_t kMaxFileName = 255;

std::string withoutFinalSeparator(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// mkdir -p of a Windows-form folder; new levels get mode 0700. True when it exists afterwards.
bool makePrivateFolder(const std::string& windowsPath) {
  auto host = qz::plat::toHostPath(windowsPath);
  return host && makeHostFolders(*host, kPrivateFolderMode);
}

bool safeNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// One file name: no separators, drive or stream marks, control characters, "." or "..".
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileName || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

std::string userDataDir() { return withoutFinalSeparator(qz::common::perUserFolder()); }

std::string certRootDir() {
  std::string root;
  if (auto value = qz::plat::getEnv(std::string(kCertRootSetting)); value && !value->empty())
    root = withoutFinalSeparator(*value);
  else
    root = userDataDir() + "\\" + std::string(kCertRootName);
  (void)makePrivateFolder(root);  // see the header: failures show where the folder is used
  return root;
}

std::optional<std::string> siteFolderName(std::string_view sessionName) {
  std::string name(sessionName);
  if (name.rfind(";;", 0) == 0) {
    std::string decoded;
    if (decodePidString(name, decoded) != 0) return std::nullopt;
    name = std::move(decoded);
  } else if (!name.empty() && name.front() == '&') {
    name.erase(0, 1);  // a shared session's name
  }
  // Fields at ":" (runs of ":" count as one), as the connect splits a session value.
  std::vector<std::string> fields;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t colon = name.find(':', pos);
    const std::size_t end = colon == std::string::npos ? name.size() : colon;
    if (end > pos) fields.push_back(name.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 3 || fields.size() > 4) return std::nullopt;
  std::string key = fields[0] + "_" + fields[1] + "_" + fields[2];
  for (char& c : key)
    if (c == ',') c = '_';
  if (key.size() > kMaxSiteFolderName) return std::nullopt;
  for (char c : key)
    if (!safeNameChar(c)) return std::nullopt;
  if (key.find("..") != std::string::npos) return std::nullopt;
  return key;
}

}  // namespace qzv::core

using namespace qzv::core;

QZV_API int qzv_VRQZ_GetProgramFilesDir(char* buf, size_t size) {
  return copyOut(
      withoutFinalSeparator(qz::common::programFilesBase(qz::common::ProgramFilesRule::Shell)), buf,
      size);
}
QZV_SAME_SIGNATURE(VRQZ_GetProgramFilesDir);

QZV_API int qzv_VRQZ_GetCertRootDir(char* buf, size_t size) {
  return copyOut(certRootDir(), buf, size);
}
QZV_SAME_SIGNATURE(VRQZ_GetCertRootDir);

QZV_API int qzv_VRQZ_GetConfigFilePath(const char* name, char* buf, size_t size) {
  if (!name || !isPlainFileName(name)) return failOut(QZV_UTIL_BAD_ARGUMENT, buf, size);
  const std::string path = qz::common::installPath(
      qz::common::ProgramFilesRule::Shell, std::string(qz::common::kConfFolder) + "\\" + name);
  return copyOut(path, buf, size);
}
QZV_SAME_SIGNATURE(VRQZ_GetConfigFilePath);

QZV_API int qzv_VRQZ_GetUserDataDir(char* buf, size_t size) {
  return copyOut(userDataDir(), buf, size);
}
QZV_SAME_SIGNATURE(VRQZ_GetUserDataDir);

QZV_API int qzv_VRQZ_GetSiteDataDir(const char* sessionName, char* buf, size_t size) {
  if (!sessionName) return failOut(QZV_UTIL_BAD_ARGUMENT, buf, size);
  const auto site = siteFolderName(sessionName);
  if (!site) return failOut(QZV_UTIL_BAD_ARGUMENT, buf, size);
  const std::string folder = userDataDir() + "\\" + std::string(kDataFolderName) + "\\" + *site;
  // The folder holds a certificate and its key: only its user may enter it, also when an older
  // copy of the folder was made with a wider mode.
  auto host = qz::plat::toHostPath(folder);
  if (!host || !makeHostFolders(*host, kPrivateFolderMode) ||
      ::chmod(host->c_str(), kPrivateFolderMode) != 0)
    return failOut(QZV_UTIL_FAILED, buf, size);
  return copyOut(folder + "\\", buf, size);
}
QZV_SAME_SIGNATURE(VRQZ_GetSiteDataDir);

QZV_API int qzv_VRQZ_GetWorkDir(char* buf, size_t size) {
  const std::string folder =
      withoutFinalSeparator(qz::common::ensurePerUserFolder(qz::common::kTempFolder));
  if (!qz::plat::pathExists(folder)) return failOut(QZV_UTIL_FAILED, buf, size);
  return copyOut(folder, buf, size);
}
QZV_SAME_SIGNATURE(VRQZ_GetWorkDir);
