/* The crypto engine QzvCS.dll: declared interface.
 *
 * The client control and the LiveConnect security plug-in load the engine from the installation
 * folder and bind QZ_ENGINE_BOUND_NAMES by exported name, in that order, into one table; the
 * Firefox extension looks up a few names at each call; the elevated broker links
 * QZ_RequestCertificate4Vista and QZ_SetErrorCodeMsg. QZ_PFN_<name> is the pointer type of every
 * bound or looked-up name.
 *
 * Ownership: functions that work for a control object take that object's EngineContext first.
 * The record is the caller's (a member of the control object, or a private copy of it), has a
 * fixed size and holds no pointer that the engine owns: engine state that needs the heap sits in
 * an engine-side table reached through stateHandle and freed by PerformObjectDestructor of the
 * original record, so a whole-record copy is harmless. The arg* and binInput members point at
 * caller-managed buffers; engineScratch, when set, is an engine buffer that the caller releases
 * with QZCS_Free.
 * Texts are byte texts in the system ANSI code page unless a parameter says otherwise. An output
 * (char** out, int* outLength) receives an engine-allocated buffer, released by the caller with
 * QZCS_Free (QZ_Free in the Firefox extension), and its length in bytes without the terminating
 * zero; nothing is allocated on failure unless a function says so.
 *
 * Return contract: 0 on success, a negative code otherwise, recorded in the context for
 * QZ_LastErrCode/QZ_LastErrMsg; functions with another rule say so. */
#pragma once

#include <stdint.h>

#include "qz/plat/wintypes.h"
#include "qzv/toolkit.h"

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

/* --- Limits the callers size their buffers by -------------------------------------------- */

enum {
  QZ_CA_NAME_LIST_SIZE = 4096,    /* EngineContext.caNameList: 4095 characters and a zero */
  QZ_BANNER_TEXT_SIZE = 1024,     /* bannerFile, bannerListFile, bannerEntry */
  QZ_SEC_OPTION_SIZE = 512,
  QZ_CERT_DATA_SIZE = 10000,      /* the download area of QZ_PutCertificate */
  QZ_LAST_ERR_MSG_SIZE = 4096,    /* QZ_LastErrMsg writes at most 4095 characters */
  QZ_SID_BUFFER_SIZE = 256,       /* QZ_GetSID: 255 characters and a zero */
  QZ_VID_INFO_SIZE = 1024,        /* QZ_GetVidInfo */
  QZ_IDN_BUFFER_SIZE = 1024,      /* the ID-number buffer of QZ_VerifyAndGetVID */
  QZ_HTML_DATA_SIZE = 15360,      /* the output buffer of QZ_MakeHtmlData */
  QZ_ENC_PID_WORK_SIZE = 2064,    /* the work buffer of QZ_GetEncPidStr ... */
  QZ_ENC_PID_OFFSET = 2048,       /* ... whose decimal process id the caller writes here */
  QZ_PC_INFO_SIZE = 260,          /* the output buffer of QZ_GetUserPCInfo */
  QZ_SIGN_TIME_SIZE = 15,         /* QZ_GetSignTime: "YYYYMMDDhhmmss" and a zero */
  QZ_SET_ERROR_MSG_SIZE = 1024,   /* msgOut of QZ_SetErrorCodeMsg, when given */
  QZ_CONTEXT_SIZE = 40960,        /* sizeof(EngineContext) */
  QZ_REQUEST_BLOCK_SIZE = 6156,   /* sizeof(QZRequestBlock) */
};

/* --- Values the callers write into the record -------------------------------------------- */

/* EngineContext.encInputKind, before a block-encryption call. */
enum {
  QZ_ENC_INPUT_TEXT = 0,        /* argPlain, through QZ_BlockEnc */
  QZ_ENC_INPUT_BINARY = 1,      /* binInput */
  QZ_ENC_INPUT_FILE = 4,        /* binInput, file content; binary cipher output */
  QZ_ENC_INPUT_TEXT_NT = 8,     /* argPlain, through QZ_BlockEncNT */
  QZ_ENC_INPUT_BINARY_NT = 16,  /* binInput, through QZ_BlockEncNT */
  QZ_ENC_INPUT_BINARY2_NT = 32, /* binInput, through QZ_BlockEncNT, second binary form */
};

/* EngineContext.decOutputKind, before a block-decryption call. */
enum {
  QZ_DEC_OUTPUT_PLAIN = 0,
  QZ_DEC_OUTPUT_REPLACE = 1,     /* the segments of an HTML text are replaced in place */
  QZ_DEC_OUTPUT_PAGE_INSERT = 2, /* the plain text is inserted into the page */
  QZ_DEC_OUTPUT_FILE = 4,        /* QZ_BlockDecFile */
};

/* Option bits the controls add to fView of the signing calls. */
enum {
  QZ_SIGN_VIEW_WITH_VID = 0x4,           /* identity data for the server certificate */
  QZ_SIGN_FLAG_SIGNDATA = 0x10000,       /* the SignData form of the call */
  QZ_SIGN_FLAG_BY_SERIAL = 0x20000,      /* certSerial at location: no selection dialog */
  QZ_SIGN_FLAG_WITH_CREDENTIAL = 0x40000, /* a QZSignCredential is given: no dialog at all */
  QZ_SIGN_FLAG_HTML = 0x200000,          /* htmlData is what is shown and signed */
};

