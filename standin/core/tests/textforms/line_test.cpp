// The data protection line: known answers, the announced length for every size, and that every
// damaged line fails alike.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_api.h"
#include "fixtures.h"
#include "qzv/channel.h"
#include "qzv/core/textforms.h"

namespace {

using qzv::testing::SpecFixture;

// Exercises the data protection line, which is base64 cipher text, a dot and a base64 tag, mostly
// through the exported C functions and partly through the core functions beneath them. The encrypt
// and decrypt helpers turn those calls into strings and result codes, and hand the returned
// buffers to owners that release them with qzv_VRSSL_Free. A CipherSpec points into the buffers of
// its SpecFixture, so the fixture must outlive the spec, and changing a fixture's bytes changes
// what the spec does. Because equal input gives equal lines, tests can compare whole lines.
struct TextFree {
  void operator()(void* p) const { qzv_VRSSL_Free(p); }
};
using Text = std::unique_ptr<char, TextFree>;
using Buffer = std::unique_ptr<uint8_t, TextFree>;

// The check on the result code does not stop the test: a failed call is reported and the caller
// gets an empty string.
std::string encrypt(const CipherSpec& spec, const std::string& plain) {
  char* text = nullptr;
  EXPECT_EQ(qzv_VRQZ_Encrypt_Base64(&spec, reinterpret_cast<const uint8_t*>(plain.data()),
                                    plain.size(), &text),
            0);
  // Takes ownership at once, so the buffer is released after the copy in the return statement; a
  // null pointer is left alone by unique_ptr.
  Text owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// outputEmpty records whether both outputs were reset, whatever rc says, so failure tests can
// check the code and the outputs separately.
struct Decrypted {
  int rc;
  std::string plain;
  bool outputEmpty;
};
// The result code is passed on unchecked, because many callers expect a failure.
Decrypted decrypt(const CipherSpec& spec, const std::string& line) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(1);  // must be reset to NULL on failure
  // Any non-zero start value would do; it shows that a failing call resets the length too.
  size_t n = 99;
  const int rc = qzv_VRQZ_Decrypt_Base64(&spec, line.c_str(), &bytes, &n);
  Buffer owned(bytes);
  Decrypted d{rc, {}, bytes == nullptr && n == 0};
  if (rc == 0 && bytes) {
    // Copied by length, since plain texts such as those from bytesUpTo contain zero bytes.
    d.plain.assign(reinterpret_cast<const char*>(bytes), n);
    EXPECT_EQ(bytes[n], 0) << "one zero byte follows the plain bytes";
  }
  return d;
}

// The length the upload protocol announces (GetEncDataLen): 4 * (ceil(L/3) + floor(M/3)) + 5.
size_t announcedLength(size_t n, size_t m) {
  // Padding always adds 1 to 16 bytes, so a text that already fills its blocks gets a whole extra
  // one: n = 15 gives 16, n = 16 gives 32.
  const size_t l = (n / 16 + 1) * 16;
  // The 5 is the dot plus the tag's last, padded group of four, which holds because neither 16 nor
  // 20 divides by 3. For n = 15 and m = 20: 4 * (6 + 6) + 5 = 53.
  return 4 * ((l + 2) / 3 + m / 3) + 5;
}

// Vectors computed with an independent implementation of the construction.
struct KnownLine {
  uint8_t block, hash;
  std::string plain;
  const char* line;
};
// Starts with a zero byte, so code that treated the plain text as a C string would see nothing.
// Values wrap after 255.
std::string bytesUpTo(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(DataProtectionLine, KnownAnswers) {
  // The plain lengths cover an empty text, exactly one block (16 bytes, padded to 32) and one byte
  // past two blocks (33, padded to 48). Hash 1 yields a 16-byte tag, the other hash numbers here a
  // 20-byte one.
  const std::vector<KnownLine> cases = {
      {8, 3, "1234;report.pdf", "GxAVGk9WWWcLLKIhFbBnZA==.DqcpG/4VT1oCTFpbMNoDN1NFWVY="},
      {8, 3, "", "MMcTY3vU1j0GoEXdWm2GqQ==.QTWSVQRW4q45nM0VvOYeM0h4DUA="},
      {1, 1, std::string(16, 'A'),
       "m9ce20zsPGcbi3NrO9R8QxB70w6yk9oYpQKC9XsJm8k=.DxNd0WaeKi/vJV85zT2xBg=="},
      {7, 2, bytesUpTo(33),
       "t6ADoSRvSNa2bvd6tJyuo5Ar5kPlJ3uURmSIGEc3XYwX5CUXsup8s7Y9Kt1BEY4I."
       "0oQKtbLsLsfEKRqYomE7dLjWz9A="},
      {2, 5, "hello", "N4IdAye01IfifuBiiMv/hg==.TnwjwFNdUyQJzRn9Cl4GUR9Md7g="},
      {6, 4, "hello", "prTcZGWI+GjNcacH269lyQ==.3mVWa/ihCaT0tFQU4eiSzeCZDk4="},
      {3, 3, "hello", "5P+pYzbFEd64aJiJezhgnA==.AY+G0SsBs/x3ahaF8hUEWNR4SBk="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block) + " hash " + std::to_string(c.hash));
    SpecFixture f(c.block, c.hash);
    EXPECT_EQ(encrypt(f.spec, c.plain), c.line);
    // Reads the literal line and not the one just made, so a matching mistake in both directions
    // cannot hide.
    const Decrypted d = decrypt(f.spec, c.line);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.plain, c.plain);
  }
}

