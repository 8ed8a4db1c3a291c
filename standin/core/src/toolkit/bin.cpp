// BIN and BIN_LIST, the toolkit's allocator, and the exported hex and Base64 codecs.
#include <cstring>
#include <limits>

#include "qzv/core/api.h"
#include "qzv/core/memory.h"
#include "qzv/core/toolkit.h"
#include "toolkit/internal.h"

namespace qzv::core {
namespace {

// A buffer of the toolkit's allocator holding a copy of bytes plus one zero byte behind them
// (callers read decoded texts as C strings).
unsigned char* copyOut(ByteView bytes) { return duplicateBytes(bytes.data(), bytes.size()); }

// An allocated zero-terminated copy of text into *out.
int textOut(std::string_view text, char** out, const char* what) {
  *out = duplicateText(text);
  return *out ? QKA_OK : fail(QKA_ERR_MEMORY, std::string(what) + ": out of memory");
}

}  // namespace

// Empties the BIN but keeps the structure itself. With the pointer set to null, a second reset
// cannot release the same buffer twice.
void clearBin(BIN* out) {
  release(out->data);
  out->data = nullptr;
  out->length = 0;
}

// Replaces the content of out with a copy of bytes. On failure the old content is gone too: out is
// empty, not unchanged. out->data must be null or come from this allocator, because it is released
// here, so a BIN on the stack has to be initialized first.
int storeBin(BIN* out, ByteView bytes, const char* what) {
  unsigned char* copy = nullptr;
  // The length field has 32 bits; without this check the cast below would cut a larger size short.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    clearBin(out);
    return fail(QKA_ERR_MEMORY, std::string(what) + ": result longer than a BIN can hold");
  }
  // Empty input allocates nothing and ends as a null pointer with length 0. The zero byte that
  // copyOut adds is not counted in length.
  if (!bytes.empty() && !(copy = copyOut(bytes))) {
    clearBin(out);
    return fail(QKA_ERR_MEMORY, std::string(what) + ": out of memory");
  }
  // The old buffer goes only after the copy is made, so bytes may point into it, as when a BIN is
  // set to a part of its own data.
  release(out->data);
  out->data = copy;
  out->length = static_cast<uint32_t>(bytes.size());
  return QKA_OK;
}

}  // namespace qzv::core

using namespace qzv::core;

// --- BIN -----------------------------------------------------------------------------------------

QZV_API BIN* qzv_QKA_BIN_New(void) {
  // The new BIN has to start out empty, since the first storeBin on it releases whatever data
  // points to.
  auto* bin = static_cast<BIN*>(allocate(sizeof(BIN), true));
  if (!bin) fail(QKA_ERR_MEMORY, "QKA_BIN_New: out of memory");
  return bin;
}
QZV_SAME_SIGNATURE(QKA_BIN_New);

QZV_API int qzv_QKA_BIN_Set(BIN* bin, const unsigned char* data, uint32_t length) {
  if (!bin || (length > 0 && !data))
    return fail(QKA_ERR_ARGUMENT, "QKA_BIN_Set: no BIN or no data");
  return storeBin(bin, ByteView(data, length), "QKA_BIN_Set");
}
QZV_SAME_SIGNATURE(QKA_BIN_Set);

QZV_API int qzv_QKA_BIN_Copy(BIN* dst, const BIN* src) {
  if (!dst || !validBin(src)) return fail(QKA_ERR_ARGUMENT, "QKA_BIN_Copy: missing or broken BIN");
  // Copying a BIN onto itself changes nothing, so it skips the allocation and cannot lose the
  // content to a failed one.
  if (dst == src) return QKA_OK;
  return storeBin(dst, viewOf(src), "QKA_BIN_Copy");
}
QZV_SAME_SIGNATURE(QKA_BIN_Copy);

QZV_API void qzv_QKA_BIN_Reset(BIN* bin) {
  if (bin) clearBin(bin);
}
QZV_SAME_SIGNATURE(QKA_BIN_Reset);

// The buffer is released before the structure, which holds the only pointer to it here.
QZV_API void qzv_QKA_BIN_Free(BIN* bin) {
  if (!bin) return;
  qzv_QKA_BIN_Reset(bin);
  release(bin);
}
QZV_SAME_SIGNATURE(QKA_BIN_Free);

