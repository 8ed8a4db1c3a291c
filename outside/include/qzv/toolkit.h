/* The PKI toolkit's core functions: byte buffers and lists, the allocator, hex, Base64 and PEM
 * codecs, hashing, symmetric encryption, random bytes, whole-file writes and copies, the cipher
 * module checks and the last error reason.
 *
 * Modules (all bound by name):
 *   QorixIO_v20     QKA_BIN_*, QKA_BIN_LIST_*, QKA_malloc/calloc/free/MemFree, bin2str, str2bin,
 *                   bin2strl, strl2bin, QKA_Base64_Encode/Decode, QKA_PemToBin, QKA_BinToPem,
 *                   QKA_CopyFile, QKA_File_WriteBin, QKA_GetErrReason
 *   QorixCrypto_v20 QKA_Hash, QKA_Encryption, QKA_Decryption
 *   QorixCSP_v20    QKA_CSP_GenerateRandom
 *   OlvanePKIX_v4   QKA_NEAT_SetPath, QKA_NES_SetPath
 *
 * Ownership: every buffer a function hands out (a BIN's data, a text) comes from the toolkit's
 * allocator and is released with QKA_free (QKA_MemFree is the same), or with QKA_BIN_Reset /
 * QKA_BIN_Free / QKA_BIN_LIST_Reset for BIN and lists; all of them wipe the bytes first.
 * A BIN passed as an output must be empty ({0, NULL}) or hold a buffer of this toolkit: its old
 * buffer is released before the result is stored. On failure an output BIN is left empty and an
 * output pointer is set to NULL.
 *
 * Results: 0 on success, otherwise one of the negative QKA_ERR_* codes below (QKA_CopyFile adds a
 * positive result for "same file"). The failing call records a reason text for its thread, which
 * QKA_GetErrReason returns.
 *
 * Paths are Windows-form paths ("C:\...") and go through the platform's path mapping. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qz/plat/wintypes.h"
#include "qzv/bin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Result codes ------------------------------------------------------------------------ */
enum {
  QKA_OK = 0,
  QKA_ERR_ARGUMENT = -4001,          /* missing or malformed argument */
  QKA_ERR_MEMORY = -4002,            /* allocation failed or a size exceeds its limit */
  QKA_ERR_UNKNOWN_ALGORITHM = -4003, /* block or hash number not in the table */
  QKA_ERR_KEY_LENGTH = -4004,        /* key shorter than the algorithm needs */
  QKA_ERR_IV_LENGTH = -4005,         /* initialisation vector shorter than 16 bytes */
  QKA_ERR_UNSUPPORTED = -4006,       /* padding or mode value not supported */
  QKA_ERR_CRYPTO = -4007,            /* the cryptographic library failed */
  QKA_ERR_DECRYPT = -4008,           /* cipher text of a wrong length, or bad padding */
  QKA_ERR_ENCODING = -4009,          /* text is not valid hex, Base64 or PEM */
  QKA_ERR_FILE_READ = -4010,         /* source missing, unreadable or not a file */
  QKA_ERR_FILE_WRITE = -4011,        /* target could not be written */
  QKA_ERR_NOT_FOUND = -4012,         /* a cipher module is not in the given folder */
  QKA_ERR_RANDOM = -4013             /* the random generator failed */
};

/* --- Algorithm numbers ------------------------------------------------------------------- */
/* Block algorithms: CBC with 16-byte blocks; the key is the first 16 or 32 bytes of the key
 * buffer given. 255 means "not set" and is refused like any other unknown number. */
enum {
  QKA_BLOCK_AES128 = 1,
  QKA_BLOCK_ARIA128 = 2,
  QKA_BLOCK_CAMELLIA128 = 3,
  QKA_BLOCK_ARIA256 = 6,
  QKA_BLOCK_CAMELLIA256 = 7,
  QKA_BLOCK_AES256 = 8,
  QKA_BLOCK_NOT_SET = 255
};

/* Hash algorithms. */
enum {
  QKA_HASH_MD5 = 1,    /* 16 bytes */
  QKA_HASH_SHA1 = 2,   /* 20 bytes */
  QKA_HASH_SHA256 = 3, /* 32 bytes */
  QKA_HASH_SHA384 = 4, /* 48 bytes */
  QKA_HASH_SHA512 = 5  /* 64 bytes */
};

/* Padding and mode parameters of QKA_Encryption / QKA_Decryption. */
enum { QKA_PAD_PKCS7 = 0 };
enum { QKA_MODE_CBC = 2 };

/* The key record of QKA_Encryption / QKA_Decryption: the block number the key belongs to (used
 * when the call's algorithm parameter is 0) and the key bytes. */
typedef struct QKA_SYMKEY {
  int32_t algorithm;
  BIN key;
} QKA_SYMKEY;

/* --- BIN and lists (QorixIO_v20) ----------------------------------------------------------- */

/* A new empty BIN, released with QKA_BIN_Free; NULL when memory is short. */
BIN* QZ_STDCALL QKA_BIN_New(void);
/* Replaces bin's content with a copy of length bytes of data (data may point into bin itself).
 * length 0 leaves bin empty. */
int QZ_STDCALL QKA_BIN_Set(BIN* bin, const unsigned char* data, uint32_t length);
/* Replaces dst's content with a copy of src's. */
int QZ_STDCALL QKA_BIN_Copy(BIN* dst, const BIN* src);
/* Wipes and releases bin's buffer and leaves it empty. NULL is accepted. */
void QZ_STDCALL QKA_BIN_Reset(BIN* bin);
/* QKA_BIN_Reset, then releases a BIN from QKA_BIN_New. NULL is accepted. */
void QZ_STDCALL QKA_BIN_Free(BIN* bin);
/* Appends a copy of item to list (at most QKA_BIN_LIST_MAX items). */
int QZ_STDCALL QKA_BIN_LIST_Add(BIN_LIST* list, const BIN* item);
/* Resets every item, releases the array and leaves the list empty. NULL is accepted. */
void QZ_STDCALL QKA_BIN_LIST_Reset(BIN_LIST* list);

