// BIN, BIN_LIST and the toolkit's allocator: ownership, aliasing and limits.
#include <cstring>

#include <gtest/gtest.h>

#include "toolkit_support.h"

namespace {

using namespace qzv::testing;

TEST(ToolkitBin, SetCopyResetAndFree) {
  BIN* bin = qzv_QKA_BIN_New();
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->length, 0u);
  EXPECT_EQ(bin->data, nullptr);

  const unsigned char bytes[] = {1, 2, 3, 4};
  ASSERT_EQ(qzv_QKA_BIN_Set(bin, bytes, 4), 0);
  ASSERT_EQ(bin->length, 4u);
  EXPECT_NE(bin->data, bytes) << "Set copies";
  // The extra byte lies beyond length and is not counted in it, so text in a BIN can also be read
  // as a C string.
  EXPECT_EQ(bin->data[4], 0) << "a zero byte follows the bytes";

  // Set from a part of the BIN's own buffer.
  ASSERT_EQ(qzv_QKA_BIN_Set(bin, bin->data + 1, 2), 0);
  // The source lies inside the buffer being replaced: 01020304 from offset 1 for 2 bytes gives
  // 0203. Releasing the old buffer before copying would read freed memory.
  EXPECT_EQ(toHex(bin->data, bin->length), "0203");

  OwnedBin copy;
  ASSERT_EQ(qzv_QKA_BIN_Copy(copy.get(), bin), 0);
  EXPECT_EQ(copy.hex(), "0203");
  EXPECT_NE(copy.bin.data, bin->data);
  // Source and target are the same BIN, so clearing the target first would lose the bytes.
  EXPECT_EQ(qzv_QKA_BIN_Copy(bin, bin), 0);
  EXPECT_EQ(toHex(bin->data, bin->length), "0203");

  // Null with length 0 is a valid way to empty a BIN; null with a non-zero length is an error.
  ASSERT_EQ(qzv_QKA_BIN_Set(bin, nullptr, 0), 0);
  EXPECT_EQ(bin->length, 0u);
  EXPECT_EQ(bin->data, nullptr);

  // Reset empties a BIN whose struct belongs to someone else, here the OwnedBin; Free is for one
  // obtained from BIN_New. Both accept null.
  qzv_QKA_BIN_Reset(copy.get());
  EXPECT_EQ(copy.bin.data, nullptr);
  qzv_QKA_BIN_Free(bin);
  qzv_QKA_BIN_Free(nullptr);
  qzv_QKA_BIN_Reset(nullptr);
}

TEST(ToolkitBin, RefusesBrokenArguments) {
  const unsigned char byte = 1;
  EXPECT_EQ(qzv_QKA_BIN_Set(nullptr, &byte, 1), QKA_ERR_ARGUMENT);
  OwnedBin bin;
  EXPECT_EQ(qzv_QKA_BIN_Set(bin.get(), nullptr, 3), QKA_ERR_ARGUMENT);
  // Claims three bytes but has no buffer; it must be refused before anything is read through the
  // pointer.
  BIN broken{3, nullptr};
  EXPECT_EQ(qzv_QKA_BIN_Copy(bin.get(), &broken), QKA_ERR_ARGUMENT);
  BIN_LIST list{0, nullptr};
  EXPECT_EQ(qzv_QKA_BIN_LIST_Add(&list, &broken), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_QKA_BIN_LIST_Add(nullptr, bin.get()), QKA_ERR_ARGUMENT);
}

TEST(ToolkitBinList, AddCopiesAndResetEmpties) {
  BIN_LIST list{0, nullptr};
  for (int i = 0; i < 5; ++i) {
    // Item i holds i + 1 bytes of value i and is destroyed at the end of each pass, so the checks
    // below only hold if the list made its own copies.
    OwnedBin item(ByteVec(static_cast<std::size_t>(i + 1), static_cast<unsigned char>(i)));
    ASSERT_EQ(qzv_QKA_BIN_LIST_Add(&list, item.get()), 0);
  }
  ASSERT_EQ(list.count, 5u);
  for (uint32_t i = 0; i < list.count; ++i) {
    EXPECT_EQ(list.items[i].length, i + 1);
    EXPECT_EQ(list.items[i].data[0], i);
  }
  qzv_QKA_BIN_LIST_Reset(&list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.items, nullptr);
  qzv_QKA_BIN_LIST_Reset(nullptr);
}

TEST(ToolkitAllocator, SizesZeroingAndLimits) {
  auto* p = static_cast<unsigned char*>(qzv_QKA_malloc(100));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xee, 100);  // all of it is usable
  qzv_QKA_free(p);
  void* empty = qzv_QKA_malloc(0);
  EXPECT_NE(empty, nullptr) << "a zero-byte buffer is still a buffer";
  qzv_QKA_free(empty);

  auto* z = static_cast<unsigned char*>(qzv_QKA_calloc(10, 8));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(z[i], 0);
  qzv_QKA_MemFree(z);

  EXPECT_EQ(qzv_QKA_calloc(SIZE_MAX / 2, 4), nullptr) << "count * size overflows";
  // So close to the maximum that any bookkeeping of more than 8 bytes added to the request would
  // wrap round to a tiny size.
  EXPECT_EQ(qzv_QKA_malloc(SIZE_MAX - 8), nullptr);
  qzv_QKA_free(nullptr);
  qzv_QKA_MemFree(nullptr);
}

}  // namespace
