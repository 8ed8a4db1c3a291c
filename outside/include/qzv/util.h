/* The utility library QzvUtil: the suite's folders, trimming, encoded session values, the owner
 * process, the kept-secret caches and their policy, the secure-keystroke switch and messages to
 * the session manager.
 *
 * Paths are Windows-form paths ("C:\..."), mapped by the platform layer. A function that fills a
 * caller's buffer writes a zero-terminated text of at most size - 1 characters and returns 0,
 * or QZV_UTIL_BAD_ARGUMENT / QZV_UTIL_TOO_SMALL (the buffer is then left empty when size > 0).
 *
 * Location numbers: 0 HARD, 1 REMOVABLE, 2 ICCARD, 3 CSP, 4 VSC, 5 USBTOKEN, 6 USBTOKEN_KB,
 * 7 USBTOKEN_HANVIK, 8 PKCS11, 9 MPHONE, 10 MOBISIGN. Location L has the storage bit 0x10 << L
 * (HARD 0x10 ... MOBISIGN 0x4000); masks may carry other bits (NO_SMARTON 0x10000000), which
 * the location functions ignore.
 *
 * Ordinals: 26 VRQZ_SetSecKeyStrokeState, 50 VRQZ_ClearSecondCache, 65 VRQZ_ProposeLocation,
 * 190 VRQZ_ResetCache; the rest are bound by name. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qz/plat/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZV_UTIL_BAD_ARGUMENT (-1) /* missing argument or a value that is not allowed */
#define QZV_UTIL_TOO_SMALL (-2)    /* the result does not fit the caller's buffer */
#define QZV_UTIL_FAILED (-3)       /* a folder could not be made */

/* ---- Folders ----------------------------------------------------------------------------------
 */

/* The program-files base folder the suite lives under, without a final "\" (the suite appends
 * "\Varentis\Qorvane\ActiveX\"). */
int VRQZ_GetProgramFilesDir(char* buf, size_t size);

/* The certificate root folder, without a final "\" (the suite appends "\yessign"): the setting
 * CertRoot (environment QZ_CertRoot), by default "<per-user data folder>\Certs". */
int VRQZ_GetCertRootDir(char* buf, size_t size);

/* The full path of the configuration file name in the suite's "conf" folder. name must be one
 * file name (no "\", "/", ":" or ".." part). */
int VRQZ_GetConfigFilePath(const char* name, char* buf, size_t size);

/* The per-user data folder, without a final "\":
 * "<profile>\AppData\LocalLow\Varentis\Qorvane\ActiveX". */
int VRQZ_GetUserDataDir(char* buf, size_t size);

/* The data folder of a site, "<per-user data folder>\data\<site>\" (with the final "\"),
 * created with mode 0700 when missing. <site> is the port-table key of the session name's first
 * three fields (host "_" port "_" HTTP ports joined with "_"); the name may begin with "&" (a
 * shared session) or ";;" (an encoded value). A name that gives no safe folder name:
 * QZV_UTIL_BAD_ARGUMENT; a folder that cannot be made: QZV_UTIL_FAILED. */
int VRQZ_GetSiteDataDir(const char* sessionName, char* buf, size_t size);

/* The suite's per-user working folder, "<per-user data folder>\temp" without a final "\",
 * created when missing. */
int VRQZ_GetWorkDir(char* buf, size_t size);

/* ---- Text and session values ----------------------------------------------------------------- */

/* Removes blanks, tabs, carriage returns and line feeds at both ends of text, in place.
 * 0, or QZV_UTIL_BAD_ARGUMENT for NULL. */
int VRQZ_TrimString(char* text);

/* Decodes a session value that begins with ";;" into out: the text the value was made from
 * ("host:443:80,8080:1234"). The value may be followed by ":" and a process id, which must equal
 * the one inside. 0, or -1 for any failure (not encoded, damaged, made by another user, another
 * process id, too long for out). */
int GetDecPidStr(const char* in, char* out, size_t size);

/* The process id of the browser process that hosts the caller (this process; the test setting
 * QZ_OWNER_PID may name another). */
DWORD VRQZ_GetOwnerProcessId(void);

