// What the file control's tests share: whole files and a bounded wait for a text in one, the
// start-up log read back line by line, writing files with their folders, an error sink that
// records, and a staged package whose session manager shows the visibility notices.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qz/filectl/session_lookup.h"
#include "qz/plat/fs.h"
#include "qz/testing/sandbox.h"

namespace qz::filectl::test_support {

inline std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded by `limit`, never a speed expectation) until the file holds the text.
inline bool fileShows(const std::string& path, const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (readHostFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Stages the package with a conf folder and without the screen-lock module, so the session
// manager's tray icon follows the visibility notices.
inline void stageForNotices(qz::testing::Sandbox& sandbox) {
  constexpr const char* kInstall = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";
  sandbox.stagePackage();
  std::filesystem::create_directories(sandbox.hostPath(std::string(kInstall) + "conf"));
  std::filesystem::remove(sandbox.hostPath(std::string(kInstall) + "QzvScrLock.dll"));
}

// The control's SetErrorCode calls, recorded.
struct RecordingSink : ErrorSink {
  void setErrorCode(int code, std::string_view host) override {
    codes.push_back(code);
    hosts.emplace_back(host);
  }
  std::vector<int> codes;
  std::vector<std::string> hosts;
};

struct StartInfoLine {
  unsigned long pid = 0;
  std::string message;
};

// The lines of StartInfo.log; a line not in the form
// "YYYY/MM/DD hh:mm:ss PID (n) (QzvFileCLT) message" fails the test.
inline std::vector<StartInfoLine> startInfoLines(const std::string& text) {
  static const std::regex form(
      R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) PID \((\d+)\) \(QzvFileCLT\) (.*))");
  std::vector<StartInfoLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, form)) {
      ADD_FAILURE() << "not a start-up log line: " << line;
      continue;
    }
    out.push_back({std::stoul(m[7]), m[8]});
  }
  return out;
}

// Writes a file at a Windows path, creating the folders on the way.
inline void writeWindowsFile(const std::string& path, const std::string& content) {
  for (std::size_t pos = path.find('\\'); pos != std::string::npos; pos = path.find('\\', pos + 1))
    (void)plat::createDirectory(path.substr(0, pos));
  ASSERT_TRUE(plat::replaceFileContents(path, content));
}

}  // namespace qz::filectl::test_support
