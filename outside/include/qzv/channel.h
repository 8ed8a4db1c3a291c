/* The secure-channel library QzvSSL: key text, the data protection line over a cipher
 * specification, and the secure channel itself: the client context, the session object, the
 * handshake with a gateway directly over a socket or through HTTP, and the session record the
 * channel leaves with its owner.
 *
 * Key text (one line of at most QZV_KEY_TEXT_MAX characters):
 *   - plain:     upper-case hexadecimal of the bytes (EncodeKeyPlain);
 *   - protected: "*" + base64url without padding of
 *                nonce (12) || AES-256-GCM(K_kt, nonce, bytes, AAD "QZKT1" || u8(n)) || tag (16),
 *                K_kt = HKDF-SHA-256(per-user local secret, info "QZV1 key text")
 *                (EncodeKeyProtected); only processes of the same user can open it.
 *   DecodeKeyText reads both forms back.
 *
 * Data protection line (VRQZ_Encrypt_Base64, deterministic authenticated encryption): for plain
 * bytes X of length n, M = 16 when the specification's hash number is 1, else 20,
 *   T    = HMAC-SHA-256(mac_key || init_vector,
 *                        "QZV1|" || u8(block) || u8(M) || u64be(n) || X)[0..M)
 *   C    = CBC(first 16 or 32 bytes of key, IV = T[0..16), PKCS#7(X))
 *   line = Base64(C) "." Base64(T)   (standard alphabet with "=", no line breaks)
 * Its length is exactly 4 * (ceil(L/3) + floor(M/3)) + 5 with L = (floor(n/16) + 1) * 16, so an
 * announced body length is the true one.
 * Identical plain texts under one key set give identical lines, and a line is not bound to its
 * position: limits of the wire format.
 *
 * Ownership: texts and byte buffers handed out are released with VRSSL_Free, which wipes them.
 * On failure an output pointer is set to NULL and nothing is allocated. */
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

/* ---- Cipher specification (the file control's m_spec) -------------------------------------- */

/* Sizes of the three key buffers of a specification and of a channel key set. */
#define QZV_MAC_KEY_SIZE 20
#define QZV_KEY_SIZE 40
#define QZV_INIT_VECTOR_SIZE 40

/* Algorithm number that marks a specification as not filled yet (its initial value). */
#define QZV_ALGORITHM_NOT_SET 255

/* The cipher specification: the block and hash algorithm numbers of a session (block 1 AES-128,
 * 2 ARIA-128, 3 Camellia-128, 6 ARIA-256, 7 Camellia-256, 8 AES-256; hash 1 MD5 ... 5 SHA-512,
 * of which only the tag length follows: 16 bytes for 1, else 20) and one key set. The three
 * buffers belong to the owner (allocated with the toolkit's allocator) and hold at least
 * QZV_MAC_KEY_SIZE, QZV_KEY_SIZE and QZV_INIT_VECTOR_SIZE bytes; the library only reads them. */
typedef struct CipherSpec {
  uint8_t block_algorithm;
  uint8_t hash_algorithm;
  uint8_t* mac_key;
  uint8_t* key;
  uint8_t* init_vector;
} CipherSpec;

/* ---- Data protection line ------------------------------------------------------------------ */

/* Largest plain input of one line (64 MiB): a sanity bound, far above any block a caller sends. */
#define QZV_LINE_MAX_PLAIN ((size_t)1 << 26)

/* Results. Decryption reports every failure (malformed line, wrong tag length, bad padding, a tag
 * that does not match, an unusable specification) with the one code QZV_LINE_FAILED. */
#define QZV_LINE_FAILED (-7301)       /* decryption: the line is not valid under this key set */
#define QZV_LINE_BAD_SPEC (-7302)     /* encryption: algorithm not set or unknown, key missing */
#define QZV_LINE_BAD_ARGUMENT (-7303) /* encryption: missing output, missing input, n too large */
#define QZV_LINE_NO_MEMORY (-7304)    /* encryption: the text could not be allocated */

/* Encrypts n plain bytes (plain may be NULL when n is 0) into one zero-terminated line in *text.
 * 0 or QZV_LINE_BAD_SPEC / QZV_LINE_BAD_ARGUMENT / QZV_LINE_NO_MEMORY. */
int VRQZ_Encrypt_Base64(const CipherSpec* spec, const uint8_t* plain, size_t n, char** text);

/* Decrypts a line (zero-terminated; nothing may follow it) into *bytes and *n; the buffer has one
 * extra zero byte behind the n plain bytes. 0 or QZV_LINE_FAILED, with no output. */
int VRQZ_Decrypt_Base64(const CipherSpec* spec, const char* text, uint8_t** bytes, size_t* n);

