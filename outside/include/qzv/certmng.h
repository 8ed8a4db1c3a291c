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

#ifdef __cplusplus
} /* extern "C" */
#endif
