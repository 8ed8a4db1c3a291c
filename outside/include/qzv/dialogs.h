/* The dialog library QzvUI, the dialog pieces of QzvCertMng and OlvanePKIX_v4, and the screen-lock
 * module QzvScrLock.
 *
 * Modules and ordinals:
 *   QzvUI          29 VRGUI_SelectCertificate, 11 VRGUI_ShowCertViewer, 26 VRGUI_ChooseProvider,
 *                  70 VRGUI_OnCopyData; by name VRGUI_Get_IDNum, VRGUI_Show_Info_File
 *   QzvCertMng     VRQZ_FreeDialogResult (by name)
 *   OlvanePKIX_v4  QKA_GetFilePath (by name)
 *   QzvScrLock     qzScrLock, qzScrSuspend, qzScrResume, qzScrTerminate (by name)
 *
 * Every dialog is a modal dialog of the platform's UI core, run on the calling thread and owned by
 * the given window (NULL: no owner). Its template and control ids are listed below so that the
 * UI provider's rules (QZ_UI=script:FILE) can play the user; every dialog appears in the UI
 * transcript (QZ_UI_LOG). Password, PIN and ID-number fields are password controls: their text
 * never reaches the transcript. Every dialog awaits the user, so the headless provider cancels it.
 *
 * Texts are UTF-8; paths are Windows-form paths mapped by the platform. Buffers handed out in a
 * result record come from the toolkit's allocator and are released (wiped) by
 * VRQZ_FreeDialogResult. All functions are safe to call from several threads; each dialog runs on
 * the thread that asked for it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qz/plat/wintypes.h"
#include "qzv/bin.h"
#include "qzv/pki.h"
#include "qzv/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Result codes ---------------------------------------------------------------------------- */

#define VRGUI_ERR_CANCELLED (-5301)      /* the user cancelled (or the provider closed the dialog) */
#define VRGUI_ERR_ARGUMENT (-5302)       /* a missing argument or a value out of its range */
#define VRGUI_ERR_PASSWORD_LIMIT (-5303) /* the password was wrong as often as the limit allows */
#define VRGUI_ERR_KEY (-5304)            /* the chosen certificate's key is missing or unusable */
#define VRGUI_ERR_UI (-5305)             /* the dialog could not be shown */
#define VRGUI_ERR_NOT_FOUND (-5306)      /* nothing to choose from (no provider configured, ...) */
#define VRGUI_ERR_FILE (-5307)           /* the file could not be read */

/* --- Limits ---------------------------------------------------------------------------------- */

#define VRGUI_PASSWORD_MAX 128  /* certificate password, terminating zero included */
#define VRGUI_PIN_MAX 10        /* PIN text (at most 9 characters) with its zero */
#define VRGUI_IDNUM_MAX 128     /* ID number text with its zero */
#define VRGUI_PATH_MAX 1024     /* certificate path text with its zero */
#define VRGUI_TOKEN_TEXT 128    /* each token text with its zero */
#define VRGUI_MAX_ATTEMPTS 10   /* attempt limits above this count as this */
#define VRGUI_MAX_ROWS 32       /* certificates listed per location */
#define QKA_FILE_PATH_MAX QZ_MAX_PATH /* QKA_GetFilePath's name buffer (in and out) */

/* Certificate kinds of a selection result. */
#define VRGUI_CERTKIND_ACCREDITED 10 /* an accredited certificate ("NPKI" / "yessign" folders) */
#define VRGUI_CERTKIND_PRIVATE 11    /* a private CA's certificate ("PRI" folders) */

/* Bit of secOption: keep the chosen certificate as the saved site certificate. */
#define VRGUI_SECOPTION_SAVE_SITE_COPY 0x10

/* --- Templates and controls ------------------------------------------------------------------ */

#define VRGUI_IDOK 1
#define VRGUI_IDCANCEL 2

/* Certificate selection (ordinal 29). The user picks a location (radio buttons), then a row of
 * that location's certificates, or types part of a subject or a serial (hex) into the find field,
 * which wins when it is not empty; then types the password and presses OK. */
