// File names from a peer (see qz/gateway/names.h).
#include "qz/gateway/names.h"

#include <string>

namespace qz::gateway {

// Confines a peer's file name to one directory: confinedPath joins only names that isSafeName
// accepts and answers an empty path for others, which callers must test before opening anything.
bool isSafeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

std::filesystem::path confinedPath(const std::filesystem::path& root, std::string_view name) {
  if (!isSafeName(name)) return {};
  return root / std::string(name);
}

}  // namespace qz::gateway
