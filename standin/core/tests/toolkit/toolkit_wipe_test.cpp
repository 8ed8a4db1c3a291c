// The toolkit's free functions wipe a buffer's whole allocation before releasing it. Freed memory
// is never read: this program provides its own qz::plat::secureWipe, which the core's calls reach
// (an executable's definition comes first in symbol lookup), records each wiped range and then
// wipes it with the platform's own.
#include <dlfcn.h>

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/secret.h"
#include "toolkit_support.h"

namespace {

std::mutex gLock;
std::vector<std::pair<const void*, std::size_t>> gWiped;

bool wasWiped(const void* p, std::size_t n) {
  std::lock_guard guard(gLock);
  for (const auto& [start, size] : gWiped)
    if (start == p && size == n) return true;
  return false;
}

}  // namespace

void qz::plat::secureWipe(void* ptr, std::size_t len) noexcept {
  using Wipe = void (*)(void*, std::size_t);
  // The platform's definition, by its mangled name.
  static const auto real = reinterpret_cast<Wipe>(dlsym(RTLD_NEXT, "_ZN2qz4plat10secureWipeEPvm"));
  {
    std::lock_guard guard(gLock);
    gWiped.emplace_back(ptr, len);
  }
  real(ptr, len);
}

namespace {

using namespace qzv::testing;

TEST(ToolkitWipe, EveryFreeFunctionWipesTheWholeBuffer) {
  using Free = void (*)(void*);
  for (Free freeFn : {Free{qzv_QKA_free}, Free{qzv_QKA_MemFree}}) {
    void* p = qzv_QKA_malloc(48);
    ASSERT_NE(p, nullptr);
    freeFn(p);
    EXPECT_TRUE(wasWiped(p, 48));
  }
}

TEST(ToolkitWipe, BinResetAndListResetWipeTheirBuffers) {
  BIN bin{0, nullptr};
  const unsigned char secret[] = "password";
  ASSERT_EQ(qzv_QKA_BIN_Set(&bin, secret, 8), 0);
  void* data = bin.data;
  qzv_QKA_BIN_Reset(&bin);
  EXPECT_TRUE(wasWiped(data, 9)) << "8 bytes and the zero byte behind them";

  BIN_LIST list{0, nullptr};
  OwnedBin item(bytesOf("key bytes"));
  ASSERT_EQ(qzv_QKA_BIN_LIST_Add(&list, item.get()), 0);
  void* itemData = list.items[0].data;
  qzv_QKA_BIN_LIST_Reset(&list);
  EXPECT_TRUE(wasWiped(itemData, 10));
}

TEST(ToolkitWipe, DecryptedBytesAreWipedWhenFreed) {
  OwnedBin key(ByteVec(32, 1)), iv(ByteVec(16, 0)), plain(bytesOf("pin 1234")), cipher;
  QKA_SYMKEY record{8, key.bin};
  ASSERT_EQ(qzv_QKA_Encryption(cipher.get(), plain.get(), &record, iv.get(), 0, 8, 2), 0);
  BIN out{0, nullptr};
  ASSERT_EQ(qzv_QKA_Decryption(&out, cipher.get(), &record, iv.get(), 0, 8, 2), 0);
  void* data = out.data;
  ASSERT_EQ(out.length, 8u);
  qzv_QKA_MemFree(out.data);
  EXPECT_TRUE(wasWiped(data, 9));
}

}  // namespace
