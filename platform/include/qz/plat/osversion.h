// The emulated Windows version (QZ_WINVER, default 6.1 on the NT platform) and the three
// version functions the modules call: VerifyVersionInfo with VerSetConditionMask, and
// GetVersionEx. The first two can be made absent with QZ_BUILTIN_MISSING
// ("kernel32.dll!VerifyVersionInfoA", "kernel32.dll!VerSetConditionMask") to exercise the
// callers' fallback.
#pragma once

#include <cstdint>

#include "qz/plat/wintypes.h"

namespace qz::plat {

constexpr DWORD kPlatformWin32Nt = 2;  // VER_PLATFORM_WIN32_NT

struct OsVersion {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  DWORD platformId = kPlatformWin32Nt;
};

// Type bits of VerifyVersionInfo (VER_MINORVERSION ...) and its comparison operators.
enum VersionTypeBit : DWORD {
  kVerMinorVersion = 0x1,
  kVerMajorVersion = 0x2,
  kVerBuildNumber = 0x4,
  kVerPlatformId = 0x8,
};
enum VersionCondition : BYTE {
  kVerEqual = 1,
  kVerGreater = 2,
  kVerGreaterEqual = 3,
  kVerLess = 4,
  kVerLessEqual = 5,
};

// GetVersionEx.
OsVersion getVersion();

// VerSetConditionMask: records the condition for one type bit in the mask.
ULONGLONG setVersionCondition(ULONGLONG mask, DWORD typeBit, BYTE condition);

// VerifyVersionInfo: true when every field named in typeMask satisfies its condition against
// the emulated version. Fields without a condition in the mask compare for equality.
bool verifyVersion(const OsVersion& wanted, DWORD typeMask, ULONGLONG conditionMask);

}  // namespace qz::plat
