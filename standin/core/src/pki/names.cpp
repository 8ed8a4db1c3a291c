// Names in the toolkit's text form, certificate decoding and the certificate objects.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include "qzv/core/api.h"
#include "qzv/core/memory.h"
#include "qzv/core/pki.h"
#include "pki/cert_cache.h"

namespace qzv::core::pki {
namespace {

using BioPtr = std::unique_ptr<BIO, OsslDeleter<&BIO_free>>;

// Folds ASCII case one byte at a time. The cast to unsigned char is required because `tolower` is
// undefined for negative values, which bytes of UTF-8 text would be where `char` is signed.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The short names OpenSSL prints and the names callers commonly ask for.
bool sameAttribute(std::string_view printed, std::string_view asked) {
  if (equalsIgnoreCase(printed, asked)) return true;
  auto isEmail = [](std::string_view s) {
    return equalsIgnoreCase(s, "E") || equalsIgnoreCase(s, "emailAddress") ||
           equalsIgnoreCase(s, "EMAIL");
  };
  // Printed text and callers may each use a different one of the three e-mail spellings, so any
  // pair of them counts as equal: printed "emailAddress" matches asked "E".
  if (isEmail(printed) && isEmail(asked)) return true;
  // A dotted OID names the attribute whatever its printed name is.
  if (!asked.empty() && std::isdigit(static_cast<unsigned char>(asked[0]))) {
    int nid = OBJ_txt2nid(std::string(asked).c_str());
    if (nid != NID_undef) {
      const char* sn = OBJ_nid2sn(nid);
      return sn && equalsIgnoreCase(printed, sn);
    }
  }
  return false;
}

// Returns 0 to 15, or -1 for a character that is no hex digit. `nextAttribute` relies on the -1 to
// tell a hex pair such as "\2C" from an escaped character such as "\,".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One "type=value" of a name text; `pos` moves past it and its separator.
bool nextAttribute(std::string_view dn, std::size_t& pos, std::string& type, std::string& value) {
  type.clear();
  value.clear();
  // Parsing starts at `pos`, which must be the first character of a type. For "CN=A\,B,O=C" the
  // first call yields "CN" and "A,B" and leaves `pos` at 8, the "O"; the second yields "O" and "C"
  // and leaves it at 11, the end.
  std::size_t eq = dn.find('=', pos);
  // No "=" left, or nothing before it, means malformed text. `pos` is not moved on failure, so a
  // caller must stop instead of calling again.
  if (eq == std::string_view::npos || eq == pos) return false;
  type.assign(dn.substr(pos, eq - pos));
  std::size_t i = eq + 1;
  while (i < dn.size() && dn[i] != ',' && dn[i] != '+') {
    char c = dn[i];
    if (c == '\\') {
      // A backslash as the last character escapes nothing, so the text is malformed.
      if (i + 1 >= dn.size()) return false;
      int hi = hexValue(dn[i + 1]);
      // With a single character left after the backslash there is no second digit; -1 sends it to
      // the one-character branch without reading past the end.
      int lo = i + 2 < dn.size() ? hexValue(dn[i + 2]) : -1;
      // Two hex digits make one byte: "\2C" gives 2 * 16 + 12 = 44, a comma. A character of
      // several UTF-8 bytes is rebuilt from consecutive pairs.
      if (hi >= 0 && lo >= 0) {
        value.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
      } else {
        value.push_back(dn[i + 1]);
        i += 2;
      }
      continue;
    }
    value.push_back(c);
    ++i;
  }
  // Steps over the separator, or stays at the end of the text, which ends the loop in `rdnValue`.
  // "+" is treated like ",", so the parts of a multi-valued RDN come out as separate attributes.
  pos = i < dn.size() ? i + 1 : i;
  return true;
}


}  // namespace

// Renders a name as the text that `rdnValue` parses and that the store code hashes into folder
// names, so changing the print flags would also change those folders. Returns an empty string for
// a null name or when printing fails.
std::string nameText(const X509_NAME* name) {
  if (!name) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // RFC 4514 order and escaping, but UTF-8 bytes kept instead of "\xx" escapes.
  constexpr unsigned long kFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  if (X509_NAME_print_ex(bio.get(), name, 0, kFlags) < 0) return {};
  char* data = nullptr;
  // `data` points into the BIO's own buffer and is not NUL-terminated, so the text is copied by
  // length before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Finds the first attribute of the asked type in text order and stores its unescaped value. With
// "CN=a,OU=x,OU=y", asking for "OU" gives "x". `value` is left as it was on any error.
int rdnValue(std::string_view dn, std::string_view attr, std::string& value) {
  if (attr.empty()) return QKA_ERR_ARGUMENT;
  std::size_t pos = 0;
  std::string type, v;
  while (pos < dn.size()) {
    // Parsing stops at the match, so malformed text is reported when it comes before the wanted
    // attribute, not after it.
    if (!nextAttribute(dn, pos, type, v)) return QKA_ERR_DECODE;
    if (sameAttribute(type, attr)) {
      value = std::move(v);
      return 0;
    }
  }
  // An empty name is a decode error, which keeps it apart from a well-formed name that lacks the
  // attribute.
  return dn.empty() ? QKA_ERR_DECODE : QKA_ERR_RDN_NOT_FOUND;
}

X509Ptr decodeCertificate(const std::uint8_t* der, std::size_t n) {
  // The size limit is tested before the length is narrowed to `long` for OpenSSL.
  if (!der || n == 0 || n > kMaxCertificateBytes) return nullptr;
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(n)));
  // Trailing bytes mean the input is something else that merely starts with a certificate.
  if (cert && p != der + n) return nullptr;
  return cert;
}

