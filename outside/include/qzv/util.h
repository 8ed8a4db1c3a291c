/* The utility library QzvUtil: the suite's folders, trimming, encoded session values, the owner
 * process, the kept-secret caches and their policy, the secure-keystroke switch, messages to
 * the session manager, and the file and folder dialogs.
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
#include "qzv/bin.h"
#include "qzv/pki.h"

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

/* ---- File and folder dialogs ------------------------------------------------------------------
 * Both run the platform's dialogs on the calling thread (UI rules play the user; the transcript
 * shows the folders, the filter and the chosen paths) and leave the platform's common-dialog
 * error state (CommDlgExtendedError) set: 0 after a choice or a cancel, a nonzero code for a
 * failure (a result that does not fit the caller's buffer, an initial folder that is not an
 * existing folder, a dialog that could not be shown). A result is never cut to fit. Paths are in
 * the system ANSI code page. */

#define QZV_DIALOG_FAILED (-1)    /* see the common-dialog error state for why */
#define QZV_DIALOG_CANCELLED (-2) /* the user cancelled; the error state is 0 */

#define QZV_FILE_DIALOG_OPEN 0     /* kind: choose existing file(s) */
#define QZV_FILE_DIALOG_SAVE 1     /* kind: name a file in an existing folder */
#define QZV_FILE_DIALOG_MULTIPLE 0x1 /* option: several files may be chosen (open only) */
#define QZV_FILE_DIALOG_FOLDER_SIZE 1024 /* initDir's buffer, its zero included */

/* File dialog of the kind, titled in the language's texts (0: the process's language). path
 * holds the initial file name on entry ("" for none); on OK it receives the chosen file, or with
 * option QZV_FILE_DIALOG_MULTIPLE the chosen files "|"-separated, as absolute paths. initDir may
 * be NULL, or a QZV_FILE_DIALOG_FOLDER_SIZE buffer holding the folder the dialog starts in ("" for
 * none) that receives the folder of the (first) chosen file. Other option bits are accepted and
 * not used. 0 on OK; otherwise path is empty, initDir unchanged, and the result is
 * QZV_DIALOG_CANCELLED or QZV_DIALOG_FAILED, which the common-dialog error state confirms. */
int Do_GetFilePath(int language, HWND owner, int kind, int option, char* initDir, char* path,
                   size_t size);

/* Folder dialog with a prompt (NULL: none) above the folder field; the chosen folder, absolute
 * and without a final "\" (a drive root keeps it), into buf[size]. 0; QZV_DIALOG_CANCELLED;
 * QZV_DIALOG_FAILED (buf is then empty). */
int FolderBrowse(HWND owner, const char* prompt, char* buf, size_t size);

/* ---- Memory ------------------------------------------------------------------------------------
 */

/* Releases (after wiping) a buffer of this library; NULL is accepted. */
void VRQZ_Free(void* p);

/* ==== Declared for callers; not provided by this build yet ==================================== */

/* ---- Signed data and certificate filters ----------------------------------------------------- */

/* Verifies CMS SignedData of length bytes, including the signer's chain to the trust roots.
 * option 1: the content is attached; detached: the content when it is not (NULL for none).
 * 0 only for a valid signature, with *content (contentLength bytes, QKA_free) and signerCert
 * (DER, QKA_BIN_Reset); otherwise a negative code and no output. */
int VRQZ_VerifySignedData(const uint8_t* data, uint32_t length, int option, const BIN* detached,
                          uint8_t** content, uint32_t* contentLength, BIN* signerCert);

/* 1 when the certificate (DER) passes every filter given, else 0: caNames a ";" list of issuer
 * common names, serial the serial in hexadecimal, keyUsage a mask of QKA_KU_* bits that must all
 * be present. NULL, "" and 0 are filters that pass. */
int VRQZ_IsAcceptableCert(const BIN* cert, const char* caNames, const char* serial,
                          int keyUsage);

/* ---- File signing, verification and enveloping ----------------------------------------------- */

/* Results of the file operations besides 0 and a negative code. */
#define QZV_FILE_FAILED (-1)           /* certificate selection failed */
#define QZV_FILE_CANCELLED (-2)        /* the user cancelled */
#define QZV_FILE_VERIFY_FAILED (-3)    /* the signature does not verify (code and reason set) */
#define QZV_FILE_RESULT_UNREADABLE (-4) /* de-enveloping: the result could not be opened */
#define QZV_FILE_WITH_REASON (-6)      /* certificate selection: errorCode and errorReason set */
#define QZV_FILE_ALREADY_SIGNED 403    /* the file already carries a signature of this cert */
#define QZV_CACHE_CANCELLED 106        /* OEM cached-key look-up: cancelled */
#define QZV_CACHE_FAILED 107           /* OEM cached-key look-up: failed */
#define QZV_CACHE_FACTORY_PIN 145      /* OEM cached-key look-up: the token has its factory PIN */

#define QZV_FILE_OUT_PATH_SIZE 256
#define QZV_FILE_TEXT_SIZE 1024
#define QZV_SIGN_TIME_MAX 128