/* Releases (after wiping) a text or buffer of this library; NULL is accepted. */
void VRSSL_Free(void* p);

/* ---- Key text ------------------------------------------------------------------------------- */

/* Longest key text and the buffer that holds it with its terminating zero. */
#define QZV_KEY_TEXT_MAX 123
#define QZV_KEY_TEXT_SIZE 124
/* Most bytes one key text can carry: 61 as plain text, 63 as protected text. */
#define QZV_KEY_TEXT_MAX_PLAIN_BYTES 61
#define QZV_KEY_TEXT_MAX_PROTECTED_BYTES 63

/* Results of the encoders and of DecodeKeyText. */
#define QZV_KEYTEXT_BAD_TEXT (-1)  /* encoders: bad argument; decoder: not a key text */
#define QZV_KEYTEXT_TOO_SMALL (-2) /* decoder: the bytes do not fit the caller's buffer */
#define QZV_KEYTEXT_NO_SECRET (-3) /* the per-user local secret could not be read or made */

/* Plain key text of n bytes (n <= 61) into out: 0 or QZV_KEYTEXT_BAD_TEXT. */
int EncodeKeyPlain(const uint8_t* bytes, size_t n, char out[QZV_KEY_TEXT_SIZE]);

/* Protected key text of n bytes (n <= 63) into out: 0, QZV_KEYTEXT_BAD_TEXT or
 * QZV_KEYTEXT_NO_SECRET. Each call draws a fresh nonce, so texts of the same bytes differ. */
int EncodeKeyProtected(const uint8_t* bytes, size_t n, char out[QZV_KEY_TEXT_SIZE]);

/* Key text back to bytes: a leading "*" means protected text, anything else must be
 * even-length hexadecimal (either case). Writes the bytes into out (capacity cap) and returns
 * their number, QZV_KEYTEXT_BAD_TEXT (also for protected text this user's secret does not
 * open), QZV_KEYTEXT_TOO_SMALL or QZV_KEYTEXT_NO_SECRET. */
int DecodeKeyText(const char* text, uint8_t* out, size_t cap);

/* ---- The session record a channel leaves with its owner -------------------------------------- */

/* One key set of a session: MAC key, key and initialisation vector. */
typedef struct KeySet {
  uint8_t mac[QZV_MAC_KEY_SIZE];
  uint8_t key[QZV_KEY_SIZE];
  uint8_t iv[QZV_INIT_VECTOR_SIZE];
} KeySet;

#define QZV_SESSION_SID_SIZE 128
#define QZV_SESSION_CERT_TEXT_SIZE 8192
#define QZV_SESSION_NAME_TEXT_SIZE 1024
#define QZV_SESSION_PASSWORD_SIZE 1024

/* A secure session as its owner sees it: a plain record the owner may read and write (the
 * library keeps no pointer into it beyond a handshake call). Texts are zero-terminated; the
 * certificates are Base64 DER text, names in the toolkit's text form. priv belongs to the
 * library (the TLS objects are released as soon as a handshake ends).
 * After an established handshake: the block and hash numbers of the chosen suite pair,
 * secretAlgorithm 8, both key sets, the TLS client and server randoms, the session id
 * (sidLength characters), the user certificate with its subject and issuer when one was sent
 * (else empty texts), the server certificate and subject, startTime (this computer's clock at
 * completion), userInfoFlag 1 exactly when a client certificate was sent and the gateway
 * accepted it, and the password of the certificate selection. */
typedef struct ChannelSession {
  int8_t blockAlgorithm;
  int8_t hashAlgorithm;
  int8_t secretAlgorithm; /* block number used to encrypt the user's kept secrets */
  KeySet server;
  KeySet client;
  uint8_t clientRandom[32];
  uint8_t serverRandom[32];
  int32_t sidLength;
  char sid[QZV_SESSION_SID_SIZE];
  char userCert[QZV_SESSION_CERT_TEXT_SIZE];
  char userSubject[QZV_SESSION_NAME_TEXT_SIZE];
  char userIssuer[QZV_SESSION_NAME_TEXT_SIZE];
  char serverCert[QZV_SESSION_CERT_TEXT_SIZE];
  char serverSubject[QZV_SESSION_NAME_TEXT_SIZE];
  int64_t startTime; /* seconds since 1970 */
  int32_t userInfoFlag;
  char password[QZV_SESSION_PASSWORD_SIZE]; /* wiped by the owner after a connect */
  struct {
    int32_t shared;
  } inner;
  void* priv;
} ChannelSession;

/* ---- The secure channel --------------------------------------------------------------------- */

