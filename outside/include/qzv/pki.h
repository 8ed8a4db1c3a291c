/* Certificates, names, keys and path validation of the PKI toolkit and the utility library.
 *
 * Modules: QorixPKC_v20 (certificate objects, names, path validation), QorixASN_v20 (decoding),
 * QorixPKCS8_v20 (private keys), QzvUtil (issuer kind, error texts, root lists; bound by
 * ordinal where an ordinal is given below).
 *
 * Names are in the toolkit's text form: the attributes in RFC 4514 order (most specific first,
 * so an e-mail attribute comes first and the country last), "attr=value" pairs separated by ","
 * without blanks, multi-valued attributes joined with "+", values in UTF-8 as they are (only the
 * characters RFC 4514 requires are escaped with "\").
 *
 * Ownership: texts and buffers returned through pointers come from the toolkit's allocator and
 * are released with QKA_free (BIN_LIST contents with QKA_BIN_LIST_Reset). Objects (QKA_X509,
 * QKA_PKEY, QKA_PDU) are released with their own free function, which accepts NULL.
 * Every function returns 0 on success or one of the negative codes below, unless it says
 * otherwise. All functions are safe to call from several threads. */
#pragma once

#include <stdint.h>

#include "qzv/bin.h"
#include "qzv/toolkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Result codes ---------------------------------------------------------------------------- */

/* The toolkit's general codes (qzv/toolkit.h) apply as well: QKA_ERR_ARGUMENT for a missing
 * argument, empty input or a buffer size < 1, QKA_ERR_MEMORY, QKA_ERR_FILE_READ and
 * QKA_ERR_FILE_WRITE. */
#define QKA_ERR_DECODE (-4201)            /* the bytes are not a certificate / key structure */
#define QKA_ERR_RDN_NOT_FOUND (-4202)     /* QKA_ExtractRDN: no such attribute */
#define QKA_ERR_BUFFER_TOO_SMALL (-4203)  /* the text does not fit the caller's buffer */
#define QKA_ERR_PKCS8_PASSWORD (-4204)    /* the key does not decrypt with this password */
#define QKA_ERR_PKCS8_UNSUPPORTED (-4205) /* not PBES2, or parameters beyond the limits */
#define QKA_ERR_UNKNOWN_CODE (-4206)      /* VRQZ_GetVerifyErrorText: not a path-validation code */

/* Path validation results (QKA_VerifyCertPathEx); their texts come from VRQZ_GetVerifyErrorText. */
#define QKA_VERIFY_NOT_REQUESTED (-4101)   /* option 0x0008 not given: the path was not checked */
#define QKA_VERIFY_UNTRUSTED (-4102)       /* no path to an accepted trust root */
#define QKA_VERIFY_EXPIRED (-4103)         /* a certificate of the path has expired */
#define QKA_VERIFY_NOT_YET_VALID (-4104)   /* a certificate of the path is not valid yet */
#define QKA_VERIFY_REVOKED (-4105)         /* a certificate of the path is revoked */
#define QKA_VERIFY_CRL_UNAVAILABLE (-4106) /* no usable CRL for a certificate of the path */
#define QKA_VERIFY_POLICY (-4107)          /* the required certificate policy is missing */
#define QKA_VERIFY_SIGNATURE (-4108)       /* a signature of the path does not verify */
#define QKA_VERIFY_CHAIN_INVALID (-4109)   /* a CA certificate may not issue, or other defects */

/* Option bits of QKA_VerifyCertPathEx; unknown bits are ignored. */
#define QKA_VERIFY_OPT_VALIDITY 0x0004    /* check the validity periods */
#define QKA_VERIFY_OPT_CHAIN 0x0008       /* build and verify the path up to a trust root */
#define QKA_VERIFY_OPT_CRL 0x0020         /* check revocation with the stored CRLs (all required) */
#define QKA_VERIFY_OPT_GOVERNMENT 0x0100  /* anchors limited to the government roots */
#define QKA_VERIFY_OPT_ACCREDITED 0x4000  /* anchors limited to the accredited roots */
#define QKA_VERIFY_OPT_POLICY 0x8000      /* require one of the accredited policies */

