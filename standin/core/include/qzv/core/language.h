// Language texts for the stand-in's own code (dialogs, error reasons, the engine's messages).
//
// One process-wide language number (VRQZ_GetLanguage/VRQZ_SetLanguage) and two compiled
// catalogues keyed by string number: Korean (1042) and English (1033, also every other language).
// Texts are stored as UTF-8; ansiText gives them in the system ANSI code page, as the exported
// VRQZ_LoadString does. All functions are safe to call from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qzv::core::language {

inline constexpr int kKorean = 1042;
inline constexpr int kEnglish = 1033;
inline constexpr int kMaxLanguageId = 0xFFFF;

// The process's language number, 0 until set.
int current();

// Sets the process's language number: 0, or -2 when `language` is outside 0..0xFFFF.
int setCurrent(int language);

// The system's default language (GetSystemDefaultLangID): QZ_LANGID when it holds a language id,
// else 1033.
int systemDefault();

// The catalogue a language reads: 0 stands for the process's language, and while that is 0 too,
// for the system default; a Korean id (primary language 0x12) reads 1042, any other id 1033.
int catalogueOf(int language);

// The UTF-8 text of a number, or nothing when the catalogue has no such number.
std::optional<std::string_view> utf8Text(int language, int id);

// The text in the system ANSI code page. Errors: -1 unknown number, -3 the ANSI page cannot be
// converted to.
int ansiText(int language, int id, std::string& out);

// Drops the texts converted for the ANSI page (FreeQzvLangLibrary); they are made again on use.
void releaseConverted();

}  // namespace qzv::core::language