/* A connect opens a session with a gateway: TLS 1.3, then a setup exchange inside TLS that
 * carries the path, the suite pairs, the shared flag, the MAC-check flag and the version bytes
 * and returns the session id and the chosen pair; both key sets come from the TLS
 * keying-material exporter. Either directly over a TCP socket the caller connected, or message
 * by message through the caller's HTTP transport (each request one POST of a text, each answer
 * a text of at most QZV_HTTP_RESPONSE_SIZE bytes).
 *
 * The gateway's certificate is first checked against the gateway host (its subjectAltName, or
 * its common name when it has none; setting "GatewayNameCheck", on by default) and then handed
 * to verify_cert_callback. When the gateway asks for a client certificate, user_cert_callback
 * supplies it. Both callbacks run on the thread of the handshake, inside it.
 *
 * Time: each wait for the gateway's bytes on the direct way lasts at most the setting
 * "SocketTimeout" (30 s); the whole handshake at most the client's handshake seconds. Time the
 * owner spends in the callbacks (dialogs) counts against neither.
 *
 * Result codes of the handshakes: */
#define QZV_CHANNEL_ESTABLISHED 0
#define QZV_CHANNEL_NO_RECORD (-90)         /* direct: nothing valid before end of stream/timeout */
#define QZV_CHANNEL_NOT_OUR_PROTOCOL (-91)  /* direct: the first bytes are not a TLS record */
#define QZV_CHANNEL_PATH_NOT_OFFERED (-20)  /* refused: path or service not offered */
#define QZV_CHANNEL_GATEWAY_BUSY (-21)      /* refused: busy or too many sessions */
/* -141 .. -152: refused by the gateway (client certificate required, not trusted, expired,
 * revoked, not allowed for the site, signature invalid, version not supported, no common suite
 * pair, handshake too long at the gateway, internal error, session limit, request malformed). */
#define QZV_CHANNEL_REFUSAL_FIRST (-152)
#define QZV_CHANNEL_REFUSAL_LAST (-141)
#define QZV_CHANNEL_NO_CERTIFICATE (-110)     /* the user gave no certificate (cancelled) */
#define QZV_CHANNEL_SERVER_REJECTED (-120)    /* host-name mismatch or verify_cert_callback */
#define QZV_CHANNEL_PROTOCOL_FAILURE (-130)   /* TLS or protocol failure, unparsable HTTP answer */
#define QZV_CHANNEL_LOCAL_FAILURE (-140)      /* memory, randomness, the key could not be used */
/* -200 .. -204: failures of the caller's HTTP transport, passed through. */

/* The channel client context (opaque). */
typedef struct CSSLClient CSSLClient;

/* The token record of a connect: the key of a security token (location 4) as the user-certificate
 * callback passes it back. keyId holds keyIdLength bytes (the PKCS#11 CKA_ID); the four texts are
 * zero-terminated: module path, token label, key label and the PIN (wiped by the library). */
#define QZV_TOKEN_KEY_SIZE 4096
#define QZV_TOKEN_TEXT_SIZE 128
typedef struct TokenRecord {
  uint8_t keyId[QZV_TOKEN_KEY_SIZE];
  int32_t keyIdLength;
  char modulePath[QZV_TOKEN_TEXT_SIZE];
  char tokenLabel[QZV_TOKEN_TEXT_SIZE];
  char keyLabel[QZV_TOKEN_TEXT_SIZE];
  char pin[QZV_TOKEN_TEXT_SIZE];
} TokenRecord;

/* What the channel hands through the user-certificate callback to the selection dialog: the third
 * member goes to the dialog and is released afterwards through the certificate library. */
typedef struct ChannelDialogHandOver {
  void* reserved1;
  void* reserved2;
  void* dialogData;
} ChannelDialogHandOver;

/* Size of the response buffer of ChannelHttpTransport. */
#define QZV_HTTP_RESPONSE_SIZE 8192

/* user_cert_callback: called only when the gateway asks for a client certificate, with (in order)
 * the gateway's acceptable CA names (DER, handed to the dialog), out certificate, out private key,
 * out location code, out provider key handle (NULL on entry), the token record, the connect's
 * CertContext and UserInfo, the site identification ("host:port" of the gateway), the hand-over
 * record and the two password-attempt limits. 1 when a certificate is supplied, else the
 * dialog's nonzero cancel value (the handshake then fails with -110).
 * The certificate and key objects handed back belong to the library from then on (it releases
 * them). Keys of this build are file keys; a selection of location 3, 4 or 10 (keys held
 * outside the process) ends the handshake with -140, as does a key that does not match the
 * certificate. The UserInfo password is copied into the session's password buffer. */