/* QZ_VerifyDetachedSignedData's option when the caller gives 0. */
enum { QZ_VERIFY_DEFAULT_OPTIONS = 256 };

/* Codes the callers record themselves with QZ_SetErrorCodeMsg; their messages are the engine's. */
enum {
  QZ_ERR_CONVERSION = 122,             /* a text conversion or an allocation failed */
  QZ_ERR_ARG_MISSING = -800,
  QZ_ERR_ARG_TOO_LONG = -850,
  QZ_ERR_ARG_NOT_BYTE_ARRAY = -851,
  QZ_ERR_ARG_BYTE_ARRAY = -852,        /* unreadable input array, or the output array failed */
  QZ_ERR_HTML_DATA = -853,             /* QZ_MakeHtmlData: form and data do not match */
  QZ_ERR_NO_CIPHER_TEXT = -1101,
  QZ_ERR_BANNER_DOWNLOAD = -602,
  QZ_ERR_CERT_DOWNLOAD = -603,         /* QZ_MSG_DOWNLOAD_FAILED */
  QZ_ERR_CERT_NOT_CERTIFICATE = -801,  /* QZ_MSG_DOWNLOAD_NOT_CERTIFICATE */
  QZ_ERR_CERT_UNTRUSTED = -802,        /* QZ_MSG_DOWNLOAD_UNTRUSTED */
  QZ_ERR_CERT_STORE = -803,            /* QZ_MSG_DOWNLOAD_STORE_FAILED */
  QZ_ERR_CERT_ROOT_DECLINED = -804,    /* QZ_MSG_DOWNLOAD_ROOT_DECLINED */
  QZ_ERR_MESSAGE_LOOP = -1007,         /* the download wait lost its message loop */
  QZ_ERR_ENC_USER_DATA = -1001,
  QZ_ERR_NOT_SERVED = -1500,           /* a member the LiveConnect plug-in does not serve */
  QZ_ERR_UPDATE_START = -2002,
  QZ_ERR_SEC_CONTEXT_TEXT = -2500,
  QZ_ERR_BROKER_NOT_ARRAY = -2400,     /* the broker's argument is not a byte array */
  QZ_ERR_BROKER_ARRAY_MISSING = -2401,
  QZ_ERR_BROKER_ARRAY_ACCESS = -2402,
};

/* Thread messages that end a download (QZ_PutCertificate / QZ_PutBannerUrl, then QZ_OnDataCert /
 * QZ_OnDataBanner): posted once to the thread that called the Put function. */
#define QZ_WM_USER 0x0400
#define QZ_MSG_DOWNLOAD_DONE (QZ_WM_USER + 49)
#define QZ_MSG_DOWNLOAD_FAILED (QZ_WM_USER + 50)
#define QZ_MSG_DOWNLOAD_NOT_CERTIFICATE (QZ_WM_USER + 51)
#define QZ_MSG_DOWNLOAD_UNTRUSTED (QZ_WM_USER + 52)
#define QZ_MSG_DOWNLOAD_STORE_FAILED (QZ_WM_USER + 53)
#define QZ_MSG_DOWNLOAD_ROOT_DECLINED (QZ_WM_USER + 54)

/* --- Records ------------------------------------------------------------------------------ */

/* The engine context record of one control object. The members up to engineScratch and the
 * banner texts are what the callers write or read around a call; the rest is the engine's
 * per-object state, kept as bounded texts so that the record can be copied whole. */
typedef struct EngineContext {
  uint32_t structSize;       /* set by PerformObjectConstructor */
  uint32_t stateHandle;      /* the engine-side state of the original record; 0 = none */
  uint32_t callerThreadId;   /* written before every block-encryption call */
  int32_t encInputKind;      /* QZ_ENC_INPUT_* */
  char* argXaddr;            /* caller's: gateway address of the call under way */
  char* argPath;             /* caller-released engine text: the path */
  char* argMethod;           /* caller's: algorithm name */
  char* argPlain;            /* caller-released engine text: the plain text */
  uint8_t* binInput;         /* caller's copy of binary input */
  int32_t binInputLength;
  int32_t decOutputKind;     /* QZ_DEC_OUTPUT_* */
  int32_t resultReady;       /* 0 before decryption and verification; 1 once output exists */
  int32_t lastErrCode;       /* QZ_LastErrCode */
  HWND parentWindow;         /* owner of the engine's dialogs */
  void* engineScratch;       /* engine buffer the caller releases with QZCS_Free and clears */
  char caNameList[QZ_CA_NAME_LIST_SIZE];
  char bannerFile[QZ_BANNER_TEXT_SIZE];      /* read after a banner download */
  char bannerListFile[QZ_BANNER_TEXT_SIZE];
  char bannerEntry[QZ_BANNER_TEXT_SIZE];
  char secOptionRequested[QZ_SEC_OPTION_SIZE]; /* QZ_SetSecOption ... */
  char secOptionActive[QZ_SEC_OPTION_SIZE];    /* ... copied here when it takes effect */
  uint8_t certData[QZ_CERT_DATA_SIZE];       /* download area; the plug-in clears it */
  uint32_t certDataLength;
  int32_t limitPinNum;       /* 3 after PerformObjectConstructor */
  int32_t limitCertPassword; /* 3 after PerformObjectConstructor */
  int32_t reservedInt;
  char lastErrMsg[QZ_LAST_ERR_MSG_SIZE];
  char language[32];         /* QZ_SetLanguage text (at most 29 characters) */
  char secContext[4096];
  char secContextHost[1024];
  char certLocation[256];
  char secDesc[1024];
  char secKeyStroke[256];
  char cspProviders[1024];
  char p11Providers[1024];
  char envVar[1024];
  char pendingPin[32];       /* wiped after use */
  char pendingIdNumber[128]; /* wiped after use */
  char issuerConvertTable[2048];
  char policyConvertTable[2048];
  uint8_t reserved[4552];    /* room for the engine without changing the record's size */
} EngineContext;

