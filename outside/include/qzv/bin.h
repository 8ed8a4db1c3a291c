/* The toolkit's byte buffer and list of buffers, as every library of the family passes them.
 *
 * BIN: an unsigned 32-bit length followed by a pointer to the bytes (16 bytes on x86-64). Buffers
 * that a library allocates into a BIN are released with that library's free function (QKA_free,
 * QKA_BIN_Free, QKA_BIN_Reset), which wipes them first.
 * BIN_LIST: a count followed by an array of BIN, grown by QKA_BIN_LIST_Add and emptied by
 * QKA_BIN_LIST_Reset. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BIN {
  uint32_t length;
  uint8_t* data;
} BIN;

typedef struct BIN_LIST {
  uint32_t count;
  BIN* items;
} BIN_LIST;

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(BIN) == 16, "BIN is a 32-bit length and a pointer");
static_assert(sizeof(BIN_LIST) == 16, "BIN_LIST is a count and a pointer");
#endif
