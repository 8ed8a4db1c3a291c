// Copying results into callers' buffers, as every QzvUtil function that fills one does.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "qzv/util.h"

namespace qzv::core {

// Leaves the buffer empty (when there is one) and returns code.
inline int failOut(int code, char* buf, std::size_t size) {
  if (buf && size > 0) buf[0] = '\0';
  return code;
}

// 0 with the zero-terminated text, QZV_UTIL_BAD_ARGUMENT without a buffer, QZV_UTIL_TOO_SMALL
// when it does not fit (the buffer is then left empty).
inline int copyOut(std::string_view text, char* buf, std::size_t size) {
  if (!buf || size == 0) return QZV_UTIL_BAD_ARGUMENT;
  if (text.size() >= size) return failOut(QZV_UTIL_TOO_SMALL, buf, size);
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return 0;
}

}  // namespace qzv::core
