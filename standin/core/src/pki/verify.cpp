// Path validation, issuer kinds, their texts and the root lists of the utility library.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "qz/plat/codepage.h"
#include "qz/plat/time.h"
#include "qzv/core/api.h"
#include "qzv/core/language.h"
#include "qzv/core/pki.h"
#include "pki/cert_cache.h"

namespace qzv::core::pki {
namespace {

using StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<&X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslDeleter<&X509_STORE_CTX_free>>;

// Frees the elements together with the stack, so every certificate pushed must bring a reference
// the stack may drop; pushing a borrowed pointer would free it twice.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
struct ObjStackFree {
  void operator()(STACK_OF(ASN1_OBJECT) * s) const noexcept {
    sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free);
  }
};
using ObjStackPtr = std::unique_ptr<STACK_OF(ASN1_OBJECT), ObjStackFree>;
using CertPoliciesPtr =
    std::unique_ptr<CERTIFICATEPOLICIES, OsslDeleter<&CERTIFICATEPOLICIES_free>>;

// Policy objects of dotted texts; false when one of them is not an OID.
bool policyObjects(const std::vector<std::string>& oids, ObjStackPtr& out) {
  // The stack belongs to `out` from the start, so an early return leaves the objects converted so
  // far to be freed by the caller's pointer.
  out.reset(sk_ASN1_OBJECT_new_null());
  if (!out) return false;
  for (const auto& oid : oids) {
    // The 1 admits only the dotted form: "1.2.3" converts, while a registered name such as
    // "commonName" gives null.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    if (!obj) return false;
    // A failed push has not taken the object over, so it is freed here.
    if (!sk_ASN1_OBJECT_push(out.get(), obj)) {
      ASN1_OBJECT_free(obj);
      return false;
    }
  }
  return true;
}

bool isPolicyArgumentAny(std::string_view policy) {
  // 2.5.29.32.0 is the standard anyPolicy OID. The empty text counts the same, which is what a
  // null policy becomes in qzv_QKA_VerifyCertPathEx.
  return policy.empty() || policy == QKA_ANY_POLICY || policy == "2.5.29.32.0";
}

// Keeps the entries of `list` that are also in `allowed`.
std::vector<Bytes> intersect(const std::vector<Bytes>& list, const std::vector<Bytes>& allowed) {
  // The order of `list` is kept, and an empty `allowed` gives an empty result, which as an anchor
  // list ends in QKA_VERIFY_UNTRUSTED.
  std::vector<Bytes> out;
  for (const auto& b : list) {
    if (std::find(allowed.begin(), allowed.end(), b) != allowed.end()) out.push_back(b);
  }
  return out;
}

std::vector<Bytes> listBytes(const BIN_LIST* list) {
  std::vector<Bytes> out;
  if (!list || !list->items) return out;
  for (std::uint32_t i = 0; i < list->count; ++i) {
    const BIN& b = list->items[i];
    // Empty entries and those that do not decode are passed over, so the result can be shorter
    // than list->count and its positions do not match the caller's.
    if (!b.data || b.length == 0) continue;
    // Anchors compare as DER, whatever form the caller's list holds them in.
    if (DecodedCertificatePtr c = decodedCertificate(b.data, b.length)) out.push_back(c->encoded);
  }
  return out;
}

// True when `cert` carries one of the policy OIDs.
bool carriesPolicy(X509* cert, const std::vector<std::string>& oids) {
  // The result is null when the extension is missing, cannot be decoded or occurs more than once;
  // in each case the certificate counts as carrying no policy.
  CertPoliciesPtr policies(static_cast<CERTIFICATEPOLICIES*>(
      X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr)));
  if (!policies) return false;
  for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
    const POLICYINFO* info = sk_POLICYINFO_value(policies.get(), i);
    char text[128];
    // The 1 asks for dotted digits even where OpenSSL knows a name for the OID, because the
    // configured texts are compared character by character.
    if (OBJ_obj2txt(text, sizeof text, info->policyid, 1) <= 0) continue;
    if (std::find(oids.begin(), oids.end(), text) != oids.end()) return true;
  }
  return false;
}

