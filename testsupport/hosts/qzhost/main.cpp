// qzhost [SCRIPT | -]: runs a script of commands against script objects (see docs/qzhost.md).
// Exit 0 when every line succeeded, 1 when any failed, 2 for usage and unreadable scripts.
#include <fstream>
#include <iostream>
#include <string_view>

#include "host.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" ||
                                 std::string_view(argv[1]) == "--help"))) {
    std::cerr << "usage: qzhost [SCRIPT | -]   (standard input when no script is named)\n";
    return 2;
  }
  if (argc == 1 || std::string_view(argv[1]) == "-") {
    return qz::qzhost::runScript(std::cin, std::cout);
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "qzhost: cannot read " << argv[1] << '\n';
    return 2;
  }
  return qz::qzhost::runScript(in, std::cout);
}
