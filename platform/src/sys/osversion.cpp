// Emulated Windows version; see qz/plat/osversion.h.
#include "qz/plat/osversion.h"

#include "qz/plat/config.h"

namespace qz::plat {
namespace {

// Build numbers of the released versions, so callers that print them see familiar values.
DWORD buildFor(DWORD major, DWORD minor) {
  struct Row {
    DWORD major, minor, build;
  };
  // Looked up by the exact major and minor pair: 6 and 1 give 7601.
  static constexpr Row kRows[] = {{5, 0, 2195}, {5, 1, 2600}, {5, 2, 3790}, {6, 0, 6002},
                                  {6, 1, 7601}, {6, 2, 9200}, {6, 3, 9600}, {10, 0, 19045}};
  for (const Row& r : kRows)
    if (r.major == major && r.minor == minor) return r.build;
  // A configured version that is not in the table is still reported, with build 0.
  return 0;
}

// Position of a type bit's 3-bit condition field in the mask, as VerSetConditionMask lays it out.
int conditionShift(DWORD typeBit) {
  // Counts how far the single set bit is from bit 0. A type bit of 8 takes three shifts, so its
  // field starts at bit 9.
  int index = 0;
  while (typeBit > 1) {
    typeBit >>= 1;
    ++index;
  }
  return index * 3;
}

bool compare(DWORD actual, DWORD wanted, BYTE condition) {
  switch (condition) {
    case kVerGreater: return actual > wanted;
    case kVerGreaterEqual: return actual >= wanted;
    case kVerLess: return actual < wanted;
    case kVerLessEqual: return actual <= wanted;
    case kVerEqual:
    default: return actual == wanted;
  }
}

}  // namespace

OsVersion getVersion() {
  const Config& c = config();
  return OsVersion{c.winverMajor, c.winverMinor, buildFor(c.winverMajor, c.winverMinor),
                   kPlatformWin32Nt};
}

ULONGLONG setVersionCondition(ULONGLONG mask, DWORD typeBit, BYTE condition) {
  // Accepts exactly one type bit, as conditionShift needs. For 6, 6 & 5 is 4, so the mask comes
  // back unchanged; so it does for 0 and for bits above kVerPlatformId.
  if (typeBit == 0 || (typeBit & (typeBit - 1)) != 0 || typeBit > kVerPlatformId) return mask;
  int shift = conditionShift(typeBit);
  // Clears the old three bits first, so that setting a condition twice for one type replaces it
  // instead of mixing both codes.
  mask &= ~(ULONGLONG{7} << shift);
  return mask | (ULONGLONG{static_cast<ULONGLONG>(condition & 7)} << shift);
}

bool verifyVersion(const OsVersion& wanted, DWORD typeMask, ULONGLONG conditionMask) {
  const OsVersion actual = getVersion();
  struct Field {
    DWORD bit;
    DWORD actual, wanted;
  };
  const Field fields[] = {{kVerMinorVersion, actual.minor, wanted.minor},
                          {kVerMajorVersion, actual.major, wanted.major},
                          {kVerBuildNumber, actual.build, wanted.build},
                          {kVerPlatformId, actual.platformId, wanted.platformId}};
  for (const Field& f : fields) {
    if (!(typeMask & f.bit)) continue;
    auto condition = static_cast<BYTE>((conditionMask >> conditionShift(f.bit)) & 7);
    // A field whose condition was never set reads as 0 from the mask and is compared for equality.
    // The first field that fails settles the answer.
    if (!compare(f.actual, f.wanted, condition == 0 ? BYTE{kVerEqual} : condition)) return false;
  }
  return true;
}

}  // namespace qz::plat
