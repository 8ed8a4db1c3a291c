// Version blocks of files; see qz/plat/version.h.
#include "qz/plat/version.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "qz/plat/path.h"

namespace qz::plat {
namespace {

// Bytes read per step of the magic scan, so a large file is never held in memory whole.
constexpr std::size_t kScanChunk = 64 * 1024;
constexpr const char kSectionName[] = ".qzversion";

// Assembled byte by byte, so the host's byte order and the pointer's alignment don't matter: bytes
// 34 12 give 0x1234.
uint16_t rd16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const unsigned char* p) {
  return static_cast<uint32_t>(rd16(p)) | static_cast<uint32_t>(rd16(p + 2)) << 16;
}

std::string versionText(uint32_t ms, uint32_t ls) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff);
  return buf;
}

bool readAt(std::ifstream& in, uint64_t offset, void* out, std::size_t size) {
  // An earlier short read leaves the stream's fail bit set, and seekg would then do nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

// The ".qzversion" section of a 64-bit little-endian ELF file: its offset and size.
enum class ElfScan { NotElf, NoSection, Found };
// Sets offset and size only on Found. A file shorter than the ELF header, or a 32-bit or
// big-endian one, counts as NotElf, so the caller scans it for the magic instead.
ElfScan findElfSection(std::ifstream& in, uint64_t& offset, uint64_t& size) {
  Elf64_Ehdr eh{};
  if (!readAt(in, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return ElfScan::NotElf;
  // The section count and the name table size come from the file, so both are capped before they
  // size an allocation; e_shstrndx must be in range because it indexes the sections below.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
      eh.e_shnum > 4096)
    return ElfScan::NoSection;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!readAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return ElfScan::NoSection;
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_size > (1u << 20)) return ElfScan::NoSection;
  // The extra NUL ends the last name even if the table in the file lacks one, so strcmp stays
  // inside the buffer.
  std::vector<char> strtab(names.sh_size + 1, '\0');
  if (!readAt(in, names.sh_offset, strtab.data(), names.sh_size)) return ElfScan::NoSection;
  for (const Elf64_Shdr& s : sections) {
    // The name offset is checked before it is used as an index. A SHT_NOBITS section has no bytes
    // in the file to read.
    if (s.sh_name < names.sh_size && std::strcmp(&strtab[s.sh_name], kSectionName) == 0 &&
        s.sh_type != SHT_NOBITS) {
      offset = s.sh_offset;
      size = s.sh_size;
      return ElfScan::Found;
    }
  }
  return ElfScan::NoSection;
}

// Offset of the magic in a file that is not ELF (a stamped fixture), read in bounded chunks.
bool scanForMagic(std::ifstream& in, uint64_t& offset) {
  in.clear();
  in.seekg(0);
  // Room for a full chunk behind the carried tail, which is at most one byte shorter than the
  // magic.
  std::vector<char> buf(kScanChunk + sizeof kVersionMagic);
  std::size_t carry = 0;
  uint64_t base = 0;
  for (;;) {
    in.read(buf.data() + carry, static_cast<std::streamsize>(kScanChunk));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    std::size_t have = carry + got;
    auto end = buf.begin() + static_cast<std::ptrdiff_t>(have);
    auto it = std::search(buf.begin(), end, std::begin(kVersionMagic), std::end(kVersionMagic));
    if (it != end) {
      offset = base + static_cast<uint64_t>(it - buf.begin());
      return true;
    }
    if (got == 0) return false;
    // Keeping the last sizeof kVersionMagic - 1 bytes finds a magic that straddles two chunks.
    // base moves on by the bytes dropped, so it stays the file offset of buf[0].
    carry = std::min(have, sizeof kVersionMagic - 1);
    std::memmove(buf.data(), buf.data() + have - carry, carry);
    base += have - carry;
  }
}

}  // namespace

std::string VersionInfo::fileVersionText() const { return versionText(fileMS, fileLS); }
std::string VersionInfo::productVersionText() const { return versionText(productMS, productLS); }

