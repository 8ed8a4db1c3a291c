// Child program for the process tests.
//
//   proc_child exit N          exits with N
//   proc_child until FILE N    waits until FILE exists (at most kLongestWait), then exits with N
//   proc_child report FILE     writes what it was started with to FILE, then exits with 0:
//                              its arguments, QZ_SHOW as the platform reads it, whether
//                              QZ_IE_PROTECTED_MODE reached it, its descriptors above 2, what
//                              its standard streams are, its folder and its session
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "qz/plat/process.h"

namespace {

constexpr auto kLongestWait = std::chrono::seconds(120);

int waitForFile(const char* path, int code) {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  struct stat st {};
  while (::stat(path, &st) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return 99;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return code;
}

std::string descriptorsAboveTwo() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "unreadable";
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(dir)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(fd);
  }
  ::closedir(dir);
  return list.empty() ? "none" : list;
}

// What descriptors 0, 1 and 2 stand for ("/dev/null", a file's path, "pipe:[...]"), by commas.
std::string standardStreams() {
  std::string list;
  for (int fd = 0; fd <= 2; ++fd) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    list += (fd == 0 ? "" : ",") + std::string(n > 0 ? target : "closed");
  }
  return list;
}

int report(int argc, char** argv, const std::string& path) {
  const std::string descriptors = descriptorsAboveTwo();  // before the report file is open
  {
    std::ofstream out(path + ".part");
    out << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    const auto show = qz::plat::startupShowState();
    out << "show=" << (show ? std::to_string(*show) : "none") << "\n";
    const char* prot = std::getenv("QZ_IE_PROTECTED_MODE");
    out << "protected=" << (prot ? prot : "none") << "\n";
    out << "fds=" << descriptors << "\n";
    out << "stdio=" << standardStreams() << "\n";
    char cwd[4096] = {};
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    out << "session=" << ::getsid(0) << "\n";
  }
  // Complete or absent: the test reads it once it exists.
  return std::rename((path + ".part").c_str(), path.c_str()) == 0 ? 0 : 98;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "until" && argc == 4) return waitForFile(argv[2], std::atoi(argv[3]));
  if (mode == "report" && argc >= 3) return report(argc, argv, argv[2]);
  if (mode == "spin" && argc == 3) {
    // Busy until the file exists: never idle for input.
    volatile unsigned long work = 0;
    while (::access(argv[2], F_OK) != 0) {
      for (int i = 0; i < 100000; ++i) work = work + 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: proc_child exit N | until FILE N | report FILE [words] | spin FILE\n");
  return 2;
}