/* The secrets of a signing call that needs no dialog (QZ_SIGN_FLAG_WITH_CREDENTIAL); caller's
 * texts, wiped by the caller after the call. */
typedef struct QZSignCredential {
  const char* pin;           /* at most 23 characters */
  const char* certPassword;  /* at most 127 characters */
  const char* serial;        /* at most 127 characters */
} QZSignCredential;

/* The certificate-request block of the elevated broker (QZ_RequestCertificate4Vista): the caller
 * fills the request part and zeroes the rest; on failure the engine writes the error part. */
typedef struct QZRequestBlock {
  int32_t requestNumber;     /* offset 0 */
  char text1[1024];          /* offset 4: at most 1023 characters */
  char text2[1024];          /* offset 1028 */
  int32_t requestOption;     /* offset 2052 */
  int32_t errorCode;         /* offset 2056 */
  char errorText[4096];      /* offset 2060 */
} QZRequestBlock;

/* --- Life cycle and binding ---------------------------------------------------------------- */

int QZ_STDCALL PerformDLLAttachJob(void);
int QZ_STDCALL PerformDLLDetachJob(void);
/* Zeroes the record, sets structSize and the defaults (language none, both limits 3) and takes a
 * state slot. */
int QZ_STDCALL PerformObjectConstructor(EngineContext* ctx);
/* Releases the state slot and wipes the record's secrets. */
int QZ_STDCALL PerformObjectDestructor(EngineContext* ctx);
/* 1 when the system or browser is acceptable, else 0. */
int QZ_STDCALL IsAcceptableOSVersion(void);
int QZ_STDCALL IsAcceptableIEVersion(void);

/* --- Errors ------------------------------------------------------------------------------- */

/* The code of the last failure recorded in ctx (also codes the caller recorded). */
int QZ_STDCALL QZ_LastErrCode(EngineContext* ctx);
/* Its message, at most size - 1 (4095) bytes. */
int QZ_STDCALL QZ_LastErrMsg(EngineContext* ctx, char* buffer, int size);
/* Records code with no message of the caller's; when msgOut is given (QZ_SET_ERROR_MSG_SIZE
 * bytes), the engine's message for code is written there. reserved is NULL. */
void QZ_STDCALL QZ_SetErrorCodeMsg(EngineContext* ctx, const char* reserved, int code,
                                   char* msgOut);

/* --- Memory and text ----------------------------------------------------------------------- */

/* Wipes and frees an engine buffer; NULL is accepted. QZ_Free is the same function. */
void QZ_STDCALL QZCS_Free(void* p);
void QZ_STDCALL QZ_Free(void* p);
/* New byte text of wide in code page codePage (-1: 949 when installed, else the ANSI page). */
char* QZ_STDCALL QZCS_ToMultiChar(const WCHAR* wide, int codePage);
/* New wide text of bytes in code page codePage (-1 as above). */
WCHAR* QZ_STDCALL QZCS_ToWideChar(const char* bytes, int codePage);
/* New byte text of wide in the system ANSI code page. */
char* QZ_STDCALL xOLE2T(const WCHAR* wide);

/* --- Block encryption under the page's session ---------------------------------------------- */

/* Cipher text of plainText (kinds 0 and 8) or of ctx->binInput (kinds 1, 4, 16, 32) under the
 * client keys of the session of xaddr, opened when there is none. */
int QZ_STDCALL QZ_BlockEnc(EngineContext* ctx, const char* xaddr, const char* path,
                           const char* plainText, const uint8_t* binInput, const char* method,
                           const char* caName, char** out, int* outLength);
/* The same without any dialog on the calling thread; kind 4 gives binary output. */
int QZ_STDCALL QZ_BlockEncNT(EngineContext* ctx, const char* xaddr, const char* path,
                             const char* plainText, const uint8_t* binInput, const char* method,
                             const char* caName, char** out, int* outLength);
/* Plain bytes of cipher under the server keys of the session of xaddr, by ctx->decOutputKind. */
int QZ_STDCALL QZ_BlockDec(EngineContext* ctx, const char* xaddr, const char* cipher,
                           const char* method, char** plain, int* plainLength);
/* QZ_BlockDec with the output kind given. */
int QZ_STDCALL QZ_BlockDecEx(EngineContext* ctx, const char* xaddr, const char* cipher,
                             const char* method, int outputKind, char** plain, int* plainLength);
/* One binary block of a file (reserved is NULL). */
int QZ_STDCALL QZ_BlockDecFile(EngineContext* ctx, const char* xaddr, const uint8_t* cipher,
                               int cipherLength, const char* reserved, uint8_t** plain,
                               int* plainLength);
/* 0, or -1: the session of xaddr is ended. */
int QZ_STDCALL QZ_EndSession(EngineContext* ctx, const char* xaddr);
/* The session id of the last session used, into buffer[QZ_SID_BUFFER_SIZE]. */
int QZ_STDCALL QZ_GetSID(EngineContext* ctx, char* buffer);
int QZ_STDCALL QZ_GetSessionStateForToken(EngineContext* ctx, const char* xaddr, int option,
                                          char** out, int* outLength);