TEST(DataProtectionLine, AssociatedDataIsBoundIntoTheTag) {
  SpecFixture f(8, 3);
  const std::string ad = "|T|S1|POST|";
  // The view does not own its bytes; ad has to stay alive for as long as adView is used.
  const qzv::core::ByteView adView(reinterpret_cast<const unsigned char*>(ad.data()), ad.size());
  qzv::core::SecretString line;
  ASSERT_EQ(
      qzv::core::encryptLine(f.spec, adView, qzv::core::viewOf(std::string_view("a=1")), line), 0);
  EXPECT_EQ(std::string(line), "DgizqWO0CosEP3qIFGH3UQ==.Q5ZuPDJSku4SzNf89r9g6MWLygE=");

  qzv::core::Bytes plain;
  EXPECT_EQ(qzv::core::decryptLine(f.spec, adView, std::string(line), plain), 0);
  const std::string otherAd = "|T|S1|GET|";
  // plain still holds the text from the successful call above, so finding it empty afterwards
  // proves that a failure clears the output.
  EXPECT_EQ(qzv::core::decryptLine(f.spec, qzv::core::viewOf(std::string_view(otherAd)),
                                   std::string(line), plain),
            QZV_LINE_FAILED);
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(decrypt(f.spec, std::string(line)).rc, QZV_LINE_FAILED)
      << "the exported form has no AD";
}

TEST(DataProtectionLine, LengthIsTheAnnouncedLengthForEverySize) {
  std::string plain;
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (size_t n = 0; n <= 4097; ++n) plain.push_back(static_cast<char>(n * 7 + 3));
  // One hash for each tag length, 16 and 20 bytes.
  for (uint8_t hash : {uint8_t{1}, uint8_t{3}}) {
    SpecFixture f(8, hash);
    const size_t m = hash == 1 ? 16 : 20;
    // Consecutive sizes meet every remainder of the 16-byte block and of the 3-byte base64 group,
    // and go just past 4096. Fatal checks stop at the first bad size instead of reporting
    // thousands.
    for (size_t n = 0; n <= 4097; ++n) {
      const std::string part = plain.substr(0, n);
      const std::string line = encrypt(f.spec, part);
      ASSERT_EQ(line.size(), announcedLength(n, m)) << "n=" << n << " hash=" << int(hash);
      ASSERT_EQ(qzv::core::lineLength(n, hash), line.size());
      const Decrypted d = decrypt(f.spec, line);
      ASSERT_EQ(d.rc, 0) << "n=" << n;
      ASSERT_EQ(d.plain, part) << "n=" << n;
    }
  }
}

