// The wire formats of the channel: suite pairs, the setup exchange and the HTTP framing, each
// read back after writing and refused in every malformed shape a peer could send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzv/core/channel.h"

namespace {

namespace ch = qzv::core::channel;

// --- Codes and suite pairs -----------------------------------------------------------------------

TEST(ChannelCodes, RefusalCodesAreTheGatewaysOnly) {
  // The range runs past both ends of the accepted codes, so neighbours such as -153, -140, -22 and
  // -19 are checked as well as the fourteen refusal codes themselves.
  for (int code = -200; code <= 10; ++code) {
    const bool refusal = code == -20 || code == -21 || (code >= -152 && code <= -141);
    EXPECT_EQ(ch::isRefusalCode(code), refusal) << code;
  }
}

TEST(ChannelSuites, TableNamesBlockAndHashOfEveryPair) {
  struct Case {
    ch::SuitePair pair;
    int block, hash;
  };
  // The block number alone does not identify a pair: 2.7, 1.11 and 2.1 all have block 8 and differ
  // only in the hash, 3, 2 and 1. Both columns are therefore compared.
  const Case cases[] = {{{2, 7}, 8, 3},  {{2, 5}, 1, 3}, {{1, 20}, 6, 3}, {{1, 18}, 2, 3},
                        {{1, 11}, 8, 2}, {{1, 12}, 2, 2}, {{1, 1}, 7, 1},  {{1, 4}, 3, 1},
                        {{2, 1}, 8, 1},  {{2, 4}, 2, 1}, {{1, 7}, 6, 1},  {{1, 14}, 7, 2}};
  for (const Case& c : cases) {
    const ch::SuiteInfo* info = ch::findSuite(c.pair);
    // This has to be an ASSERT, because the next lines dereference info and an unknown pair yields
    // a null pointer.
    ASSERT_NE(info, nullptr) << ch::suitePairText(c.pair);
    EXPECT_EQ(info->block, c.block) << ch::suitePairText(c.pair);
    EXPECT_EQ(info->hash, c.hash) << ch::suitePairText(c.pair);
  }
  // Twelve pairs are checked by value above. The size catches a row added to or dropped from the
  // other eleven.
  EXPECT_EQ(ch::suiteTable().size(), 23u);
  // 2.8 lies just past 2.7, the highest second number used with 2 in these tests, so a lookup that
  // accepts a near match would show up here.
  EXPECT_EQ(ch::findSuite({2, 8}), nullptr);
  EXPECT_EQ(ch::findSuite({0, 0}), nullptr);
}

TEST(ChannelSuites, PairTextBothWays) {
  EXPECT_EQ(ch::suitePairText({1, 20}), "1.20");
  // 255 and 0 are the limits of a byte, and "256.1" below is the first value beyond them.
  EXPECT_EQ(ch::parseSuitePair("255.0"), (ch::SuitePair{255, 0}));
  // Several of these would pass a lenient number parser, such as a leading plus sign, a leading
  // space or trailing characters. Refusing "01.2" as well leaves a number without a second
  // spelling.
  for (const char* bad : {"", "1", "1.", ".1", "1.2.3", "256.1", "01.2", "1.-2", "+1.2", " 1.2",
                          "1.2 ", "a.b"}) {
    EXPECT_FALSE(ch::parseSuitePair(bad)) << bad;
  }
}

// --- Setup exchange ------------------------------------------------------------------------------

ch::SetupRequest sampleRequest() {
  ch::SetupRequest r;
  // The path contains an equals sign of its own, so reading it back only works if a line is split
  // at its first "=".
  r.path = "/qzv/gate?x=1";
  r.suites = {{2, 7}, {2, 5}, {1, 20}};
  r.shared = 1;
  r.macCheck = 0;
  r.version = "3.1";
  return r;
}

TEST(ChannelSetup, RequestIsWrittenAsDesignedAndReadBack) {
  const std::string text = ch::formatSetupRequest(sampleRequest());
  // The text is compared literally as well as read back, because a mistake shared by writer and
  // parser would survive a round trip. The final empty line ends the message.
  EXPECT_EQ(text,
            "QZSETUP 1\nPATH=/qzv/gate?x=1\nSUITES=2.7,2.5,1.20\nSHARED=1\nMACCHECK=0\n"
            "VERSION=3.1\n\n");
  auto back = ch::parseSetupRequest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "/qzv/gate?x=1");
  EXPECT_EQ(back->suites, sampleRequest().suites);
  EXPECT_EQ(back->shared, 1);
  EXPECT_EQ(back->macCheck, 0);
  EXPECT_EQ(back->version, "3.1");
  // Keys may come in any order; an empty path is a path.
  EXPECT_TRUE(ch::parseSetupRequest(
      "QZSETUP 1\nVERSION=3.1\nMACCHECK=1\nSHARED=0\nSUITES=2.1\nPATH=\n\n"));
}