int QZ_STDCALL QZ_ClearCache(EngineContext* ctx, const char* data, int option);
/* The certificate location of xaddr's session, -1 when there is none. */
int QZ_STDCALL QZ_GetCacheCertLocation(const char* xaddr, int* location);
int QZ_STDCALL QZ_MapHostName(EngineContext* ctx, const char* hostName, const char* ip,
                              const char* comment, int option);
/* The owner (browser) process id. */
int QZ_STDCALL QZ_GetCurrentProcessId(void);
/* Encodes plainText (or nothing) with the process id the caller wrote at QZ_ENC_PID_OFFSET of
 * work[QZ_ENC_PID_WORK_SIZE]; the text is left at the start of work. */
int QZ_STDCALL QZ_GetEncPidStr(const char* plainText, char* work);
/* Text to text under the extension's constant key (a setting); no output on failure. */
int QZ_STDCALL QZ_Encrypt_Constant(const char* text, char** out);
int QZ_STDCALL QZ_Decrypt_Constant(const char* text, char** out);

/* --- Signing -------------------------------------------------------------------------------- */

int QZ_STDCALL QZ_SignData(EngineContext* ctx, const char* xaddr, const char* caName,
                           const char* certSerial, int location, const char* data,
                           const char* serverCert, int fView, const char* desc, int limitPwd,
                           const QZSignCredential* credential, char** out, int* outLength);
/* Binary data (or htmlData when QZ_SIGN_FLAG_HTML): DER output for the binary forms. */
int QZ_STDCALL QZ_SignDataEx(EngineContext* ctx, const char* xaddr, const char* caName,
                             const char* certSerial, int location, const uint8_t* data,
                             int dataLength, const char* serverCert, int fView, const char* desc,
                             int limitPwd, const QZSignCredential* credential,
                             const char* htmlData, char** out, int* outLength);
int QZ_STDCALL QZ_SignData4OEM(EngineContext* ctx, const char* xaddr, const char* caName,
                               const char* certSerial, int location, const char* data,
                               const char* serverCert, int fView, const char* desc, int limitPwd,
                               const QZSignCredential* credential, char** out, int* outLength,
                               int oem);
int QZ_STDCALL QZ_SignDataAuto4OEM(EngineContext* ctx, const char* xaddr, const char* caName,
                                   const char* certSerial, int location, const char* data,
                                   const char* serverCert, int fView, const char* desc,
                                   const char* certPassword, int limitPwd,
                                   const QZSignCredential* credential, char** out,
                                   int* outLength, int oem);
/* Adds a signer to signedData. */
int QZ_STDCALL QZ_SignDataAdd(EngineContext* ctx, const char* xaddr, const char* caName,
                              const char* signedData, int fView, const char* desc, int limitPwd,
                              char** out, int* outLength);
/* Fills the form's placeholders with the items of data split at token, into
 * out[QZ_HTML_DATA_SIZE]; below 0 when form and data do not match. */
int QZ_STDCALL QZ_MakeHtmlData(const char* form, const char* data, const char* token, char* out);
/* Multiple signatures: one set per id, one certificate selection for all items. */
void QZ_STDCALL QZ_MultiSignInit(EngineContext* ctx, int* id);
int QZ_STDCALL QZ_SetMultiSignData(EngineContext* ctx, int id, const char* data, int* result);
int QZ_STDCALL QZ_MultiSignEx(EngineContext* ctx, const char* xaddr, int id, const char* caName,
                              const char* serial, const char* desc, int option,
                              const QZSignCredential* credential, int location, int limitPwd);
int QZ_STDCALL QZ_GetMultiSignedData(EngineContext* ctx, int id, int index, char** out);
int QZ_STDCALL QZ_MultiSignFinal(EngineContext* ctx, int id);
/* Local time of the last signature, "YYYYMMDDhhmmss", at most size bytes (14) and a zero. */
int QZ_STDCALL QZ_GetSignTime(EngineContext* ctx, char* buffer, int size);
int QZ_STDCALL QZ_SetIDNum(EngineContext* ctx, const char* idNumber);
int QZ_STDCALL QZ_GetVidInfo(EngineContext* ctx, char* buffer, int size);

/* --- Verification --------------------------------------------------------------------------- */

/* The content of signedData; output may come with a failure (the chain check failed). */
int QZ_STDCALL QZ_VerifySignedData(EngineContext* ctx, const char* signedData,
                                   int signedDataLength, int option, const char* dirServer,
                                   char** out, int* outLength);
/* As QZ_VerifySignedData, with the signer's certificate as a second output. */
int QZ_STDCALL QZ_VerifySignedDataEx(EngineContext* ctx, const char* signedData,
                                     int signedDataLength, int option, const char* dirServer,
                                     char** out, int* outLength, char** signerCert,
                                     int* signerCertLength);
int QZ_STDCALL QZ_VerifyDetachedSignedData(EngineContext* ctx, const char* signedData,
                                           int signedDataLength, const char* orgData,
                                           int orgDataLength, int option, const char* dirServer,
                                           char** out, int* outLength);
int QZ_STDCALL QZ_VerifyPKCS1SignedData(EngineContext* ctx, const char* signature,
                                        int signatureLength, const char* orgData,
                                        int orgDataLength, const char* cert, int certLength,
                                        int option, const char* dirServer);