#define VRGUI_DLG_SELECT_CERT 5110
#define VRGUI_SEL_FIND 5111          /* edit: subject part or serial */
#define VRGUI_SEL_PASSWORD 5112      /* password edit */
#define VRGUI_SEL_SHOW_REMOVABLE 5113 /* check box: ShowRemWin */
#define VRGUI_SEL_KEEP_REFERENCE 5114 /* check box: RemCertType */
#define VRGUI_SEL_STATUS 5115        /* static: the current choice or why OK did not end */
#define VRGUI_SEL_BANNER 5116        /* static: the site's banner file */
#define VRGUI_SEL_LOCATION(n) (5200 + (n)) /* radio button of location n (0 to 9 offered) */
#define VRGUI_SEL_ROW(i) (5300 + (i))      /* radio button of row i, 0 <= i < VRGUI_MAX_ROWS */

/* Password (asked again after a wrong certificate password) and PIN. */
#define VRGUI_DLG_PASSWORD 5120
#define VRGUI_DLG_PIN 5121
#define VRGUI_ASK_MESSAGE 5122 /* static: what is asked, and the attempt */
#define VRGUI_ASK_SECRET 5123  /* password edit */

#define VRGUI_DLG_VIEWER 5130       /* certificate viewer (ordinal 11): OK closes it */
#define VRGUI_VIEW_SUBJECT 5131
#define VRGUI_VIEW_ISSUER 5132
#define VRGUI_VIEW_VALIDITY 5133
#define VRGUI_VIEW_SERIAL 5134
#define VRGUI_VIEW_CHECK 5135       /* static: the path check result */

#define VRGUI_DLG_PROVIDER 5140     /* provider chooser (ordinal 26) */
#define VRGUI_PROV_ROW(i) (5400 + (i)) /* radio button of provider i */

#define VRGUI_DLG_NOTICE 5150       /* notice (ordinal 70): OK closes it */
#define VRGUI_NOTICE_TEXT 5151

#define VRGUI_DLG_IDNUM 5160        /* ID number */
#define VRGUI_IDNUM_EDIT 5161       /* password edit */
#define VRGUI_IDNUM_STATUS 5162

#define VRGUI_DLG_FILE_INFO 5170    /* file information: OK closes it */
#define VRGUI_INFO_TEXT 5171

#define VRGUI_DLG_SAVE_FILE 5180    /* save dialog (QKA_GetFilePath) */
#define VRGUI_SAVE_PATH 5181        /* edit: the target path */
#define VRGUI_SAVE_STATUS 5182

/* --- Certificate selection (QzvUI ordinal 29) ------------------------------------------------ */

/* What the connect hands to the selection dialog. Pointers may be NULL unless marked. */
typedef struct VRGUI_CertSelectRequest {
  HWND owner;
  int32_t language;               /* 1042 Korean, other ids English; 0 the process language */
  int32_t locationPreset;         /* location checked first (0 hard disk ... 9 phone) */
  const BIN_LIST* acceptableIssuers; /* DER names of the CAs the gateway accepts; empty: any */
  int32_t passwordLimit;          /* attempts for the certificate password (first limit); below 1
                                     counts as 1, above VRGUI_MAX_ATTEMPTS as that */
  int32_t pinLimit;               /* attempts for a PIN (second limit; token locations) */
  int32_t chkMode;                /* 1: revocation checked when a certificate is viewed */
  const char* ldapAddress;
  const char* bannerPath;         /* the site's banner file, shown */
  int32_t* showRemWin;            /* in/out: "ShowRemWin" */
  int32_t* remCertType;           /* in/out: "RemCertType" */
  int32_t option5;
  int32_t secOption;              /* bit VRGUI_SECOPTION_SAVE_SITE_COPY */
  int32_t option3;                /* storage mask of the allowed locations (0x10 << n); 0: any */
  char* pin;                      /* in/out PIN buffer of pinSize bytes */
  size_t pinSize;
  const char* option6;
  const char* option7;
  char* phoneKey;                 /* in/out phone-key buffer of phoneKeySize bytes */
  size_t phoneKeySize;
  const char* sessionName;        /* the connect's session name (site copy folder) */
  CertContext* certContext;
} VRGUI_CertSelectRequest;

/* The choice. Members for locations this build lists nothing at (3 provider, 4 token, 8 token
 * reference, 10 second record) stay zero. Released with VRQZ_FreeDialogResult. */
