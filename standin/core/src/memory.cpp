#include "qzv/core/memory.h"

#include <cstdlib>
#include <cstring>

#include "qz/plat/secret.h"

namespace qzv::core {
namespace {

// The header keeps the size and a tag that catches frees of foreign pointers in debug runs. It is
// 16 bytes so the user part stays aligned for any type.
struct alignas(16) Header {
  std::size_t size;
  std::size_t tag;
};
constexpr std::size_t kTag = 0x515a56414c4c4f43;  // "QZVALLOC"

Header* headerOf(const void* p) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(const_cast<void*>(p)) -
                                   sizeof(Header));
}

}  // namespace

void* allocate(std::size_t n, bool zeroed) {
  if (n > kAllocationLimit) return nullptr;
  void* block = zeroed ? std::calloc(1, sizeof(Header) + n) : std::malloc(sizeof(Header) + n);
  if (!block) return nullptr;
  auto* h = static_cast<Header*>(block);
  h->size = n;
  h->tag = kTag;
  return h + 1;
}

void release(void* p) {
  if (!p) return;
  Header* h = headerOf(p);
  if (h->tag != kTag) std::abort();  // not ours: freeing it would corrupt the heap
  qz::plat::secureWipe(p, h->size);
  h->tag = 0;
  std::free(h);
}

std::size_t allocatedSize(const void* p) { return p ? headerOf(p)->size : 0; }

char* duplicateText(std::string_view text) {
  auto* out = static_cast<char*>(allocate(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

unsigned char* duplicateBytes(const void* data, std::size_t n) {
  auto* out = static_cast<unsigned char*>(allocate(n + 1));
  if (!out) return nullptr;
  if (n) std::memcpy(out, data, n);
  out[n] = 0;
  return out;
}

}  // namespace qzv::core
