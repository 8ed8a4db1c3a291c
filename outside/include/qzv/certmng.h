/* The certificate library QzvCertMng: the key-database folder, the certificate contexts kept per
 * session name, the token and phone settings handed over by the session manager, the library's
 * free functions, and the transfer of an older bank key database into the hard-disk store.
 *
 * Ordinals: 123 VRQZ_SetPKCS11ModuleName, 159 VRQZ_SetPhoneServiceData; the rest are bound by
 * name.
 *
 * Session names: a name beginning with ";;" is an encoded session value and is decoded first, so
 * the encoded and the plain form address the same kept context (as the utility library's kept
 * secrets do).
 *
 * Certificate lists are BIN_LIST of DER certificates (qzv/bin.h), released with
 * VRQZ_FreeCertList. Buffers handed out come from the toolkit's allocator and are released with
 * this library's free functions (QKA_free and QKA_BIN_Reset release them as well); every one of
 * them wipes the bytes first.
 *
 * Results: 0 on success, otherwise one of the negative codes below or a QKA_* code of
 * qzv/toolkit.h and qzv/pki.h passed through (named at each function). All functions are safe to
 * call from several threads. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qz/plat/wintypes.h"
#include "qzv/bin.h"
#include "qzv/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZV_CM_BAD_ARGUMENT (-4401)  /* missing argument, value not allowed, or over its limit */
#define QZV_CM_NO_KEY_FOLDER (-4402) /* no folder given and none set with VRQZ_SetKeyDBDir */
#define QZV_CM_NOT_FOUND (-4403)     /* the database file or the key for that hash is absent */
#define QZV_CM_DB_CORRUPT (-4404)    /* truncated database, a bad length, or over the limits */
#define QZV_CM_KEY_MISMATCH (-4405)  /* the private key does not belong to the certificate */
#define QZV_CM_EXISTS (-4406)        /* the store holds another certificate for that subject */

/* Limits (text limits count the characters without the terminating zero). */
#define QZV_CM_MAX_FOLDER 4095            /* key-database folder ("KeyDBDir30") */
#define QZV_CM_MAX_SESSION_NAME 1023      /* session name of a kept context */
#define QZV_CM_MAX_MODULE_NAME 1023       /* PKCS#11 module name */
#define QZV_CM_MAX_PHONE_SERVICE 4095     /* phone service data */
#define QZV_CM_MAX_LEGACY_DB (8u << 20)   /* bytes of one older database file */
#define QZV_CM_MAX_LEGACY_ENTRIES 1024u   /* entries of one older database file */

/* Kinds of phone service data (the session manager's copy-data kinds 16 and 32). */
#define QZV_PHONE_SERVICE_KIND1 16
#define QZV_PHONE_SERVICE_KIND2 32

/* File names of the older bank key database inside the key-database folder. */
#define QZV_LEGACY_USER_DB "HanvikUser.db"
#define QZV_LEGACY_KEY_DB "HanvikKey.db"
#define QZV_LEGACY_HASH_BYTES 32 /* SHA-256 of the certificate (QKA_Hash algorithm 3) */

/* ---- Settings -------------------------------------------------------------------------------- */

/* Sets the process-wide key-database folder ("KeyDBDir30", a Windows-form path, with or without
 * a final "\"), which the older-database functions use when they are given no folder.
 * QZV_CM_BAD_ARGUMENT for NULL, "" or more than QZV_CM_MAX_FOLDER characters (the folder is then
 * unchanged). */
int VRQZ_SetKeyDBDir(const char* path);

/* (ordinal 123) The PKCS#11 module of the token location (8), overriding the setting
 * Pkcs11Module; NULL or "" goes back to the setting. QZV_CM_BAD_ARGUMENT for a name longer than
 * QZV_CM_MAX_MODULE_NAME (unchanged then). */
int VRQZ_SetPKCS11ModuleName(const char* name);

/* (ordinal 159) Keeps the phone service data of a kind (QZV_PHONE_SERVICE_KIND1/2) for the phone
 * store; NULL or "" forgets that kind's data. QZV_CM_BAD_ARGUMENT for another kind or text longer
 * than QZV_CM_MAX_PHONE_SERVICE (unchanged then). */
int VRQZ_SetPhoneServiceData(const char* text, int kind);

/* ---- Kept certificate contexts --------------------------------------------------------------- */