/* idNumber: a QZ_IDN_BUFFER_SIZE buffer the engine wipes after use. */
int QZ_STDCALL QZ_VerifyAndGetVID(EngineContext* ctx, const char* xaddr, const char* serverCert,
                                  const char* timeStamp, const char* caName, int option,
                                  char* idNumber, char** out, int* outLength);
/* Output may come with a failure. */
int QZ_STDCALL QZ_GetCertInfo(EngineContext* ctx, const char* data, int operation, int info,
                              char** out, int* outLength);
int QZ_STDCALL QZ_GetCertInfoEx(EngineContext* ctx, const char* data, const char* orgData,
                                int operation, int info, int verifyOption, char** out,
                                int* outLength);

/* --- Enveloping ----------------------------------------------------------------------------- */

int QZ_STDCALL QZ_EnvelopData(EngineContext* ctx, const char* xaddr, const char* acceptCert,
                              const char* data, int option, const char* password,
                              const char* certPem, const char* certSerial, int location,
                              const char* desc, int limitPwd, char** out, int* outLength);
int QZ_STDCALL QZ_DeEnvelopData(EngineContext* ctx, const char* xaddr, const char* acceptCert,
                                const char* data, int option, const char* password,
                                const char* desc, int limitPwd, char** out, int* outLength);
int QZ_STDCALL QZ_DeEnvelopDataDetached(EngineContext* ctx, const char* xaddr,
                                        const char* acceptCert, const char* encKey,
                                        const char* data, int option, const char* desc,
                                        int limitPwd, char** out, int* outLength);
/* Keeps encKey for the next detached call that passes an empty one. */
int QZ_STDCALL QZ_SetEnvelopKey(const char* encKey);

/* --- Hashing -------------------------------------------------------------------------------- */

/* Lower-case hex (QZ_HashData, QZ_HashDataEx) or Base64 (QZ_HashDataBase64) of the digest. */
int QZ_STDCALL QZ_HashData(EngineContext* ctx, const char* data, int alg, char** out,
                           int* outLength);
int QZ_STDCALL QZ_HashDataBase64(EngineContext* ctx, const char* data, int alg, char** out,
                                 int* outLength);
int QZ_STDCALL QZ_HashDataEx(EngineContext* ctx, const uint8_t* data, int dataLength, int alg,
                             char** out, int* outLength);

/* --- Certificates --------------------------------------------------------------------------- */

int QZ_STDCALL QZ_RequestCertificate(EngineContext* ctx, int caPort, const char* caAddr,
                                     const char* refNum, const char* authCode, int caType,
                                     int reqOption, const char* caName, const char* raName,
                                     int saveOption);
int QZ_STDCALL QZ_ReRequestCertificate(EngineContext* ctx, int caPort, const char* caAddr,
                                       const char* refNum, const char* authCode, int caType,
                                       int reqOption, const char* caName, const char* raName);
int QZ_STDCALL QZ_RenewCertificate(EngineContext* ctx, int caPort, const char* caAddr,
                                   int renewOption, int caType, int limitPwd);
int QZ_STDCALL QZ_RevokeCertificate(EngineContext* ctx, int caPort, const char* caAddr,
                                    int revokeOption, int jobCode, int revokeReason, int caType,
                                    int limitPwd);
int QZ_STDCALL QZ_RecoverCertificate(EngineContext* ctx, const char* xaddr, int caPort,
                                     const char* caAddr, const char* refNum, const char* authCode,
                                     int caType, int recoverOption, int limitPwd);
/* The elevated broker's request: 0, or the error in block->errorCode and block->errorText. */
int QZ_STDCALL QZ_RequestCertificate4Vista(QZRequestBlock* block, int caPort, const char* caAddr,
                                           const char* refNum, const char* authCode, int caType,
                                           int option, const char* caName, const char* raName,
                                           int location, int saveOption);
int QZ_STDCALL QZ_GenerateCertReq(EngineContext* ctx, int keySize, char** out, int* outLength);
int QZ_STDCALL QZ_InstallCertificate(EngineContext* ctx, int certType, const char* cert);
/* kmCert and kmKey are both given or both NULL. */
int QZ_STDCALL QZ_InstallCertKey(EngineContext* ctx, int caType, const char* signCert,
                                 const char* signKey, const char* kmCert, const char* kmKey);
/* dnWide is the caller's original (wide) text of dn, or NULL. */
int QZ_STDCALL QZ_DeleteCertificate(EngineContext* ctx, const char* dn, const WCHAR* dnWide);
int QZ_STDCALL QZ_ShowCertManager(EngineContext* ctx);
int QZ_STDCALL QZ_GetCertFromLdap(EngineContext* ctx, const char* address, const char* dn,
                                  const char* filter, const char* attributes, char** out,
                                  int* outLength);
/* 1: already present, nothing to download; 0: download and hand the data to QZ_OnDataCert. */
int QZ_STDCALL QZ_PutCertificate(EngineContext* ctx, const char* name, const char* url, int type);
/* One chunk of the download; (NULL, 0) ends it and posts one QZ_MSG_DOWNLOAD_* message. */
int QZ_STDCALL QZ_OnDataCert(EngineContext* ctx, const uint8_t* data, int length);
int QZ_STDCALL QZ_PutBannerUrl(EngineContext* ctx, const char* xaddr, const char* url);
int QZ_STDCALL QZ_OnDataBanner(EngineContext* ctx, const uint8_t* data, int length);
int QZ_STDCALL QZ_SetIssuerConvertTableFirst(EngineContext* ctx, const char* issuer,
                                             const char* convertedIssuer, const char* comment);
