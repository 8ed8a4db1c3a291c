// Peer text for log lines; see qz/common/log_text.h.
#include "qz/common/log_text.h"

namespace qz::common {

std::string escapeForLog(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool cut = text.size() > limit;
  // The limit counts bytes before escaping, so 256 input bytes can grow to 1027 characters with
  // the dots.
  if (cut) text = text.substr(0, limit);
  std::string out;
  out.reserve(text.size() + 3);
  for (char c : text) {
    // A negative char would index before kHex; as unsigned, 0xE9 gives 14 and 9.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace qz::common
