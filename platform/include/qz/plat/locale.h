// The system's default language, for programs that choose a language when none is set yet.
//
// systemDefaultLanguage stands for GetSystemDefaultLangID. The emulated system's language is
// QZ_LANGID (a language id 1..0xFFFF, decimal or "0x" hexadecimal, as 1042 or 0x412); anything
// else, or no value, gives US English (1033). Read at each call; nothing is kept.
#pragma once

#include "qz/plat/wintypes.h"

namespace qz::plat {

// LANG_ENGLISH / SUBLANG_ENGLISH_US: the language of a system that names none.
inline constexpr WORD kLanguageEnglishUs = 1033;

// The environment variable that names the emulated system's language.
inline constexpr const char* kSystemLanguageVariable = "QZ_LANGID";

// GetSystemDefaultLangID.
WORD systemDefaultLanguage();

}  // namespace qz::plat