// Expects three parts, as in "\StringFileInfo\040904b0\CompanyName". Empty parts are dropped, so a
// leading or doubled backslash makes no difference.
Result<std::u16string> VersionInfo::queryString(std::string_view subBlock) const {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : subBlock) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  // The table name is exactly eight hex digits (strtoul alone would also take a sign, blanks
  // or "0x").
  if (parts.size() != 3 || !equalsIgnoreCase(parts[0], "StringFileInfo") || parts[1].size() != 8 ||
      !std::all_of(parts[1].begin(), parts[1].end(),
                   [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return Error{QZ_ERROR_RESOURCE_DATA_NOT_FOUND};
  // Language in the high half, code page in the low: "040904b0" gives 0x0409 and 0x04b0.
  const unsigned long id = std::strtoul(parts[1].c_str(), nullptr, 16);
  const auto language = static_cast<uint16_t>(id >> 16);
  const auto codePage = static_cast<uint16_t>(id & 0xffff);
  for (const Table& t : tables) {
    if (t.translation.language != language || t.translation.codePage != codePage) continue;
    for (const auto& [key, value] : t.strings) {
      bool same = key.size() == parts[2].size();
      for (std::size_t i = 0; same && i < key.size(); ++i) {
        char16_t a = key[i], b = static_cast<unsigned char>(parts[2][i]);
        // tolower is defined only for unsigned char values and EOF, so larger code units must not
        // reach it; they are compared as they are.
        if (a < 128) a = static_cast<char16_t>(std::tolower(a));
        b = static_cast<char16_t>(std::tolower(b));
        same = a == b;
      }
      if (same) return value;
    }
  }
  return Error{QZ_ERROR_RESOURCE_DATA_NOT_FOUND};
}

// A missing magic means the file has no version data; once the magic matches, every failure is a
// bad format. Counts and lengths in the block are checked against its stated total before the
// bytes they describe are read.
Result<VersionInfo> parseVersionBlock(const unsigned char* data, std::size_t size) {
  const Error bad{QZ_ERROR_BAD_FORMAT};
  if (size < sizeof kVersionMagic || std::memcmp(data, kVersionMagic, sizeof kVersionMagic) != 0)
    return Error{QZ_ERROR_RESOURCE_TYPE_NOT_FOUND};
  // From here on there is a block, so anything short of it is damage.
  if (size < kVersionHeaderSize || rd16(data + 10) != kVersionFormat ||
      rd32(data + 12) != kVersionSignature)
    return bad;
  // The block states its own length. Bytes in data beyond it are ignored, so a caller may pass
  // more than the block.
  const uint32_t total = rd32(data + 32);
  if (total < kVersionHeaderSize || total > size || total > kVersionBlockLimit) return bad;
  VersionInfo info;
  info.fileMS = rd32(data + 16);
  info.fileLS = rd32(data + 20);
  info.productMS = rd32(data + 24);
  info.productLS = rd32(data + 28);
  const uint16_t translations = rd16(data + 36), tables = rd16(data + 38);
  std::size_t at = kVersionHeaderSize;
  // at never passes total, and the largest n is 2 * (65535 + 65535) = 262140, so the sum cannot
  // overflow.
  auto need = [&](std::size_t n) { return at + n <= total; };
  for (uint16_t i = 0; i < translations; ++i) {
    if (!need(4)) return bad;
    info.translations.push_back({rd16(data + at), rd16(data + at + 2)});
    at += 4;
  }
  // Reads units at the cursor and moves it past them; the caller must have called need() for them
  // first.
  auto text = [&](std::size_t units) {
    std::u16string s;
    for (std::size_t i = 0; i < units; ++i) s += static_cast<char16_t>(rd16(data + at + 2 * i));
    at += 2 * units;
    return s;
  };
  for (uint16_t t = 0; t < tables; ++t) {
    if (!need(8)) return bad;
    VersionInfo::Table table;
    table.translation = {rd16(data + at), rd16(data + at + 2)};
    const uint16_t strings = rd16(data + at + 4);
    at += 8;
    for (uint16_t s = 0; s < strings; ++s) {
      if (!need(4)) return bad;
      const std::size_t keyUnits = rd16(data + at), valueUnits = rd16(data + at + 2);
      at += 4;
      if (!need(2 * (keyUnits + valueUnits))) return bad;
      // Two separate statements, because each call moves the cursor: the key is stored before the
      // value, and the order in which function arguments are evaluated is not fixed.
      std::u16string key = text(keyUnits);
      std::u16string value = text(valueUnits);
      table.strings.emplace_back(std::move(key), std::move(value));
    }
    info.tables.push_back(std::move(table));
  }
  return info;
}

Result<VersionInfo> readFileVersionHost(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return Error{QZ_ERROR_FILE_NOT_FOUND};
  uint64_t offset = 0, size = 0;
  switch (findElfSection(in, offset, size)) {
    case ElfScan::Found: break;
    case ElfScan::NoSection: return Error{QZ_ERROR_RESOURCE_TYPE_NOT_FOUND};
    case ElfScan::NotElf:
      if (!scanForMagic(in, offset)) return Error{QZ_ERROR_RESOURCE_TYPE_NOT_FOUND};
      // The scan yields only a start, so read as much as a block may have; the parser takes the
      // real length from the header.
      size = kVersionBlockLimit;
      break;
  }
  size = std::min<uint64_t>(size, kVersionBlockLimit);
  std::vector<unsigned char> block(size);
  // The scan may have reached the end of the file before finding the magic, which leaves the
  // stream failed.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(size));
  // Keep only what was really read, so that a block cut off by the end of the file fails the
  // parser's size checks.
  block.resize(static_cast<std::size_t>(in.gcount()));
  return parseVersionBlock(block.data(), block.size());
}

Result<VersionInfo> readFileVersion(std::string_view windowsPath) {
  auto host = toHostPath(windowsPath);
  // Any path that cannot be converted is reported as a missing file, whatever the conversion's own
  // error was.
  if (!host) return Error{QZ_ERROR_FILE_NOT_FOUND};
  return readFileVersionHost(*host);
}

}  // namespace qz::plat
