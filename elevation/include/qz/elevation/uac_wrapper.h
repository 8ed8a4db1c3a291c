/* qzUACWrapper.dll: the suite's one flat interface to privileged operations (the elevated broker
 * and the crypto server), the NT 6 and protected-mode test, the elevation-moniker creation and
 * the shell-folder lookup. The session manager and the file control import it by ordinal; the
 * ordinals are fixed (exports.def).
 *
 * This build has no elevated broker and no crypto server: qzUACInitialize and
 * CSPVistaSvrInitialize report -1 and leave their pointers unset, so every broker and crypto
 * export returns -1 (QKA_File_Close4Vista 0), as they do whenever the broker is not initialised,
 * and callers take their paths for a system without protection.
 *
 * Ownership: the broker and crypto-server pointers belong to the library (one each per process,
 * created and released by the initialise / uninitialise pair on the caller's thread). Every
 * buffer passed in stays the caller's; out buffers have the sizes named below. Strings are ANSI
 * in the system code page. Exports use the standard-call convention except CSP_GetRandomNum4Vista
 * and CSP_HashNSign4Vista (C convention).
 *
 * Broker exports: -1 when the broker (or crypto-server) pointer is not set, else the broker
 * method's result; a non-zero result copies the method's error code into *errorCode and at most
 * QZ_UAC_ERROR_TEXT_SIZE bytes of its error text into errorText. */
#pragma once
#include "qz/plat/wintypes.h"
#include "qzv/bin.h"
#include "qzv/certmng.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Limits of the caller's buffers. */
#define QZ_UAC_ERROR_TEXT_SIZE 1024  /* error text out buffers (at most this many bytes copied) */
#define QZ_UAC_FOLDER_PATH_SIZE 260  /* qzSHGetFolderPath out path (MAX_PATH, with the zero) */
#define QZ_UAC_DIALOG_TEXT_SIZE 1024 /* Do_GetFilePath4Vista initial folder and file name */

/* Result codes of the wrapper itself. */
#define QZ_UAC_NOT_INITIALISED (-1)  /* broker or crypto-server pointer not set; call failed */
#define QZ_UAC_END_OF_FILE 8030      /* QKA_File_Read4Vista: no byte left */

/* Shell folder ids of qzSHGetFolderPath (CSIDL numbers). */
#define QZ_CSIDL_PROFILE 0x28

/* ---- Set-up and utilities -------------------------------------------------------------------- */

/* (10) 1 on an NT 6 system; with askProtectedMode 1, 1 only when the calling process runs in
 * protected mode or that cannot be determined; otherwise 0. */
int QZ_STDCALL CheckVista(int askProtectedMode);
/* (11) Creates classId elevated through the moniker "Elevation:Administrator!new:{...}" with
 * window as the prompt's owner, for interfaceId. The HRESULT; *out is the interface or NULL. */
HRESULT QZ_STDCALL CoCreateInstanceAsAdmin(HWND window, const CLSID* classId,
                                           const IID* interfaceId, void** out);
/* (12) 1 when path begins, without regard to case, with the profile folder followed by
 * "\AppData\LocalLow"; 0 otherwise and for NULL. */
int QZ_STDCALL CheckVistaWritablePath(const char* path);
/* (13) 0 when the elevated broker was created, else -1 (always -1 in this build). */
int QZ_STDCALL qzUACInitialize(void);
/* (14) Releases the broker pointer. 0. */
int QZ_STDCALL qzUACUnInitialize(void);
/* (15) The broker pointer, NULL before initialisation. */
void* QZ_STDCALL GetpIUAC(void);
/* (48) SHGetFolderPathA(window, folder, token, flags, path[260]): 1 on success, else 0. */
int QZ_STDCALL qzSHGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags, char* path);
/* (50) 0 when the crypto server was created (an ordinary local server), else -1. */
int QZ_STDCALL CSPVistaSvrInitialize(void);
/* (51) Releases the crypto-server pointer. 0. */
int QZ_STDCALL CSPVistaSvrUnInitialize(void);
/* (52) The crypto-server pointer, NULL before initialisation. */
void* QZ_STDCALL GetpICSPSvr(void);