/* Policy argument meaning "no particular policy". */
#define QKA_ANY_POLICY "any-policy"

/* Issuer kinds (VRQZ_GetIssuerKind). */
#define QZV_ISSUER_ACCREDITED 0
#define QZV_ISSUER_OTHER 1
#define QZV_ISSUER_GOVERNMENT 6
#define QZV_ISSUER_GOVERNMENT2 7

/* Key usage bits as QKA_PDU_GetKeyUsage reports them (X.509 bit order). */
#define QKA_KU_DIGITAL_SIGNATURE 0x0080
#define QKA_KU_NON_REPUDIATION 0x0040
#define QKA_KU_KEY_ENCIPHERMENT 0x0020
#define QKA_KU_DATA_ENCIPHERMENT 0x0010
#define QKA_KU_KEY_AGREEMENT 0x0008
#define QKA_KU_KEY_CERT_SIGN 0x0004
#define QKA_KU_CRL_SIGN 0x0002

/* PDU types of QKA_ASN_DecodePDU. */
#define QKA_PDU_CERTIFICATE 1

typedef struct QKA_X509 QKA_X509; /* a certificate object (for the channel library) */
typedef struct QKA_PKEY QKA_PKEY; /* a private key object */
typedef struct QKA_PDU QKA_PDU;   /* a decoded structure */

/* --- QorixPKC_v20 ---------------------------------------------------------------------------- */

/* Names, serial (upper-case hex) and validity (seconds since 1970, UTC) of a DER certificate.
 * Every output pointer may be NULL; on failure every text output is set to NULL. */
int QKA_ExtractCertInfo(const BIN* cert, char** issuer, char** subject, char** serialHex,
                        int64_t* notBefore, int64_t* notAfter);

/* The value of the first (most specific) attribute attr ("CN", "O", "OU", "C", "E", ... or a
 * dotted OID; case-insensitive) of a name in the toolkit's text form, unescaped, into
 * out[outSize]. QKA_ERR_RDN_NOT_FOUND when the name has no such attribute, QKA_ERR_DECODE when the
 * text is not a name. */
int QKA_ExtractRDN(const char* dn, const char* attr, char* out, int outSize);

/* Path validation of a DER certificate. The anchors are the certificates of storeRoots and
 * trustRoots (either may be NULL), narrowed by the option bits 0x0100/0x4000; intermediate
 * certificates come from the storage tree's "ca" folder, CRLs from its "crl" folder. policy is
 * a dotted OID the path must carry, or QKA_ANY_POLICY / NULL. 0 when the path is valid,
 * otherwise a QKA_VERIFY_* code (QKA_ERR_ARGUMENT / QKA_ERR_DECODE for unusable input). */
int QKA_VerifyCertPathEx(const BIN* cert, const char* policy, const BIN_LIST* storeRoots,
                         const BIN_LIST* trustRoots, int options);

/* A certificate object from DER bytes; released with QKA_X509_Free. */
int QKA_X509_New(const BIN* der, QKA_X509** out);
void QKA_X509_Free(QKA_X509* cert);

/* --- QorixASN_v20 ---------------------------------------------------------------------------- */

/* Decodes DER bytes of the given type (QKA_PDU_CERTIFICATE); released with QKA_ASN_FreePDU. */
int QKA_ASN_DecodePDU(int pduType, const BIN* der, QKA_PDU** out);
void QKA_ASN_FreePDU(QKA_PDU* pdu);

/* Issuer and subject names of a decoded certificate (each output may be NULL). */
int QKA_PDU_GetNames(const QKA_PDU* pdu, char** issuer, char** subject);

/* Key usage bits (QKA_KU_*) of a decoded certificate; 0 bits when it has no key usage. */
int QKA_PDU_GetKeyUsage(const QKA_PDU* pdu, uint32_t* usage);