/* ---- Kept secrets ---------------------------------------------------------------------------- */

/* Forgets (wipes) the secrets kept for a session name, or all of them for NULL or "". A name
 * beginning with ";;" is decoded first. 0, or QZV_UTIL_BAD_ARGUMENT for a value that does not
 * decode. */
int VRQZ_DropKeptSecrets(const char* name);

/* (ordinal 50) Forgets the certificates and keys opened from kept secrets for a session name, or
 * all of them for NULL or "". reserved must be 0. */
int VRQZ_ClearSecondCache(const char* name, int reserved);

/* (ordinal 190) Empties both caches. reserved must be 0. */
int VRQZ_ResetCache(int reserved);

/* ---- Locations and their policy ----------------------------------------------------------------
 */

/* 1 when secrets may be kept for the location under the storage mask (HARD 0x10,
 * REMOVABLE 0x20, ICCARD 0x40, USBTOKEN 0x200, USBTOKEN_KB 0x400, USBTOKEN_HANVIK 0x800,
 * PKCS11 0x1000, MPHONE 0x2000), else 0. A mask of 0 allows nothing. */
int VRQZ_MayKeepSecrets(int storageMask, int location);

/* (ordinal 65) The location a certificate dialog starts at: location when the allowed mask
 * permits it or holds no location bit; otherwise the first allowed location in number order. */
int VRQZ_ProposeLocation(int location, int allowedMask);

/* The location of a signing call: current when allowed, else defaultLocation when allowed, else
 * the first allowed location. A mask without location bits allows every location; a value
 * outside 0..10 is never chosen (0 when nothing else is left). */
int VRQZ_ChooseCertLocation(int current, int defaultLocation, int allowedMask);

/* ---- Secure keystroke --------------------------------------------------------------------------
 */

/* (ordinal 26) Records the secure-keystroke state the session manager was told (process-wide).
 * reserved must be 0. */
int VRQZ_SetSecKeyStrokeState(int reserved, int state);

/* Switches the secure-keystroke module name on: 0 for an empty name (off) or a name listed in
 * the setting SecKeyStrokeModules (";"-separated, environment QZ_SecKeyStrokeModules; compared
 * without regard to case), -1 for any other name. option is accepted and not used. */
int EnableSecKeyStroke(const char* name, int option);

/* ---- Messages to the session manager
 * ------------------------------------------------------------- */

/* WM_COPYDATA (74) and its data block: lParam of VRQZ_SendMsgToCSM points at one. */
#define QZV_WM_COPYDATA 74
typedef struct QzvCopyData {
  ULONG_PTR dwData; /* data kind */
  DWORD cbData;     /* number of bytes at lpData */
  void* lpData;
} QzvCopyData;

#define QZV_CSM_REFUSED                                                                        \
  (-1)                           /* a value holds CR, LF or NUL, a line would pass 1023 bytes, \
                                    or the data block is unusable */
#define QZV_CSM_NOT_RUNNING (-2) /* nothing listens: the message is dropped */
#define QZV_CSM_TIMEOUT (-3)     /* the session manager did not answer in time */
#define QZV_CSM_BAD_REPLY (-4)   /* the answer is not of the command protocol */
#define QZV_CSM_FOREIGN (-5)     /* the listener belongs to another user: nothing sent */

/* Hands a window message to the session manager as its SENDMESSAGE command over TCP
 * 127.0.0.1:3303 ("SENDMESSAGE", "MSG=<msg>", "PARAM=<wParam>", then "COPYDATA=NONE", or for
 * message 74 "COPYDATA=<kind>$<length>$<text>" from the QzvCopyData at lParam), reads the reply
 * and closes with "OK". Never starts the session manager. 0 when it answered "OK", its negative
 * code when it answered "ERROR", or one of the QZV_CSM_* codes. */
int VRQZ_SendMsgToCSM(UINT msg, WPARAM wParam, LPARAM lParam);

/* ---- Memory ------------------------------------------------------------------------------------
 */

/* Releases (after wiping) a buffer of this library; NULL is accepted. */
void VRQZ_Free(void* p);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(QzvCopyData) == 24, "QzvCopyData has the layout of COPYDATASTRUCT");
#endif