// Appends one length-prefixed field to the inputs of a path validation.
void addField(std::string& inputs, std::string_view field) {
  // The length goes in as four bytes, highest first: a field of 300 bytes starts with 00 00 01 2C.
  // Without it the fields "ab", "c" and "a", "bc" would give the same string, and one validation
  // could be taken for another.
  const auto n = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) inputs.push_back(static_cast<char>((n >> shift) & 0xff));
  inputs.append(field);
}
void addField(std::string& inputs, const Bytes& field) {
  addField(inputs, std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
}

// Everything X509_verify_cert is given for a path validation without CRLs, in one byte string:
// the options, the required policies, the leaf and every anchor and intermediate in order.
// False when it would be too large to keep.
bool validationInputs(X509* leaf, int options, const std::vector<std::string>& required,
                      const std::vector<DecodedCertificatePtr>& anchors,
                      const std::vector<DecodedCertificatePtr>& intermediates,
                      std::string& inputs) {
  Bytes leafDer = encodeCertificate(leaf);
  if (leafDer.empty()) return false;
  inputs.clear();
  addField(inputs, std::to_string(options));
  // Each list is preceded by its number of entries. Otherwise a certificate moved from the anchors
  // to the intermediates could leave the string unchanged, although only anchors are trusted.
  addField(inputs, std::to_string(required.size()));
  for (const auto& oid : required) addField(inputs, oid);
  addField(inputs, leafDer);
  addField(inputs, std::to_string(anchors.size()));
  for (const auto& c : anchors) {
    addField(inputs, c->encoded);
    // The size is tested after each append, so `inputs` may pass the limit by one certificate
    // before the function gives up. After false its content is incomplete and must not be used as
    // a key.
    if (inputs.size() > kMaxCachedPathInputBytes) return false;
  }
  addField(inputs, std::to_string(intermediates.size()));
  for (const auto& c : intermediates) {
    addField(inputs, c->encoded);
    if (inputs.size() > kMaxCachedPathInputBytes) return false;
  }
  return true;
}

// The span [from, until) around `now` in which no certificate given to a validation passes one
// of its validity boundaries: within it, every time check of the validation gives what it gave
// at `now` (a certificate is valid from its notBefore on and expired from its notAfter on).
bool validitySpan(X509* leaf, const std::vector<DecodedCertificatePtr>& anchors,
                  const std::vector<DecodedCertificatePtr>& intermediates, std::int64_t now,
                  std::int64_t& from, std::int64_t& until) {
  // Start with the widest span and let each date narrow it. With now = 1000 and certificates valid
  // 400 to 5000 and 700 to 3000, the result is [700, 3000).
  from = std::numeric_limits<std::int64_t>::min();
  until = std::numeric_limits<std::int64_t>::max();
  auto take = [&](const X509* cert) {
    for (const ASN1_TIME* t : {X509_get0_notBefore(cert), X509_get0_notAfter(cert)}) {
      struct tm when {};
      // A date that cannot be read makes the whole span unknown; the caller then still reports
      // success but does not remember it.
      if (!t || ASN1_TIME_to_tm(t, &when) != 1) return false;
      // ASN1_TIME_to_tm yields UTC, so timegm is needed; mktime would shift the boundary by the
      // local time zone.
      const std::int64_t boundary = ::timegm(&when);
      // A boundary equal to `now` has already taken effect and belongs to `from`, in line with the
      // half-open span. An expired certificate's notAfter lands here too.
      if (boundary <= now) {
        from = std::max(from, boundary);
      } else {
        until = std::min(until, boundary);
      }
    }
    return true;
  };
  if (!take(leaf)) return false;
  // All anchors and intermediates count, even those the path did not use: once one of them becomes
  // valid or expires, another path might be chosen.
  for (const auto& c : anchors) {
    if (!take(c->cert.get())) return false;
  }
  for (const auto& c : intermediates) {
    if (!take(c->cert.get())) return false;
  }
  return true;
}

// Texts of the path-validation codes, English (1033) and Korean (1042, UTF-8 here).
struct VerifyText {
  int code;
  const char* english;
  const char* korean;
  // Set for the codes about the validity period; qzv_VRQZ_GetVerifyErrorText then also fills the
  // caller's time buffer.
  bool validityPeriod;
};
constexpr VerifyText kVerifyTexts[] = {
    {QKA_VERIFY_NOT_REQUESTED, "The certificate path was not checked.",
     "인증서 경로를 검증하지 않았습니다.", false},
    {QKA_VERIFY_UNTRUSTED, "The certificate was not issued by a trusted certification authority.",
     "신뢰할 수 있는 인증기관이 발급한 인증서가 아닙니다.", false},
    {QKA_VERIFY_EXPIRED, "The certificate has expired.", "인증서의 유효기간이 지났습니다.", true},
    {QKA_VERIFY_NOT_YET_VALID, "The certificate is not valid yet.",
     "인증서의 유효기간이 아직 시작되지 않았습니다.", true},
    {QKA_VERIFY_REVOKED, "The certificate has been revoked.", "폐지된 인증서입니다.", false},
    {QKA_VERIFY_CRL_UNAVAILABLE, "The revocation status of the certificate cannot be checked.",
     "인증서의 폐지 여부를 확인할 수 없습니다.", false},
    {QKA_VERIFY_POLICY, "The certificate does not carry the required certificate policy.",
     "인증서에 요구되는 인증서 정책이 없습니다.", false},
    {QKA_VERIFY_SIGNATURE, "A signature in the certificate path is not valid.",
     "인증서 경로의 서명이 올바르지 않습니다.", false},
    {QKA_VERIFY_CHAIN_INVALID, "The certificate path is not valid.",
     "인증서 경로가 올바르지 않습니다.", false},
    {QKA_ERR_DECODE, "The certificate cannot be read.", "인증서를 읽을 수 없습니다.", false},
};

// The pointer leads into the static table and needs no release; null means the code has no text.
const VerifyText* verifyTextOf(int code) {
  for (const auto& t : kVerifyTexts) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

// Copies a text into a caller buffer; false when it does not fit.
bool copyText(const std::string& text, char* out, int size) {
  // The size is checked before the cast below, which would turn a negative number into a huge one.
  if (!out || size < 1) return false;
  // The terminator needs a byte of its own: 10 bytes of text need a size of 11. A text that does
  // not fit is dropped whole, so a multi-byte character is never cut in half.
  if (text.size() >= static_cast<std::size_t>(size)) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// Folds the many OpenSSL reasons into the few codes that have texts in kVerifyTexts. Only
// X509_V_OK gives 0.
int verifyCodeOf(int x509Error) {
  switch (x509Error) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    // A notAfter field that cannot be read is reported like an expired one, and an unreadable
    // notBefore like a certificate not yet valid.
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return QKA_VERIFY_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      return QKA_VERIFY_NOT_YET_VALID;
    case X509_V_ERR_CERT_REVOKED:
      return QKA_VERIFY_REVOKED;
    // A CRL that is missing, out of date, badly signed or out of scope leaves the status unknown,
    // which is kept apart from a certificate found revoked.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
      return QKA_VERIFY_CRL_UNAVAILABLE;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    // A self-signed certificate ends up here when it is not among the anchors, whether it is the
    // leaf itself or the top of the chain.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return QKA_VERIFY_UNTRUSTED;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
      return QKA_VERIFY_POLICY;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return QKA_VERIFY_SIGNATURE;
    // Reasons without a case of their own still count as failures, so a code added by another
    // OpenSSL release cannot pass for success.
    default:
      return QKA_VERIFY_CHAIN_INVALID;
  }
}

int verifyPath(X509* leaf, std::string_view policy, const std::vector<Bytes>& anchors,
               int options) {
  if (!leaf) return QKA_ERR_ARGUMENT;
  // Tested before the call below so that the stored CA certificates are not fetched when no path
  // check is wanted.
  if (!(options & QKA_VERIFY_OPT_CHAIN)) return QKA_VERIFY_NOT_REQUESTED;
  return verifyPathWith(leaf, policy, anchors, options, storageCaCertificatesDecoded());
}

// `caCerts` only help to build the path and give no trust; trust comes from `anchors` alone.
// Taking them as an argument lets qzv_VRQZ_GetIssuerKind fetch them once for many candidates.
int verifyPathWith(X509* leaf, std::string_view policy, const std::vector<Bytes>& anchors,
                   int options, const std::vector<DecodedCertificatePtr>& caCerts) {
  if (!leaf) return QKA_ERR_ARGUMENT;
  if (!(options & QKA_VERIFY_OPT_CHAIN)) return QKA_VERIFY_NOT_REQUESTED;

  std::vector<DecodedCertificatePtr> anchorCerts;
  for (const auto& der : anchors) {
    // An anchor that does not decode is left out without an error; the others still count.
    if (DecodedCertificatePtr c = decodedDerCertificate(der.data(), der.size())) {
      anchorCerts.push_back(std::move(c));
    }
  }

  // The refusal is only noted here and returned further down, after the anchors are checked, so a
  // call with no usable anchor reports QKA_VERIFY_UNTRUSTED even if its policy is refused too.
  int policyRefusal = 0;
  std::vector<std::string> required;
  if (options & QKA_VERIFY_OPT_POLICY) {
    required = policySetting("AccreditedPolicies");
    if (!isPolicyArgumentAny(policy)) {
      // A named policy must itself be one of the accredited ones.
      if (std::find(required.begin(), required.end(), policy) == required.end()) {
        policyRefusal = QKA_VERIFY_POLICY;
      }
      // With A and B accredited, asking for B requires B alone, asking for C is refused, and
      // asking for any policy leaves both, of which one is enough.
      required = {std::string(policy)};
    }
    // An empty setting accredits nothing, so it refuses; going on with no required policy would
    // switch the policy check off.
    if (required.empty()) policyRefusal = QKA_VERIFY_POLICY;
  } else if (!isPolicyArgumentAny(policy)) {
    required = {std::string(policy)};
  }

  // Without CRLs a success depends on nothing but these inputs and the span of time it fell in.
  std::string inputs;
  // A refused policy must stay out of the shortcut, because the lookup below answers before the
  // refusal is returned.
  const bool keepable = !(options & QKA_VERIFY_OPT_CRL) && policyRefusal == 0 &&
                        validationInputs(leaf, options, required, anchorCerts, caCerts, inputs);
  // One reading of the clock for every time check of the validation and for what is kept.
  const std::int64_t now = qz::plat::wallClockSeconds();
  // Only successes are remembered, so a path that failed is validated afresh each time.
  if (keepable && pathValidatedBefore(inputs, now)) return 0;

  StorePtr store(X509_STORE_new());
  CertStackPtr intermediates(sk_X509_new_null());
  if (!store || !intermediates) return QKA_ERR_MEMORY;
  int anchorCount = 0;
  for (const auto& c : anchorCerts) {
    if (X509_STORE_add_cert(store.get(), c->cert.get()) == 1) ++anchorCount;
  }
  if (anchorCount == 0) return QKA_VERIFY_UNTRUSTED;
  for (const auto& c : caCerts) {
    // The stack frees what it holds: it gets its own reference to the shared certificate.
    if (X509_up_ref(c->cert.get()) != 1) continue;
    if (sk_X509_push(intermediates.get(), c->cert.get()) <= 0) X509_free(c->cert.get());
  }

  unsigned long flags = X509_V_FLAG_X509_STRICT;
  // Without the validity option expired and not yet valid certificates pass, so such a result says
  // nothing about dates.
  if (!(options & QKA_VERIFY_OPT_VALIDITY)) flags |= X509_V_FLAG_NO_CHECK_TIME;
  if (options & QKA_VERIFY_OPT_CRL) {
    // Every certificate of the path below the anchor needs a CRL; a missing one fails.
    flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    for (const auto& raw : storageCrls()) {
      // The store takes its own reference, so `crl` may be released at the end of each turn. A CRL
      // that does not decode is skipped and then counts as missing.
      if (X509CrlPtr crl = decodeCrlAny(raw)) X509_STORE_add_crl(store.get(), crl.get());
    }
  }

  if (policyRefusal != 0) return policyRefusal;
  ObjStackPtr policyObjs;
  if (!required.empty()) {
    if (!policyObjects(required, policyObjs)) return QKA_ERR_ARGUMENT;
    // The explicit-policy flag makes a path fail when no required policy holds along it; the
    // policy check alone would let such a path through.
    flags |= X509_V_FLAG_POLICY_CHECK | X509_V_FLAG_EXPLICIT_POLICY;
  }

  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The context only borrows the store, leaf and intermediates. The owning pointers are declared
  // before `ctx` and so destroyed after it; keep that order.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates.get()) != 1) {
    return QKA_ERR_MEMORY;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, flags);
  // Without a set time OpenSSL would read the clock itself, perhaps at a moment outside the span
  // worked out from `now` below.
  if (options & QKA_VERIFY_OPT_VALIDITY) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
  if (policyObjs && X509_VERIFY_PARAM_set1_policies(param, policyObjs.get()) != 1) {
    return QKA_ERR_MEMORY;
  }
  int ok = X509_verify_cert(ctx.get());
  if (ok == 1) {
    std::int64_t from = 0, until = 0;
    // Failing to find the span costs only the shortcut next time; the path is valid all the same.
    if (keepable && validitySpan(leaf, anchorCerts, caCerts, now, from, until)) {
      rememberValidatedPath(inputs, from, until);
    }
    return 0;
  }
  int code = verifyCodeOf(X509_STORE_CTX_get_error(ctx.get()));
  // Verification can fail without setting an error in the context. That must not come out as 0,
  // which callers read as success.
  return code == 0 ? QKA_VERIFY_CHAIN_INVALID : code;
}

}  // namespace qzv::core::pki