typedef int (*ChannelUserCertCallback)(const BIN_LIST* caNames, QKA_X509** cert, QKA_PKEY** key,
                                       uint8_t* location, void** providerKey, TokenRecord* token,
                                       CertContext* certContext, UserInfo* userInfo,
                                       const char* siteId, ChannelDialogHandOver* handOver,
                                       int passwordLimit, int pinLimit);

/* verify_cert_callback: the gateway's certificate (DER), after the host-name check. 1 accepts,
 * -1 rejects (the handshake then fails with -120). Without a callback every certificate is
 * rejected. */
typedef int (*ChannelVerifyCertCallback)(const BIN* der);

/* HttpTransport: POSTs request to server:port/object and puts the answer into response (zeroed,
 * QZV_HTTP_RESPONSE_SIZE bytes). 0 with the answer; -200 no Internet session, -201 no connection,
 * -202 no request, -204 no usable answer. */
typedef int (*ChannelHttpTransport)(const char* server, int port, const char* object,
                                    const char* request, char response[QZV_HTTP_RESPONSE_SIZE]);

/* The client context from suites (count pairs of bytes, 2 * count bytes, offered in order;
 * 1 <= count <= 64), count, the handshake time limit in seconds (300), the protocol version
 * bytes (3, 1; reported to the gateway) and the two certificate callbacks. NULL on failure.
 * A context may be used by several threads at once. */
CSSLClient* CSSLClient_New(const uint8_t* suites, int count, int handshakeSeconds,
                           uint8_t versionMajor, uint8_t versionMinor,
                           ChannelUserCertCallback userCertCallback,
                           ChannelVerifyCertCallback verifyCertCallback);

/* Sets the MAC-check flag (0/1, reported to the gateway; no check is ever skipped) and the two
 * password-attempt limits (handed to user_cert_callback) for the sessions made from now on.
 * 0, or -140 for a NULL client. */
int CSSLClient_SetConnectOptions(CSSLClient* client, int macCheck, int passwordLimit,
                                 int pinLimit);

/* Releases the client context; NULL is accepted. Sessions made from it stay usable. */
void CSSLClient_Free(CSSLClient* client);

/* A session object for one handshake from client; the slot's previous session (only read, never
 * kept or freed, and not used for resumption: each connect is a full handshake; NULL for none);
 * the gateway host as received in the session value, before name resolution (at most 255 bytes:
 * the host-name check and, when it is a name and not an address, the TLS server name use it on
 * both ways); the gateway path (at most 1023 bytes, no CR or LF); a connected socket (-1 for the
 * HTTP way; never closed by the library); and the connect's UserInfo, CertContext and
 * CallbackRecord (kept for the handshake, handed to user_cert_callback). The caller sets
 * inner.shared before the handshake. NULL on failure. */
ChannelSession* ChannelSession_New(CSSLClient* client, const ChannelSession* previous,
                                   const char* host, const char* path, int socketFd,
                                   UserInfo* userInfo, CertContext* certContext,
                                   CallbackRecord* callbacks);

/* The handshake over the session's socket (left open). 0 established; -90/-91 the direct way is
 * unusable (try HTTP); any other negative result is final. One handshake per session object. */
int ChannelSession_HandshakeSocket(ChannelSession* session);

/* The handshake through transport to host:port, object path = the session's path. 0 established;
 * -20, -21, -152..-141 refused by a reachable gateway; any other negative result (-110, -120,
 * -130, -140, -200..-204): try the next port. Never > 0. One handshake per session object. */
int ChannelSession_HandshakeHttp(ChannelSession* session, const char* host, int port,
                                 ChannelHttpTransport transport);

/* Wipes the key sets and the password, then releases the session; NULL is accepted. */
void ChannelSession_Free(ChannelSession* session);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
static_assert(sizeof(CipherSpec) == 32, "CipherSpec: two algorithm bytes and three buffers");
static_assert(sizeof(KeySet) == 100, "KeySet: MAC key 20, key 40, initialisation vector 40");
static_assert(offsetof(ChannelSession, server) == 3 && offsetof(ChannelSession, client) == 103,
              "ChannelSession: key sets follow the three algorithm bytes");
static_assert(offsetof(ChannelSession, sidLength) == 268 && offsetof(ChannelSession, sid) == 272,
              "ChannelSession: session id after the randoms");
static_assert(offsetof(ChannelSession, startTime) == 19856 &&
                  offsetof(ChannelSession, password) == 19868 &&
                  offsetof(ChannelSession, inner) == 20892 &&
                  offsetof(ChannelSession, priv) == 20896,
              "ChannelSession: layout of the owner's fields");
static_assert(sizeof(ChannelSession) == 20904, "ChannelSession: size of the owner's record");
static_assert(sizeof(TokenRecord) == 4612,
              "TokenRecord: key bytes 4096, their length, four texts of 128 bytes");
#endif
