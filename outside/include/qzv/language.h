/* Language texts of the PKI toolkit front (OlvanePKIX_v4.dll), bound by name.
 *
 * Every text the suite shows by number comes from here, in the current language. The language
 * number is one value per process, shared by every module that loads the toolkit: 0 until a
 * module sets it (then callers choose the system's default language themselves), else a Windows
 * language id such as 1042 (Korean) or 1033 (English).
 *
 * Catalogues exist for Korean (1042) and English (1033). Any other language reads the English
 * texts; a Korean id of another sublanguage (primary language 0x12) reads the Korean ones. Texts
 * are handed out in the system ANSI code page (949 on Korean systems).
 *
 * Return contract: 0 on success, else one of the negative QZV_LANG_ERR_* codes below. */
#pragma once

#include "qz/plat/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QZV_LANG_KOREAN = 1042,
  QZV_LANG_ENGLISH = 1033,
};

enum {
  QZV_LANG_ERR_UNKNOWN_STRING = -1, /* no text has that number: the buffer holds "" */
  QZV_LANG_ERR_ARGUMENT = -2,       /* no buffer or a size below 1; a language outside 0..0xFFFF */
  QZV_LANG_ERR_CONVERSION = -3,     /* the ANSI code page has no converter: the buffer holds "" */
  QZV_LANG_ERR_CONTROL = -4,        /* the text is in the buffer, but the control was not found */
};

/* The process's language number; 0 until VRQZ_SetLanguage sets one. */
int QZ_STDCALL VRQZ_GetLanguage(void);

/* Makes `language` (0..0xFFFF; 0 = none chosen) the process's language number. */
int QZ_STDCALL VRQZ_SetLanguage(int language);

/* The text of `stringId` in `language` (0 = the process's language, or the system's default
 * language while none is set), in the system ANSI code page, into buffer[size]: at most size - 1
 * bytes and a terminating zero; a double-byte character that does not fit whole is left out.
 * When `window` and `control` (a control id, 0 = none) are both given, the control of that
 * dialog receives the whole text as well. An unknown number leaves "" and gives -1. */
int QZ_STDCALL VRQZ_LoadString(int language, HWND window, int stringId, int control, char* buffer,
                               int size);

/* Releases the texts prepared for the current code page; the next VRQZ_LoadString prepares them
 * again. Modules call it when they are unloaded; the language number stays. */
void QZ_STDCALL FreeQzvLangLibrary(void);

#ifdef __cplusplus
} /* extern "C" */
#endif