using namespace qzv::core::pki;

QZV_API int qzv_QKA_VerifyCertPathEx(const BIN* cert, const char* policy,
                                     const BIN_LIST* storeRoots, const BIN_LIST* trustRoots,
                                     int options) {
  if (!cert || !cert->data || cert->length == 0) return QKA_ERR_ARGUMENT;
  DecodedCertificatePtr leaf = decodedDerCertificate(cert->data, cert->length);
  if (!leaf) return QKA_ERR_DECODE;
  std::vector<Bytes> anchors = listBytes(storeRoots);
  for (auto& b : listBytes(trustRoots)) {
    // Both lists hold re-encoded DER by now, so a root present in both is recognised by comparing
    // bytes.
    if (std::find(anchors.begin(), anchors.end(), b) == anchors.end()) anchors.push_back(b);
  }
  // These options can only narrow the caller's anchors, never add one. With both set, the sets are
  // joined first: anchors A, B, C with government root B and accredited roots C, D leave B and C.
  if (options & (QKA_VERIFY_OPT_GOVERNMENT | QKA_VERIFY_OPT_ACCREDITED)) {
    std::vector<Bytes> allowed;
    if (options & QKA_VERIFY_OPT_GOVERNMENT) {
      for (auto& b : rootSet("GovernmentRoots")) allowed.push_back(std::move(b));
      for (auto& b : rootSet("GovernmentRoots2")) allowed.push_back(std::move(b));
    }
    if (options & QKA_VERIFY_OPT_ACCREDITED) {
      for (auto& b : rootSet("AccreditedRoots")) allowed.push_back(std::move(b));
    }
    anchors = intersect(anchors, allowed);
  }
  return verifyPath(leaf->cert.get(), policy ? policy : "", anchors, options);
}
QZV_SAME_SIGNATURE(QKA_VerifyCertPathEx);