/* Selection modes of QzvFileRequest. */
#define QZV_SELECT_DIALOG 0  /* the user chooses in the certificate dialog */
#define QZV_SELECT_SESSION 1 /* the session's certificate (cert and key or keyHandle below) */
#define QZV_SELECT_SERIAL 2  /* the certificate named by certSerial */

/* The request record of one file operation, filled by the caller and read (the outputs written)
 * by the operation. Texts are zero-terminated; pointers may be NULL where nothing is given. */
typedef struct QzvFileRequest {
  HWND owner;                /* owner of every dialog */
  int32_t language;
  int32_t location;          /* certificate location; Do_FileCertSelect*: out, the final one */
  int32_t selectMode;        /* QZV_SELECT_* */
  int32_t limitPwdTry;
  int32_t limitPinNum;
  int32_t option;            /* signOption, verifyOption, envOption or deenvOption */
  int32_t oem;               /* nOEM, passed on unchanged */
  const char* inPath;        /* one path, or "|"-separated paths for the multi-file forms */
  const char* outDir;        /* prepared with VRQZ_PrepareOutputDir */
  const char* acceptCert;
  const char* certSerial;
  const char* desc;
  const char* subject;       /* from the session: the certificate's names and OFNPATH */
  const char* issuer;
  const char* ofnPath;
  const char* password;      /* decrypted kept secrets; wiped by the caller after the call */
  const char* pin;
  const char* randomKey;
  BIN cert;                  /* the chosen or cached certificate (DER) */
  BIN key;                   /* its encrypted PKCS#8 key, or empty with keyHandle */
  QKA_PKEY* keyHandle;       /* a token key (QKA_PKCS11_GetPrivKeyHandle) */
  BIN_LIST* certList;        /* filled by the operation, released with VRQZ_FreeCertList */
  const BIN_LIST* envCerts;  /* Do_FileEnvelop: recipients (DER) */
  const char* envPwd;        /* Do_FileEnvelop: password recipient */
  const char* pwd;           /* Do_FileDeEnvelop: password */
  const char* signedData;    /* Do_FileVerify: signed data given by the page */
  const char* savePath;      /* Do_FileVerify / Do_FileDeEnvelop: where the content goes */
  BIN vidRandom;             /* signing with option 0x400: the identity random R (out) */
  char outPath[QZV_FILE_OUT_PATH_SIZE];   /* out: the output path(s) */
  char response[QZV_FILE_TEXT_SIZE];      /* out: Do_FileDeEnvelop's response text */
  int32_t errorCode;                      /* out: the library's code of a failure */
  char errorReason[QZV_FILE_TEXT_SIZE];   /* out: its reason text */
} QzvFileRequest;

/* Certificate selection in the dialog, the key opened with the typed password into request->cert
 * and ->key, the final location into ->location. 0; QZV_FILE_FAILED; QZV_FILE_CANCELLED;
 * QZV_FILE_WITH_REASON (errorCode, errorReason). */
int Do_FileCertSelect(QzvFileRequest* request);
/* Do_FileCertSelect for the OEM (court) members; the same results. */
int Do_FileCertSelect4Court(QzvFileRequest* request);

/* Signs inPath as CMS SignedData "<name>.sig" in outDir; outPath gets the output path and the
 * signing time is recorded. 0; QZV_FILE_CANCELLED; QZV_FILE_ALREADY_SIGNED; another code with
 * errorCode/errorReason. */
int Do_FileSign(QzvFileRequest* request);
/* Do_FileSign for the "|"-separated list in inPath; outPath gets the "|"-separated outputs. */
int Do_MultiFileSign(QzvFileRequest* request);
/* Do_MultiFileSign for the OEM (court) members. */
int Do_MultiFileSign4Court(QzvFileRequest* request);

/* Verifies "<name>.sig" and writes the content (to savePath when given); outPath gets its path.
 * 0; QZV_FILE_CANCELLED; QZV_FILE_VERIFY_FAILED; another code with errorCode/errorReason. */
int Do_FileVerify(QzvFileRequest* request);

/* CMS EnvelopedData "<name>.env" for envCerts or envPwd; outPath gets its path. 0;
 * QZV_FILE_CANCELLED; another code with errorCode/errorReason. */
int Do_FileEnvelop(QzvFileRequest* request);

/* Opens enveloped data with pwd or a chosen certificate; response gets the response text. 0;
 * QZV_FILE_CANCELLED; QZV_FILE_RESULT_UNREADABLE; another code with errorCode/errorReason. */
int Do_FileDeEnvelop(QzvFileRequest* request);

/* Signs, then verifies the output; outPath gets its path. 0 or a code with
 * errorCode/errorReason. */
int Do_SignAndVerifyFile(QzvFileRequest* request);

/* ---- Cached certificates and keys of a session ---------------------------------------------- */

/* The cached data of a session name: the location and, for a token, the PKCS#11 module (into
 * module[moduleSize]) and slot. 0, or a negative code when nothing is cached. */
int GetCacheInfo(const char* sessionName, int* location, char* module, size_t moduleSize,
                 int* slot);

