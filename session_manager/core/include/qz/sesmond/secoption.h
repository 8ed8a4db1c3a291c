// The SECOPTION value of a connect request and the decimal reading rule of the session manager's
// text values.
//
// SECOPTION: up to seven fields separated by ";", read from left to right; empty fields are
// skipped, so each non-empty field takes the next position; a trailing ";" is allowed and fields
// after the seventh are ignored. Positions: 1 "TRUE" (any letter case) -> option1 1, anything
// else 0; 2 option2; 3 option3; 4 secOption; 5 option5 (decimal numbers); 6 option6 and 7 option7,
// texts that stay empty for "NULL" and are cut to their fields (1023 and 4095 bytes). Missing
// fields leave their targets as they are (the connect zeroes the block first).
#pragma once

#include <cstdint>
#include <string_view>

#include "qz/common/decimal.h"
#include "qzv/records.h"

namespace qz::sesmond {

// Bits of secOption that the session manager acts on.
inline constexpr int32_t kSecOptionSavedCertFirst = 0x10;
inline constexpr int32_t kSecOptionKeepSecrets = 0x20;
inline constexpr int32_t kSecOptionReportSecrets = 0x40;
inline constexpr int32_t kSecOptionMacCheck = 0x100;

// The request of a client that asks for nothing special.
inline constexpr std::string_view kPlainSecOption = "FALSE;0;0;0;0;NULL;NULL;";

// Fills the option members of the request block from a SECOPTION value.
void parseSecOption(std::string_view value, UserInfo& info);

// The session manager's decimal values are read as atoi reads them, a value beyond 32 bits held
// at the nearest bound (common::decimalValue).
inline constexpr common::Overflow kDecimalOverflow = common::Overflow::Clamp;

}  // namespace qz::sesmond