QZV_API int qzv_VRQZ_GetIssuerKind(const char* issuerDN) {
  if (!issuerDN || !*issuerDN) return QKA_ERR_ARGUMENT;
  struct Kind {
    int kind;
    std::vector<Bytes> anchors;
  };
  // The order decides: an issuer with a path to roots of several sets gets the first kind listed.
  // The accredited set must also stay at index 0, which is used below.
  const Kind kinds[] = {{QZV_ISSUER_ACCREDITED, rootSet("AccreditedRoots")},
                        {QZV_ISSUER_GOVERNMENT, rootSet("GovernmentRoots")},
                        {QZV_ISSUER_GOVERNMENT2, rootSet("GovernmentRoots2")}};
  // Candidates for the issuer: every CA and root certificate the machine knows.
  const std::vector<DecodedCertificatePtr> storageCas = storageCaCertificatesDecoded();
  std::vector<DecodedCertificatePtr> candidates = storageCas;
  auto addCandidates = [&candidates](const std::vector<Bytes>& list) {
    for (const auto& der : list) {
      if (DecodedCertificatePtr c = decodedCertificate(der)) candidates.push_back(std::move(c));
    }
  };
  addCandidates(storeRootCertificates());
  addCandidates(trustRootCertificatesWith(kinds[0].anchors));
  for (const auto& k : kinds) addCandidates(k.anchors);

  for (const auto& k : kinds) {
    // With no anchors each candidate would fail as untrusted, so the set is skipped.
    if (k.anchors.empty()) continue;
    for (const auto& c : candidates) {
      // The name is compared as exact text, so `issuerDN` must be written as the decoder writes
      // subjects. Several certificates may share a subject; when one fails, the search goes on
      // with the next.
      if (c->subject != issuerDN) continue;
      // The issuer counts only with a valid path of its own to the set's roots.
      if (verifyPathWith(c->cert.get(), QKA_ANY_POLICY, k.anchors,
                         QKA_VERIFY_OPT_CHAIN | QKA_VERIFY_OPT_VALIDITY, storageCas) == 0) {
        return k.kind;
      }
    }
  }
  // Also the answer when no known certificate bears the name.
  return QZV_ISSUER_OTHER;
}
QZV_SAME_SIGNATURE(VRQZ_GetIssuerKind);