/* The certificate (subject, issuer, ofnPath) at location 0 or 1 opened with password: cert (DER)
 * and key (encrypted PKCS#8) for VRQZ_FreeCertKeyDerData, cached per session name until the
 * caches are dropped. 0 or a negative code (cert and key empty). */
int GetCertKeyFromCache(const char* sessionName, int location, const char* subject,
                        const char* issuer, const char* ofnPath, const char* password, BIN* cert,
                        BIN* key);

/* The token certificate named by tokenReference (the kept random key): cert (DER) and keyId
 * (CKA_ID) for VRQZ_FreeCertKeyDerData. 0 or a negative code. */
int GetPKCS11CertKeyFromCache(const char* sessionName, const char* subject, const char* issuer,
                              const char* tokenReference, BIN* cert, BIN* keyId);

/* The smart-card certificate opened with password and pin: cert and key as GetCertKeyFromCache.
 * 0 or a negative code. */
int GetICCardCertKeyFromCache(const char* sessionName, const char* subject, const char* issuer,
                              const char* password, const char* pin, BIN* cert, BIN* key);
/* GetICCardCertKeyFromCache for the OEM members: 0, QZV_CACHE_CANCELLED, QZV_CACHE_FAILED,
 * QZV_CACHE_FACTORY_PIN or a negative code. */
int GetICCardCertKeyFromCache4Court(const char* sessionName, const char* subject,
                                    const char* issuer, const char* password, const char* pin,
                                    BIN* cert, BIN* key);

/* The signing times recorded by the last signing call (seconds since 1970) into times, ended by
 * 0; clear nonzero empties the list. The number of times (0..QZV_SIGN_TIME_MAX). */
int VRQZ_GetSignTimeList(int64_t times[QZV_SIGN_TIME_MAX + 1], int clear);

/* The output folder of a file operation into buf[size], created when missing: outDir, or the
 * folder of inPath (its first path) when outDir is NULL or "". 0 or a QZV_UTIL_* code. */
int VRQZ_PrepareOutputDir(const char* outDir, const char* inPath, char* buf, size_t size);

/* ---- The broker's file-dialog block, archives, file information ------------------------------ */

/* The broker's file-dialog block: the four values (language, owner, kind, option) and the two
 * in/out texts of Do_GetFilePath. */
typedef struct QzvFileDialogBlock {
  int32_t value[4];
  char initDir[QZV_FILE_TEXT_SIZE];
  char fileName[QZV_FILE_TEXT_SIZE];
} QzvFileDialogBlock;

/* ZIP archive of the "|"-separated files of list (relative to the current folder). 0 or a code. */
int ZipFile(const char* archive, const char* list, int option);

/* Extracts archive (password NULL for none) into dest; absolute names and ".." are refused.
 * 0 or a code. */
int UnzipFile(const char* archive, const char* password, const char* dest, int option);

/* Information on a file into out (QZV_FILE_TEXT_SIZE bytes): option 0 "size;mtime", 1 SHA-256
 * hexadecimal, 2 the signer subject of a ".sig" file. 0; -1 for another option or a failure. */
int GetFileInformation(const char* path, int option, char out[QZV_FILE_TEXT_SIZE]);

/* Makes a fresh temporary folder under the work folder and writes its path into buf[size].
 * 0 or a QZV_UTIL_* code. */
int MakeFileTempPath(char* buf, size_t size);

/* Removes the suite's temporary folders of a gateway address (option as the page gives it).
 * The number removed, or a negative code. */
int ClearQzvTempFile(const char* xaddr, int option);

/* Checks the window's class name against the ";"-separated lists (without regard to case; deny
 * wins). >= 1 valid, < 1 invalid. */
int ValidateWB(HWND window, const char* acceptList, const char* denyList);

/* ---- Stores changed for the elevated broker -------------------------------------------------- */

#define QZV_ERROR_TEXT_SIZE 1024

/* Re-encrypts the hard-disk key of the certificate (type, subject CN, issuer CN, subject DN and
 * its UTF-16 form) from oldPassword to newPassword. 0; otherwise the result, with *errorCode and
 * errorText (QZV_ERROR_TEXT_SIZE bytes). */
int VRQZ_ChangePwd_Hard(int type, const char* subjectCn, const char* issuerCn,
                        const char* subjectDn, const WCHAR* subjectDnWide,
                        const char* oldPassword, const char* newPassword, int* errorCode,
                        char errorText[QZV_ERROR_TEXT_SIZE]);

/* Adds an object (type id, DN, bytes, parameter text) to the trust store storePath / trustPath
 * of the storage tree. 0 or a code. */
int VRQZ_Store_AddObject(const char* storePath, const char* trustPath, int typeId,
                         const char* dn, const BIN* object, const char* param);

/* ==== End of the declared-for-callers block ==================================================== */

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(QzvCopyData) == 24, "QzvCopyData has the layout of COPYDATASTRUCT");
static_assert(sizeof(QzvFileDialogBlock) == 2064, "the broker's 2064-byte file-dialog block");
#endif
