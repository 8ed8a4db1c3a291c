// What a download worker needs around its files: protected mode (the elevation wrapper of a
// low-rights browser), the files and folders a download made and removes again unless it
// succeeded, and part files of a download's own in the suite's working folder.
//
// Ownership: a ProtectedMode and a Leftovers belong to one worker (or one entry of a list) and
// live on its stack. Return contract: workingPartFile gives the part file's Windows path or the
// Windows code of its creation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/result.h"

namespace qz::filectl {

// Temporary files of a download: "qzd<hex>.tmp" in the working folder or beside a target.
inline constexpr std::string_view kPartPrefix = "qzd";

// Protected mode for the duration of one worker: the elevation wrapper is initialised when the
// browser runs with low rights; when that fails the download goes on as if not protected.
class ProtectedMode {
 public:
  ProtectedMode();
  ~ProtectedMode();
  ProtectedMode(const ProtectedMode&) = delete;
  ProtectedMode& operator=(const ProtectedMode&) = delete;
  bool active() const { return active_; }

 private:
  bool active_;
};

// Files and folders this download made, removed again unless the download succeeded.
class Leftovers {
 public:
  explicit Leftovers(bool protectedMode) : protected_(protectedMode) {}
  ~Leftovers() { removeAll(); }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  void file(std::string path) { files_.push_back(std::move(path)); }
  void folder(std::string path) { folders_.push_back(std::move(path)); }
  // The download succeeded: what is left stays (the target, the temporary folder of modes 2
  // and 3, which the suite's file clearing removes later).
  void keep();
  void removeAll();
  // Deletes one file (through the elevation wrapper in protected mode).
  static void removeFile(const std::string& path, bool protectedMode);

 private:
  bool protected_;
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
};

// Creates, exclusively, an empty part file of this download's own in the suite's per-user
// working folder, so that downloads of the same name from several browser processes never
// share a file.
plat::Result<std::string> workingPartFile();

}  // namespace qz::filectl
