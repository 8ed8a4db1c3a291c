// The one allocator of the stand-in libraries.
//
// Every buffer handed to a caller comes from here and carries a hidden size header, so every free
// function of every library (QKA_free, QKA_MemFree, VRQZ_Free, VRSSL_Free, QZCS_Free, ...) can wipe
// the bytes before freeing them: secrets never linger in freed memory. Callers keep the rule "free
// with the library's own free function"; inside, all of them are release().
#pragma once

#include <cstddef>
#include <string_view>

#include "qz/plat/wintypes.h"

namespace qzv::core {

// Largest single buffer handed out (a sanity bound against corrupted lengths).
inline constexpr std::size_t kAllocationLimit = std::size_t{1} << 31;

// A buffer of n bytes (zeroed when asked), or nullptr when n exceeds the limit or memory is short.
QZ_EXPORT void* allocate(std::size_t n, bool zeroed = false);

// Wipes and frees a buffer from allocate(); nullptr is accepted.
QZ_EXPORT void release(void* p);

// The size given to allocate() for this buffer.
QZ_EXPORT std::size_t allocatedSize(const void* p);

// A zero-terminated copy of text in a new buffer (nullptr when memory is short).
QZ_EXPORT char* duplicateText(std::string_view text);

// A copy of bytes with one extra zero byte behind them.
QZ_EXPORT unsigned char* duplicateBytes(const void* data, std::size_t n);

}  // namespace qzv::core