enum { QKA_BIN_LIST_MAX = 65536 };

/* --- Allocator (QorixIO_v20) --------------------------------------------------------------- */

/* Buffers of the toolkit's allocator; NULL when memory is short. QKA_calloc zeroes and checks
 * count * size for overflow. QKA_free and QKA_MemFree wipe the whole buffer before releasing it;
 * NULL is accepted. */
void* QZ_STDCALL QKA_malloc(size_t size);
void* QZ_STDCALL QKA_calloc(size_t count, size_t size);
void QZ_STDCALL QKA_free(void* p);
void QZ_STDCALL QKA_MemFree(void* p);

/* --- Text codecs (QorixIO_v20) ------------------------------------------------------------- */

/* Upper-case hexadecimal text of in's bytes (zero-terminated, allocated). */
int QZ_STDCALL bin2str(const BIN* in, char** text);
/* The bytes of a hexadecimal text (either case, even length) into out. */
int QZ_STDCALL str2bin(const char* text, BIN* out);
/* Lower-case hexadecimal text of length bytes at data (zero-terminated, allocated). */
int QZ_STDCALL bin2strl(const unsigned char* data, uint32_t length, char** text);
/* The bytes of the first textLength characters of a hexadecimal text (either case); *data is
 * allocated with one zero byte behind the bytes. */
int QZ_STDCALL strl2bin(const char* text, uint32_t textLength, unsigned char** data,
                        uint32_t* length);
/* Base64 (standard alphabet, "=" padding, no line breaks) of in's bytes (allocated text). */
int QZ_STDCALL QKA_Base64_Encode(const BIN* in, char** text);
/* The bytes of a Base64 text (standard alphabet with padding; blanks and line breaks are
 * skipped) into out. */
int QZ_STDCALL QKA_Base64_Decode(const char* text, BIN* out);

/* The DER bytes of a PEM text into out: the first "-----BEGIN x-----" ... "-----END x-----"
 * block, or, when the text has no BEGIN line, the whole text read as the Base64 body. */
int QZ_STDCALL QKA_PemToBin(const char* pem, BIN* der);
/* PEM text of der under the label given ("CERTIFICATE", "PRIVATE KEY", ...): 64-character lines
 * ending in "\n" (allocated text). */
int QZ_STDCALL QKA_BinToPem(const BIN* der, const char* label, char** pem);

/* --- Files (QorixIO_v20) ------------------------------------------------------------------- */

/* Copies the file src to dst (replacing dst as a whole, never in place). Result: negative on
 * failure, 0 when copied, 1 when nothing was copied because src and dst are the same file
 * (through links, case or any other spelling of the path). */
int QZ_STDCALL QKA_CopyFile(const char* src, const char* dst);
/* Writes content as the whole file at path: a temporary file beside it is written, flushed and
 * renamed over it, so a reader sees the old or the new content and nothing else. The folder
 * must exist. */
int QZ_STDCALL QKA_File_WriteBin(const char* path, const BIN* content);

/* --- Errors (QorixIO_v20) ------------------------------------------------------------------ */

/* The reason text for code: the calling thread's last recorded reason when it was recorded for
 * this code, else the general text of the code. Never NULL; valid until the thread's next call. */
const char* QZ_STDCALL QKA_GetErrReason(int code);

/* --- Hashing and symmetric encryption (QorixCrypto_v20) ------------------------------------ */

/* The digest of in's bytes under hash number alg into out. */
int QZ_STDCALL QKA_Hash(int alg, const BIN* in, BIN* out);

/* CBC encryption / decryption of in into out. The block number is algorithm, or key->algorithm
 * when algorithm is 0; the key is the first 16 or 32 bytes of key->key and the IV the first 16
 * bytes of iv. padding must be QKA_PAD_PKCS7 and mode QKA_MODE_CBC. The decrypted bytes are
 * followed by one zero byte (not counted), so a decrypted text can be read as a C string. */
int QZ_STDCALL QKA_Encryption(BIN* out, const BIN* in, const QKA_SYMKEY* key, const BIN* iv,
                              int padding, int algorithm, int mode);
int QZ_STDCALL QKA_Decryption(BIN* out, const BIN* in, const QKA_SYMKEY* key, const BIN* iv,
                              int padding, int algorithm, int mode);

/* --- Random bytes (QorixCSP_v20) ----------------------------------------------------------- */

/* length (0 to QKA_RANDOM_MAX) bytes from the system's cryptographic generator into out. */
int QZ_STDCALL QKA_CSP_GenerateRandom(int length, unsigned char* out);

enum { QKA_RANDOM_MAX = 1 << 20 };

/* --- Cipher modules (OlvanePKIX_v4) -------------------------------------------------------- */

/* 0 when "QorixNEAT_v20.dll" (QKA_NEAT_SetPath) or "QorixNES_v20.dll" (QKA_NES_SetPath) is a
 * file in folder, which then becomes the module's folder; QKA_ERR_NOT_FOUND otherwise. The
 * suite offers the cipher suites of a module only when its call returns 0. */
int QZ_STDCALL QKA_NEAT_SetPath(const char* folder);
int QZ_STDCALL QKA_NES_SetPath(const char* folder);

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(QKA_SYMKEY) == 24, "QKA_SYMKEY is a 32-bit number and a BIN");
#endif
