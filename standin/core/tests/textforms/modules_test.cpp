// QzvSSL.dll and QzvUtil.dll as their callers reach them: loaded by path from the installation
// folder, functions found by name and by ordinal.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "qz/plat/module.h"
#include "qz/testing/sandbox.h"
#include "qzv/channel.h"
#include "qzv/util.h"

namespace {

using qz::plat::Module;

// Loads the two libraries from a staged installation folder and calls them through pointers looked
// up at run time, as their callers do. SetUp stages the package and installs the fixed secret,
// load opens a library from that folder, and byName and byOrdinal turn an export into a typed
// pointer. These helpers report a failure without stopping the test and return something empty, so
// each test must assert its module and its pointers before the first call. The calls then repeat a
// few known answers and round trips, to show that the exports reach working code.
class TextFormModules : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    folder_ = sandbox().stagePackage();
    qzv::testing::installSecret(qzv::testing::fixedSecret());
  }
  Module load(const char* name) {
    auto m = Module::load(folder_ + name);
    EXPECT_TRUE(m.ok()) << name << " error " << m.error();
    // An empty Module stands for failure, which is why callers check loaded() before using it.
    return m.ok() ? std::move(*m) : Module();
  }
  template <typename Fn>
  static Fn* byName(const Module& m, const char* name) {
    // Fn is the function type taken from the header with decltype, which does not link against the
    // library. The lookup goes by name, so the declared signature has to be right.
    auto f = m.function<Fn>(name);
    EXPECT_TRUE(f.ok()) << name;
    return f.ok() ? *f : nullptr;
  }
  template <typename Fn>
  static Fn* byOrdinal(const Module& m, uint16_t ordinal, const char* expectedName) {
    // Checks which name sits at the ordinal, because a shifted export table could otherwise hand
    // back a different function that is then called with the wrong signature.
    EXPECT_EQ(m.ordinalName(ordinal).value_or(""), expectedName);
    auto f = m.function<Fn>(ordinal);
    EXPECT_TRUE(f.ok()) << ordinal;
    return f.ok() ? *f : nullptr;
  }
  std::string folder_;
};

TEST_F(TextFormModules, ChannelLibraryLineAndKeyText) {
  Module ssl = load("QzvSSL.dll");
  ASSERT_TRUE(ssl.loaded());
  auto* encrypt = byName<decltype(VRQZ_Encrypt_Base64)>(ssl, "VRQZ_Encrypt_Base64");
  auto* decrypt = byName<decltype(VRQZ_Decrypt_Base64)>(ssl, "VRQZ_Decrypt_Base64");
  auto* release = byName<decltype(VRSSL_Free)>(ssl, "VRSSL_Free");
  auto* protect = byName<decltype(EncodeKeyProtected)>(ssl, "EncodeKeyProtected");
  auto* plain = byName<decltype(EncodeKeyPlain)>(ssl, "EncodeKeyPlain");
  auto* decodeKey = byName<decltype(DecodeKeyText)>(ssl, "DecodeKeyText");
  // Fatal, since the calls below would go through a null pointer if a lookup had failed.
  ASSERT_TRUE(encrypt && decrypt && release && protect && plain && decodeKey);

  qzv::testing::SpecFixture f(8, 3);
  const std::string text = "1234;report.pdf";
  char* line = nullptr;
  ASSERT_EQ(encrypt(&f.spec, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &line), 0);
  EXPECT_STREQ(line, "GxAVGk9WWWcLLKIhFbBnZA==.DqcpG/4VT1oCTFpbMNoDN1NFWVY=");
  uint8_t* bytes = nullptr;
  size_t n = 0;
  ASSERT_EQ(decrypt(&f.spec, line, &bytes, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), n), text);
  // Both results were allocated inside the library, so they go back through its own release
  // function and not through the test's free or delete.
  release(bytes);
  release(line);

  // The session manager's SETSESSIONINFO path: key text in, key buffer out.
  char keyText[QZV_KEY_TEXT_SIZE];
  // The whole key buffer is protected, not just the part that a given cipher uses.
  ASSERT_EQ(protect(f.key.data(), f.key.size(), keyText), 0);
  uint8_t key[QZV_KEY_SIZE] = {};
  // The output has exactly the size of the key, and the return value is the number of bytes
  // written.
  EXPECT_EQ(decodeKey(keyText, key, sizeof key), QZV_KEY_SIZE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), sizeof key),
            std::string(reinterpret_cast<char*>(f.key.data()), f.key.size()));
  // Reuses the buffer of the longer protected text; the comparison holds because the new text is
  // terminated.
  ASSERT_EQ(plain(f.mac.data(), 2, keyText), 0);
  EXPECT_STREQ(keyText, "0001");
}

TEST_F(TextFormModules, UtilityLibraryByNameAndOrdinal) {
  Module util = load("QzvUtil.dll");
  ASSERT_TRUE(util.loaded());
  auto* decPid = byName<decltype(GetDecPidStr)>(util, "GetDecPidStr");
  auto* configPath = byName<decltype(VRQZ_GetConfigFilePath)>(util, "VRQZ_GetConfigFilePath");
  auto* trim = byName<decltype(VRQZ_TrimString)>(util, "VRQZ_TrimString");
  auto* mayKeep = byName<decltype(VRQZ_MayKeepSecrets)>(util, "VRQZ_MayKeepSecrets");
  auto* setState =
      byOrdinal<decltype(VRQZ_SetSecKeyStrokeState)>(util, 26, "VRQZ_SetSecKeyStrokeState");
  auto* clearSecond = byOrdinal<decltype(VRQZ_ClearSecondCache)>(util, 50, "VRQZ_ClearSecondCache");
  auto* propose = byOrdinal<decltype(VRQZ_ProposeLocation)>(util, 65, "VRQZ_ProposeLocation");
  auto* reset = byOrdinal<decltype(VRQZ_ResetCache)>(util, 190, "VRQZ_ResetCache");
  ASSERT_TRUE(decPid && configPath && trim && mayKeep && setState && clearSecond && propose &&
              reset);

  char out[1024];
  // The number appended after the value is the caller's process id. It is checked against the one
  // inside, and the result ends in that id once, not twice.
  EXPECT_EQ(
      decPid(";;wMHCw8TFxsfIycrLmIGJaXi3JXDbhTHfADroCE4HqusOo5IQtmWE9vSpFwC7vJu544JXBlTsIC3j:1234",
             out, sizeof out),
      0);
  EXPECT_STREQ(out, "host.example:443:80,8080:1234");
  ASSERT_EQ(configPath("Sesmond.cfg", out, sizeof out), 0);
  // The answer is the Windows path with conf and the given name added, not the sandbox's host
  // path.
  EXPECT_STREQ(out, "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\conf\\Sesmond.cfg");
  // A writable array, not a literal, because trimming happens in place: blanks go from both ends,
  // and CR and LF count as blanks.
  char padded[] = "  x \r\n";
  EXPECT_EQ(trim(padded), 0);
  EXPECT_STREQ(padded, "x");
  EXPECT_EQ(mayKeep(0x40, 2), 1);
  EXPECT_EQ(propose(2, 0x20), 1);
  EXPECT_EQ(setState(0, 1), 0);
  EXPECT_EQ(clearSecond("", 0), 0);
  EXPECT_EQ(reset(0), 0);
}

}  // namespace