int QZ_STDCALL QZ_SetIssuerConvertTableNext(EngineContext* ctx, const char* issuer,
                                            const char* convertedIssuer, const char* comment);
int QZ_STDCALL QZ_SetIssuerConvertTableFinal(EngineContext* ctx);
int QZ_STDCALL QZ_SetPolicyConvertTableFirst(EngineContext* ctx, int language, const char* policy,
                                             const char* convertedPolicy, const char* comment);
int QZ_STDCALL QZ_SetPolicyConvertTableNext(EngineContext* ctx, const char* policy,
                                            const char* convertedPolicy, const char* comment);
int QZ_STDCALL QZ_SetPolicyConvertTableFinal(EngineContext* ctx, int language);

/* --- Tokens, smart cards and providers ------------------------------------------------------ */

int QZ_STDCALL QZ_SetPinNum(EngineContext* ctx, const char* pin);
int QZ_STDCALL QZ_ChangePinNum(EngineContext* ctx, int vendor, const char* oldPin,
                               const char* newPin, int option, int limitPwd);
int QZ_STDCALL QZ_InitUSBToken(EngineContext* ctx, int vendor, const char* pin, int option);
int QZ_STDCALL QZ_GetUSBTokenSerial(EngineContext* ctx, int type, char** out);
int QZ_STDCALL QZ_GetHSMTokenSerial(EngineContext* ctx, int type, const char* xaddr, char** out);
int QZ_STDCALL QZ_VerifySerialForToken(EngineContext* ctx, const char* tokenSerial, int type);
int QZ_STDCALL QZ_SetReaderICCard(const char* reader);
int QZ_STDCALL QZ_SetPhoneData(const char* phoneData, int vendor);
int QZ_STDCALL QZ_SetProvider(EngineContext* ctx, const char* providers);
/* kind 1: provider (CSP) names, 2: PKCS#11 module names. */
int QZ_STDCALL QZ_SetProviders(EngineContext* ctx, const char* providers, int kind);
int QZ_STDCALL QZ_GetProviders(EngineContext* ctx, int kind, char* buffer, int size);
int QZ_STDCALL QZ_SetLimitPinNum(EngineContext* ctx, int limit);
int QZ_STDCALL QZ_GetLimitPinNum(EngineContext* ctx, int* limit);
int QZ_STDCALL QZ_SetLimitCertPassword(EngineContext* ctx, int limit);
int QZ_STDCALL QZ_GetLimitCertPassword(EngineContext* ctx, int* limit);

/* --- Settings, user data and environment ---------------------------------------------------- */

int QZ_STDCALL QZ_SetSecContext(EngineContext* ctx, const char* context, const char* host);
int QZ_STDCALL QZ_GetSecContext(EngineContext* ctx, char* buffer, int size);
int QZ_STDCALL QZ_SetCertLocation(EngineContext* ctx, const char* location);
int QZ_STDCALL QZ_GetCertLocation(EngineContext* ctx, char* buffer, int size);
int QZ_STDCALL QZ_SetSecOption(EngineContext* ctx, const char* option);
int QZ_STDCALL QZ_GetSecOption(EngineContext* ctx, char* buffer, int size);
int QZ_STDCALL QZ_SetSecDesc(EngineContext* ctx, const char* desc);
int QZ_STDCALL QZ_GetSecDesc(EngineContext* ctx, char* buffer, int size);
int QZ_STDCALL QZ_SetSecKeyStroke(EngineContext* ctx, const char* name);
int QZ_STDCALL QZ_GetSecKeyStroke(EngineContext* ctx, char* buffer, int size);
/* "KOREAN" 1042, "ENGLISH" 1033, else the system default; shared with VRQZ_SetLanguage. */
int QZ_STDCALL QZ_SetLanguage(EngineContext* ctx, const char* language);
int QZ_STDCALL QZ_GetLanguage(EngineContext* ctx, char* buffer, int size);
int QZ_STDCALL QZ_GetVerInfo(EngineContext* ctx, int option, char** out, int* outLength);
int QZ_STDCALL QZ_GetXid(EngineContext* ctx, int mode, char** out, int* outLength);
int QZ_STDCALL QZ_SetEnvVar(EngineContext* ctx, const char* xaddr, const char* envVar);
void QZ_STDCALL QZ_SetEnvNUM(EngineContext* ctx, const char* item, int value);
int QZ_STDCALL QZ_PutUserData(EngineContext* ctx, const char* xaddr, const char* data);
int QZ_STDCALL QZ_GetUserData(EngineContext* ctx, const char* xaddr, char** out, int* outLength);
int QZ_STDCALL QZ_SetUpdateInfoString(EngineContext* ctx, const char* section, const char* key,
                                      const char* value);
int QZ_STDCALL QZ_ValidateWB(EngineContext* ctx, const char* acceptList, const char* denyList,
                             char** out, int* outLength);
/* PC information of type into buffer[QZ_PC_INFO_SIZE], items separated by separator. */
int QZ_STDCALL QZ_GetUserPCInfo(int type, const char* separator, char* buffer);
/* 1 when the caller should close its tab (the browser restarts there). */
int QZ_STDCALL QZ_RestartBrowser(EngineContext* ctx, const char* target, const char* restartUrl,
                                 int vendor, int mode, int option, int reserved);

