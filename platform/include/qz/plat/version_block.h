// The version block: the Linux form of a module's version resource.
//
// The build places one block in the ELF section ".qzversion" of every suite file (see
// cmake/QzModule.cmake); version-stamped plain files carry it anywhere in their bytes. Layout,
// all numbers little-endian:
//
//   0   "QZVERSION\0"      magic, 10 bytes
//   10  u16 format         1
//   12  u32 signature      0xFEEF04BD
//   16  u32 fileMS, fileLS, productMS, productLS
//   32  u32 size           whole block in bytes
//   36  u16 translations   count of {u16 language, u16 code page}
//   38  u16 tables         one string table per translation, in the same order
//   40  translations, then per table: u16 language, u16 code page, u16 strings, u16 0,
//       then per string: u16 key units, u16 value units, key and value in UTF-16LE
//
// This header builds the block at compile time; qz/plat/version.h reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qz::plat {

inline constexpr char kVersionMagic[10] = {'Q', 'Z', 'V', 'E', 'R', 'S', 'I', 'O', 'N', '\0'};
inline constexpr uint16_t kVersionFormat = 1;
inline constexpr uint32_t kVersionSignature = 0xFEEF04BD;
inline constexpr std::size_t kVersionHeaderSize = 40;
inline constexpr std::size_t kVersionBlockLimit = 64 * 1024;  // a larger block is malformed

struct VersionTranslation {
  uint16_t language;
  uint16_t codePage;
};

struct VersionString {
  std::u16string_view key;
  std::u16string_view value;
};

struct VersionNumbers {
  uint16_t file[4];
  uint16_t product[4];
};

constexpr std::size_t versionBlockSize(std::span<const VersionTranslation> translations,
                                       std::span<const VersionString> strings) {
  std::size_t table = 8;
  for (const auto& s : strings) table += 4 + 2 * (s.key.size() + s.value.size());
  return kVersionHeaderSize + 4 * translations.size() + table * translations.size();
}

template <std::size_t N>
constexpr std::array<unsigned char, N> buildVersionBlock(
    const VersionNumbers& numbers, std::span<const VersionTranslation> translations,
    std::span<const VersionString> strings) {
  std::array<unsigned char, N> out{};
  std::size_t at = 0;
  auto u16 = [&](uint32_t v) {
    out[at++] = static_cast<unsigned char>(v & 0xff);
    out[at++] = static_cast<unsigned char>((v >> 8) & 0xff);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  auto text = [&](std::u16string_view s) {
    for (char16_t c : s) u16(c);
  };
  for (char c : kVersionMagic) out[at++] = static_cast<unsigned char>(c);
  u16(kVersionFormat);
  u32(kVersionSignature);
  u32(uint32_t{numbers.file[0]} << 16 | numbers.file[1]);
  u32(uint32_t{numbers.file[2]} << 16 | numbers.file[3]);
  u32(uint32_t{numbers.product[0]} << 16 | numbers.product[1]);
  u32(uint32_t{numbers.product[2]} << 16 | numbers.product[3]);
  u32(static_cast<uint32_t>(N));
  u16(static_cast<uint32_t>(translations.size()));
  u16(static_cast<uint32_t>(translations.size()));
  for (const auto& t : translations) {
    u16(t.language);
    u16(t.codePage);
  }
  for (const auto& t : translations) {
    u16(t.language);
    u16(t.codePage);
    u16(static_cast<uint32_t>(strings.size()));
    u16(0);
    for (const auto& s : strings) {
      u16(static_cast<uint32_t>(s.key.size()));
      u16(static_cast<uint32_t>(s.value.size()));
      text(s.key);
      text(s.value);
    }
  }
  return out;
}

}  // namespace qz::plat
