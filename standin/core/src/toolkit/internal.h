// Helpers shared by the toolkit's source files (not part of the core's interface).
#pragma once

#include "qzv/core/toolkit.h"

namespace qzv::core {

// A BIN that can be read: present, and with data whenever its length is not 0.
inline bool validBin(const BIN* bin) { return bin && (bin->length == 0 || bin->data); }

// Stores a copy of bytes (plus one zero byte behind them) as out's new content and releases the
// old buffer afterwards, so bytes may point into it. On failure out is left empty and the
// reason names what. Returns 0 or QKA_ERR_MEMORY.
int storeBin(BIN* out, ByteView bytes, const char* what);

// Releases out's buffer and leaves it empty.
void clearBin(BIN* out);

}  // namespace qzv::core