/* --- Channel and toolkit functions the engine exports again ---------------------------------
 * The toolkit's (QKA_Hash, QKA_Decryption, QKA_MemFree, strl2bin, bin2strl) are declared in
 * qzv/toolkit.h. The channel library's data protection and hex forms are bound only; their
 * pointer types are fixed here, with the cipher specification passed by address. */
typedef int(QZ_STDCALL* QZ_PFN_VRQZ_Encrypt_Base64)(const void* spec, const uint8_t* plain,
                                                    int plainLength, char** text);
typedef int(QZ_STDCALL* QZ_PFN_VRQZ_Decrypt_Base64)(const void* spec, const char* text,
                                                    uint8_t** plain, int* plainLength);
typedef int(QZ_STDCALL* QZ_PFN_VRQZ_Encrypt_Base64_2)(const void* spec, const uint8_t* ad,
                                                      int adLength, const uint8_t* plain,
                                                      int plainLength, char** text);
typedef int(QZ_STDCALL* QZ_PFN_VRQZ_Decrypt_Base64_2)(const void* spec, const uint8_t* ad,
                                                      int adLength, const char* text,
                                                      uint8_t** plain, int* plainLength);
typedef int(QZ_STDCALL* QZ_PFN_VRQZ_Encryption_Hex)(const void* spec, const uint8_t* plain,
                                                    int plainLength, char** text);
typedef int(QZ_STDCALL* QZ_PFN_VRQZ_Decryption_Hex)(const void* spec, const char* text,
                                                    uint8_t** plain, int* plainLength);
typedef int(QZ_STDCALL* QZ_PFN_VRSSL_Encode_Hex)(const uint8_t* data, int length, char** text);
typedef int(QZ_STDCALL* QZ_PFN_VRSSL_Decode_Hex)(const char* text, uint8_t** data, int* length);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The binding table: every name the controls bind, in table order (125): the names declared as
 * functions, with the eight data-protection and hex names of the channel library between them. */
#define QZ_ENGINE_NAMES_BEFORE_CHANNEL(X) \
  X(QZ_BlockEnc) X(QZ_SetErrorCodeMsg) X(QZ_BlockDec) X(QZ_BlockDecEx) X(QZ_SignData) \
  X(QZ_SignDataEx) X(QZ_SignData4OEM) X(QZ_SignDataAuto4OEM) X(QZ_SignDataAdd) \
  X(QZ_RequestCertificate) X(QZ_EndSession) X(QZ_DeleteCertificate) X(QZ_ClearCache) \
  X(QZ_EnvelopData) X(QZ_GenerateCertReq) X(QZ_GetCertFromLdap) X(QZ_GetXid) \
  X(QZ_VerifyAndGetVID) X(QZ_GetSessionStateForToken) X(QZ_PutUserData) X(QZ_GetUserData) \
  X(QZ_HashData) X(QZ_InstallCertificate) X(QZ_InstallCertKey) X(QZ_MapHostName) \
  X(QZ_RecoverCertificate) X(QZ_RenewCertificate) X(QZ_RevokeCertificate) \
  X(QZ_ReRequestCertificate) X(QZ_SetEnvVar) X(QZ_SetIssuerConvertTableFirst) \
  X(QZ_SetIssuerConvertTableNext) X(QZ_SetIssuerConvertTableFinal) \
  X(QZ_SetPolicyConvertTableFirst) X(QZ_SetPolicyConvertTableNext) \
  X(QZ_SetPolicyConvertTableFinal) X(QZ_SetProvider) X(QZ_SetUpdateInfoString) \
  X(QZ_ShowCertManager) X(QZ_ValidateWB) X(QZ_VerifySignedData) X(QZ_VerifySignedDataEx) \
  X(QZ_VerifyDetachedSignedData) X(QZ_VerifyPKCS1SignedData) X(QZ_VerifySerialForToken) \
  X(QZ_SetSecContext) X(QZ_SetCertLocation) X(QZ_GetVerInfo) X(QZ_SetSecKeyStroke) \
  X(QZ_SetSecOption) X(QZ_SetLanguage) X(QZ_SetSecDesc) X(QZ_GetCertLocation) X(QZ_GetLanguage) \
  X(QZ_GetSecContext) X(QZ_GetSecDesc) X(QZ_GetSecKeyStroke) X(QZ_GetSecOption) X(QZ_GetSID) \
  X(QZ_GetVidInfo) X(QZ_LastErrCode) X(QZ_LastErrMsg) X(QZ_SetIDNum) X(QZ_SetPinNum) \
  X(QZ_PutBannerUrl) X(QZ_OnDataBanner) X(QZ_PutCertificate) X(QZ_OnDataCert) X(QZ_SetEnvNUM) \
  X(QZ_SetProviders) X(QZ_GetProviders) X(QZCS_Free) X(QZCS_ToMultiChar) X(QZCS_ToWideChar) \
  X(PerformDLLAttachJob) X(PerformDLLDetachJob) X(PerformObjectConstructor) \
  X(PerformObjectDestructor) X(xOLE2T) X(IsAcceptableOSVersion) X(IsAcceptableIEVersion) \
  X(QZ_GetCertInfo) X(QZ_GetCertInfoEx) X(QZ_DeEnvelopData) X(QKA_Hash) X(QKA_Decryption) \
  X(QKA_MemFree) X(strl2bin) X(bin2strl)