TEST(ChannelSetup, RequestValuesThatCannotTravelAreRefused) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*change)(ch::SetupRequest&);
  };
  // A line feed inside the path would start a new line, and "SID=x" would then read as a key of
  // its own. The NUL case passes the length 4 explicitly, since a string built from the bare
  // literal would stop after "/a".
  const Case cases[] = {
      {"LF in path", [](ch::SetupRequest& r) { r.path = "/a\nSID=x"; }},
      {"CR in path", [](ch::SetupRequest& r) { r.path = "/a\r"; }},
      {"NUL in path", [](ch::SetupRequest& r) { r.path = std::string("/a\0b", 4); }},
      {"path too long", [](ch::SetupRequest& r) { r.path.assign(ch::kMaxPathBytes + 1, 'p'); }},
      {"no suites", [](ch::SetupRequest& r) { r.suites.clear(); }},
      {"too many suites",
       [](ch::SetupRequest& r) { r.suites.assign(ch::kMaxSuitePairs + 1, {2, 7}); }},
      {"shared 2", [](ch::SetupRequest& r) { r.shared = 2; }},
      {"mac check -1", [](ch::SetupRequest& r) { r.macCheck = -1; }},
      {"version", [](ch::SetupRequest& r) { r.version = "3"; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid request, so its single change is the only possible cause
    // of the refusal.
    ch::SetupRequest r = sampleRequest();
    c.change(r);
    // The formatter reports a value it cannot write by returning an empty string, which the parser
    // refuses in turn.
    EXPECT_EQ(ch::formatSetupRequest(r), "") << c.name;
  }
  // Path and suite list are both at their limits here, so the two maxima also have to fit into one
  // message together. The pair 1.20 takes four characters where 2.7 would take three.
  ch::SetupRequest longest = sampleRequest();
  longest.path.assign(ch::kMaxPathBytes, 'p');
  longest.suites.assign(ch::kMaxSuitePairs, {1, 20});
  EXPECT_TRUE(ch::parseSetupRequest(ch::formatSetupRequest(longest)));
}

TEST(ChannelSetup, MalformedRequestsAreRefused) {
  const std::string good = ch::formatSetupRequest(sampleRequest());
  std::string tooManyPairs = "QZSETUP 1\nPATH=/\nSUITES=2.7";
  // The list already starts with one pair, so adding kMaxSuitePairs more makes it exactly one too
  // long.
  for (std::size_t i = 1; i <= ch::kMaxSuitePairs; ++i) tooManyPairs += ",2.7";
  tooManyPairs += "\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n";
  // Apart from the cut or extended copies of good, the entries are written out so that the fault
  // is visible in place. "QZSETUP 1" has nine characters, hence substr(9) for the changed version.
  // The NUL is appended as a single char, because inside a literal it would end the string early.
  const std::string cases[] = {
      "",
      "\n\n",
      good.substr(0, good.size() - 1),                   // no blank line
      good + "X",                                        // bytes after the blank line
      good + "\n",                                       // two blank lines
      "QZSETUP 2" + good.substr(9),                      // other version of the message
      "QZSETUP 1\r\nPATH=/\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=2.7\nSHARED=0\nMACCHECK=0\n\n",               // no VERSION
      "QZSETUP 1\nPATH=/\nPATH=/b\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1\nX=1\n\n",
      "QZSETUP 1\nPATH=/\n\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=2.7,\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=2.7;2.5\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=2.7\nSHARED=true\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=2.7\nSHARED=0\nMACCHECK=01\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.x\n\n",
      "QZSETUP 1\nPATH=/\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1 \n\n",
      "QZSETUP 1\nPATH\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\n=/\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=" + std::string(ch::kMaxPathBytes + 1, 'p') +
          "\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      tooManyPairs,
      std::string("QZSETUP 1\nPATH=/") + '\0' + "\nSUITES=2.7\nSHARED=0\nMACCHECK=0\nVERSION=3.1\n\n",
      "QZSETUP 1\nPATH=" + std::string(ch::kMaxSetupBytes, 'p') + "\n\n",
  };
  for (const std::string& text : cases) {
    // Some cases are as long as the size limits, so a failure prints only the first 120
    // characters.
    EXPECT_FALSE(ch::parseSetupRequest(text)) << text.substr(0, 120);
  }
}

ch::SetupAnswer sampleAnswer() {
  ch::SetupAnswer a;
  a.sid = "00112233445566778899aabbccddeeff";
  // Suite, block and hash have to agree with the suite table, where 2.1 has block 8 and hash 1. No
  // secret is set here, yet the expected text below carries SECRET=8.
  a.suite = {2, 1};
  a.block = 8;
  a.hash = 1;
  a.time = 1700000000;
  a.userCert = true;
  return a;
}

TEST(ChannelSetup, AnswerAndRefusalAreWrittenAsDesignedAndReadBack) {
  const std::string answer = ch::formatSetupAnswer(sampleAnswer());
  EXPECT_EQ(answer,
            "QZOK 1\nSID=00112233445566778899aabbccddeeff\nSUITE=2.1\nBLOCK=8\nHASH=1\nSECRET=8\n"
            "TIME=1700000000\nUSERCERT=1\n\n");
  auto reply = ch::parseSetupReply(answer);
  // One parser reads both kinds of reply, and the caller tells them apart by which of the two
  // optionals is set. Checking that the other one is empty keeps a reply from counting as both.
  ASSERT_TRUE(reply && reply->answer && !reply->refusal);
  EXPECT_EQ(reply->answer->sid, sampleAnswer().sid);
  EXPECT_EQ(reply->answer->suite, (ch::SuitePair{2, 1}));
  EXPECT_EQ(reply->answer->block, 8);
  EXPECT_EQ(reply->answer->hash, 1);
  EXPECT_EQ(reply->answer->secret, 8);
  EXPECT_EQ(reply->answer->time, 1700000000);
  EXPECT_TRUE(reply->answer->userCert);

  // The code has to be one that isRefusalCode accepts, here -144 from the range -152 to -141. With
  // another code the formatter returns an empty string.
  const std::string refusal = ch::formatSetupRefusal({-144, "certificate revoked"});
  EXPECT_EQ(refusal, "QZERR 1\nCODE=-144\nTEXT=certificate revoked\n\n");
  reply = ch::parseSetupReply(refusal);
  ASSERT_TRUE(reply && reply->refusal && !reply->answer);
  EXPECT_EQ(reply->refusal->code, -144);
  EXPECT_EQ(reply->refusal->text, "certificate revoked");
}

TEST(ChannelSetup, MalformedAnswersAreRefused) {
  const std::string good = ch::formatSetupAnswer(sampleAnswer());
  // Replaces one value in the valid answer: with("BLOCK", "0") turns the line "BLOCK=8" into
  // "BLOCK=0" and leaves the rest alone. The line feed in the search ties the key to the start of
  // a line. The key has to be one that the sample writes, because a failed search would give
  // position 0 and replace the first line instead.
  const auto with = [&](const std::string& key, const std::string& value) {
    const auto at = good.find("\n" + key + "=") + 1;
    const auto end = good.find('\n', at);
    return good.substr(0, at) + key + "=" + value + good.substr(end);
  };
  // Codes are checked for meaning and for spelling: -5 is a number but no refusal code, and "-0"
  // is refused too. An ERR message with a SID line shows that keys of the other kind are not
  // skipped.
  const std::string cases[] = {
      with("SID", "00112233445566778899aabbccddeef"),     // 31 characters
      with("SID", "00112233445566778899aabbccddeefg"),    // not hexadecimal
      with("SUITE", "2"),
      with("BLOCK", "0"),
      with("HASH", "256"),
      with("SECRET", "-8"),
      with("TIME", "-1"),
      with("TIME", "12x"),
      with("USERCERT", "yes"),
      "QZOK 1\nSID=00112233445566778899aabbccddeeff\n\n",  // keys missing
      "QZERR 1\nCODE=-5\nTEXT=not a refusal code\n\n",
      "QZERR 1\nCODE=-0\nTEXT=x\n\n",
      "QZERR 1\nCODE=-144\n\n",
      "QZERR 1\nCODE=-144\nTEXT=" + std::string(ch::kMaxRefusalTextBytes + 1, 't') + "\n\n",
      "QZERR 1\nCODE=-144\nTEXT=x\nSID=00112233445566778899aabbccddeeff\n\n",
      "QZNO 1\nCODE=-144\nTEXT=x\n\n",
      good.substr(0, good.size() - 1),
  };
  for (const std::string& text : cases) EXPECT_FALSE(ch::parseSetupReply(text)) << text;

  EXPECT_EQ(ch::formatSetupRefusal({-5, "x"}), "");
  // -141 is a valid refusal code, so only the line break in the text can cause this result.
  EXPECT_EQ(ch::formatSetupRefusal({-141, "line\nbreak"}), "");
  ch::SetupAnswer bad = sampleAnswer();
  bad.sid = "short";
  EXPECT_EQ(ch::formatSetupAnswer(bad), "");
}

// --- HTTP framing --------------------------------------------------------------------------------

constexpr const char* kHsid = "0123456789abcdef0123456789ABCDEF";

TEST(ChannelFraming, RequestsAndAnswersAreWrittenAsDesignedAndReadBack) {
  // A dash stands in for the handshake id in this first request. The three bytes fill one base64
  // group exactly, so 16 03 01 becomes "FgMB" without padding.
  ch::HsRequest first{"-", 1, {0x16, 0x03, 0x01}};
  EXPECT_EQ(ch::formatHsRequest(first), "QZV1 HS - 1 FgMB");
  // An empty payload is written as a dash, so the line still has all of its fields.
  ch::HsRequest fetch{kHsid, 3, {}};
  EXPECT_EQ(ch::formatHsRequest(fetch), std::string("QZV1 HS ") + kHsid + " 3 -");
  for (const auto& r : {first, fetch}) {
    auto back = ch::parseHsRequest(ch::formatHsRequest(r));
    ASSERT_TRUE(back);
    // kHsid mixes lower and upper case hexadecimal digits, so this also shows that the id comes
    // back with its case unchanged.
    EXPECT_EQ(back->hsid, r.hsid);
    EXPECT_EQ(back->seq, r.seq);
    EXPECT_EQ(back->payload, r.payload);
  }

  ch::HsResponse ok;
  ok.hsid = kHsid;
  ok.seq = 2;
  ok.more = true;
  // Four bytes leave one over after the first group of three, which gives the two padding signs in
  // "AQIDBA==".
  ok.payload = {1, 2, 3, 4};
  EXPECT_EQ(ch::formatHsResponse(ok), std::string("QZV1 OK ") + kHsid + " 2 1 AQIDBA==");
  auto back = ch::parseHsResponse(ch::formatHsResponse(ok));
  ASSERT_TRUE(back && back->ok && back->more);
  EXPECT_EQ(back->payload, ok.payload);

  ch::HsResponse er;
  er.ok = false;
  er.hsid = "-";
  er.seq = 0;
  er.code = -152;
  // An ER answer has the same fields as an OK answer, with 0 in the more field and the code in
  // place of the payload. Only here may the id be a dash and the sequence number 0.
  EXPECT_EQ(ch::formatHsResponse(er), "QZV1 ER - 0 0 -152");
  // This one names a handshake and a nonzero sequence number, so both forms of an ER answer are
  // covered.
  back = ch::parseHsResponse("QZV1 ER " + std::string(kHsid) + " 4 0 -21");
  ASSERT_TRUE(back && !back->ok);
  EXPECT_EQ(back->code, -21);
  EXPECT_EQ(back->seq, 4u);
}

TEST(ChannelFraming, MalformedRequestsAreRefused) {
  const std::string id = kHsid;
  // "QUJD" is valid base64, so in those two cases only the added newline or space is at fault. The
  // ids are one digit short, one too long, and of the right length with a "g" in them. The last
  // case goes over the payload limit by four characters, one whole base64 group.
  const std::string cases[] = {
      "",
      "QZV1 HS",
      "QZV1 HS - 1",
      "QZV1 HS - 0 -",
      "QZV1 HS - 01 -",
      "QZV1 HS - -1 -",
      "QZV1 HS - 99999999999999999999999 -",
      "QZV1 HS - 1 ",
      "QZV1 HS  - 1 -",
      "QZV1 HS - 1 - ",
      "QZV1 HS - 1 -\r\n",
      "QZV1 HS - 1 AB=C",
      "QZV1 HS - 1 QUJD\n",
      "QZV1 HS - 1 QU JD",
      "QZV1 HS " + id.substr(1) + " 1 -",
      "QZV1 HS " + id + "0 1 -",
      "QZV1 HS " + id.substr(0, 31) + "g 1 -",
      "QZV1 OK - 1 -",
      "qzv1 HS - 1 -",
      "QZV1 HS - 1 " + std::string(ch::kMaxRequestPayloadChars + 4, 'A'),
  };
  for (const std::string& text : cases) EXPECT_FALSE(ch::parseHsRequest(text)) << text;
}

TEST(ChannelFraming, MalformedAnswersAreRefused) {
  const std::string id = kHsid;
  // The HTML page and the status line are what a proxy may send in place of the gateway, and they
  // must not be taken for an answer. In the long case the payload alone has kMaxResponseChars
  // characters, so the fields before it push the line over the limit.
  const std::string cases[] = {
      "",
      "<html><body>Proxy Error</body></html>",
      "HTTP/1.1 502 Bad Gateway",
      "QZV1 OK - 1 0 -",                // an OK answer names its handshake
      "QZV1 OK " + id + " 0 0 -",       // seq 0 only in ER answers
      "QZV1 OK " + id + " 1 2 -",       // more is 0 or 1
      "QZV1 OK " + id + " 1 0",         // no payload
      "QZV1 OK " + id + " 1 0 -\n",
      "QZV1 OK " + id + " 1 0 !!!!",
      "QZV1 OK " + id + " 1 0 " + std::string(ch::kMaxResponseChars, 'A'),
      "QZV1 ER " + id + " 1 1 -21",     // ER carries 0 in the more field
      "QZV1 ER " + id + " 1 0 x",
      "QZV1 ER " + id + " 1 0",
      "QZV1 ER " + id + " 1 0 -21 more",
      "QZV1 NO " + id + " 1 0 -",
  };
  for (const std::string& text : cases) EXPECT_FALSE(ch::parseHsResponse(text)) << text;

  ch::HsResponse tooLong;
  tooLong.hsid = kHsid;
  tooLong.seq = 1;
  // Base64 turns three bytes into four characters, so a payload of this many bytes cannot fit once
  // encoded.
  tooLong.payload.assign(ch::kMaxResponseChars, 0);
  EXPECT_EQ(ch::formatHsResponse(tooLong), "");
  // The space would split the id into two fields on the wire, so the formatter refuses it, just as
  // it refuses sequence number 0 below.
  EXPECT_EQ(ch::formatHsRequest({"bad hsid", 1, {}}), "");
  EXPECT_EQ(ch::formatHsRequest({"-", 0, {}}), "");
}

}  // namespace
