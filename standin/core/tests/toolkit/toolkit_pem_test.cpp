// PEM <-> DER: the accepted forms of the text, and agreement with the openssl x509 and pkey
// commands both ways.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "toolkit_support.h"

namespace {

using namespace qzv::testing;

// "hello world!" in Base64 is "aGVsbG8gd29ybGQh".
TEST(ToolkitPem, AcceptedAndRefusedForms) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // Both fence lines must be present with the same label, or both absent. Line ends may be LF or
  // CR LF, the body may be split at will, and text outside the block is ignored.
  const Case cases[] = {
      {"full block", "-----BEGIN X-----\naGVsbG8g\nd29ybGQh\n-----END X-----\n", true},
      {"CR LF lines", "-----BEGIN X-----\r\naGVsbG8gd29ybGQh\r\n-----END X-----\r\n", true},
      {"text around the block",
       "note\n-----BEGIN A B-----\naGVsbG8gd29ybGQh\n-----END A B-----\nmore", true},
      {"body only", "aGVsbG8gd29ybGQh", true},
      {"body in lines", "aGVsbG8g\r\nd29ybGQh\r\n", true},
      {"END label differs", "-----BEGIN X-----\naGVsbG8gd29ybGQh\n-----END Y-----\n", false},
      {"no END line", "-----BEGIN X-----\naGVsbG8gd29ybGQh\n", false},
      {"END line alone", "aGVsbG8gd29ybGQh\n-----END X-----\n", false},
      {"encapsulated header",
       "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\naGVsbG8gd29ybGQh\n-----END X-----\n", false},
      {"not Base64", "-----BEGIN X-----\nhello world!\n-----END X-----\n", false},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The target starts with one byte in it, so the zero length expected after a refusal shows
    // that the call empties it and does not just leave it alone.
    OwnedBin der(ByteVec{1});
    const int rc = qzv_QKA_PemToBin(c.text.c_str(), der.get());
    if (c.ok) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(der.bytes(), bytesOf("hello world!"));
    } else {
      // The refused forms share one code; even the empty text counts as an encoding error, not as
      // a bad argument.
      EXPECT_EQ(rc, QKA_ERR_ENCODING);
      EXPECT_EQ(der.bin.length, 0u);
    }
  }
}

TEST(ToolkitPem, WritesSixtyFourCharacterLines) {
  OwnedBin der(ByteVec(100, 0xab));  // 136 Base64 characters: lines of 64, 64 and 8
  OwnedText pem;
  ASSERT_EQ(qzv_QKA_BinToPem(der.get(), "CERTIFICATE", pem.out()), 0);
  const std::string text = pem.str();
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("\n-----END CERTIFICATE-----\n"));
  // The first body line begins behind the first line feed, and the distance from there to the next
  // line feed is its length.
  const std::size_t first = text.find('\n') + 1;
  EXPECT_EQ(text.find('\n', first) - first, 64u);
  OwnedBin back;
  ASSERT_EQ(qzv_QKA_PemToBin(text.c_str(), back.get()), 0);
  EXPECT_EQ(back.bytes(), der.bytes());

  OwnedText bad;
  EXPECT_EQ(qzv_QKA_BinToPem(der.get(), "", bad.out()), QKA_ERR_ARGUMENT);
  // A label holding dashes and a line feed would break up the BEGIN line, so it is refused like
  // the empty and the null one.
  EXPECT_EQ(qzv_QKA_BinToPem(der.get(), "X-----\n", bad.out()), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_QKA_BinToPem(der.get(), nullptr, bad.out()), QKA_ERR_ARGUMENT);
  OwnedBin empty;
  EXPECT_EQ(qzv_QKA_BinToPem(empty.get(), "CERTIFICATE", bad.out()), QKA_ERR_ARGUMENT);
  // One output pointer serves the four refused calls and must still be null, so a caller has
  // nothing to free after an error.
  EXPECT_EQ(bad.text, nullptr);
}

// Gives the toolkit and the openssl command one shared folder. Its path is the host path, because
// openssl runs as a host program and knows nothing of the sandbox's drive letters.
class ToolkitPemInterop : public qz::testing::SandboxTest {
 protected:
  std::string dir;
  void SetUp() override {
    SandboxTest::SetUp();
    dir = sandbox().hostPath("C:\\pem");
    std::filesystem::create_directories(dir);
  }
  std::string textOf(const std::string& file) {
    const ByteVec b = readFile(dir + "/" + file);
    return std::string(b.begin(), b.end());
  }
};

TEST_F(ToolkitPemInterop, CertificateAndKeyBothWays) {
  // Without -nodes openssl would ask for a passphrase and write an encrypted key block, which
  // could not be compared with plain DER.
  ASSERT_EQ(runOpenssl(sandbox(), {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Toolkit PEM",
                                   "-days", "2", "-keyout", dir + "/key.pem", "-out",
                                   dir + "/cert.pem"}),
            0);
  // The DER each command writes: the certificate, and the key as PKCS#8 (what a "PRIVATE KEY"
  // block holds; "openssl pkey -outform DER" would write the key's own older form).
  struct Case {
    std::vector<std::string> command;
    const char* pemFile;
    const char* label;
  };
  // The order matters: the key comes last because the check after the loop reads the ours.pem it
  // leaves behind. -nocrypt keeps the key's DER the same on each run, as byte comparison needs.
  const Case cases[] = {{{"x509"}, "cert.pem", "CERTIFICATE"},
                        {{"pkcs8", "-topk8", "-nocrypt"}, "key.pem", "PRIVATE KEY"}};
  auto toDer = [&](const Case& c, const std::string& in, const std::string& out) {
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"-in", dir + "/" + in, "-outform", "DER", "-out", dir + "/" + out});
    return runOpenssl(sandbox(), args);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(toDer(c, c.pemFile, "their.der"), 0);
    const ByteVec theirDer = readFile(dir + "/their.der");
    // readFile returns no bytes for a missing file, so without this check two empty results could
    // pass as equal.
    ASSERT_FALSE(theirDer.empty());

    // Their PEM -> our DER.
    OwnedBin der;
    ASSERT_EQ(qzv_QKA_PemToBin(textOf(c.pemFile).c_str(), der.get()), 0);
    EXPECT_EQ(der.bytes(), theirDer);

    // Our PEM -> their DER.
    OwnedText pem;
    // The input is the DER decoded just above, so the PEM written here depends on the first
    // direction having worked.
    ASSERT_EQ(qzv_QKA_BinToPem(der.get(), c.label, pem.out()), 0);
    const std::string ours = pem.str();
    writeFile(dir + "/ours.pem", ByteVec(ours.begin(), ours.end()));
    ASSERT_EQ(toDer(c, "ours.pem", "again.der"), 0);
    EXPECT_EQ(readFile(dir + "/again.der"), theirDer);
  }
  // ours.pem holds the key block of the last case by now, and openssl must be able to load it as a
  // private key, not only convert it.
  EXPECT_EQ(runOpenssl(sandbox(), {"pkey", "-in", dir + "/ours.pem", "-noout"}), 0);
}

}  // namespace