// Appends a deep copy of item, so the caller keeps its own BIN. The list is changed only after
// both allocations have succeeded; a failed call leaves it as it was.
QZV_API int qzv_QKA_BIN_LIST_Add(BIN_LIST* list, const BIN* item) {
  if (!list || !validBin(item) || (list->count > 0 && !list->items))
    return fail(QKA_ERR_ARGUMENT, "QKA_BIN_LIST_Add: missing or broken list or item");
  if (list->count >= QKA_BIN_LIST_MAX)
    return fail(QKA_ERR_MEMORY, "QKA_BIN_LIST_Add: the list is full");
  // Starts empty so that storeBin has no old buffer to release. Until it is placed in the array,
  // this local owns the new buffer.
  BIN copy{0, nullptr};
  if (int rc = storeBin(&copy, viewOf(item), "QKA_BIN_LIST_Add"); rc != QKA_OK) return rc;
  // The array grows by one each time: lists hold a handful of certificates.
  auto* items = static_cast<BIN*>(allocate((list->count + std::size_t{1}) * sizeof(BIN), true));
  if (!items) {
    // The copy is not in the list yet, so resetting the list later would not release it.
    release(copy.data);
    return fail(QKA_ERR_MEMORY, "QKA_BIN_LIST_Add: out of memory");
  }
  // Only the structures are copied, so the new array takes over the data buffers and the old array
  // is released without resetting its items. With count 2, three slots are allocated, two are
  // copied and the new item goes to index 2. An empty list may have a null array, which memcpy
  // must not be given.
  if (list->count > 0) std::memcpy(items, list->items, list->count * sizeof(BIN));
  items[list->count] = copy;
  release(list->items);
  list->items = items;
  ++list->count;
  return QKA_OK;
}
QZV_SAME_SIGNATURE(QKA_BIN_LIST_Add);

// Releases each item's buffer, then the array, but not the list structure, which can be filled
// again afterwards.
QZV_API void qzv_QKA_BIN_LIST_Reset(BIN_LIST* list) {
  if (!list) return;
  // A list with a count but no array is tolerated here, while QKA_BIN_LIST_Add refuses it.
  if (list->items)
    for (uint32_t i = 0; i < list->count; ++i) qzv_QKA_BIN_Reset(&list->items[i]);
  release(list->items);
  list->items = nullptr;
  list->count = 0;
}
QZV_SAME_SIGNATURE(QKA_BIN_LIST_Reset);

// --- Allocator -----------------------------------------------------------------------------------

QZV_API void* qzv_QKA_malloc(size_t size) {
  void* p = allocate(size);
  if (!p) fail(QKA_ERR_MEMORY, "QKA_malloc: out of memory or over the size limit");
  return p;
}
QZV_SAME_SIGNATURE(QKA_malloc);

QZV_API void* qzv_QKA_calloc(size_t count, size_t size) {
  // Dividing the limit avoids computing count * size before it is known to fit; a wrapped product
  // would yield a block far too small. Size 0 is tested first because it cannot be a divisor.
  if (size != 0 && count > kAllocationLimit / size) {
    fail(QKA_ERR_MEMORY, "QKA_calloc: count * size over the size limit");
    return nullptr;
  }
  void* p = allocate(count * size, true);
  if (!p) fail(QKA_ERR_MEMORY, "QKA_calloc: out of memory");
  return p;
}
QZV_SAME_SIGNATURE(QKA_calloc);

QZV_API void qzv_QKA_free(void* p) { release(p); }
QZV_SAME_SIGNATURE(QKA_free);

QZV_API void qzv_QKA_MemFree(void* p) { release(p); }
QZV_SAME_SIGNATURE(QKA_MemFree);

// --- Hex -----------------------------------------------------------------------------------------

namespace {

// Each byte takes two characters and the text one terminator, so 3 bytes need 7. The bound is that
// sum solved for the input size, which also keeps the multiplication below from overflowing. The
// caller owns the text.
int hexTextOut(ByteView bytes, HexCase letterCase, char** text, const char* what) {
  if (bytes.size() > (kAllocationLimit - 1) / 2)
    return fail(QKA_ERR_MEMORY, std::string(what) + ": input over the size limit");
  auto* out = static_cast<char*>(allocate(bytes.size() * 2 + 1));
  if (!out) return fail(QKA_ERR_MEMORY, std::string(what) + ": out of memory");
  hexEncodeInto(bytes, out, letterCase);
  out[bytes.size() * 2] = '\0';
  *text = out;
  return QKA_OK;
}

}  // namespace

