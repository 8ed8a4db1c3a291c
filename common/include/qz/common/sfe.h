// The gateway's error reports: "SFE" followed by an error number. Uploads and downloads read the
// number by two different rules, kept side by side here.
//
// Upload replies (the whole reply body):
//   uploadReplyErrorNumber: the two characters after the first "SFE" of the reply, read as a
//     decimal number as atoi reads them: "SFE12" 12, "SFE7" 7, "SFE1x" 1, "SFE-1001" -1. Nothing
//     when the reply holds no "SFE" or the number reads 0 (no usable error number).
//   uploadReplyIsErrorReport: the reply begins, after white space, with "SFE" and two digits; it
//     is then an error report whatever follows (an "OK" in its text included).
// Download lines (one trimmed line of the answer):
//   downloadLineErrorCode: a line that is "SFE" and a signed decimal number, alone or followed by
//     a blank or a tab and a text, gives that number; a number that does not fit 32 bits gives
//     outOfRange, so an error line never reads as 0. Nothing for any other line: an encrypted line
//     is Base64 text and begins with "SFE" by chance about once in 262144 lines, followed by more
//     Base64 characters, never by a blank.
#pragma once

#include <optional>
#include <string_view>

namespace qz::common {

inline constexpr std::string_view kSfeMark = "SFE";

std::optional<int> uploadReplyErrorNumber(std::string_view body);
bool uploadReplyIsErrorReport(std::string_view body);

std::optional<int> downloadLineErrorCode(std::string_view line, int outOfRange);

}  // namespace qz::common
