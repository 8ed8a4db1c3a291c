// The session-info record: the four forms byte for byte with plain key text, the protected key
// text read back, the secret rules, the location and line-break rules, the size cut and the
// sequence advance.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qz/sesmond/session_info.h"
#include "qz/testing/sandbox.h"
#include "qzv/channel.h"
#include "seed.h"

namespace qz::sesmond {
namespace {

using testing::patternBytes;
using testing::patternHex;
using testing::SeedSession;

// Decodes key text into raw bytes. A text that cannot be decoded gives an empty vector, so it
// fails the comparison with the expected bytes instead of ending the test. The 64-byte buffer
// leaves room for the longest key part used here, 40 bytes.
std::vector<uint8_t> decoded(const std::string& text) {
  std::vector<uint8_t> out(64);
  const int n = DecodeKeyText(text.c_str(), out.data(), out.size());
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The value of NAME in a record.
std::string valueOf(const std::string& record, const std::string& name) {
  // A name matches only at the start of a line. Without the leading line break, KEY would also be
  // found inside MAC_KEY= and return the wrong value. The record's first line has no line break
  // before it, hence the separate check at position 0.
  const auto at = record.find("\n" + name + "=") != std::string::npos
                      ? record.find("\n" + name + "=") + 1
                      : (record.rfind(name + "=", 0) == 0 ? 0 : std::string::npos);
  // An absent line must differ from a line with an empty value, because several tests expect
  // exactly the empty value.
  if (at == std::string::npos) return "<missing>";
  const auto start = at + name.size() + 1;
  // A value without a closing line break, as in a cut record, runs to the end of the record.
  return record.substr(start, record.find('\n', start) - start);
}

// A sandbox (the protected key text needs this user's local secret) and a table of 8 slots.
class SessionInfoTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_EQ(table_.InitSlots(8), 0);
  }
  // Takes its argument by value so it can fill in the default name, which other tests look up
  // again. The returned reference points into the table, so a test can change the slot after
  // seeding.
  SessionSlot& seed(SeedSession s) {
    if (s.name.empty()) s.name = "&gw:443:80";
    const int i = testing::seedSession(table_, s);
    EXPECT_GE(i, 0);
    return *table_.slot(i);
  }
  SessionTable table_{&testing::releaseSeeded};
};

TEST_F(SessionInfoTest, FormsWithPlainKeyTextByteForByte) {
  SeedSession s;
  s.location = 1;
  s.ofnPath = "C:\\certs\\user";
  // With bit 0x40 set and location 1, only the password may appear. The PIN and the random key are
  // set as well, so their empty lines below show that they were withheld.
  s.secOption = 0x40;
  s.password = "ENC-PWD";
  s.pin = "ENC-PIN";
  s.randomKey = "ENC-RAND";
  s.sequence = 9;
  SessionSlot& slot = seed(s);
  const std::string tail = "SID=SID-0001\nSUBJECT=CN=user,O=test\nISSUER=CN=ca,O=test\n"
                           "LOCATION=1\nOFNPATH=C:\\certs\\user\n";
  // Each key part starts at a different pattern value, so a swapped part or direction shows up in
  // the comparison.
  const std::string server = "MAC_KEY=" + patternHex(0x10, 20) + "\nKEY=" + patternHex(0x30, 40) +
                             "\nINIT_VECTOR=" + patternHex(0x60, 40) + "\n";
  const std::string client = "MAC_KEY=" + patternHex(0x90, 20) + "\nKEY=" + patternHex(0xA0, 40) +
                             "\nINIT_VECTOR=" + patternHex(0xC8, 40) + "\n";
  // Search gives the server half of the key set and Connect the client half, both under the same
  // unprefixed names. Fetch gives both halves and tells them apart by prefix.
  EXPECT_EQ(formatSessionInfo(slot, InfoForm::Search, KeyText::Plain),
            "BLOCK_ALGORITHM=8\nHASH_ALGORITHM=3\n" + server + tail +
                "ENCPWD=ENC-PWD\nENCICCARDPWD=\nENCRANDKEY=\n");
  EXPECT_EQ(formatSessionInfo(slot, InfoForm::Connect, KeyText::Plain),
            "BLOCK_ALGORITHM=8\nHASH_ALGORITHM=3\n" + client + tail +
                "ENCPWD=\nENCICCARDPWD=\nENCRANDKEY=\n");
  EXPECT_EQ(formatSessionInfo(slot, InfoForm::Fetch, KeyText::Plain),
            "BLOCK_ALGORITHM=8\nHASH_ALGORITHM=3\nCLIENT_MAC_KEY=" + patternHex(0x90, 20) +
                "\nCLIENT_KEY=" + patternHex(0xA0, 40) + "\nCLIENT_INIT_VECTOR=" + patternHex(0xC8, 40) +
                "\nSERVER_MAC_KEY=" + patternHex(0x10, 20) + "\nSERVER_KEY=" + patternHex(0x30, 40) +
                "\nSERVER_INIT_VECTOR=" + patternHex(0x60, 40) + "\n" + tail +
                "ENCPWD=ENC-PWD\nENCICCARDPWD=\nENCRANDKEY=\n");
  EXPECT_EQ(formatSessionInfo(slot, InfoForm::Id, KeyText::Plain), "SID=SID-0001\n");

  // The asynchronous form: the randoms are always protected key text.
  const std::string async = formatSessionInfo(slot, InfoForm::Async, KeyText::Plain);
  const std::string head = "BLOCK_ALGORITHM=8\nHASH_ALGORITHM=3\n" + client + "SID=SID-0001\n";
  ASSERT_EQ(async.substr(0, head.size()), head);
  EXPECT_EQ(decoded(valueOf(async, "CLIENT_RANDOM")), patternBytes(0x00, 32));
  EXPECT_EQ(decoded(valueOf(async, "SERVER_RANDOM")), patternBytes(0x40, 32));
  EXPECT_EQ(valueOf(async, "CLIENT_RANDOM")[0], '*');
  // Compares through to the end of the record, so an extra line after ENCRANDKEY would fail too.
  EXPECT_EQ(async.substr(async.find("SEQUENCE_NUM=")),
            "SEQUENCE_NUM=9\nSUBJECT=CN=user,O=test\nISSUER=CN=ca,O=test\nLOCATION=1\n"
            "OFNPATH=C:\\certs\\user\nENCPWD=\nENCICCARDPWD=\nENCRANDKEY=\n");
}

TEST_F(SessionInfoTest, ProtectedKeyTextReadsBackToTheKeySet) {
  SessionSlot& slot = seed({});
  const std::string record = formatSessionInfo(slot, InfoForm::Fetch, KeyText::Protected);
  const struct {
    const char* name;
    uint8_t first;
    std::size_t n;
  } keys[] = {{"CLIENT_MAC_KEY", 0x90, 20}, {"CLIENT_KEY", 0xA0, 40},
              {"CLIENT_INIT_VECTOR", 0xC8, 40}, {"SERVER_MAC_KEY", 0x10, 20},
              {"SERVER_KEY", 0x30, 40}, {"SERVER_INIT_VECTOR", 0x60, 40}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    const std::string text = valueOf(record, k.name);
    EXPECT_EQ(text[0], '*');
    EXPECT_LE(text.size(), static_cast<std::size_t>(QZV_KEY_TEXT_MAX));
    EXPECT_EQ(decoded(text), patternBytes(k.first, k.n));
  }
}

TEST_F(SessionInfoTest, SecretsOnlyInSearchAndFetchWithBit0x40) {
  struct Case {
    int32_t secOption;
    int32_t location;
    InfoForm form;
    const char* pwd;
    const char* pin;
    const char* rand;
  };
  // With bit 0x40 in a Search or Fetch record, the password appears at every location tried, the
  // PIN only at location 2 and the random key only at location 8. The 0x40 | 0x100 row shows that
  // the bit is tested, not the whole value.
  const Case cases[] = {
      {0x00, 1, InfoForm::Search, "", "", ""},
      {0x20, 1, InfoForm::Search, "", "", ""},
      {0x40, 1, InfoForm::Search, "P", "", ""},
      {0x40, -1, InfoForm::Search, "P", "", ""},
      {0x40, 2, InfoForm::Search, "P", "I", ""},
      {0x40, 8, InfoForm::Fetch, "P", "", "R"},
      {0x40, 2, InfoForm::Fetch, "P", "I", ""},
      {0x40 | 0x100, 8, InfoForm::Search, "P", "", "R"},
      {0x40, 2, InfoForm::Connect, "", "", ""},
      {0x40, 8, InfoForm::Async, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.secOption) + "/" +
                 std::to_string(c.location) + "/" + std::to_string(static_cast<int>(c.form)));
    SeedSession s;
    s.secOption = c.secOption;
    s.location = c.location;
    s.password = "P";
    s.pin = "I";
    s.randomKey = "R";
    const std::string record = formatSessionInfo(seed(s), c.form, KeyText::Plain);
    EXPECT_EQ(valueOf(record, "ENCPWD"), c.pwd);
    EXPECT_EQ(valueOf(record, "ENCICCARDPWD"), c.pin);
    EXPECT_EQ(valueOf(record, "ENCRANDKEY"), c.rand);
    // A negative location is written as 0: the row with -1 expects LOCATION=0.
    EXPECT_EQ(valueOf(record, "LOCATION"), std::to_string(c.location < 0 ? 0 : c.location));
  }
}

