/* Records that the session manager hands to the secure-channel and certificate libraries.
 *
 * UserInfo (8212 bytes): the secrets and options of one connect request; the session table keeps
 * a copy per slot (then with the secrets encrypted under the session key).
 * CertContext (2232 bytes): the certificate context of one connect; the user-certificate callback
 * keeps the location and the "phone data" of a token or phone selection in it, and the
 * certificate library sets its last two members.
 * CallbackRecord (24 bytes): three entry points of the certificate library for keys held
 * outside the process (provider and token keys).
 *
 * The layouts are fixed byte for byte. All members are naturally aligned, so no padding appears:
 *   UserInfo    = 1024 + 3 x 4 + 3 x 1024 + 2 x 4 + 4096                   = 8212
 *   CertContext = 4 + 4 + 2048 + 128 + 32 (ends on an 8-byte boundary: 2216)
 *                 + 2 entry points x 8 (LP64 pointers)                     = 2232
 *   CallbackRecord = 3 entry points x 8 (LP64 pointers)                     = 24
 * The record owner zeroes a record before use and wipes it when done; text members are
 * zero-terminated inside their arrays. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qzv/bin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text limits of the records (array sizes, terminating zero included). */
#define QZV_USERINFO_TEXT 1024
#define QZV_USERINFO_OPTION7 4096
#define QZV_CERTCTX_PHONE_DATA 2048
#define QZV_CERTCTX_SESSION_NAME 128
#define QZV_CERTCTX_RESERVED 32

typedef struct UserInfo {
  char password[QZV_USERINFO_TEXT];  /* certificate password; in a slot: ENCPWD */
  int32_t option3;                   /* SECOPTION field 3 */
  int32_t option2;                   /* SECOPTION field 2 */
  int32_t option1;                   /* SECOPTION field 1 (1 for "TRUE") */
  char pin[QZV_USERINFO_TEXT];       /* IC-card PIN; in a slot: ENCICCARDPWD */
  char randomKey[QZV_USERINFO_TEXT]; /* key material of a phone or token selection; ENCRANDKEY */
  char option6[QZV_USERINFO_TEXT];   /* SECOPTION field 6 */
  int32_t secOption;                 /* SECOPTION field 4, a bit set */
  int32_t option5;                   /* SECOPTION field 5 */
  char option7[QZV_USERINFO_OPTION7]; /* SECOPTION field 7 */
} UserInfo;

struct CertContext;

/* Signs with a key that the certificate library holds for this context (token or phone key).
 * hashAlg uses the toolkit's hash numbers; the signature is allocated by the library and
 * released with QKA_free. 0 or a negative code. */
typedef int (*CertContextSignFn)(struct CertContext* context, int hashAlg, const uint8_t* data,
                                 uint32_t length, BIN* signature);
/* Releases what the certificate library keeps for this context. */
typedef void (*CertContextReleaseFn)(struct CertContext* context);

typedef struct CertContext {
  int32_t location;                             /* certificate location code, -1 for none */
  uint32_t phoneDataLength;                     /* bytes used in phoneData */
  uint8_t phoneData[QZV_CERTCTX_PHONE_DATA];    /* phone data / token reference of the selection */
  char sessionName[QZV_CERTCTX_SESSION_NAME];   /* session name the context belongs to */
  uint8_t reserved[QZV_CERTCTX_RESERVED];       /* zero */
  CertContextSignFn sign;                       /* set by the certificate library */
  CertContextReleaseFn release;                 /* set by the certificate library */
} CertContext;

/* Entry points for keys held outside the process (provider and token keys). open_key finds the
 * key named by a reference text and returns a handle; sign signs with it (hash numbers of the
 * toolkit; the signature is released with QKA_free); close_key releases the handle. 0 or a
 * negative code. */
typedef int (*CallbackOpenKeyFn)(const char* reference, void** key);
typedef int (*CallbackSignFn)(void* key, int hashAlg, const uint8_t* data, uint32_t length,
                              BIN* signature);
typedef void (*CallbackCloseKeyFn)(void* key);

typedef struct CallbackRecord {
  CallbackOpenKeyFn open_key;
  CallbackSignFn sign;
  CallbackCloseKeyFn close_key;
} CallbackRecord;

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(UserInfo) == 8212, "UserInfo is 8212 bytes");
static_assert(offsetof(UserInfo, option3) == 1024 && offsetof(UserInfo, pin) == 1036 &&
                  offsetof(UserInfo, randomKey) == 2060 && offsetof(UserInfo, option6) == 3084 &&
                  offsetof(UserInfo, secOption) == 4108 && offsetof(UserInfo, option5) == 4112 &&
                  offsetof(UserInfo, option7) == 4116,
              "UserInfo members in their fixed order");
static_assert(sizeof(CertContext) == 2232, "CertContext is 2232 bytes");
static_assert(offsetof(CertContext, sign) == 2216 && offsetof(CertContext, release) == 2224,
              "the certificate library's entry points are the last two members");
static_assert(sizeof(CallbackRecord) == 24, "CallbackRecord is three entry points");
#else
_Static_assert(sizeof(UserInfo) == 8212, "UserInfo is 8212 bytes");
_Static_assert(sizeof(CertContext) == 2232, "CertContext is 2232 bytes");
_Static_assert(sizeof(CallbackRecord) == 24, "CallbackRecord is three entry points");
#endif
