// Whole-file copy and write, and the checks for the optional cipher modules.
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "qz/plat/fs.h"
#include "qz/plat/path.h"
#include "qzv/core/api.h"
#include "qzv/core/toolkit.h"
#include "toolkit/internal.h"

namespace qzv::core {
namespace {

// Copies and writes whole files, and remembers the folders in which the optional cipher modules
// were found. Paths arrive in Windows form and are translated to host paths where stat needs them.
// The exported functions report failures through fail, with the system error number added by this
// helper where one is known. The module folders are the one shared state, guarded by their own
// mutex.
std::string withCode(const char* what, DWORD code) {
  return std::string(what) + " (system error " + std::to_string(code) + ")";
}

// Where each optional cipher module was last found; kept for the channel, which offers that
// module's suites.
struct CipherModuleFolders {
  // Guards both strings; setCipherModulePath and cipherModuleFolder hold it while they touch them.
  std::mutex lock;
  std::string neat, nes;
};
// Created on first use, which C++ makes safe when several threads arrive at once.
CipherModuleFolders& cipherModuleFolders() {
  static CipherModuleFolders folders;
  return folders;
}

// Checks that fileName is a regular file in folder and then stores the folder. The member pointer
// slot selects which string to set, so both modules share this code. A failed check leaves the
// folder stored earlier unchanged.
int setCipherModulePath(const char* folder, const char* fileName,
                        std::string CipherModuleFolders::*slot, const char* what) {
  if (!folder || !*folder) return fail(QKA_ERR_ARGUMENT, std::string(what) + ": no folder");
  const std::string file = qz::plat::joinWindowsPath(folder, fileName);
  auto host = qz::plat::toHostPath(file);
  struct stat st {};
  if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(QKA_ERR_NOT_FOUND, std::string(what) + ": " + fileName + " is not in the folder");
  auto& folders = cipherModuleFolders();
  // Taken after the disk check, so a slow file system does not hold up readers of the folders.
  std::lock_guard guard(folders.lock);
  folders.*slot = folder;
  return QKA_OK;
}

}  // namespace

// Returns a copy made while the lock is held, so a later change cannot affect the caller's string.
// It is empty until a path has been set successfully.
std::string cipherModuleFolder(CipherModule module) {
  auto& folders = cipherModuleFolders();
  std::lock_guard guard(folders.lock);
  return module == CipherModule::Neat ? folders.neat : folders.nes;
}

}  // namespace qzv::core

using namespace qzv::core;

QZV_API int qzv_QKA_CopyFile(const char* src, const char* dst) {
  if (!src || !*src || !dst || !*dst) return fail(QKA_ERR_ARGUMENT, "QKA_CopyFile: missing path");
  auto from = qz::plat::toHostPath(src);
  if (!from) return fail(QKA_ERR_FILE_READ, withCode("QKA_CopyFile: source path", from.error()));
  struct stat source {};
  // stat follows links, so a link to a regular file counts as a source, while a folder or device
  // is refused.
  if (::stat(from->c_str(), &source) != 0 || !S_ISREG(source.st_mode))
    return fail(QKA_ERR_FILE_READ, "QKA_CopyFile: the source is not an existing file");
  auto to = qz::plat::toHostPath(dst);
  if (!to) return fail(QKA_ERR_FILE_WRITE, withCode("QKA_CopyFile: target path", to.error()));
  // The same file under another spelling (case, links, "..", a second drive mapping): stat
  // resolves every link, so device and inode decide. Copying it onto itself would be a no-op
  // at best; callers keep the path instead.
  struct stat target {};
  // A target that does not exist yet fails this stat and goes on to the copy. The result 1 means
  // "same file, nothing copied"; it bypasses fail, so the recorded reason stays as it was.
  if (::stat(to->c_str(), &target) == 0 && target.st_dev == source.st_dev &&
      target.st_ino == source.st_ino)
    return 1;
  if (auto copied = qz::plat::copyFile(src, dst, false); !copied)
    return fail(QKA_ERR_FILE_WRITE, withCode("QKA_CopyFile: copy failed", copied.error()));
  return QKA_OK;
}
QZV_SAME_SIGNATURE(QKA_CopyFile);

QZV_API int qzv_QKA_File_WriteBin(const char* path, const BIN* content) {
  if (!path || !*path || !validBin(content))
    return fail(QKA_ERR_ARGUMENT, "QKA_File_WriteBin: missing path or content");
  // The view carries an explicit length, so zero bytes in the content are written too, and a
  // length of 0 gives an empty file.
  const std::string_view bytes(reinterpret_cast<const char*>(content->data), content->length);
  if (auto written = qz::plat::replaceFileContents(path, bytes); !written)
    return fail(QKA_ERR_FILE_WRITE, withCode("QKA_File_WriteBin: write failed", written.error()));
  return QKA_OK;
}
QZV_SAME_SIGNATURE(QKA_File_WriteBin);

QZV_API int qzv_QKA_NEAT_SetPath(const char* folder) {
  return setCipherModulePath(folder, "QorixNEAT_v20.dll", &CipherModuleFolders::neat,
                             "QKA_NEAT_SetPath");
}
QZV_SAME_SIGNATURE(QKA_NEAT_SetPath);

QZV_API int qzv_QKA_NES_SetPath(const char* folder) {
  return setCipherModulePath(folder, "QorixNES_v20.dll", &CipherModuleFolders::nes,
                             "QKA_NES_SetPath");
}
QZV_SAME_SIGNATURE(QKA_NES_SetPath);
