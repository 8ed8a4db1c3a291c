// Protected mode of the calling process; see qz/plat/protected_mode.h.
#include "qz/plat/protected_mode.h"

#include <cstdlib>
#include <string_view>

#include "qz/plat/config.h"

namespace qz::plat {

Result<bool> ieIsProtectedModeProcess() {
  if (builtinMissing("ieframe.dll")) return Error{QZ_ERROR_MOD_NOT_FOUND};
  if (builtinMissing("ieframe.dll", "IEIsProtectedModeProcess"))
    return Error{QZ_ERROR_PROC_NOT_FOUND};
  // Read on every call: the mark belongs to the process, not to the settings snapshot.
  const char* raw = std::getenv("QZ_IE_PROTECTED_MODE");
  const std::string_view mark = raw ? raw : "";
  if (mark.empty() || mark == "0") return false;
  if (mark == "1") return true;
  return Error{QZ_ERROR_INVALID_DATA};
}

}  // namespace qz::plat