/* --- QorixPKCS8_v20 -------------------------------------------------------------------------- */

/* Opens an encrypted PKCS#8 key (DER EncryptedPrivateKeyInfo, PBES2) with a password;
 * QKA_ERR_PKCS8_PASSWORD when the password is wrong. Released with QKA_PKEY_Free. */
int QKA_PKCS8_Decrypt(const BIN* der, const char* password, QKA_PKEY** out);
void QKA_PKEY_Free(QKA_PKEY* key);

/* --- QzvUtil --------------------------------------------------------------------------------- */

/* Ordinal 8: the kind of an issuer given by its name (toolkit text form): QZV_ISSUER_ACCREDITED
 * when a CA certificate of that name chains to the accredited roots, QZV_ISSUER_GOVERNMENT /
 * QZV_ISSUER_GOVERNMENT2 for the two government root sets, QZV_ISSUER_OTHER otherwise;
 * QKA_ERR_ARGUMENT for a missing name. */
int VRQZ_GetIssuerKind(const char* issuerDN);

/* Ordinal 150: the text of a QKA_VerifyCertPathEx code into text[textSize] (system code page),
 * and for the validity-period codes the PC's local time ("YYYY-MM-DD HH:MM:SS") into
 * pcTime[pcTimeSize], which is otherwise empty (pcTime may be NULL). QKA_ERR_UNKNOWN_CODE for a
 * code that is not a path-validation result (the texts are then empty). */
int VRQZ_GetVerifyErrorText(int code, char* text, int textSize, char* pcTime, int pcTimeSize);

/* Ordinal 169: 1 when the DER certificate carries one of the configured gateway-certificate
 * policies, else 0 (also for input that is not a certificate). */
int VRQZ_IsAccreditedServerCert(const BIN* cert);

/* The store roots (the "root" entries of the storage tree) and the trust roots (the NPKI root
 * files, then the configured update trust roots and accredited roots), appended to a list the
 * caller releases with QKA_BIN_LIST_Reset. */
int VRQZ_GetStoreRootList(BIN_LIST* list);
int VRQZ_GetTrustRootList(BIN_LIST* list);

/* ==== Declared for callers; not provided by this build yet ==================================== */

/* --- QorixPKCS7_v20 -------------------------------------------------------------------------- */

/* The identity data of a signature: CMS EnvelopedData of "idn$R" for the gateway's certificate
 * (DER), with R the user's identity random (random; empty when the key has none), as allocated
 * Base64 text in *out (QKA_free). 0; QKA_ERR_NOT_FOUND when random is empty; another code. */
int QKA_CMS_EnvIDNandRandom(const char* idn, const BIN* gatewayCert, const BIN* random,
                            char** out);

/* --- QorixCSP_v20 ---------------------------------------------------------------------------- */

/* The private key with the CKA_ID keyId on the token in slot of the PKCS#11 module, after
 * VRQZ_LoginPKCS11, as a key object that signs on the token (QKA_PKEY_Free). 0 or a code. */
int QKA_PKCS11_GetPrivKeyHandle(const char* module, int slot, const BIN* keyId, QKA_PKEY** key);

/* Deletes the certificate and key of a key container of the provider. 0 or a code. */
int QKA_CSP_DeleteCert(const char* provider, const char* container);

/* --- QorixPKC_v20 ---------------------------------------------------------------------------- */

/* Deletes the certificate of a type (1 root, 2 ca, 3/13 server, 4/14 user, 5/15 other, 6 crl)
 * and DN (and serial for types 1 and 2; NULL otherwise) from the storage tree at storeRoot.
 * 0 or a code. */
int QKA_DeleteCertificateFromStorageEx(const char* storeRoot, int certType, const char* dn,
                                       const char* serial);

/* ==== End of the declared-for-callers block ==================================================== */

#ifdef __cplusplus
}  /* extern "C" */
#endif
