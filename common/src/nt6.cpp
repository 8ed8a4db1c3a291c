/*
 * Answers the NT 6 question by an exact match on major version 6 where both check functions exist,
 * and otherwise by the reported version, where a higher major version passes too.
 */
#include "qz/common/nt6.h"

#include "qz/plat/config.h"
#include "qz/plat/osversion.h"

namespace qz::common {

bool isNt6System() {
  using namespace qz::plat;
  const bool verifyAvailable = !builtinMissing("kernel32.dll", "VerifyVersionInfoA") &&
                               !builtinMissing("kernel32.dll", "VerSetConditionMask");
  if (verifyAvailable) {
    OsVersion wanted;
    wanted.major = 6;
    wanted.platformId = kPlatformWin32Nt;
    ULONGLONG mask = setVersionCondition(0, kVerMajorVersion, kVerEqual);
    // The second call extends the first one's mask, so both conditions count.
    mask = setVersionCondition(mask, kVerPlatformId, kVerEqual);
    return verifyVersion(wanted, kVerMajorVersion | kVerPlatformId, mask);
  }
  if (builtinMissing("kernel32.dll", "GetVersionExA")) return false;
  const OsVersion v = getVersion();
  return v.platformId == kPlatformWin32Nt && v.major >= 6;
}

}  // namespace qz::common