#define QZ_ENGINE_CHANNEL_NAMES(X) \
  X(VRQZ_Encrypt_Base64) X(VRQZ_Decrypt_Base64) X(VRQZ_Encryption_Hex) X(VRQZ_Decryption_Hex) \
  X(VRSSL_Encode_Hex) X(VRSSL_Decode_Hex) X(VRQZ_Encrypt_Base64_2) X(VRQZ_Decrypt_Base64_2)
#define QZ_ENGINE_NAMES_AFTER_CHANNEL(X) \
  X(QZ_MultiSignInit) X(QZ_MultiSignFinal) X(QZ_MultiSignEx) X(QZ_GetMultiSignedData) \
  X(QZ_SetMultiSignData) X(QZ_GetCacheCertLocation) X(QZ_MakeHtmlData) X(QZ_GetUSBTokenSerial) \
  X(QZ_HashDataEx) X(QZ_SetPhoneData) X(QZ_GetHSMTokenSerial) X(QZ_GetEncPidStr) \
  X(QZ_GetSignTime) X(QZ_GetUserPCInfo) X(QZ_SetReaderICCard) X(QZ_ChangePinNum) \
  X(QZ_SetLimitPinNum) X(QZ_GetLimitPinNum) X(QZ_InitUSBToken) X(QZ_BlockEncNT) \
  X(QZ_BlockDecFile) X(QZ_GetCurrentProcessId) X(QZ_RestartBrowser) X(QZ_SetLimitCertPassword) \
  X(QZ_GetLimitCertPassword) X(QZ_DeEnvelopDataDetached) X(QZ_HashDataBase64) \
  X(QZ_SetEnvelopKey)
#define QZ_ENGINE_BOUND_NAMES(X) \
  QZ_ENGINE_NAMES_BEFORE_CHANNEL(X) QZ_ENGINE_CHANNEL_NAMES(X) QZ_ENGINE_NAMES_AFTER_CHANNEL(X)
#define QZ_ENGINE_BOUND_NAME_COUNT 125

/* Names exported besides the binding table: for the Firefox extension and the elevated broker. */
#define QZ_ENGINE_EXTRA_NAMES(X) \
  X(QZ_Free) X(QZ_Encrypt_Constant) X(QZ_Decrypt_Constant) X(QZ_RequestCertificate4Vista)

#ifdef __cplusplus
/* QZ_PFN_<name>: the pointer type of every function declared above (the channel's are above). */
#define QZ_ENGINE_DECLARE_PFN(name) typedef decltype(&::name) QZ_PFN_##name;

/* Every bound name except the eight channel ones is declared as a function (here or in
 * qzv/toolkit.h); each gets its pointer type from that declaration. */
#define QZ_ENGINE_DECLARED_NAMES(X) \
  QZ_ENGINE_NAMES_BEFORE_CHANNEL(X) QZ_ENGINE_NAMES_AFTER_CHANNEL(X) QZ_ENGINE_EXTRA_NAMES(X)

QZ_ENGINE_DECLARED_NAMES(QZ_ENGINE_DECLARE_PFN)

/* The layout the controls and the engine share: a control built apart from the engine reads and
 * writes these members at these places. */
static_assert(sizeof(EngineContext) == QZ_CONTEXT_SIZE, "EngineContext has a fixed size");
static_assert(offsetof(EngineContext, callerThreadId) == 8, "EngineContext layout");
static_assert(offsetof(EngineContext, encInputKind) == 12, "EngineContext layout");
static_assert(offsetof(EngineContext, argXaddr) == 16, "EngineContext layout");
static_assert(offsetof(EngineContext, argPath) == 24, "EngineContext layout");
static_assert(offsetof(EngineContext, argMethod) == 32, "EngineContext layout");
static_assert(offsetof(EngineContext, argPlain) == 40, "EngineContext layout");
static_assert(offsetof(EngineContext, binInput) == 48, "EngineContext layout");
static_assert(offsetof(EngineContext, binInputLength) == 56, "EngineContext layout");
static_assert(offsetof(EngineContext, decOutputKind) == 60, "EngineContext layout");
static_assert(offsetof(EngineContext, resultReady) == 64, "EngineContext layout");
static_assert(offsetof(EngineContext, parentWindow) == 72, "EngineContext layout");
static_assert(offsetof(EngineContext, engineScratch) == 80, "EngineContext layout");
static_assert(offsetof(EngineContext, caNameList) == 88, "EngineContext layout");
static_assert(offsetof(EngineContext, bannerFile) == 4184, "EngineContext layout");
static_assert(offsetof(EngineContext, bannerListFile) == 5208, "EngineContext layout");
static_assert(offsetof(EngineContext, bannerEntry) == 6232, "EngineContext layout");
static_assert(offsetof(EngineContext, certData) == 8280, "EngineContext layout");
static_assert(sizeof(EngineContext::certData) == 10000, "the 10,000-byte download area");
static_assert(sizeof(QZRequestBlock) == QZ_REQUEST_BLOCK_SIZE, "the broker's request block");
static_assert(offsetof(QZRequestBlock, text1) == 4, "QZRequestBlock layout");
static_assert(offsetof(QZRequestBlock, text2) == 1028, "QZRequestBlock layout");
static_assert(offsetof(QZRequestBlock, requestOption) == 2052, "QZRequestBlock layout");
static_assert(offsetof(QZRequestBlock, errorCode) == 2056, "QZRequestBlock layout");
static_assert(offsetof(QZRequestBlock, errorText) == 2060, "QZRequestBlock layout");
#endif