// Tries strict DER first, then PEM. The size is tested again because the DER attempt also returns
// null for empty or oversized input, and the PEM reader takes its length as an `int`.
X509Ptr decodeCertificateAny(const Bytes& bytes) {
  if (X509Ptr c = decodeCertificate(bytes.data(), bytes.size())) return c;
  if (bytes.empty() || bytes.size() > kMaxCertificateBytes) return nullptr;
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return nullptr;
  // The PEM reader skips text ahead of the BEGIN line, so a file with a readable preamble still
  // loads.
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

X509CrlPtr decodeCrlAny(const Bytes& bytes) {
  if (bytes.empty() || bytes.size() > kMaxCrlBytes) return nullptr;
  const unsigned char* p = bytes.data();
  X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
  // DER counts only if it uses up the whole input; otherwise the decoded object is dropped and the
  // same bytes are tried as PEM.
  if (crl && p == bytes.data() + bytes.size()) return crl;
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return nullptr;
  return X509CrlPtr(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
}

Bytes encodeCertificate(const X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output buffer itself. It therefore has to go back
  // through `OPENSSL_free` once copied. An encoding failure gives an empty result.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace qzv::core::pki

using namespace qzv::core;
using namespace qzv::core::pki;

namespace {

// Unix seconds of an ASN1_TIME.
bool unixTime(const ASN1_TIME* t, int64_t* out) {
  struct tm tm {};
  // The null test matters: `ASN1_TIME_to_tm` fills in the current time for a null input, which
  // would pass for a real validity date. The fields are UTC, hence `timegm` and not `mktime`,
  // which would apply the local time zone.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

// Gives the serial as upper-case hex in whole bytes, so serial 10 reads "0A" and 4660 reads
// "1234". An empty string means the conversion failed.
std::string serialHexOf(const X509* cert) {
  std::unique_ptr<BIGNUM, OsslDeleter<&BN_free>> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  char* h = BN_bn2hex(bn.get());
  if (!h) return {};
  std::string s(h);
  OPENSSL_free(h);
  return s;
}

// Hands out both names or neither. Copies are held in locals until both exist, so on failure the
// caller sees nulls and has nothing to free. Either output may be null when that name is not
// wanted.
int namesOf(const X509* cert, char** issuer, char** subject) {
  if (issuer) *issuer = nullptr;
  if (subject) *subject = nullptr;
  std::string is = nameText(X509_get_issuer_name(cert));
  std::string su = nameText(X509_get_subject_name(cert));
  char* i = issuer ? duplicateText(is) : nullptr;
  char* s = subject ? duplicateText(su) : nullptr;
  if ((issuer && !i) || (subject && !s)) {
    release(i);
    release(s);
    return QKA_ERR_MEMORY;
  }
  if (issuer) *issuer = i;
  if (subject) *subject = s;
  return 0;
}

}  // namespace

QZV_API int qzv_QKA_ExtractCertInfo(const BIN* cert, char** issuer, char** subject,
                                    char** serialHex, int64_t* notBefore, int64_t* notAfter) {
  // The text outputs are nulled before the first check, so they are defined on every return. The
  // two dates are written on success only.
  if (issuer) *issuer = nullptr;
  if (subject) *subject = nullptr;
  if (serialHex) *serialHex = nullptr;
  if (!cert || !cert->data || cert->length == 0) return QKA_ERR_ARGUMENT;
  X509Ptr x = decodeCertificate(cert->data, cert->length);
  if (!x) return QKA_ERR_DECODE;
  int64_t nb = 0, na = 0;
  if (!unixTime(X509_get0_notBefore(x.get()), &nb) || !unixTime(X509_get0_notAfter(x.get()), &na)) {
    return QKA_ERR_DECODE;
  }
  // The serial copy stays local until the names have succeeded. `namesOf` is the last step that
  // can fail, so nothing has to be withdrawn from the caller afterwards.
  char* serial = nullptr;
  if (serialHex) {
    serial = duplicateText(serialHexOf(x.get()));
    if (!serial) return QKA_ERR_MEMORY;
  }
  if (int rc = namesOf(x.get(), issuer, subject); rc != 0) {
    release(serial);
    return rc;
  }
  if (serialHex) *serialHex = serial;
  if (notBefore) *notBefore = nb;
  if (notAfter) *notAfter = na;
  return 0;
}
QZV_SAME_SIGNATURE(QKA_ExtractCertInfo);

QZV_API int qzv_QKA_ExtractRDN(const char* dn, const char* attr, char* out, int outSize) {
  if (!dn || !attr || !out || outSize < 1) return QKA_ERR_ARGUMENT;
  // Leaves an empty string in the buffer for every later error, including a value that does not
  // fit.
  out[0] = '\0';
  std::string value;
  if (int rc = rdnValue(dn, attr, value); rc != 0) return rc;
  // `outSize` counts the terminating NUL, so a value of 7 bytes needs a buffer of at least 8. A
  // longer value is refused, not cut off.
  if (value.size() >= static_cast<std::size_t>(outSize)) return QKA_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, value.c_str(), value.size() + 1);
  return 0;
}
QZV_SAME_SIGNATURE(QKA_ExtractRDN);

QZV_API int qzv_QKA_X509_New(const BIN* der, QKA_X509** out) {
  if (!out) return QKA_ERR_ARGUMENT;
  *out = nullptr;
  if (!der || !der->data || der->length == 0) return QKA_ERR_ARGUMENT;
  X509Ptr x = decodeCertificate(der->data, der->length);
  if (!x) return QKA_ERR_DECODE;
  auto obj = std::make_unique<QKA_X509>();
  // The handle takes sole ownership of the decoded certificate; the caller ends it with
  // `QKA_X509_Free`.
  obj->cert = std::move(x);
  *out = obj.release();
  return 0;
}
QZV_SAME_SIGNATURE(QKA_X509_New);

// Deletes through a temporary owner, which also destroys the certificate held inside. A null
// handle does nothing.
QZV_API void qzv_QKA_X509_Free(QKA_X509* cert) { std::unique_ptr<QKA_X509> owned(cert); }
QZV_SAME_SIGNATURE(QKA_X509_Free);

QZV_API int qzv_QKA_ASN_DecodePDU(int pduType, const BIN* der, QKA_PDU** out) {
  if (!out) return QKA_ERR_ARGUMENT;
  *out = nullptr;
  if (pduType != QKA_PDU_CERTIFICATE || !der || !der->data || der->length == 0) {
    return QKA_ERR_ARGUMENT;
  }
  // Server certificates come again and again: the decoded one is shared (read only).
  DecodedCertificatePtr decoded = decodedDerCertificate(der->data, der->length);
  if (!decoded) return QKA_ERR_DECODE;
  // The PDU needs a reference of its own. `QKA_ASN_FreePDU` gives one back, and without this step
  // it would give back the one held by the shared certificate. `decoded` keeps the object alive
  // until the count is raised.
  if (X509_up_ref(decoded->cert.get()) != 1) return QKA_ERR_MEMORY;
  auto pdu = std::make_unique<QKA_PDU>();
  pdu->type = pduType;
  pdu->cert.reset(decoded->cert.get());
  *out = pdu.release();
  return 0;
}
QZV_SAME_SIGNATURE(QKA_ASN_DecodePDU);

QZV_API void qzv_QKA_ASN_FreePDU(QKA_PDU* pdu) { std::unique_ptr<QKA_PDU> owned(pdu); }
QZV_SAME_SIGNATURE(QKA_ASN_FreePDU);

QZV_API int qzv_QKA_PDU_GetNames(const QKA_PDU* pdu, char** issuer, char** subject) {
  if (issuer) *issuer = nullptr;
  if (subject) *subject = nullptr;
  if (!pdu || !pdu->cert) return QKA_ERR_ARGUMENT;
  // The strings are fresh copies, so they stay valid after the PDU is freed.
  return namesOf(pdu->cert.get(), issuer, subject);
}
QZV_SAME_SIGNATURE(QKA_PDU_GetNames);

QZV_API int qzv_QKA_PDU_GetKeyUsage(const QKA_PDU* pdu, uint32_t* usage) {
  if (!pdu || !pdu->cert || !usage) return QKA_ERR_ARGUMENT;
  *usage = 0;
  // X509_get_key_usage caches extension data inside the object, hence the const cast; it is
  // thread-safe in OpenSSL 3 (the cache is built under the object's lock).
  uint32_t ku = X509_get_key_usage(const_cast<X509*>(pdu->cert.get()));
  if (ku == UINT32_MAX) return 0;  // no key usage extension: nothing is restricted, no bits
  *usage = ku & 0xffffu;
  return 0;
}
QZV_SAME_SIGNATURE(QKA_PDU_GetKeyUsage);
