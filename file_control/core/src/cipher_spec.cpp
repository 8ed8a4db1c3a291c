// The control's cipher specification record; see qz/filectl/cipher_spec.h.
#include "qz/filectl/cipher_spec.h"

#include <atomic>
#include <cstring>

#include "qz/plat/test_hooks.h"
#include "qzv/toolkit.h"

namespace qz::filectl {
namespace {

std::atomic<unsigned> g_failAllocations{0};  // the test hook's count; 0 without the hooks

// Gives a zero-filled buffer, or null when QKA_malloc fails, so a caller has to test the pointer
// before use.
uint8_t* allocateZeroed(std::size_t size) {
  if constexpr (plat::kTestHooks) {
    // A failed exchange reloads left, so concurrent calls each use up their own unit of the count:
    // with 2 set, two calls return null and the next one allocates.
    for (unsigned left = g_failAllocations.load(); left > 0;)
      if (g_failAllocations.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  auto* p = static_cast<uint8_t*>(QKA_malloc(size));
  if (p) std::memset(p, 0, size);
  return p;
}

}  // namespace

CipherSpecRecord::CipherSpecRecord() { (void)renew(); }

void CipherSpecRecord::release() {
  QKA_free(spec_.mac_key);
  QKA_free(spec_.key);
  QKA_free(spec_.init_vector);
  spec_ = CipherSpec{QZV_ALGORITHM_NOT_SET, QZV_ALGORITHM_NOT_SET, nullptr, nullptr, nullptr};
}

// Releases first, so the old buffers are gone even when this fails. A partial allocation is
// released too: the record ends with three buffers or three null pointers.
int CipherSpecRecord::renew() {
  release();
  spec_.mac_key = allocateZeroed(QZV_MAC_KEY_SIZE);
  spec_.key = allocateZeroed(QZV_KEY_SIZE);
  spec_.init_vector = allocateZeroed(QZV_INIT_VECTOR_SIZE);
  if (ok()) return 0;
  release();
  return kErrMalloc;
}

#ifdef QZ_TEST_HOOKS
void CipherSpecRecord::failAllocationsForTesting(unsigned count) { g_failAllocations = count; }
#endif

}  // namespace qz::filectl
