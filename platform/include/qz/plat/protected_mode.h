// Protected mode of the calling process: on NT 6 systems the browser runs pages at low integrity,
// and modules ask ieframe.dll!IEIsProtectedModeProcess whether they run inside such a process.
//
// QZ_IE_PROTECTED_MODE marks this process: "1" protected, unset, empty or "0" not protected; any
// other value makes the query fail, as a token that cannot be read does. Children never inherit
// the mark (process.h). "ieframe.dll" or "ieframe.dll!IEIsProtectedModeProcess" in
// QZ_BUILTIN_MISSING makes the function absent, as on a system without that browser.
#pragma once

#include "qz/plat/result.h"

namespace qz::plat {

// IEIsProtectedModeProcess: true when this process runs in protected mode. Errors:
// ERROR_MOD_NOT_FOUND (ieframe.dll is absent), ERROR_PROC_NOT_FOUND (the function is absent),
// ERROR_INVALID_DATA (the query failed).
Result<bool> ieIsProtectedModeProcess();

}  // namespace qz::plat