/* ---- Certificate and key store ----------------------------------------------------------------
 * Byte arguments are (bytes, length) pairs. "ignored" arguments keep their place in the list; a
 * wide DN is UTF-16 text with its terminator. */

/* (16) Stores certificates and keys of dn in the user's certificate folder. */
int QZ_STDCALL VRQZ_PutCertKeyToHard4Vista(
    const char* dn, const void* ignored, const BYTE* signCert, int signCertLength,
    const BYTE* signKey, int signKeyLength, const BYTE* kmCert, int kmCertLength,
    const BYTE* kmKey, int kmKeyLength, const BYTE* caPubs, int caPubsLength, int dirLocation,
    const char* validity, int overwrite, int* errorCode, char* errorText);
/* (17) The same for the private folder; always overwrites, whatever ignoredOverwrite says. */
int QZ_STDCALL VRQZ_PutCertKeyToHard_PRI4Vista(
    const char* dn, const BYTE* signCert, int signCertLength, const BYTE* signKey,
    int signKeyLength, const BYTE* kmCert, int kmCertLength, const BYTE* kmKey, int kmKeyLength,
    const BYTE* caPubs, int caPubsLength, int ignoredOverwrite, int* errorCode, char* errorText);
/* (38) Stores on the removable drive; always overwrites. */
int QZ_STDCALL VRQZ_PutCertKeyToFile_Drv4Vista(
    const char* drive, const char* dn, const void* ignored, const BYTE* signCert,
    int signCertLength, const BYTE* signKey, int signKeyLength, const BYTE* kmCert,
    int kmCertLength, const BYTE* kmKey, int kmKeyLength, const BYTE* caPubs, int caPubsLength,
    int dirLocation, const void* ignored2, int* errorCode, char* errorText);
/* (39) Stores in the removable drive's private folder; always overwrites. */
int QZ_STDCALL VRQZ_PutCertKeyToFile_PRI_Drv4Vista(
    const char* drive, const char* dn, const BYTE* signCert, int signCertLength,
    const BYTE* signKey, int signKeyLength, const BYTE* kmCert, int kmCertLength,
    const BYTE* kmKey, int kmKeyLength, const BYTE* caPubs, int caPubsLength,
    int ignoredOverwrite, int* errorCode, char* errorText);
/* (18) Deletes the certificate and key of dn from the user's folder. */
int QZ_STDCALL VRQZ_DeleteCertKeyFromHard4Vista(const char* dn, const WCHAR* dnWide,
                                                int* errorCode, char* errorText);
/* (19) The same for the private folder. */
int QZ_STDCALL VRQZ_DeleteCertKeyFromHard_PRI4Vista(const char* dn, int* errorCode,
                                                    char* errorText);
/* (20) Deletes the certificate and key of dn of a type (key-database format). */
int QZ_STDCALL VRQZ30_DeleteCertKeyFromHard4Vista(int type, const char* dn, int* errorCode,
                                                  char* errorText);
/* (40) Deletes from the removable drive's private folder. */
int QZ_STDCALL VRQZ_DeleteCertKeyFromFile_PRI_Drv4Vista(const char* drive, const char* dn,
                                                        int* errorCode, char* errorText);
/* (41) Deletes from the removable drive's key database. */
int QZ_STDCALL VRQZ30_DeleteCertKeyFromFile4Vista(const char* drive, const char* dn,
                                                  int* errorCode, char* errorText);
/* (42) Deletes from the removable drive. */
int QZ_STDCALL VRQZ_DeleteCertKeyFromFile_Drv4Vista(const char* drive, const char* dn,
                                                    const void* ignored, int* errorCode,
                                                    char* errorText);
/* (31) Deletes a key-database certificate by nickname and use. */
int QZ_STDCALL VRQZ30_Delete_Cert4Vista(int certType, const char* nickname, int use,
                                        int* errorCode, char* errorText);