TEST_F(SessionInfoTest, ValuesNeverAddOrSplitLinesAndTheRecordIsCut) {
  SeedSession s;
  // The value ends at its first carriage return or line feed, so the text after it cannot pass for
  // a line of its own.
  s.sid = "AB\r\nINJECTED=1";
  s.subject = std::string("CN=a\nX=1");
  s.ofnPath = "C:\\x\ry";
  SessionSlot& slot = seed(s);
  const std::string record = formatSessionInfo(slot, InfoForm::Search, KeyText::Plain);
  EXPECT_EQ(valueOf(record, "SID"), "AB");
  EXPECT_EQ(valueOf(record, "SUBJECT"), "CN=a");
  EXPECT_EQ(valueOf(record, "OFNPATH"), "C:\\x");
  EXPECT_EQ(record.find("INJECTED"), std::string::npos);
  // Five algorithm and key lines, five from SID to OFNPATH and three secret lines make 13.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 13);

  // Long names and secrets: the record stops at 8191 bytes.
  SeedSession big;
  big.name = "&big:1:2";
  big.subject = std::string(1023, 's');
  big.issuer = std::string(1023, 'i');
  big.ofnPath = std::string(4095, 'o');
  // The bit and location 2 let both the password and the PIN into the record. The five long values
  // alone come to 4 * 1023 + 4095 = 8187 bytes, so names and keys push it past the limit.
  big.secOption = 0x40;
  big.location = 2;
  big.password = std::string(1023, 'p');
  big.pin = std::string(1023, 'n');
  const std::string cut = formatSessionInfo(seed(big), InfoForm::Fetch, KeyText::Plain);
  EXPECT_EQ(cut.size(), kSessionInfoMax);
  EXPECT_EQ(cut.substr(0, 18), "BLOCK_ALGORITHM=8\n");
}

