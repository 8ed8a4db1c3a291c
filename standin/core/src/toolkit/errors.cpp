// The toolkit's last error reason: one per thread, so concurrent callers never read each
// other's reasons, and QKA_GetErrReason needs no lock.
#include <algorithm>
#include <cstring>

#include "qzv/core/api.h"
#include "qzv/core/toolkit.h"

namespace qzv::core {
namespace {

// Keeps the code and text of the thread's latest failure and turns error codes into readable
// reasons. Code that fails calls fail, which fills this record and returns the code;
// qzv_QKA_GetErrReason later gives the recorded text if asked for the same code, else a general
// sentence.
struct LastReason {
  int code = 0;
  char text[kMaxReasonLength + 1] = {};
};
thread_local LastReason tLast;

}  // namespace

int fail(int code, std::string_view reason) {
  tLast.code = code;
  // Longer reasons are cut to the limit; the array has one byte more for the terminator.
  const std::size_t n = std::min(reason.size(), kMaxReasonLength);
  std::memcpy(tLast.text, reason.data(), n);
  tLast.text[n] = '\0';
  return code;
}

const char* generalReason(int code) {
  switch (code) {
    case QKA_OK: return "success";
    case QKA_ERR_ARGUMENT: return "missing or malformed argument";
    case QKA_ERR_MEMORY: return "out of memory or size over its limit";
    case QKA_ERR_UNKNOWN_ALGORITHM: return "unknown algorithm number";
    case QKA_ERR_KEY_LENGTH: return "key too short for the algorithm";
    case QKA_ERR_IV_LENGTH: return "initialisation vector too short";
    case QKA_ERR_UNSUPPORTED: return "padding or mode not supported";
    case QKA_ERR_CRYPTO: return "cryptographic operation failed";
    case QKA_ERR_DECRYPT: return "decryption failed";
    case QKA_ERR_ENCODING: return "invalid encoded text";
    case QKA_ERR_FILE_READ: return "source file cannot be read";
    case QKA_ERR_FILE_WRITE: return "target file cannot be written";
    case QKA_ERR_NOT_FOUND: return "cipher module not found";
    case QKA_ERR_RANDOM: return "random generator failed";
    default: return "unknown error";
  }
}

}  // namespace qzv::core

QZV_API const char* qzv_QKA_GetErrReason(int code) {
  using namespace qzv::core;
  // The code must match because the record stays until the next failure on this thread. The
  // returned pointer leads into that record, so the next fail overwrites the text; callers who
  // need it longer must copy it.
  if (code != QKA_OK && code == tLast.code && tLast.text[0] != '\0') return tLast.text;
  return generalReason(code);
}
QZV_SAME_SIGNATURE(QKA_GetErrReason);
