// The wiping types of qz/plat/secret.h. This program replaces the global operator new and delete
// (as the language allows) so it can look into every block before it is freed: while a test
// watches, a freed block that still holds the test's marker text is counted. A plain std::string
// shows that the watch sees what is left behind; the secret types must leave nothing, whether
// they are destroyed, cleared, moved from or grown into a new block.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "qz/plat/secret.h"

namespace {

// Longer than any text kept inside a string object, and one that is (7 characters).
constexpr std::string_view kLongMarker = "Mk7#long-secret-text-Zq4";
constexpr std::string_view kShortMarker = "pin7#Zq";
constexpr std::u16string_view kU16Marker = u"Mk7#long-secret-text-Zq4";

std::atomic<bool> gWatching{false};
std::atomic<int> gLeftInFreedBlocks{0};

bool holdsMarker(const void* p, std::size_t n) {
  const std::string_view bytes(static_cast<const char*>(p), n);
  const std::string_view u16(reinterpret_cast<const char*>(kU16Marker.data()),
                            kU16Marker.size() * sizeof(char16_t));
  return bytes.find(kLongMarker) != std::string_view::npos ||
         bytes.find(kShortMarker) != std::string_view::npos ||
         bytes.find(u16) != std::string_view::npos;
}

void release(void* p) noexcept {
  if (!p) return;
  if (gWatching.load() && holdsMarker(p, ::malloc_usable_size(p))) ++gLeftInFreedBlocks;
  std::free(p);
}

void* obtain(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// Counts the marker copies left in blocks freed during its life.
class Watch {
 public:
  Watch() {
    gLeftInFreedBlocks = 0;
    gWatching = true;
  }
  ~Watch() { gWatching = false; }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  int leftInFreedBlocks() const { return gLeftInFreedBlocks.load(); }
};

// Storage to build an object in, destroy it and look at what stays behind.
template <typename T>
struct Storage {
  alignas(T) std::array<unsigned char, sizeof(T)> bytes{};
  T* get() { return reinterpret_cast<T*>(bytes.data()); }
  bool holdsMarker() const { return ::holdsMarker(bytes.data(), bytes.size()); }
};

// Keeps the compiler from leaving out an allocation whose memory is never read.
void escape(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

bool allZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

using qz::plat::SecretBytes;
using qz::plat::SecretString;
using qz::plat::SecretU16String;

TEST(Secret, PlainStringsLeaveTheirTextBehindAsTheWatchShows) {
  {
    Watch watch;
    {
      std::string plain(kLongMarker);
      escape(plain.data());
    }
    EXPECT_EQ(watch.leftInFreedBlocks(), 1);
  }
  Storage<std::string> storage;
  new (storage.get()) std::string(kShortMarker);
  storage.get()->~basic_string();
  EXPECT_TRUE(storage.holdsMarker()) << "a short text lives inside the object";
}

TEST(Secret, TextsLeaveNothingWhenDestroyedClearedMovedOrGrown) {
  struct Case {
    const char* what;
    void (*run)();
  };
  const Case cases[] = {
      {"destroyed",
       [] {
         SecretString s(kLongMarker);
         escape(s.data());
       }},
      {"short, destroyed",
       [] {
         SecretString s(kShortMarker);
         escape(s.data());
       }},
      {"cleared",
       [] {
         SecretString s(kLongMarker);
         s.clear();
         EXPECT_TRUE(s.empty());
         EXPECT_TRUE(allZero(s.data(), s.capacity()));
       }},
      {"grown by append",
       [] {
         SecretString s(kLongMarker);
         s.append(4096, 'x');
       }},
      {"replaced by a longer text",
       [] {
         SecretString s(kLongMarker);
         s = std::string(4096, 'y');
         EXPECT_EQ(s.size(), 4096u);
       }},
      {"moved from and to",
       [] {
         SecretString a(kLongMarker);
         SecretString b(std::move(a));
         SecretString c(kShortMarker);
         c = std::move(b);
         EXPECT_EQ(std::string_view(c), kLongMarker);
       }},
      {"copied",
       [] {
         SecretString a(kShortMarker);
         SecretString b = a;
         b += a;
       }},
      {"built by std::string operations",
       [] {
         SecretString a(kShortMarker);
         SecretString b = a + SecretString(kLongMarker);
         SecretString c;
         c = b.substr(1);
         EXPECT_EQ(b.size(), kShortMarker.size() + kLongMarker.size());
       }},
      {"a script text",
       [] {
         SecretU16String s(kU16Marker);
         escape(s.data());
         s.clear();
         SecretU16String t(kU16Marker);
         t.append(1000, u'x');
       }},
  };
  for (const Case& c : cases) {
    Watch watch;
    c.run();
    EXPECT_EQ(watch.leftInFreedBlocks(), 0) << c.what;
  }
}

TEST(Secret, AShortTextIsNotLeftInsideTheObject) {
  Storage<SecretString> storage;
  new (storage.get()) SecretString(kShortMarker);
  storage.get()->~SecretString();
  EXPECT_FALSE(storage.holdsMarker());

  Storage<SecretString> movedFrom;
  new (movedFrom.get()) SecretString(kShortMarker);
  { SecretString taken(std::move(*movedFrom.get())); }
  movedFrom.get()->~SecretString();
  EXPECT_FALSE(movedFrom.holdsMarker());
}

TEST(Secret, BytesLeaveNothingWhenDestroyedClearedOrGrown) {
  const auto marked = [] { return SecretBytes(kLongMarker.begin(), kLongMarker.end()); };
  {
    Watch watch;
    { SecretBytes b = marked(); }
    {
      SecretBytes b = marked();
      for (int i = 0; i < 4096; ++i) b.push_back(0x55);
    }
    {
      SecretBytes b = marked();
      SecretBytes c = marked();
      c = std::move(b);
      SecretBytes d;
      d = c;
    }
    EXPECT_EQ(watch.leftInFreedBlocks(), 0);
  }
  SecretBytes b = marked();
  const unsigned char* block = b.data();
  b.clear();
  ASSERT_EQ(b.data(), block) << "clear keeps the block";
  EXPECT_TRUE(allZero(block, kLongMarker.size()));
}

TEST(Secret, SecureWipeEmptiesTextsAndVectorsAndWipedRecordsGoZeroed) {
  std::string text(kLongMarker);
  const char* block = text.data();
  qz::plat::secureWipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(allZero(block, kLongMarker.size()));

  std::vector<unsigned char> bytes(kLongMarker.begin(), kLongMarker.end());
  const unsigned char* bytesBlock = bytes.data();
  qz::plat::secureWipe(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(allZero(bytesBlock, kLongMarker.size()));

  struct Record {
    char pin[32];
    int length;
  };
  Storage<qz::plat::Wiped<Record>> storage;
  auto* record = new (storage.get()) qz::plat::Wiped<Record>();
  EXPECT_TRUE(allZero(&record->value, sizeof(Record)));
  std::memcpy(record->value.pin, kShortMarker.data(), kShortMarker.size());
  record->~Wiped<Record>();
  EXPECT_TRUE(allZero(storage.bytes.data(), storage.bytes.size()));

  qz::plat::secureWipe(nullptr, 0);  // accepted
}

}  // namespace

// The replaced allocation functions (every form the program's code and libraries reach).
void* operator new(std::size_t n) { return obtain(n); }
void* operator new[](std::size_t n) { return obtain(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