typedef struct VRGUI_CertSelectResult {
  int32_t location;                    /* final location */
  int32_t certKind;                    /* VRGUI_CERTKIND_* */
  BIN certificate;                     /* DER */
  QKA_PKEY* privateKey;                /* the key, opened with the password */
  char password[VRGUI_PASSWORD_MAX];   /* the password that opened it */
  char certPath[VRGUI_PATH_MAX];       /* folder of the certificate files */
  int32_t siteCopyResult;              /* secOption 0x10: 0 saved, else the store's code */
  BIN phoneData;                       /* location 9: the phone entry's data; 8: token reference */
  void* providerKey;                   /* location 3 */
  void* providerContext;               /* location 3 */
  BIN tokenKey;                        /* location 4 */
  char tokenTexts[3][VRGUI_TOKEN_TEXT]; /* location 4 */
  BIN secondCertificate;               /* location 10 */
  QKA_PKEY* secondKey;                 /* location 10 */
} VRGUI_CertSelectResult;

/* Shows the selection dialog and opens the chosen key with the password typed; a wrong password
 * asks again in the password dialog until passwordLimit attempts are used up. result must be
 * zeroed (or released) before the call. 0 with the result filled; VRGUI_ERR_CANCELLED,
 * VRGUI_ERR_PASSWORD_LIMIT, VRGUI_ERR_KEY, VRGUI_ERR_ARGUMENT or VRGUI_ERR_UI otherwise (the
 * result then stays zero). On OK the check boxes are written back through showRemWin and
 * remCertType. With secOption bit 0x10 the certificate is stored as "_qzvcc_.dat" and the key,
 * encrypted under the password just typed, as "_qzvck_.dat" in the site data folder of
 * sessionName (0600); the outcome is in siteCopyResult and does not fail the selection. */
int VRGUI_SelectCertificate(const VRGUI_CertSelectRequest* request,
                            VRGUI_CertSelectResult* result);

/* QzvCertMng: wipes and releases what a selection result holds and zeroes it; NULL accepted. */
void VRQZ_FreeDialogResult(VRGUI_CertSelectResult* result);

/* --- Other dialogs of QzvUI ------------------------------------------------------------------ */

/* Ordinal 11: shows subject, issuer, validity, serial and the path check result (revocation
 * included when chkMode is 1) of a DER certificate; returns when the user closes it. 0, or
 * VRGUI_ERR_ARGUMENT for input that is not a certificate, VRGUI_ERR_UI. */
int VRGUI_ShowCertViewer(HWND owner, const BIN* cert, int chkMode, const char* ldapAddress);

/* Ordinal 26: lets the user choose one of the configured providers (settings
 * "CspProvider.<name>") and writes its name into buf[size]. 0; VRGUI_ERR_CANCELLED;
 * VRGUI_ERR_NOT_FOUND when none is configured; VRGUI_ERR_ARGUMENT (also when the name does not
 * fit; buf is then empty); VRGUI_ERR_UI. */
int VRGUI_ChooseProvider(HWND owner, char* buf, size_t size);

/* Ordinal 70: shows a notice with the text sent by another window; returns when it is closed.
 * 0, VRGUI_ERR_ARGUMENT (no text), VRGUI_ERR_UI. */
int VRGUI_OnCopyData(HWND sender, const char* text);

/* Asks for the user's ID number (13 digits; "-" and blanks are dropped) into buf[size]. 1 when
 * given; 0 when cancelled or when the dialog could not be used (buf is then empty). */
int VRGUI_Get_IDNum(HWND owner, char* buf, size_t size);

/* Shows a file's name, size and modification time; returns when closed. 0, VRGUI_ERR_FILE,
 * VRGUI_ERR_ARGUMENT, VRGUI_ERR_UI. */
int VRGUI_Show_Info_File(HWND owner, const char* path);

/* --- OlvanePKIX_v4 --------------------------------------------------------------------------- */

/* Save dialog (kind 1): the user edits the target path, which starts as name (a bare name is put
 * into initDir). name is a buffer of QKA_FILE_PATH_MAX bytes, in and out. A relative answer is
 * put into initDir; the target's folder must exist. Nonzero on OK with name set; 0 on cancel or
 * error (an unsupported kind, a missing argument, a dialog that could not be shown). option is
 * the caller's option word, shown and otherwise ignored. */
int QKA_GetFilePath(HWND owner, int kind, int option, const char* initDir, char* name);

/* --- QzvScrLock ------------------------------------------------------------------------------ */

/* The screen lock: none of these touches the screen; each call is written to the UI transcript
 * ("screen_lock" event with the call's name). 0. */
int qzScrLock(HWND window, HWND window2);
int qzScrSuspend(void);
int qzScrResume(void);
int qzScrTerminate(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif
