// Reading what a program under test wrote: a whole file, and a value of the configuration file's
// "Key   value" lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qz::sesmond::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value after "Key" and its three blanks, or "<missing>".
inline std::string lineOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "   ", 0) == 0) return line.substr(key.size() + 3);
  return "<missing>";
}

}  // namespace qz::sesmond::testing