QZV_API int qzv_VRQZ_GetVerifyErrorText(int code, char* text, int textSize, char* pcTime,
                                        int pcTimeSize) {
  if (!text || textSize < 1 || (pcTime && pcTimeSize < 1)) return QKA_ERR_ARGUMENT;
  // Both buffers are emptied before anything can fail, so the caller does not read old content
  // after an error.
  text[0] = '\0';
  if (pcTime) pcTime[0] = '\0';
  const VerifyText* t = verifyTextOf(code);
  if (!t) return QKA_ERR_UNKNOWN_CODE;
  // In the process's language, as the catalogue texts around it, and in the system code page.
  std::string message = t->english;
  if (qzv::core::language::catalogueOf(0) == qzv::core::language::kKorean) {
    auto ansi = qz::plat::utf8ToAnsi(t->korean);
    if (!ansi) return QKA_ERR_MEMORY;
    message = std::move(*ansi);
  }
  if (!copyText(message, text, textSize)) return QKA_ERR_BUFFER_TOO_SMALL;
  // The time buffer gets the current local time, not a date of the certificate. It takes 19
  // characters and a terminator, so pcTimeSize must be at least 20; if it is smaller, the message
  // is already in `text` when the error is returned.
  if (t->validityPeriod && pcTime) {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    char buf[32];
    if (!localtime_r(&now, &local) ||
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0) {
      return QKA_ERR_MEMORY;
    }
    if (!copyText(buf, pcTime, pcTimeSize)) return QKA_ERR_BUFFER_TOO_SMALL;
  }
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_GetVerifyErrorText);

// Looks only at the policies the certificate names, without building a path. Input that is missing
// or does not decode gives 0, the same as a certificate without the policy.
QZV_API int qzv_VRQZ_IsAccreditedServerCert(const BIN* cert) {
  if (!cert || !cert->data || cert->length == 0) return 0;
  DecodedCertificatePtr x = decodedDerCertificate(cert->data, cert->length);
  if (!x) return 0;
  return carriesPolicy(x->cert.get(), policySetting("GatewayCertPolicies")) ? 1 : 0;
}
QZV_SAME_SIGNATURE(VRQZ_IsAccreditedServerCert);

QZV_API int qzv_VRQZ_GetStoreRootList(BIN_LIST* list) {
  return appendToList(list, storeRootCertificates());
}
QZV_SAME_SIGNATURE(VRQZ_GetStoreRootList);

QZV_API int qzv_VRQZ_GetTrustRootList(BIN_LIST* list) {
  return appendToList(list, trustRootCertificates());
}
QZV_SAME_SIGNATURE(VRQZ_GetTrustRootList);
