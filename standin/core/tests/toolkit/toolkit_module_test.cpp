// The toolkit functions through the staged modules, looked up by name as the suite's callers do,
// each in the module the suite names for it.
#include <string>

#include <gtest/gtest.h>

#include "qz/plat/module.h"
#include "toolkit_support.h"

namespace {

using namespace qzv::testing;
using qz::plat::Module;

// Loads the staged modules by their Windows paths, looks functions up by name and calls them
// through the declared signatures. SetUp stages the package and load() opens one module of it; the
// tests then check which module holds which name and run whole call chains. In those chains a
// buffer made by the crypto module is released through the IO module, so the modules have to agree
// on one allocator.
class ToolkitModules : public qz::testing::SandboxTest {
 protected:
  // load() joins this and the file name without a separator, so the path has to end with one.
  std::string folder;
  void SetUp() override {
    // sandbox() belongs to the base fixture, so that is set up before anything is staged.
    SandboxTest::SetUp();
    folder = sandbox().stagePackage();
  }
  // GoogleTest's ASSERT macros need a function returning void, so a failed load is recorded with
  // EXPECT and the caller gets an empty Module.
  Module load(const char* file) {
    auto m = Module::load(folder + file);
    EXPECT_TRUE(m.ok()) << file << ": error " << m.error();
    return m.ok() ? std::move(*m) : Module{};
  }
};

TEST_F(ToolkitModules, EachFunctionIsInItsModule) {
  struct Case {
    const char* module;
    std::vector<const char*> names;
  };
  const Case cases[] = {
      {"QorixIO_v20.dll",
       {"QKA_BIN_New", "QKA_BIN_Set", "QKA_BIN_Copy", "QKA_BIN_Reset", "QKA_BIN_Free",
        "QKA_BIN_LIST_Add", "QKA_BIN_LIST_Reset", "QKA_malloc", "QKA_calloc", "QKA_free",
        "QKA_MemFree", "bin2str", "str2bin", "bin2strl", "strl2bin", "QKA_Base64_Encode",
        "QKA_Base64_Decode", "QKA_PemToBin", "QKA_BinToPem", "QKA_CopyFile", "QKA_File_WriteBin",
        "QKA_GetErrReason"}},
      {"QorixCrypto_v20.dll", {"QKA_Hash", "QKA_Encryption", "QKA_Decryption"}},
      {"QorixCSP_v20.dll", {"QKA_CSP_GenerateRandom"}},
      {"OlvanePKIX_v4.dll", {"QKA_NEAT_SetPath", "QKA_NES_SetPath"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    Module m = load(c.module);
    // EXPECT keeps the loop going, so one run reports all the missing names of a module.
    for (const char* name : c.names) EXPECT_TRUE(m.procAddress(name).ok()) << name;
  }
  // A function lives only where the suite looks for it.
  EXPECT_FALSE(load("QorixIO_v20.dll").procAddress("QKA_Hash").ok());
  EXPECT_FALSE(load("QorixCrypto_v20.dll").procAddress("QKA_free").ok());
}

// The session manager's secret keeping: encrypt with the toolkit, hex with bin2str, free with
// QKA_MemFree; the file control reads the hex back with str2bin and decrypts.
TEST_F(ToolkitModules, KeptSecretRoundTripThroughTheModules) {
  Module io = load("QorixIO_v20.dll");
  Module crypto = load("QorixCrypto_v20.dll");
  Module csp = load("QorixCSP_v20.dll");
  // decltype only reads the declaration, so the test takes the signature from the header while the
  // call goes to the address found in the module.
  auto random = csp.function<decltype(QKA_CSP_GenerateRandom)>("QKA_CSP_GenerateRandom");
  auto encryptFn = crypto.function<decltype(QKA_Encryption)>("QKA_Encryption");
  auto decryptFn = crypto.function<decltype(QKA_Decryption)>("QKA_Decryption");
  auto toHexFn = io.function<decltype(bin2str)>("bin2str");
  auto fromHexFn = io.function<decltype(str2bin)>("str2bin");
  auto memFree = io.function<decltype(QKA_MemFree)>("QKA_MemFree");
  auto binReset = io.function<decltype(QKA_BIN_Reset)>("QKA_BIN_Reset");
  // The results are dereferenced below, so a failed lookup has to end the test here.
  ASSERT_TRUE(random && encryptFn && decryptFn && toHexFn && fromHexFn && memFree && binReset);

  unsigned char serverKey[40];
  ASSERT_EQ((*random)(40, serverKey), 0);
  unsigned char zeroIv[20] = {};
  // This key, the two IVs and the plain text point at arrays on the stack. They must not go to
  // QKA_BIN_Reset or QKA_MemFree, which are for buffers the toolkit allocated.
  QKA_SYMKEY key{8, BIN{40, serverKey}};
  // Both records view the same zero bytes. Encryption gets 16 of them and decryption 20, and the
  // text must still come back, so the longer IV may not change the result.
  BIN iv16{16, zeroIv}, iv20{20, zeroIv};
  const char password[] = "my password";
  // The length leaves out the closing zero: 11 bytes for "my password".
  BIN plain{static_cast<uint32_t>(sizeof password - 1),
            reinterpret_cast<uint8_t*>(const_cast<char*>(password))};

  BIN encrypted{0, nullptr};
  ASSERT_EQ((*encryptFn)(&encrypted, &plain, &key, &iv16, 0, 8, 2), 0);
  char* hex = nullptr;
  ASSERT_EQ((*toHexFn)(&encrypted, &hex), 0);
  (*memFree)(encrypted.data);
  // The 11 bytes are filled up to one 16-byte block, which makes 32 hex digits.
  ASSERT_EQ(std::string(hex).size(), 32u);
  EXPECT_EQ(std::string(hex).find_first_not_of("0123456789ABCDEF"), std::string::npos);

  BIN fromText{0, nullptr}, decrypted{0, nullptr};
  ASSERT_EQ((*fromHexFn)(hex, &fromText), 0);
  (*memFree)(hex);
  ASSERT_EQ((*decryptFn)(&decrypted, &fromText, &key, &iv20, 0, 8, 2), 0);
  // Comparing as a C string also requires a zero byte behind the decrypted bytes.
  EXPECT_STREQ(reinterpret_cast<const char*>(decrypted.data), password);
  (*binReset)(&fromText);
  (*binReset)(&decrypted);
}

// The update verification releases toolkit buffers with QorixIO_v20's QKA_free; the storage tree
// names folders by the lower-case hex of QKA_Hash number 3.
TEST_F(ToolkitModules, HashAndFreeAsTheirCallersUseThem) {
  Module io = load("QorixIO_v20.dll");
  Module crypto = load("QorixCrypto_v20.dll");
  auto hash = crypto.function<decltype(QKA_Hash)>("QKA_Hash");
  auto lowerHex = io.function<decltype(bin2strl)>("bin2strl");
  auto freeFn = io.function<decltype(QKA_free)>("QKA_free");
  ASSERT_TRUE(hash && lowerHex && freeFn);
  const char dn[] = "abc";
  BIN in{3, reinterpret_cast<uint8_t*>(const_cast<char*>(dn))}, digest{0, nullptr};
  ASSERT_EQ((*hash)(3, &in, &digest), 0);
  char* text = nullptr;
  ASSERT_EQ((*lowerHex)(digest.data, digest.length, &text), 0);
  // This is the well-known SHA-256 digest of "abc": 32 bytes, so 64 digits, and the comparison
  // also fails on upper-case hex.
  EXPECT_STREQ(text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  (*freeFn)(text);
  (*freeFn)(digest.data);
}

TEST_F(ToolkitModules, CipherModuleCheckThroughTheFront) {
  Module front = load("OlvanePKIX_v4.dll");
  auto neat = front.function<decltype(QKA_NEAT_SetPath)>("QKA_NEAT_SetPath");
  ASSERT_TRUE(neat);
  const std::string present = "C:\\neat\\";
  writeFile(sandbox().hostPath(present + "QorixNEAT_v20.dll"), bytesOf("module"));
  EXPECT_EQ((*neat)(present.c_str()), 0);
  // The package folder exists but must not contain the NEAT module; staging that file with the
  // package would make this line fail.
  EXPECT_EQ((*neat)(folder.c_str()), QKA_ERR_NOT_FOUND);
}

}  // namespace