/* (32) Deletes a key-database key by nickname and use. */
int QZ_STDCALL VRQZ30_Delete_Key4Vista(const char* nickname, int use, int* errorCode,
                                       char* errorText);
/* (33) Changes the password of a stored private key. */
int QZ_STDCALL VRQZ_ChangePwd_Hard4Vista(int type, const char* subjectCn, const char* issuerCn,
                                         const char* subjectDn, const WCHAR* dnWide,
                                         const char* oldPassword, const char* newPassword,
                                         int* errorCode, char* errorText);
/* (43) Writes the key file of the certificate-authority format (both blocks, unchanged). */
int QZ_STDCALL VRQZ_ChangePwd_File_Drv_VRCA4Vista(const char* filePath,
                                                  const QzvCertInfoBlock* certInfo,
                                                  const QzvKeyInfoBlock* keyInfo);
/* (35) Writes the certificate of an information block into the key database. */
int QZ_STDCALL VRQZ30_Write_Cert_Block4Vista(int certType, const QzvCertInfoBlock* info, int use,
                                             int* errorCode, char* errorText);
/* (36) Writes the key of an information block into the key database. */
int QZ_STDCALL VRQZ30_Write_Key_Block4Vista(const QzvKeyInfoBlock* info, int use, int* errorCode,
                                            char* errorText);
/* (45) Stores a signing certificate and key on a drive; never overwrites. */
int QZ_STDCALL VRQZ30_PutCertKeyToFile4Vista2(const char* drive, const BIN* signCert,
                                              const BIN* signKey, const char* password,
                                              int ignoredOverwrite, int* errorCode,
                                              char* errorText);
/* (46) The same in the user's folder; never overwrites. */
int QZ_STDCALL VRQZ30_PutCertKeyToHard4Vista(const BIN* signCert, const BIN* signKey,
                                             const char* password, int ignoredOverwrite,
                                             int* errorCode, char* errorText);
/* (55) Writes a key (its text) filed under hash. */
int QZ_STDCALL VRQZ30_Write_Key4Vista(const BIN* hash, const BIN* keyText, const char* nickname,
                                      int use, int* errorCode, char* errorText);
/* (56) Writes a certificate of a type under nickname. */
int QZ_STDCALL VRQZ30_Write_Cert4Vista(int certType, const char* nickname, const BIN* cert,
                                       int overwrite, const char* password, int use,
                                       int* errorCode, char* errorText);
/* (57) Links the key filed under hash to the certificate nickname. */
int QZ_STDCALL VRQZ30_Link_Key_Cert4Vista(const BIN* hash, const char* nickname, int use,
                                          int* errorCode, char* errorText);
/* (21) Writes a certificate into the storage tree. */
int QZ_STDCALL QKA_PutCertificateToStorage4Vista(const char* storeRoot, const char* dn,
                                                 int certType, const BIN* cert);
/* (22) The same, with the serial in the file name for types 1 and 2. */
int QZ_STDCALL QKA_PutCertificateToStorageEx4Vista(const char* storeRoot, const char* dn,
                                                   int certType, const char* serial,
                                                   const BIN* cert);
/* (37) Deletes a certificate from the storage tree. */
int QZ_STDCALL QKA_DeleteCertificateFromStorageEx4Vista(const char* storeRoot, int certType,
                                                        const char* dn, const char* serial);
/* (60) Deletes "<storeRoot>\<folder>\<name>_<index>.der": 0 when deleted, else -1. */
int QZ_STDCALL QKA_DeleteCertificateFromStorage_forRootCA4Vista(const char* storeRoot,
                                                                const char* folder,
                                                                const char* name, int index);
/* (63) Deletes "<storeRoot>\<folder>\<subFolder>\cert_<serial>.der": 0 when deleted, else -1. */
int QZ_STDCALL QKA_DeleteCertificateFromStorage_forGPKIRootCA4Vista(const char* storeRoot,
                                                                    const char* folder,
                                                                    const char* subFolder,
                                                                    const char* serial);
