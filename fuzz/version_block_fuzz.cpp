// Fuzz target of qz::plat::parseVersionBlock: the input is the bytes of a version section. Checked:
//   - malformed input is refused with one of the two codes the callers tell apart, never more;
//   - a block that parses is written back from what was read (see qz/plat/version_block.h for the
//     layout) and compared with the input byte for byte up to where the strings end, so every
//     field is read from its own offset and nothing past the block's size is used;
//   - every string of every table can be queried by its (ASCII) name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "qz/plat/version.h"

namespace {

using qz::plat::VersionInfo;

class Writer {
 public:
  void u16(uint32_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
  }
  void u32(uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void text(const std::u16string& s) {
    for (char16_t c : s) u16(c);
  }
  std::vector<unsigned char> out;
};

// The block as the parser saw it. The u16 after each table's string count is reserved: the
// parser skips it, so it is written as it stands in the input.
std::vector<unsigned char> rewrite(const VersionInfo& info, const uint8_t* data) {
  Writer w;
  for (char c : qz::plat::kVersionMagic) w.out.push_back(static_cast<unsigned char>(c));
  w.u16(qz::plat::kVersionFormat);
  w.u32(qz::plat::kVersionSignature);
  w.u32(info.fileMS);
  w.u32(info.fileLS);
  w.u32(info.productMS);
  w.u32(info.productLS);
  w.u32(static_cast<uint32_t>(data[32] | data[33] << 8 | data[34] << 16 |
                              static_cast<uint32_t>(data[35]) << 24));
  w.u16(static_cast<uint32_t>(info.translations.size()));
  w.u16(static_cast<uint32_t>(info.tables.size()));
  for (const auto& t : info.translations) {
    w.u16(t.language);
    w.u16(t.codePage);
  }
  for (const auto& table : info.tables) {
    w.u16(table.translation.language);
    w.u16(table.translation.codePage);
    w.u16(static_cast<uint32_t>(table.strings.size()));
    const std::size_t reserved = w.out.size();
    w.u16(static_cast<uint32_t>(data[reserved] | data[reserved + 1] << 8));
    for (const auto& [key, value] : table.strings) {
      w.u16(static_cast<uint32_t>(key.size()));
      w.u16(static_cast<uint32_t>(value.size()));
      w.text(key);
      w.text(value);
    }
  }
  return w.out;
}

// "\StringFileInfo\llllcccc\Key" for a key of ASCII characters other than "\"; empty otherwise.
std::string queryPath(const qz::plat::VersionTranslation& t, const std::u16string& key) {
  if (key.empty()) return {};
  char table[9];
  std::snprintf(table, sizeof table, "%04x%04x", t.language, t.codePage);
  std::string path = std::string("\\StringFileInfo\\") + table + "\\";
  for (char16_t c : key) {
    if (c == 0 || c >= 128 || c == '\\') return {};
    path += static_cast<char>(c);
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto parsed = qz::plat::parseVersionBlock(data, size);
  if (!parsed) {
    QZ_FUZZ_CHECK(parsed.error() == QZ_ERROR_BAD_FORMAT ||
                  parsed.error() == QZ_ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  const VersionInfo& info = *parsed;
  QZ_FUZZ_CHECK(size >= qz::plat::kVersionHeaderSize);
  const uint32_t total = static_cast<uint32_t>(data[32] | data[33] << 8 | data[34] << 16 |
                                               static_cast<uint32_t>(data[35]) << 24);
  QZ_FUZZ_CHECK(total <= size && total <= qz::plat::kVersionBlockLimit);

  const std::vector<unsigned char> again = rewrite(info, data);
  QZ_FUZZ_CHECK(again.size() <= total);
  for (std::size_t i = 0; i < again.size(); ++i) QZ_FUZZ_CHECK(again[i] == data[i]);

  for (const auto& table : info.tables) {
    for (const auto& [key, value] : table.strings) {
      const std::string path = queryPath(table.translation, key);
      if (!path.empty()) QZ_FUZZ_CHECK(info.queryString(path).ok());
    }
  }
  QZ_FUZZ_CHECK(!info.fileVersionText().empty() && !info.productVersionText().empty());
  return 0;
}