/* Keeps a copy of the certificate context of a connect for a session name, replacing (and
 * wiping) what was kept for it. The copy is independent of the caller's record, which may be
 * wiped right after the call; the caller's sign and release members are not kept (they are the
 * library's to set). QZV_CM_BAD_ARGUMENT for NULL, an empty name, a name over
 * QZV_CM_MAX_SESSION_NAME, a ";;" name that does not decode, or phoneDataLength over
 * QZV_CERTCTX_PHONE_DATA. */
int VRQZ_KeepCertContext(const char* sessionName, const CertContext* context);

/* Forgets (wipes) the context kept for a session name, or every kept context for NULL or "".
 * 0 also when nothing was kept; QZV_CM_BAD_ARGUMENT for a ";;" name that does not decode. */
int VRQZ_ForgetCertContext(const char* sessionName);

/* ---- Releasing -------------------------------------------------------------------------------- */

/* Releases (after wiping) the certificate and key bytes of this library and empties both BIN;
 * either may be NULL. */
void VRQZ_FreeCertKeyDerData(BIN* cert, BIN* key);

/* Releases (after wiping) every certificate of a list and empties it; NULL is accepted. */
void VRQZ_FreeCertList(BIN_LIST* list);

/* ---- Older bank key database ------------------------------------------------------------------
 *
 * Two files in the key-database folder, all numbers unsigned 32-bit little-endian:
 *   HanvikUser.db = { u32 length, certificate DER [length] } ...
 *   HanvikKey.db  = { SHA-256 of the certificate DER [32], u32 length, encrypted PKCS#8 [length] } ...
 * An empty file holds no entries. A file that ends inside an entry, an entry of length 0 or over
 * the size limit of a certificate (64 KiB) or key (16 KiB), a file over QZV_CM_MAX_LEGACY_DB
 * bytes or with more than QZV_CM_MAX_LEGACY_ENTRIES entries is corrupt as a whole.
 *
 * The session manager's start-up transfer: VRQZ_SetKeyDBDir("KeyDBDir30"); VRQZ_ListLegacyDb;
 * for each certificate that QKA_X509_New reads: QKA_Hash(3) of it, VRQZ_FindLegacyKeyByHash,
 * VRQZ_StoreCertKey; any failure skips that certificate; VRQZ_FreeCertList at the end. */

/* Appends the certificates of HanvikUser.db in folder (NULL or "": the folder of
 * VRQZ_SetKeyDBDir) to list, in file order and as stored (reading them is the caller's check).
 * On failure nothing is appended. QZV_CM_NO_KEY_FOLDER, QZV_CM_NOT_FOUND (no such file),
 * QZV_CM_DB_CORRUPT, QZV_CM_BAD_ARGUMENT (list NULL, folder too long), QKA_ERR_FILE_READ (the
 * file cannot be read), QKA_ERR_MEMORY. */
int VRQZ_ListLegacyDb(const char* folder, BIN_LIST* list);

/* The encrypted PKCS#8 key filed under a certificate hash (QZV_LEGACY_HASH_BYTES bytes) in
 * HanvikKey.db of folder (NULL or "": the folder of VRQZ_SetKeyDBDir); the first entry wins.
 * key must be empty or hold a buffer of this library (released first); released with
 * VRQZ_FreeCertKeyDerData. On failure key is empty. QZV_CM_NO_KEY_FOLDER, QZV_CM_NOT_FOUND (no
 * file or no entry for the hash), QZV_CM_DB_CORRUPT, QZV_CM_BAD_ARGUMENT (a hash of another
 * length, key NULL), QKA_ERR_FILE_READ, QKA_ERR_MEMORY. */
int VRQZ_FindLegacyKeyByHash(const char* folder, const BIN* certHash, BIN* key);

/* Checks a certificate (DER) and its encrypted PKCS#8 key (PBES2) as a pair, then stores them as
 * cert.der and key.p8 (0600, unchanged bytes) in the certificate's user folder of the hard-disk
 * store (certificate root, CA folder, "USER", subject folder).
 * With a password (not NULL, not ""), the key must open with it and its public key must be the
 * certificate's: QKA_ERR_PKCS8_PASSWORD, QZV_CM_KEY_MISMATCH otherwise. Without one (the
 * start-up transfer has none), the key must be a well-formed PBES2 structure within the limits
 * (QKA_ERR_DECODE, QKA_ERR_PKCS8_UNSUPPORTED otherwise) and the pair rests on the certificate
 * hash the caller found it under.
 * A subject folder that holds the same certificate and a key already: 0 and nothing is written;
 * one that holds another certificate (a renewed one, say): QZV_CM_EXISTS and nothing is written,
 * so a newer key is never replaced by an older one. QKA_ERR_DECODE for a certificate that does not
 * decode, QZV_CM_BAD_ARGUMENT for missing input, QKA_ERR_FILE_WRITE when the store cannot be
 * written. */