// Every change of a valid line fails with the one code and no output.
TEST(DataProtectionLine, EveryDamagedLineFailsAlike) {
  for (uint8_t hash : {uint8_t{1}, uint8_t{3}}) {
    SpecFixture f(8, hash);
    const std::string line = encrypt(f.spec, "upload block of 37 bytes: 0123456789");
    std::vector<std::pair<std::string, std::string>> damaged;  // (what, line)
    for (size_t i = 0; i < line.size(); ++i) {
      // The masks turn a character into a neighbour, swap the case of a letter, or usually move it
      // out of the alphabet. Flips that touch just the unused low bits of the last character
      // before '=' must fail as well, so decoding has to be strict about them.
      for (char mask : {char(0x01), char(0x20), char(0x40)}) {
        std::string s = line;
        s[i] = static_cast<char>(s[i] ^ mask);
        damaged.emplace_back("flip " + std::to_string(i), s);
      }
    }
    // Stops before the full length, so the intact line is never among the cuts; cut 0 is the empty
    // line.
    for (size_t cut = 0; cut < line.size(); ++cut)
      damaged.emplace_back("cut " + std::to_string(cut), line.substr(0, cut));
    // Base64 has no dot, so the first one found is the separator.
    const size_t dot = line.find('.');
    damaged.emplace_back("extra dot at end", line + ".");
    damaged.emplace_back("extra dot at start", "." + line);
    damaged.emplace_back("double dot", line.substr(0, dot) + ".." + line.substr(dot + 1));
    damaged.emplace_back("dot inside cipher", line.substr(0, 4) + "." + line.substr(4));
    damaged.emplace_back("no dot", line.substr(0, dot) + line.substr(dot + 1));
    damaged.emplace_back("tag missing", line.substr(0, dot + 1));
    damaged.emplace_back("cipher missing", line.substr(dot));
    damaged.emplace_back("parts swapped", line.substr(dot + 1) + "." + line.substr(0, dot));
    damaged.emplace_back("trailing newline", line + "\n");
    damaged.emplace_back("trailing blank", line + " ");
    damaged.emplace_back("padding dropped", line.substr(0, line.size() - 1));
    // A line without '+' or '/' would come through this swap unchanged; a '-' is appended then, so
    // the entry is still damaged.
    damaged.emplace_back("url alphabet", [&] {
      std::string s = line;
      for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
      return s == line ? s + "-" : s;
    }());
    damaged.emplace_back("empty", "");
    damaged.emplace_back("only a dot", ".");
    damaged.emplace_back("one block dropped", line.substr(24));
    for (const auto& [what, text] : damaged) {
      // An entry equal to the valid line would rightly decrypt, so it is passed over.
      if (text == line) continue;
      const Decrypted d = decrypt(f.spec, text);
      EXPECT_EQ(d.rc, QZV_LINE_FAILED) << what << " hash=" << int(hash);
      EXPECT_TRUE(d.outputEmpty) << what;
    }
  }
}

// Fixtures built alike hold the same key material, so each one below differs from f in the single
// thing its name says.
TEST(DataProtectionLine, AnotherKeySetOrTagLengthFails) {
  SpecFixture f(8, 3);
  const std::string line = encrypt(f.spec, "secret form data");

  SpecFixture shortTag(8, 1);  // same keys, a 16-byte tag expected
  SpecFixture otherBlock(1, 3);
  SpecFixture otherKey(8, 3);
  otherKey.key[39] ^= 1;  // beyond AES-256's 32 bytes: must not matter
  SpecFixture otherMac(8, 3);
  otherMac.mac[0] ^= 1;
  SpecFixture otherIv(8, 3);
  otherIv.iv[39] ^= 1;  // the whole IV buffer is part of the tag key
  SpecFixture notSet(QZV_ALGORITHM_NOT_SET, 3);
  SpecFixture hashNotSet(8, QZV_ALGORITHM_NOT_SET);

  EXPECT_EQ(decrypt(shortTag.spec, line).rc, QZV_LINE_FAILED);
  EXPECT_EQ(decrypt(otherBlock.spec, line).rc, QZV_LINE_FAILED);
  EXPECT_EQ(decrypt(otherKey.spec, line).rc, 0);
  EXPECT_EQ(decrypt(otherMac.spec, line).rc, QZV_LINE_FAILED);
  EXPECT_EQ(decrypt(otherIv.spec, line).rc, QZV_LINE_FAILED);
  // Decryption reports an unusable specification with the same code as a damaged line, while
  // encryption answers QZV_LINE_BAD_SPEC for it.
  EXPECT_EQ(decrypt(notSet.spec, line).rc, QZV_LINE_FAILED);
  EXPECT_EQ(decrypt(hashNotSet.spec, line).rc, QZV_LINE_FAILED);
}

