// Protected mode, leftovers and part files of the downloads; see qz/filectl/download_protected.h.
#include "qz/filectl/download_protected.h"

#include <array>

#include "qz/elevation/uac_wrapper.h"
#include "qz/plat/fs.h"
#include "qzv/util.h"

namespace qz::filectl {
namespace {

constexpr std::size_t kWorkDirSize = 261;  // the working folder (260 characters and the zero)

}  // namespace

// The && keeps qzUACInitialize from running when CheckVista does not give 1, and active_ records a
// successful start, so the destructor undoes only what was begun here.
ProtectedMode::ProtectedMode() : active_(CheckVista(1) == 1 && qzUACInitialize() == 0) {}

ProtectedMode::~ProtectedMode() {
  if (active_) (void)qzUACUnInitialize();
}

// Forgets the recorded paths without touching the disk, so a later removeAll leaves those files
// alone.
void Leftovers::keep() {
  files_.clear();
  folders_.clear();
}

void Leftovers::removeAll() {
  // Files go before folders, since a folder must be empty to be removed.
  for (const auto& f : files_) removeFile(f, protected_);
  for (const auto& d : folders_) (void)plat::removeDirectory(d);
  keep();
}

void Leftovers::removeFile(const std::string& path, bool protectedMode) {
  if (protectedMode) {
    (void)QKA_File_Delete4Vista(path.c_str());
  } else {
    (void)plat::deleteFile(path);
  }
}

plat::Result<std::string> workingPartFile() {
  std::array<char, kWorkDirSize> workDir{};
  if (VRQZ_GetWorkDir(workDir.data(), workDir.size()) != 0)
    return plat::Error{QZ_ERROR_PATH_NOT_FOUND};
  return plat::createTempFile(workDir.data(), kPartPrefix);
}

}  // namespace qz::filectl