int VRQZ_StoreCertKey(const BIN* cert, const BIN* encryptedKey, const char* password);

/* ==== Declared for callers; not provided by this build yet ==================================== */

/* Size of the message buffer of the functions below (terminating zero included). */
#define QZV_CM_MESSAGE_SIZE 1024

/* ---- Tokens ----------------------------------------------------------------------------------- */

/* Logs in to the token in slot of the PKCS#11 module (NULL: the module of location 8) with a PIN
 * asked in a dialog owned by owner. 0 logged in; -2 cancelled; another negative code. */
int VRQZ_LoginPKCS11(HWND owner, const char* module, int slot);

/* ---- Certificate manager operations ----------------------------------------------------------
 * location is a location number (0 hard disk, 1 removable, 2 and 4..8 tokens, 3 provider,
 * 9 phone); source names the drive root, token label or phone service within it (NULL for the
 * hard disk). Lists are appended to and released with VRQZ_FreeCertList. 0 on success, otherwise
 * a negative code with its text in message (QZV_CM_MESSAGE_SIZE bytes; may be NULL). */

/* The certificates (DER) at a location (the hard disk's three lists one after another). */
int VRQZ_ListCerts(int location, const char* source, BIN_LIST* list,
                   char message[QZV_CM_MESSAGE_SIZE]);
/* The roots of the removable drives, ";"-separated, into buf[size]. */
int VRQZ_ListRemovableDrives(char* buf, size_t size);
/* The labels of the tokens of a kind (a location number), ";"-separated, into buf[size]. */
int VRQZ_ListTokens(int kind, char* buf, size_t size);
/* The phone services offered, ";"-separated, into buf[size]. */
int VRQZ_ListPhoneServices(char* buf, size_t size);
/* Deletes the certificate (DER) and its key at a location. */
int VRQZ_DeleteCertKey(int location, const char* source, const BIN* cert,
                       char message[QZV_CM_MESSAGE_SIZE]);
/* Copies the certificate and its key (opened with password) to targetLocation / target. */
int VRQZ_CopyCertKey(int location, const char* source, const BIN* cert, const char* password,
                     int targetLocation, const char* target, char message[QZV_CM_MESSAGE_SIZE]);
/* Exports the certificate and its key (opened with password) as PKCS#12 to path, protected with
 * exportPassword. */
int VRQZ_ExportPkcs12(int location, const char* source, const BIN* cert, const char* password,
                      const char* path, const char* exportPassword,
                      char message[QZV_CM_MESSAGE_SIZE]);
/* Imports the PKCS#12 file at path (opened with password) into targetLocation / target. */
int VRQZ_ImportPkcs12(const char* path, const char* password, int targetLocation,
                      const char* target, char message[QZV_CM_MESSAGE_SIZE]);
/* Re-encrypts the certificate's key from oldPassword to newPassword. */
int VRQZ_ChangeKeyPassword(int location, const char* source, const BIN* cert,
                           const char* oldPassword, const char* newPassword,
                           char message[QZV_CM_MESSAGE_SIZE]);
/* 0 when the certificate's key opens with password and holds the certificate's public key. */
int VRQZ_CheckOwner(const BIN* cert, const char* password, int location, const char* source,
                    char message[QZV_CM_MESSAGE_SIZE]);
/* The CA certificates of a store (1 root, 2 accredited CA, 3 private CA). */
int VRQZ_ListCaStore(int type, BIN_LIST* list, char message[QZV_CM_MESSAGE_SIZE]);

/* ---- Store functions of the elevated broker ---------------------------------------------------
 * Byte arguments are (bytes, length) pairs; a length of 0 means absent. Every function returns 0
 * on success; otherwise its result, with the code in *errorCode and the text in errorText
 * (QZV_CM_MESSAGE_SIZE bytes). DNs are in the toolkit's text form; dnWide is its UTF-16 form. */

