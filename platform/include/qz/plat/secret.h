// Secrets in memory: one way to wipe bytes, and the text and byte buffer that wipe themselves.
//
// secureWipe overwrites bytes with zeros in a way the compiler may not drop (explicit_bzero), for
// passwords, PINs, keys and the texts made from them. Wiped<T> holds a record that wipes itself.
// WipingAllocator wipes every block before
// it releases it, so nothing held in a SecretString or SecretBytes survives in freed memory, also
// when the container grows into a new block. Both types also wipe their bytes when cleared and
// when they go; SecretString keeps its text off the object (always in an allocated block), so a
// short text does not stay behind inside a destroyed or moved-from object either.
//
// Contracts: nothing here logs, copies or keeps the bytes. Shrinking (resize, erase, pop_back)
// leaves the removed bytes in the block until it is cleared, released or reused: wipe them first
// when that matters. A copy is a new secret that wipes itself too.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qz::plat {

// Overwrites size bytes at data with zeros (never optimised away); nullptr with 0 is accepted.
void secureWipe(void* data, std::size_t size) noexcept;

// Wipes a text's characters and empties it.
template <typename Char, typename Traits, typename Alloc>
void secureWipe(std::basic_string<Char, Traits, Alloc>& text) noexcept {
  if (!text.empty()) secureWipe(text.data(), text.size() * sizeof(Char));
  text.clear();
}

// Wipes a vector's elements (plain bytes or records) and empties it.
template <typename T, typename Alloc>
void secureWipe(std::vector<T, Alloc>& items) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "only plain data can be wiped as bytes");
  if (!items.empty()) secureWipe(items.data(), items.size() * sizeof(T));
  items.clear();
}

// An allocator whose deallocate wipes the storage first.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A record or fixed block of plain data that holds a secret: zeroed when made, wiped when it goes,
// never copied (a copy would be one more place to wipe).
template <typename T>
struct Wiped {
  static_assert(std::is_trivially_copyable_v<T>, "only plain data can be wiped as bytes");
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secureWipe(&value, sizeof value); }
};

// Bytes of a secret (key material, a decrypted block, a file that holds a key).
class SecretBytes : public std::vector<unsigned char, WipingAllocator<unsigned char>> {
 public:
  using Base = std::vector<unsigned char, WipingAllocator<unsigned char>>;
  using Base::Base;
  SecretBytes() noexcept = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) assignWiped(other);
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      Base::swap(other);  // other goes with this one's block, which it wipes when released
    }
    return *this;
  }
  ~SecretBytes() = default;  // the allocator wipes the whole block

  // Wipes the bytes, then empties the buffer (its block stays for reuse).
  void clear() noexcept {
    if (!empty()) secureWipe(data(), size());
    Base::clear();
  }

 private:
  void assignWiped(const Base& other) {
    clear();
    Base::operator=(other);
  }
};

// A secret text (password, PIN, a header or key text made from one); BasicSecretString<char16_t>
// for script texts.
template <typename Char>
class BasicSecretString
    : public std::basic_string<Char, std::char_traits<Char>, WipingAllocator<Char>> {
 public:
  using Base = std::basic_string<Char, std::char_traits<Char>, WipingAllocator<Char>>;
  using View = std::basic_string_view<Char>;

  BasicSecretString() { keepOffObject(0); }
  BasicSecretString(View text) {  // NOLINT: implicit, as std::string's
    keepOffObject(text.size());
    Base::append(text);
  }
  BasicSecretString(const Char* text) : BasicSecretString(View(text)) {}  // NOLINT
  BasicSecretString(const Char* text, std::size_t size) : BasicSecretString(View(text, size)) {}
  BasicSecretString(std::size_t count, Char c) {
    keepOffObject(count);
    Base::append(count, c);
  }
  template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
  BasicSecretString(It first, It last) {
    keepOffObject(0);
    Base::append(first, last);
  }
  BasicSecretString(const BasicSecretString& other) : BasicSecretString(View(other)) {}
  BasicSecretString(BasicSecretString&& other) noexcept : Base(std::move(other)) {}
  // A text built by std::basic_string's operations (operator+, substr) on secrets.
  BasicSecretString(Base&& other) : BasicSecretString(View(other)) {  // NOLINT
    secureWipe(other);
  }
  BasicSecretString(const Base& other) : BasicSecretString(View(other)) {}  // NOLINT

  BasicSecretString& operator=(const BasicSecretString& other) {
    if (this != &other) assignWiped(other);
    return *this;
  }
  BasicSecretString& operator=(BasicSecretString&& other) noexcept {
    if (this != &other) {
      clear();
      Base::swap(other);  // other goes with this one's block, which it wipes when released
    }
    return *this;
  }
  BasicSecretString& operator=(View text) {
    assignWiped(text);
    return *this;
  }
  BasicSecretString& operator=(const Char* text) { return *this = View(text); }
  BasicSecretString& operator=(const Base& text) { return *this = View(text); }
  BasicSecretString& operator=(Base&& text) {
    assignWiped(text);
    secureWipe(text);
    return *this;
  }
  ~BasicSecretString() { wipeBlock(); }

  // Wipes the text, then empties it (its block stays for reuse).
  void clear() noexcept {
    wipeBlock();
    Base::clear();
  }

 private:
  // Short texts would live inside the object, where the allocator never sees them: every text
  // gets an allocated block from the start.
  void keepOffObject(std::size_t size) { Base::reserve(size < kMinBlock ? kMinBlock : size); }
  // The whole block: also what earlier, longer contents left behind the current end.
  void wipeBlock() noexcept { secureWipe(Base::data(), Base::capacity() * sizeof(Char)); }
  void assignWiped(View text) {
    if (text.size() > Base::capacity()) {
      BasicSecretString grown(text);
      *this = std::move(grown);
      return;
    }
    Base::assign(text);  // fits: written over the old text in the same block
  }

  static constexpr std::size_t kMinBlock = 2 * sizeof(Base) / sizeof(Char);
};

using SecretString = BasicSecretString<char>;
using SecretU16String = BasicSecretString<char16_t>;

}  // namespace qz::plat
