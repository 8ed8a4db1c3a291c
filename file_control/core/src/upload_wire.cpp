// The upload's wire arithmetic and texts; see qz/filectl/upload_wire.h.
#include "qz/filectl/upload_wire.h"

#include <array>

namespace qz::filectl {

// Padding adds 1 to 16 bytes, so n = 16 becomes 32, and each started group of 3 bytes takes 4
// characters. With the 20-byte MAC that gives 4 * (11 + 6) + 5 = 73.
uint64_t GetEncDataLen(uint64_t n, int hashAlgorithm) {
  const uint64_t padded = (n / 16 + 1) * 16;
  const uint64_t mac = hashAlgorithm == 1 ? 16 : 20;
  // Neither 16 nor 20 divides by 3, so mac / 3 drops a partial group; 4 of the 5 restore it.
  return 4 * ((padded + 2) / 3 + mac / 3) + 5;
}

uint64_t announcedBodyLength(std::size_t sidLength, std::size_t fileInfoLength, uint64_t fileSize,
                             int hashAlgorithm) {
  uint64_t total = sidLength + 1 + GetEncDataLen(fileInfoLength, hashAlgorithm) + 1;
  const uint64_t fullBlocks = fileSize / kUploadBlockSize;
  total += fullBlocks * (GetEncDataLen(kUploadBlockSize, hashAlgorithm) + 1);
  // A zero rest must add nothing, yet GetEncDataLen(0) is at least 49.
  if (const uint64_t rest = fileSize % kUploadBlockSize; rest != 0) {
    total += GetEncDataLen(rest, hashAlgorithm) + 1;
  }
  return total;
}

std::string URLEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative and index before kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '/' || c == '@' || c == '_';
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// True means a form was found, even inside a name: "/.profile" matches "/.".
bool CheckRelativePath(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kForms = {"../", "./", "/..", "/.",
                                                            "..\\", ".\\", "\\..", "\\."};
  for (std::string_view form : kForms) {
    if (path.find(form) != std::string_view::npos) return true;
  }
  return false;
}

// Only the query is escaped: "/up?a=1", "S" and "x+y" give "/up?a=1&q=S;x%2By".
std::string uploadRequestAddress(std::string_view path, std::string_view sid,
                                 std::string_view encryptedQuery) {
  std::string address(path);
  address += path.find('?') != std::string_view::npos ? "&q=" : "?q=";
  address += sid;
  if (!encryptedQuery.empty()) {
    address += ';';
    address += URLEncode(encryptedQuery);
  }
  return address;
}

}  // namespace qz::filectl