// Writes upper-case digits, where bin2strl writes lower-case ones. The output is set to null
// before the input is checked, so a failed call leaves no stale pointer behind.
QZV_API int qzv_bin2str(const BIN* in, char** text) {
  if (!text) return fail(QKA_ERR_ARGUMENT, "bin2str: no output");
  *text = nullptr;
  if (!validBin(in)) return fail(QKA_ERR_ARGUMENT, "bin2str: missing or broken BIN");
  return hexTextOut(viewOf(in), HexCase::Upper, text, "bin2str");
}
QZV_SAME_SIGNATURE(bin2str);

QZV_API int qzv_str2bin(const char* text, BIN* out) {
  if (!text || !out) return fail(QKA_ERR_ARGUMENT, "str2bin: missing text or output");
  Bytes bytes;
  // Decoding goes to a local buffer first; a bad text then empties out instead of leaving its
  // earlier content to be taken for the result.
  if (!hexDecode(text, bytes)) {
    qzv_QKA_BIN_Reset(out);
    return fail(QKA_ERR_ENCODING, "str2bin: not an even-length hexadecimal text");
  }
  return storeBin(out, bytes, "str2bin");
}
QZV_SAME_SIGNATURE(str2bin);

QZV_API int qzv_bin2strl(const unsigned char* data, uint32_t length, char** text) {
  if (!text) return fail(QKA_ERR_ARGUMENT, "bin2strl: no output");
  *text = nullptr;
  if (length > 0 && !data) return fail(QKA_ERR_ARGUMENT, "bin2strl: no data");
  return hexTextOut(ByteView(data, length), HexCase::Lower, text, "bin2strl");
}
QZV_SAME_SIGNATURE(bin2strl);

// The text is given with its length and needs no terminator. The caller owns the returned buffer,
// which has a zero byte behind the data that length does not count.
QZV_API int qzv_strl2bin(const char* text, uint32_t textLength, unsigned char** data,
                         uint32_t* length) {
  if (!data || !length) return fail(QKA_ERR_ARGUMENT, "strl2bin: no output");
  *data = nullptr;
  *length = 0;
  if (!text && textLength > 0) return fail(QKA_ERR_ARGUMENT, "strl2bin: no text");
  Bytes bytes;
  // A null text with length 0 gets this far and is treated as an empty text. Two digits make one
  // byte, so the decoded size fits the 32-bit length.
  if (!hexDecode(std::string_view(text ? text : "", textLength), bytes))
    return fail(QKA_ERR_ENCODING, "strl2bin: not an even-length hexadecimal text");
  *data = copyOut(bytes);
  if (!*data) return fail(QKA_ERR_MEMORY, "strl2bin: out of memory");
  *length = static_cast<uint32_t>(bytes.size());
  return QKA_OK;
}
QZV_SAME_SIGNATURE(strl2bin);

// --- Base64 --------------------------------------------------------------------------------------

QZV_API int qzv_QKA_Base64_Encode(const BIN* in, char** text) {
  if (!text) return fail(QKA_ERR_ARGUMENT, "QKA_Base64_Encode: no output");
  *text = nullptr;
  if (!validBin(in)) return fail(QKA_ERR_ARGUMENT, "QKA_Base64_Encode: missing or broken BIN");
  // Base64 turns every started group of 3 bytes into 4 characters, so 5 bytes give 8. Keeping 4
  // bytes of the limit back leaves room for the terminator.
  if (in->length > (kAllocationLimit - 4) / 4 * 3)
    return fail(QKA_ERR_MEMORY, "QKA_Base64_Encode: input over the size limit");
  return textOut(base64Encode(viewOf(in)), text, "QKA_Base64_Encode");
}
QZV_SAME_SIGNATURE(QKA_Base64_Encode);

QZV_API int qzv_QKA_Base64_Decode(const char* text, BIN* out) {
  if (!text || !out) return fail(QKA_ERR_ARGUMENT, "QKA_Base64_Decode: missing text or output");
  Bytes bytes;
  // As in str2bin, a text that fails to decode leaves out empty.
  if (!base64Decode(text, bytes, Base64Alphabet::Standard, true)) {
    qzv_QKA_BIN_Reset(out);
    return fail(QKA_ERR_ENCODING, "QKA_Base64_Decode: not a Base64 text");
  }
  return storeBin(out, bytes, "QKA_Base64_Decode");
}
QZV_SAME_SIGNATURE(QKA_Base64_Decode);
