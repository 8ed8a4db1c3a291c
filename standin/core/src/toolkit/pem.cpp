// PEM text <-> DER bytes. Callers hand over certificates either as full PEM or as the bare Base64
// body (the lines between BEGIN and END), so both are read.
#include <string>

#include "qzv/core/api.h"
#include "qzv/core/memory.h"
#include "qzv/core/toolkit.h"
#include "toolkit/internal.h"

namespace qzv::core {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kPemLineLength = 64;
// Labels are short upper-case words ("CERTIFICATE", "ENCRYPTED PRIVATE KEY", ...).
constexpr std::size_t kMaxLabelLength = 64;

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  for (char c : label)
    if (!(c >= 0x21 && c <= 0x7e && c != '-') && c != ' ') return false;
  return label.front() != ' ' && label.back() != ' ';
}

// The Base64 body of the first PEM block of text, or of the whole text when it has no BEGIN
// line. False for a BEGIN without its END, or a label that does not match.
bool pemBody(std::string_view text, std::string_view& body) {
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) {
    if (text.find(kDashes) != std::string_view::npos) return false;  // an END line alone
    body = text;
    return true;
  }
  const std::size_t labelStart = begin + kBegin.size();
  const std::size_t labelEnd = text.find(kDashes, labelStart);
  if (labelEnd == std::string_view::npos) return false;
  const std::string_view label = text.substr(labelStart, labelEnd - labelStart);
  if (!validLabel(label)) return false;
  const std::size_t bodyStart = labelEnd + kDashes.size();
  const std::size_t end = text.find(kEnd, bodyStart);
  if (end == std::string_view::npos) return false;
  const std::string_view endLabel = text.substr(end + kEnd.size(), label.size() + kDashes.size());
  if (endLabel.substr(0, label.size()) != label || endLabel.substr(label.size()) != kDashes)
    return false;
  body = text.substr(bodyStart, end - bodyStart);
  return true;
}

}  // namespace
}  // namespace qzv::core

using namespace qzv::core;

QZV_API int qzv_QKA_PemToBin(const char* pem, BIN* der) {
  if (!pem || !der) return fail(QKA_ERR_ARGUMENT, "QKA_PemToBin: missing text or output");
  std::string_view body;
  Bytes bytes;
  // Encapsulated headers (legacy "Proc-Type:" encryption) are not Base64 and are refused here.
  if (!pemBody(pem, body) || !base64Decode(body, bytes, Base64Alphabet::Standard, true) ||
      bytes.empty()) {
    clearBin(der);
    return fail(QKA_ERR_ENCODING, "QKA_PemToBin: not a PEM block or Base64 body");
  }
  return storeBin(der, bytes, "QKA_PemToBin");
}
QZV_SAME_SIGNATURE(QKA_PemToBin);

QZV_API int qzv_QKA_BinToPem(const BIN* der, const char* label, char** pem) {
  if (!pem) return fail(QKA_ERR_ARGUMENT, "QKA_BinToPem: no output");
  *pem = nullptr;
  if (!validBin(der) || der->length == 0 || !label || !validLabel(label))
    return fail(QKA_ERR_ARGUMENT, "QKA_BinToPem: no bytes, or no valid label");
  if (der->length > (kAllocationLimit / 2))
    return fail(QKA_ERR_MEMORY, "QKA_BinToPem: input over the size limit");
  const SecretString body = base64Encode(viewOf(der));
  SecretString text;
  text.reserve(body.size() + body.size() / kPemLineLength + 2 * (kBegin.size() + 16) + 64);
  text.append(kBegin).append(label).append(kDashes).append("\n");
  for (std::size_t i = 0; i < body.size(); i += kPemLineLength)
    text.append(std::string_view(body).substr(i, kPemLineLength)).append("\n");
  text.append(kEnd).append(label).append(kDashes).append("\n");
  *pem = duplicateText(text);
  return *pem ? QKA_OK : fail(QKA_ERR_MEMORY, "QKA_BinToPem: out of memory");
}
QZV_SAME_SIGNATURE(QKA_BinToPem);
