// Fuzz target of the path mapping (qz::plat::toHostPath / toWindowsPath) on drive paths inside a
// temporary QZ_ROOT. The first input byte picks the drive (C:, D:, or E:, a removable drive whose
// folder lies inside drive C's folder); the rest, up to a zero byte as for a C string, follows "X:".
// Checked:
//   - the host path stays inside the drive's folder whatever "." and ".." the path holds;
//   - host -> Windows -> host gives the same host path (up to a trailing "/"), and the Windows
//     form is absolute and maps to itself again;
//   - a path without "." or ".." keeps its components, compared without regard to case.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "qz/plat/config.h"
#include "qz/plat/path.h"

namespace {

struct Tree {
  std::string root;  // the temporary QZ_ROOT
};

Tree* gTree = nullptr;

void removeTree() {
  if (!gTree) return;
  std::string cmd = "rm -rf '" + gTree->root + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", gTree->root.c_str());
}

void makeDir(const std::string& path) { QZ_FUZZ_CHECK(::mkdir(path.c_str(), 0755) == 0); }

void makeFile(const std::string& path) { QZ_FUZZ_CHECK(std::ofstream(path).good()); }

// A small tree with names that differ only in case, so the case fallback has choices to make.
void buildTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qz-fuzz-path-XXXXXX";
  QZ_FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
  gTree = new Tree{templ};
  std::atexit(removeTree);

  const std::string& r = gTree->root;
  for (const char* d : {"/drive_c", "/drive_d", "/drive_c/Program Files",
                        "/drive_c/Program Files/Varentis", "/drive_c/Program Files/Varentis/Qorvane",
                        "/drive_c/Program Files/Varentis/Qorvane/ActiveX", "/drive_c/media",
                        "/drive_c/media/usb", "/drive_c/media/usb/Keys", "/drive_c/Mixed",
                        "/drive_c/MIXED", "/drive_d/Data", "/drive_d/Data/a.b"})
    makeDir(r + d);
  for (const char* f : {"/drive_c/Program Files/Varentis/Qorvane/ActiveX/Sesmond.cfg",
                        "/drive_c/media/usb/Keys/signCert.der", "/drive_c/Mixed/File.txt",
                        "/drive_c/MIXED/file.TXT", "/drive_d/Data/x"})
    makeFile(r + f);

  ::setenv("QZ_ROOT", r.c_str(), 1);
  ::setenv("QZ_DRIVES", ("E=" + r + "/drive_c/media/usb:removable").c_str(), 1);
  qz::plat::reloadConfig();
}

std::string stripSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

std::vector<std::string> split(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (isSep(c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool hasDotComponent(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (p == "." || p == "..") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  buildTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (!gTree) buildTree();
  if (size == 0) return 0;
  static const char kDrives[] = {'C', 'c', 'D', 'E'};
  const char letter = kDrives[data[0] % sizeof kDrives];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::string rest(text, strnlen(text, size - 1));
  const std::string windows = std::string{letter, ':'} + rest;

  const auto host = qz::plat::toHostPath(windows);
  QZ_FUZZ_CHECK(host.ok());
  const std::string driveRoot = qz::plat::driveHostRoot(letter);
  QZ_FUZZ_CHECK(*host == driveRoot || host->rfind(driveRoot + "/", 0) == 0);

  const std::string back = qz::plat::toWindowsPath(*host);
  QZ_FUZZ_CHECK(qz::plat::isAbsoluteWindowsPath(back));
  const auto again = qz::plat::toHostPath(back);
  QZ_FUZZ_CHECK(again.ok());
  QZ_FUZZ_CHECK(stripSlash(*again) == stripSlash(*host));
  QZ_FUZZ_CHECK(qz::plat::toWindowsPath(*again) == back);

  // Same components, case aside. E: lies inside C:, so a C: path into it comes back as E:.
  const std::vector<std::string> given = split(rest);
  if (hasDotComponent(given)) return 0;
  std::vector<std::string> mapped = split(std::string_view(back).substr(2));
  const char backLetter = back[0];
  if (backLetter != (letter & ~0x20)) {
    QZ_FUZZ_CHECK(backLetter == 'E' && (letter & ~0x20) == 'C');
    mapped.insert(mapped.begin(), {"media", "usb"});
  }
  QZ_FUZZ_CHECK(mapped.size() == given.size());
  for (std::size_t i = 0; i < given.size(); ++i)
    QZ_FUZZ_CHECK(qz::plat::equalsIgnoreCase(mapped[i], given[i]));
  return 0;
}