/* (61) Adds an object to a trust store. */
int QZ_STDCALL VRQZ_Store_AddObject4Vista(const char* storePath, const char* trustPath,
                                          int typeId, const char* dn, const BIN* object,
                                          const char* parameter);
/* (44) Issues a certificate from a CA (request texts up to 1023 characters each). */
int QZ_STDCALL RequestCertificateForUAC4Vista(
    int requestNumber, const char* text1, const char* text2, int requestOption, int caPort,
    const char* caAddress, const char* referenceNumber, const char* authorisationCode,
    int caType, int option, const char* caName, const char* raName, int location,
    int saveOption, int* errorCode, char* errorText);
/* (62) Stores mobile-phone certificate data of a type. */
int QZ_STDCALL SetMPhoneDataExForUAC4Vista(const char* data, int type);
/* (47) Shows the mobile-phone certificate web window. */
int QZ_STDCALL CreateWebPopup4Vista(const char* data);

/* ---- Files (the broker's file numbers are valid only inside the broker) ---------------------- */

/* (24) Creates or truncates path for writing: a file number or -1. */
int QZ_STDCALL QKA_File_Create4Vista(const char* path);
/* (25) Opens path with C runtime open flags: a file number or -1. */
int QZ_STDCALL QKA_File_Open4Vista(const char* path, int openFlags);
/* (26) Writes all length bytes: 0 or -1. */
int QZ_STDCALL QKA_File_Write4Vista(int file, const BYTE* bytes, int length);
/* (27) Reads exactly length bytes into buffer: 0, -1, or QZ_UAC_END_OF_FILE (buffer unchanged). */
int QZ_STDCALL QKA_File_Read4Vista(int file, BYTE* buffer, int length);
/* (28) Closes a file number. 0, also without a broker. */
int QZ_STDCALL QKA_File_Close4Vista(int file);
/* (29) Moves the file position (origin as the C runtime's): the new position or -1. */
LONG QZ_STDCALL QKA_SeekFilePos4Vista(int file, LONG offset, int origin);
/* (30) Deletes path: 1 deleted, 0 absent or not deleted (-1 without a broker). */
int QZ_STDCALL QKA_File_Delete4Vista(const char* path);
/* (34) Writes content as the whole file path. */
int QZ_STDCALL QKA_File_WriteBin4Vista(const char* path, const BIN* content);
/* (23) File-selection dialog. initialFolder and fileName (QZ_UAC_DIALOG_TEXT_SIZE bytes each)
 * go in and, on return, hold the broker's results. */
int QZ_STDCALL Do_GetFilePath4Vista(int value1, int value2, int value3, int value4,
                                    char* initialFolder, char* fileName);
/* (58) Unpacks an archive into destination. */
int QZ_STDCALL UnzipFile4Vista(const char* archivePath, const char* destination, int option);
/* (59) 0 when path exists with exactly expectedLength (decimal text) bytes, else -1. */
int QZ_STDCALL CheckDownloadedFile(const char* path, const char* expectedLength);

/* ---- Crypto server --------------------------------------------------------------------------- */

/* (49) Searches the provider's key containers for certificates acceptable under the three
 * options and fills record (its found mark tells whether any was found). 0, or -1 without a
 * crypto server or when the provider cannot be acquired. */
int QZ_STDCALL VRQZ_GetAcceptableCertPriKeyHandlesFromCSP4Vista(
    const char* providerName, int option1, int option2, int option3, QzvCspCertRecord* record,
    const void* ignored1, const void* ignored2);
/* (53) 0 and *buffer = a new zero-terminated buffer of *length random bytes (allocated with the
 * toolkit's allocator), or -1. */
int QZ_CDECL CSP_GetRandomNum4Vista(int ignored, BYTE** buffer, int* length);
/* (54) 0 and signature = a new buffer with the signature over input, or -1. */
int QZ_CDECL CSP_HashNSign4Vista(int hashAlgorithm, BIN* signature, const BIN* input);

#ifdef __cplusplus
}
#endif