TEST(DataProtectionLine, EncryptionRefusesWhatItCannotDo) {
  SpecFixture good(8, 3);
  SpecFixture notSet(QZV_ALGORITHM_NOT_SET, 3);
  SpecFixture freeNumber(4, 3);
  SpecFixture hashNotSet(8, QZV_ALGORITHM_NOT_SET);
  // The copy still points into good's buffers; just its key pointer is cleared.
  CipherSpec noKey = good.spec;
  noKey.key = nullptr;
  const uint8_t byte = 'x';
  char* text = reinterpret_cast<char*>(1);

  struct Case {
    const char* what;
    const CipherSpec* spec;
    const uint8_t* plain;
    size_t n;
    int rc;
  };
  // Lengths in this table are claims: the over-limit case passes a single byte, so the size must
  // be refused before anything is read.
  const std::vector<Case> cases = {
      {"block not set", &notSet.spec, &byte, 1, QZV_LINE_BAD_SPEC},
      {"block 4 is free", &freeNumber.spec, &byte, 1, QZV_LINE_BAD_SPEC},
      {"hash not set", &hashNotSet.spec, &byte, 1, QZV_LINE_BAD_SPEC},
      {"no key buffer", &noKey, &byte, 1, QZV_LINE_BAD_SPEC},
      {"no specification", nullptr, &byte, 1, QZV_LINE_BAD_SPEC},
      {"bytes missing", &good.spec, nullptr, 1, QZV_LINE_BAD_ARGUMENT},
      {"over the limit", &good.spec, &byte, QZV_LINE_MAX_PLAIN + 1, QZV_LINE_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    // Set again for each case; otherwise the null left by the previous one would satisfy the
    // check.
    text = reinterpret_cast<char*>(1);
    EXPECT_EQ(qzv_VRQZ_Encrypt_Base64(c.spec, c.plain, c.n, &text), c.rc) << c.what;
    EXPECT_EQ(text, nullptr) << c.what;
  }
  EXPECT_EQ(qzv_VRQZ_Encrypt_Base64(&good.spec, &byte, 1, nullptr), QZV_LINE_BAD_ARGUMENT);
  // A null pointer is accepted together with length 0, unlike the "bytes missing" case, where the
  // length is 1.
  EXPECT_EQ(qzv_VRQZ_Encrypt_Base64(&good.spec, nullptr, 0, &text), 0)
      << "no bytes: an empty plain text";
  qzv_VRSSL_Free(text);
}

TEST(DataProtectionLine, IdenticalPlainTextsGiveIdenticalLines) {
  // The documented limit of the deterministic form, and the reason the IV is synthetic: lines of
  // texts that share a prefix share nothing.
  SpecFixture f(8, 3);
  EXPECT_EQ(encrypt(f.spec, "same"), encrypt(f.spec, "same"));
  // 32 equal bytes are two full blocks, and the texts differ only in the third.
  const std::string a = encrypt(f.spec, std::string(32, 'p') + "1");
  const std::string b = encrypt(f.spec, std::string(32, 'p') + "2");
  // 22 base64 characters carry 132 bits, enough for the whole first cipher block of 128. With a
  // fixed IV these would match.
  EXPECT_NE(a.substr(0, 22), b.substr(0, 22));
}

TEST(DataProtectionLine, ThreadsWorkingAtOnceGetTheLinesOfOneThread) {
  // The algorithm objects are shared by the process, the contexts are each call's own: lines made
  // and read on several threads at once are those of a single thread, for every algorithm.
  struct Work {
    uint8_t block, hash;
    std::string plain, line;
  };
  // Filled on the main thread before any other starts and only read afterwards, so it needs no
  // lock.
  std::vector<Work> work;
  for (const uint8_t block : {1, 2, 3, 6, 7, 8}) {
    for (const uint8_t hash : {1, 3}) {
      SpecFixture f(block, hash);
      // The length depends on the block number, from 2999 bytes down to 2992, so the padding
      // differs between algorithms.
      const std::string plain = bytesUpTo(3000 - block);
      work.push_back({block, hash, plain, encrypt(f.spec, plain)});
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t) {
    // Captures by reference, which holds because the threads are joined before work and mismatches
    // go out of scope.
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const Work& w : work) {
          // A fixture for each pass gives each thread its own key buffers; what the threads share
          // lies inside the library.
          SpecFixture f(w.block, w.hash);
          if (encrypt(f.spec, w.plain) != w.line) ++mismatches;
          const Decrypted d = decrypt(f.spec, w.line);
          if (d.rc != 0 || d.plain != w.plain) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
