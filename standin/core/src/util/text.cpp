// Small utilities (QzvUtil): VRQZ_TrimString, GetDecPidStr, VRQZ_GetOwnerProcessId, VRQZ_Free.
#include <unistd.h>

#include <cstring>

#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qz/plat/env.h"
#include "qzv/core/api.h"
#include "qzv/core/memory.h"
#include "qzv/core/textforms.h"
#include "qzv/util.h"
#include "util/output.h"

using namespace qzv::core;

namespace {

constexpr std::string_view kOwnerPidSetting = "QZ_OWNER_PID";

}  // namespace

QZV_API int qzv_VRQZ_TrimString(char* text) {
  if (!text) return QZV_UTIL_BAD_ARGUMENT;
  const std::string_view kept = qz::common::trimWhiteSpace(text, qz::common::kUtilityBlanks);
  if (!kept.empty()) std::memmove(text, kept.data(), kept.size());
  text[kept.size()] = '\0';
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_TrimString);

QZV_API int qzv_GetDecPidStr(const char* in, char* out, size_t size) {
  if (!in || !out || size == 0) return -1;
  std::string decoded;
  if (decodePidString(in, decoded) != 0 || copyOut(decoded, out, size) != 0)
    return failOut(-1, out, size);
  return 0;
}
QZV_SAME_SIGNATURE(GetDecPidStr);

QZV_API DWORD qzv_VRQZ_GetOwnerProcessId(void) {
  // The browser hosts the caller in its own process here; tests may name another owner.
  if (const auto value = qz::plat::getEnv(std::string(kOwnerPidSetting))) {
    if (const auto pid = qz::common::exactDecimal<DWORD>(*value, 1)) return *pid;
  }
  return static_cast<DWORD>(::getpid());
}
QZV_SAME_SIGNATURE(VRQZ_GetOwnerProcessId);

QZV_API void qzv_VRQZ_Free(void* p) { release(p); }
QZV_SAME_SIGNATURE(VRQZ_Free);