TEST_F(SessionInfoTest, SidUsesItsRecordedLength) {
  SessionSlot& slot = seed({});
  // The seeded SID-0001 is cut to its first three characters. A negative length, next, gives an
  // empty value but keeps the line.
  slot.channel->sidLength = 3;
  EXPECT_EQ(formatSessionInfo(slot, InfoForm::Id, KeyText::Plain), "SID=SID\n");
  slot.channel->sidLength = -5;
  EXPECT_EQ(formatSessionInfo(slot, InfoForm::Id, KeyText::Plain), "SID=\n");
  // Filling the whole field leaves no zero byte to end the text, so only the limit on the length
  // can stop the read.
  std::memset(slot.channel->sid, 'z', sizeof slot.channel->sid);
  slot.channel->sidLength = 1000;
  EXPECT_EQ(formatSessionInfo(slot, InfoForm::Id, KeyText::Plain),
            "SID=" + std::string(kSessionIdMax, 'z') + "\n");
}

TEST_F(SessionInfoTest, AsynchronousRepliesAdvanceTheSequence) {
  SeedSession s;
  s.sequence = 255;
  SessionSlot& slot = seed(s);
  const int index = table_.sman_search("&gw:443:80");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(WriteSessionInfo(table_, index, InfoForm::Async, KeyText::Protected, fds[0]), 0);
    char buf[8192];
    const ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    seen.push_back(valueOf(std::string(buf, static_cast<std::size_t>(n)), "SEQUENCE_NUM"));
  }
  // Each reply carries the number held before the advance, and 256 is followed by 1, not 257 or 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"255", "256", "1"}));
  // Other forms leave it alone; a slot without a session gives -1.
  ASSERT_EQ(WriteSessionInfo(table_, index, InfoForm::Search, KeyText::Plain, fds[0]), 0);
  // The third asynchronous reply sent 1 and left 2 behind; the Search reply did not move it.
  EXPECT_EQ(slot.sequence, 2);
  // Slot 7 is the last of the 8 and was never seeded.
  EXPECT_EQ(WriteSessionInfo(table_, 7, InfoForm::Search, KeyText::Plain, fds[0]), -1);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(nextSequence(0), 1);
}

}  // namespace
}  // namespace qz::sesmond
