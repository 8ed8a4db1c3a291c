// What the file control's tests share: whole files, the start-up log read back line by line, and
// writing the control's configuration file with its folders.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qz/plat/fs.h"

namespace qz::filectl::test_support {

inline std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