/* The two fixed blocks of the key-database format. All members are bytes, so the blocks have no
 * padding; numbers are unsigned 32-bit little-endian in four bytes. */
#define QZV_CERT_INFO_BLOCK_SIZE 5250
#define QZV_KEY_INFO_BLOCK_SIZE 2217

typedef struct QzvCertInfoBlock {
  uint8_t certLength[4];  /* bytes used in cert */
  uint8_t cert[4096];     /* certificate DER */
  char nickname[128];
  char subjectCn[256];
  char issuerCn[256];
  char serial[128];       /* upper-case hexadecimal */
  char notBefore[16];     /* "YYYYMMDDhhmmss" */
  char notAfter[16];
  uint8_t reserved[350];  /* zero */
} QzvCertInfoBlock;

typedef struct QzvKeyInfoBlock {
  uint8_t keyLength[4];   /* bytes used in key */
  uint8_t key[2048];      /* encrypted PKCS#8 */
  uint8_t certHash[32];   /* SHA-256 of the certificate DER the key belongs to */
  char nickname[128];
  uint8_t use;            /* 1 signing, 2 key management */
  uint8_t reserved[4];    /* zero */
} QzvKeyInfoBlock;

/* Stores the signing and key-management pairs and the CA certificates of dn in the user's
 * certificate folder (dirLocation, validity text); overwrite 0 refuses an existing one. */
int VRQZ_PutCertKeyToHard(const char* dn, const uint8_t* signCert, int signCertLength,
                          const uint8_t* signKey, int signKeyLength, const uint8_t* kmCert,
                          int kmCertLength, const uint8_t* kmKey, int kmKeyLength,
                          const uint8_t* caPubs, int caPubsLength, int dirLocation,
                          const char* validity, int overwrite, int* errorCode,
                          char errorText[QZV_CM_MESSAGE_SIZE]);
/* VRQZ_PutCertKeyToHard for the private (second) folder. */
int VRQZ_PutCertKeyToHard_PRI(const char* dn, const uint8_t* signCert, int signCertLength,
                              const uint8_t* signKey, int signKeyLength, const uint8_t* kmCert,
                              int kmCertLength, const uint8_t* kmKey, int kmKeyLength,
                              const uint8_t* caPubs, int caPubsLength, int overwrite,
                              int* errorCode, char errorText[QZV_CM_MESSAGE_SIZE]);
/* Deletes the certificate and key of dn from the user's folder. */
int VRQZ_DeleteCertKeyFromHard(const char* dn, const WCHAR* dnWide, int* errorCode,
                               char errorText[QZV_CM_MESSAGE_SIZE]);
/* VRQZ_DeleteCertKeyFromHard for the private folder. */
int VRQZ_DeleteCertKeyFromHard_PRI(const char* dn, int* errorCode,
                                   char errorText[QZV_CM_MESSAGE_SIZE]);
/* Deletes the certificate and key of dn of a type from the key database. */
int VRQZ30_DeleteCertKeyFromHard(int type, const char* dn, int* errorCode,
                                 char errorText[QZV_CM_MESSAGE_SIZE]);
/* Deletes the key-database certificate of a type by nickname and use. */
int VRQZ30_Delete_Cert(int certType, const char* nickname, int use, int* errorCode,
                       char errorText[QZV_CM_MESSAGE_SIZE]);
/* Deletes the key-database key by nickname and use. */
int VRQZ30_Delete_Key(const char* nickname, int use, int* errorCode,
                      char errorText[QZV_CM_MESSAGE_SIZE]);
/* Writes the certificate of an information block into the key database. */
int VRQZ30_Write_Cert_Block(int certType, const QzvCertInfoBlock* info, int use, int* errorCode,
                            char errorText[QZV_CM_MESSAGE_SIZE]);
/* Writes the key of an information block into the key database. */
int VRQZ30_Write_Key_Block(const QzvKeyInfoBlock* info, int use, int* errorCode,
                           char errorText[QZV_CM_MESSAGE_SIZE]);
/* VRQZ_PutCertKeyToHard on the removable drive root drive. */
int VRQZ_PutCertKeyToFile_Drv(const char* drive, const char* dn, const uint8_t* signCert,
                              int signCertLength, const uint8_t* signKey, int signKeyLength,
                              const uint8_t* kmCert, int kmCertLength, const uint8_t* kmKey,
                              int kmKeyLength, const uint8_t* caPubs, int caPubsLength,
                              int dirLocation, int overwrite, int* errorCode,
                              char errorText[QZV_CM_MESSAGE_SIZE]);
