/*
 * Composes the suite's folder paths under Program Files and under the user's LocalLow folder.
 * installPath builds on installFolder, which builds on programFilesBase; the per-user functions
 * start from localLowFolder. Only ensurePerUserFolder asks for folders to be created.
 */
#include "qz/common/install_paths.h"

#include "qz/plat/env.h"
#include "qz/plat/fs.h"

namespace qz::common {

std::string programFilesBase(ProgramFilesRule rule) {
  using namespace qz::plat;
  if (rule == ProgramFilesRule::Shell) {
    auto folder = knownFolder(KnownFolder::ProgramFiles);
    if (folder) return *folder;
  }
  if (auto pf = getEnv("ProgramFiles"); pf && !pf->empty()) return *pf;
  // The last resort takes the drive of the system directory: "C:\Windows\System32" gives
  // "C:\Program Files".
  const std::string system = systemDirectory();
  return system.substr(0, system.find('\\')) + "\\Program Files";
}

std::string installFolder(ProgramFilesRule rule) {
  std::string base = programFilesBase(rule);
  while (!base.empty() && base.back() == '\\') base.pop_back();
  return base + std::string(kSuiteFolder);
}

std::string installPath(ProgramFilesRule rule, std::string_view name) {
  return installFolder(rule) + std::string(name);
}

std::string localLowFolder() {
  auto profile = qz::plat::knownFolder(qz::plat::KnownFolder::Profile);
  return (profile ? *profile : std::string("C:\\Users\\Default")) + "\\AppData\\LocalLow";
}

std::string perUserFolder() { return localLowFolder() + std::string(kSuiteFolder); }

std::string ensurePerUserFolder(std::string_view subfolder) {
  std::string folder = localLowFolder();
  for (std::string_view level : {"Varentis", "Qorvane", "ActiveX"}) {
    folder += "\\";
    folder += level;
    qz::plat::createDirectory(folder);  // failures show when the folder is used
  }
  // The result ends with a backslash when subfolder is empty and without one when a subfolder is
  // appended.
  folder += "\\";
  if (!subfolder.empty()) {
    folder += subfolder;
    qz::plat::createDirectory(folder);
  }
  return folder;
}

}  // namespace qz::common
