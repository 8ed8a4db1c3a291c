// Version information of a file (GetFileVersionInfo / VerQueryValue).
//
// The block is found through the ELF section ".qzversion"; any other file is searched for the
// block's magic, so test fixtures can be plain files with a stamped block. Errors are those the
// callers tell apart: ERROR_FILE_NOT_FOUND (no file), ERROR_RESOURCE_TYPE_NOT_FOUND (a file
// without a block), ERROR_BAD_FORMAT (a damaged block).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/result.h"
#include "qz/plat/version_block.h"

namespace qz::plat {

struct VersionInfo {
  uint32_t fileMS = 0, fileLS = 0, productMS = 0, productLS = 0;
  std::vector<VersionTranslation> translations;
  struct Table {
    VersionTranslation translation{};
    std::vector<std::pair<std::u16string, std::u16string>> strings;
  };
  std::vector<Table> tables;

  // "%d.%d.%d.%d" of the fixed file version.
  std::string fileVersionText() const;
  std::string productVersionText() const;

  // VerQueryValue on string tables: "\StringFileInfo\041204b5\FileVersion" (UTF-16 value,
  // hex digits of the table name in either case). Nothing when the table or key is missing.
  Result<std::u16string> queryString(std::string_view subBlock) const;
};

// GetFileVersionInfoA on a Windows-form path.
Result<VersionInfo> readFileVersion(std::string_view windowsPath);

// The same on a host path, and on bytes already in memory.
Result<VersionInfo> readFileVersionHost(const std::string& hostPath);
Result<VersionInfo> parseVersionBlock(const unsigned char* data, std::size_t size);

}  // namespace qz::plat