/* VRQZ_PutCertKeyToHard_PRI on the removable drive root drive. */
int VRQZ_PutCertKeyToFile_PRI_Drv(const char* drive, const char* dn, const uint8_t* signCert,
                                  int signCertLength, const uint8_t* signKey, int signKeyLength,
                                  const uint8_t* kmCert, int kmCertLength, const uint8_t* kmKey,
                                  int kmKeyLength, const uint8_t* caPubs, int caPubsLength,
                                  int overwrite, int* errorCode,
                                  char errorText[QZV_CM_MESSAGE_SIZE]);
/* Deletes the certificate and key of dn from the drive. */
int VRQZ_DeleteCertKeyFromFile_Drv(const char* drive, const char* dn, int* errorCode,
                                   char errorText[QZV_CM_MESSAGE_SIZE]);
/* Deletes the certificate and key of dn from the drive's private folder. */
int VRQZ_DeleteCertKeyFromFile_PRI_Drv(const char* drive, const char* dn, int* errorCode,
                                       char errorText[QZV_CM_MESSAGE_SIZE]);
/* Deletes the certificate and key of dn from the drive's key database. */
int VRQZ30_DeleteCertKeyFromFile(const char* drive, const char* dn, int* errorCode,
                                 char errorText[QZV_CM_MESSAGE_SIZE]);
/* Stores a signing certificate and key (checked with password) in the drive's key database. */
int VRQZ30_PutCertKeyToFile2(const char* drive, const BIN* signCert, const BIN* signKey,
                             const char* password, int overwrite, int* errorCode,
                             char errorText[QZV_CM_MESSAGE_SIZE]);
/* Stores a signing certificate and key (checked with password) in the hard-disk key database. */
int VRQZ30_PutCertKeyToHard(const BIN* signCert, const BIN* signKey, const char* password,
                            int overwrite, int* errorCode, char errorText[QZV_CM_MESSAGE_SIZE]);
/* Writes a key (PEM text in key) filed under hash with nickname and use. */
int VRQZ30_Write_Key(const BIN* hash, const BIN* key, const char* nickname, int use,
                     int* errorCode, char errorText[QZV_CM_MESSAGE_SIZE]);
/* Writes a certificate of a type under nickname (checked with password when given). */
int VRQZ30_Write_Cert(int certType, const char* nickname, const BIN* cert, int overwrite,
                      const char* password, int use, int* errorCode,
                      char errorText[QZV_CM_MESSAGE_SIZE]);
/* Links the key filed under hash to the certificate nickname for a use. */
int VRQZ30_Link_Key_Cert(const BIN* hash, const char* nickname, int use, int* errorCode,
                         char errorText[QZV_CM_MESSAGE_SIZE]);
/* Stores phone certificate data of a type for the phone store. 0 or a code. */
int VRQZ_SetMPhoneDataEx(const char* data, int type);

/* ---- The provider record ---------------------------------------------------------------------- */

/* One part of a provider search: the key container, the certificate's subject and DER. */
typedef struct QzvCspCertPart {
  char container[260];
  char subject[1024];
  uint8_t cert[4096];
  int32_t certLength;
} QzvCspCertPart;

/* The result of a provider search for acceptable certificates: found is 1 when a part was
 * filled; sign holds the digitalSignature certificate, km the keyEncipherment one. */
typedef struct QzvCspCertRecord {
  int32_t found;
  QzvCspCertPart sign;
  QzvCspCertPart km;
} QzvCspCertRecord;

/* ==== End of the declared-for-callers block ==================================================== */

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(QzvCertInfoBlock) == QZV_CERT_INFO_BLOCK_SIZE,
              "the certificate-information block is 5250 bytes");
static_assert(sizeof(QzvKeyInfoBlock) == QZV_KEY_INFO_BLOCK_SIZE,
              "the key-information block is 2217 bytes");
static_assert(sizeof(QzvCspCertPart) == 5384, "QzvCspCertPart: 260 + 1024 + 4096 + 4 bytes");
static_assert(sizeof(QzvCspCertRecord) == 10772, "QzvCspCertRecord: found mark and two parts");
#endif
