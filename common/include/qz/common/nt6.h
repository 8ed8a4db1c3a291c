// The NT 6 test: the updater, the installer and the elevation wrapper choose between direct work
// and the elevated path with it.
//
// A system counts as NT 6 when the platform's version check (VerifyVersionInfo with "major version
// equal" and "platform id equal") accepts major version 6 on the NT platform. Where that check or
// VerSetConditionMask is missing, GetVersionEx decides: the NT platform with major version 6 or
// more.
#pragma once

namespace qz::common {

bool isNt6System();

}  // namespace qz::common
