// The encrypted upload and download endpoints, driven with wire lines built here from the wire
// rules and the data protection line: round trips byte for byte over the block algorithms, both
// tag lengths and several block sizes; every upload error; every download fault as the client
// reads it; names that would leave their folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"
#include "qz/gateway/names.h"

namespace {

using gwtest::content;
using gwtest::decrypt;
using gwtest::encrypt;
using gwtest::readLikeClient;
using gwtest::request;
using gwtest::roundTrip;
using gwtest::sessionTarget;
using gwtest::Spec;
using gwtest::testSession;
using gwtest::uploadBody;

// Shared steps for the transfer tests. The helpers reach the gateway through the fixture, so a
// test calls start before addSession. In these tests Spec(s, true) makes the client's lines and
// Spec(s, false) the server's. Using the wrong one on purpose is how the tests provoke decryption
// errors.
class Transfers : public gwtest::GatewayTest {
 protected:
  // Adds the session and returns it.
  qz::gateway::Session addSession(int block, int hash, const std::string& sid = "") {
    auto s = testSession(block, hash, sid);
    // EXPECT rather than ASSERT: googletest's fatal assertions return without a value, so they do
    // not compile in a function that returns one.
    EXPECT_EQ(gateway->sessions().add(s), 0);
    return s;
  }
  // Gives back the answer body. A failed round trip is recorded as a test failure and yields an
  // empty string, so the caller's comparison with an SFE or OK text fails as well instead of
  // reading an absent response.
  std::string upload(const std::string& target, const std::string& body) {
    auto r = roundTrip(port(), request("POST", target, body));
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  }
  // Encrypts the query as the client would and returns the raw answer. A successful answer is
  // still encrypted, so callers pass it to readLikeClient with the server's spec, while an SFE
  // line can be compared as it is.
  std::string download(const qz::gateway::Session& s, std::string_view plainQuery) {
    Spec client(s, true);
    auto r = roundTrip(
        port(), request("POST", sessionTarget("/download", s.sid, &client.spec, plainQuery)));
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  }
};

// The sizes sit on the edges of the line splitting: no data at all, one byte, exactly one full
// line (3000 of 3000, 7000 of 7000), one byte over (6001 = 2 * 3000 + 1, 4097 = 256 * 16 + 1) and
// a short remainder (33 = 4 * 7 + 5).
TEST_F(Transfers, UploadRoundTripsByteForByte) {
  start();
  const struct {
    int block, hash;
    std::size_t size, lineBytes;
  } cases[] = {
      {8, 3, 0, 3000},    {1, 1, 1, 3000},  {2, 2, 3000, 3000}, {6, 3, 6001, 3000},
      {7, 1, 10000, 999}, {3, 2, 4097, 16}, {8, 5, 33, 7},      {6, 1, 7000, 7000},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "block " << tc.block << " hash " << tc.hash << " size "
                                    << tc.size << " lines of " << tc.lineBytes);
    // Each case needs its own sid, because the store refuses a second session with the same one.
    // The counter moves on here, so the first case has a sid starting with a0 but the file name
    // file-1.bin and doc=1.
    const std::string sid = "a" + std::to_string(n++) + "bcdef0123456789abcdef0123456789";
    auto s = addSession(tc.block, tc.hash, sid);
    Spec client(s, true);
    const std::string name = "file-" + std::to_string(n) + ".bin";
    const std::string data = content(tc.size);
    const std::string qs = "userId=kim&doc=" + std::to_string(n);
    const std::string answer = upload(sessionTarget("/upload", s.sid, &client.spec, qs),
                                      uploadBody(s.sid, client.spec, name, data, tc.lineBytes));
    ASSERT_TRUE(answer.starts_with("OK\n")) << answer;
    EXPECT_EQ(readUpload(name), data);
    const auto records = gateway->uploads();
    // Must be fatal: back() on an empty vector is undefined, and the next three checks use it.
    ASSERT_FALSE(records.empty());
    // The receipt sent to the client has to be the one kept in the record, so the two can be
    // matched later.
    EXPECT_EQ(answer, "OK\n" + records.back().receipt + "\n");
    EXPECT_EQ(records.back().name, name);
    EXPECT_EQ(records.back().size, tc.size);
    EXPECT_EQ(records.back().query, qs);
  }
  // Only the stored files remain (no temporary file).
  EXPECT_EQ(uploadRootEntries().size(), std::size(cases));
}

// Sends the upload to a configured path whose target already has a query of its own, so the
// session field has to be found beside menu=3. No encrypted query line is sent, which shows that
// an upload works without one.
TEST_F(Transfers, UploadToPathWithQueryAndAnnouncedLengths) {
  auto c = config();
  c.uploadPath = "/app/up.do";
  start(c);
  auto s = addSession(8, 1);
  Spec client(s, true);
  // The announced length is the true length: 4 * (ceil(L/3) + floor(M/3)) + 5 per line.
  const std::string body = uploadBody(s.sid, client.spec, "x.txt", content(6001));
  // Here n / 16 + 1 blocks are counted, so a length that is a multiple of 16 still gains a whole
  // block of padding. For n = 10 the padded length is 16, giving 4 * (6 + 5) + 5 = 49; for n =
  // 3000 it is 3008, giving 4 * (1003 + 5) + 5 = 4037. The tag length M is 16 for this session.
  auto lineLength = [](std::size_t n) { return 4 * (((n / 16 + 1) * 16 + 2) / 3 + 16 / 3) + 5; };
  // The sum follows the body's layout, each part with its newline: the sid, the information line,
  // two lines of 3000 bytes and one of a single byte. After the sid that makes 1 + 49 + 1 + 2 *
  // 4038 + 49 + 1 = 8177 bytes.
  EXPECT_EQ(body.size(), s.sid.size() + 1 + lineLength(std::string("6001;x.txt").size()) + 1 +
                             2 * (lineLength(3000) + 1) + lineLength(1) + 1);
  const std::string answer = upload(sessionTarget("/app/up.do?menu=3", s.sid), body);
  EXPECT_TRUE(answer.starts_with("OK\n")) << answer;
  EXPECT_EQ(readUpload("x.txt"), content(6001));
}

// One session serves the whole table, and a correct upload at the end shows that the refusals
// before it did not use the session up. The quota is set low so that 1001 bytes are already too
// many while the 100 byte file fits.
TEST_F(Transfers, EveryUploadErrorHasItsCode) {
  auto c = config();
  c.transfer.uploadQuotaBytes = 1000;
  start(c);
  auto s = addSession(6, 3);
  Spec client(s, true), server(s, false);
  const std::string good = uploadBody(s.sid, client.spec, "a.txt", content(100));
  // Builds a body by hand, so that the announced size and the data lines can disagree, which
  // uploadBody would not produce.
  auto withInfo = [&](const std::string& info, const std::string& blocks) {
    return s.sid + "\n" + encrypt(client.spec, info) + "\n" + blocks;
  };
  const std::string block100 = encrypt(client.spec, content(100)) + "\n";
  // The codes tell the stages apart: 10 for a session that is not found, 11 for an unreadable
  // query or information line, 13 for data that does not decrypt or does not match the announced
  // size, 14 for the quota, 21 for a first line that differs from the target's session and 23 for
  // a refused name.
  const struct {
    const char* name;
    std::string target, body;
    const char* answer;
  } cases[] = {
      {"unknown session", sessionTarget("/upload", "ffffffffffffffffffffffffffffffff"), good,
       "SFE10\n"},
      {"no q", "/upload?x=1", good, "SFE10\n"},
      {"q line under the server set", sessionTarget("/upload", s.sid, &server.spec, "a=1"), good,
       "SFE11\n"},
      {"information under the server set", sessionTarget("/upload", s.sid),
       s.sid + "\n" + encrypt(server.spec, "100;a.txt") + "\n" + block100, "SFE11\n"},
      {"block under the server set", sessionTarget("/upload", s.sid),
       withInfo("100;a.txt", encrypt(server.spec, content(100)) + "\n"), "SFE13\n"},
      {"first line another session", sessionTarget("/upload", s.sid),
       "0123456789abcdef0123456789abcdee\n" + good.substr(s.sid.size() + 1), "SFE21\n"},
      {"information without size", sessionTarget("/upload", s.sid), withInfo("a.txt", block100),
       "SFE11\n"},
      {"no information line", sessionTarget("/upload", s.sid), s.sid + "\n", "SFE11\n"},
      {"fewer bytes than announced", sessionTarget("/upload", s.sid),
       withInfo("101;a.txt", block100), "SFE13\n"},
      {"more bytes than announced", sessionTarget("/upload", s.sid), withInfo("99;a.txt", block100),
       "SFE13\n"},
      {"over the quota", sessionTarget("/upload", s.sid),
       uploadBody(s.sid, client.spec, "big.bin", content(1001)), "SFE14\n"},
      {"name leaving the folder", sessionTarget("/upload", s.sid),
       uploadBody(s.sid, client.spec, "../a.txt", content(100)), "SFE23\n"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(upload(tc.target, tc.body), tc.answer) << tc.name;
    // Checked after each case, so a partly written file is blamed on the upload that left it.
    EXPECT_TRUE(uploadRootEntries().empty()) << tc.name << ": nothing may stay behind";
  }

  // Injected answers replace the whole upload; nothing is stored.
  std::string error;
  // The body is correct, so the code can only come from the fault. The second value takes the
  // place of the first without a clear in between.
  for (const char* fault : {"upload-error=23", "upload-error=12"}) {
    ASSERT_EQ(gateway->faults().apply(fault, error), 0);
    // The prefix "upload-error=" is 13 characters long, so substr(13) leaves just the number, as
    // in SFE23.
    EXPECT_EQ(upload(sessionTarget("/upload", s.sid), good),
              "SFE" + std::string(fault).substr(13) + "\n");
  }
  // A leading minus removes the named fault; the same body that was just refused is then stored.
  ASSERT_EQ(gateway->faults().apply("-upload-error", error), 0);
  EXPECT_TRUE(uploadRootEntries().empty());
  EXPECT_TRUE(upload(sessionTarget("/upload", s.sid), good).starts_with("OK\n"));
}

// Session, information line and data are all correct, which leaves the creation of the file as the
// step that fails. This keeps SFE12 distinct from the codes for a bad body.
TEST_F(Transfers, UploadThatCannotBeWrittenIsSfe12) {
  auto c = config();
  c.transfer.uploadRoot = uploadRoot + "/not-a-folder";  // a file: every create fails (ENOTDIR)
  std::ofstream(uploadRoot + "/not-a-folder") << "x";
  start(c);
  auto s = addSession(1, 3);
  Spec client(s, true);
  EXPECT_EQ(
      upload(sessionTarget("/upload", s.sid), uploadBody(s.sid, client.spec, "a.txt", content(10))),
      "SFE12\n");
}

// The block size belongs to the configuration, so start runs again for every case, and the session
// has to be added after it each time. The sizes cover an empty file, exact multiples (8862 = 2 *
// 4431) and a remainder.
TEST_F(Transfers, DownloadRoundTripsByteForByte) {
  const struct {
    int block, hash;
    std::size_t size, blockBytes;
  } cases[] = {
      {8, 3, 0, 3000},     {1, 1, 1, 3000},    {2, 2, 6000, 3000}, {6, 3, 6001, 3000},
      {7, 1, 10000, 4431}, {8, 3, 8862, 4431}, {3, 2, 777, 16},    {8, 1, 50, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "block " << tc.block << " hash " << tc.hash << " size "
                                    << tc.size << " blocks of " << tc.blockBytes);
    auto c = config();
    c.transfer.downloadBlockBytes = tc.blockBytes;
    start(c);
    auto s = addSession(tc.block, tc.hash);
    Spec server(s, false);
    const std::string data = content(tc.size);
    writeDownload("report.doc", data);
    const auto reading = readLikeClient(download(s, "mode=1&filename=report.doc"), server.spec);
    // Fatal, because the fields compared below mean little when the reading ended with an error.
    ASSERT_EQ(reading.code, 0);
    EXPECT_EQ(reading.info, std::to_string(tc.size) + ";report.doc");
    EXPECT_EQ(reading.data, data);
    EXPECT_TRUE(reading.fnName.empty());
    // The last block may be shorter and is left out here; the data comparison and the block count
    // cover it.
    for (std::size_t i = 0; i < reading.blockSizes.size(); ++i) {
      const bool last = i + 1 == reading.blockSizes.size();
      if (!last) {
        EXPECT_EQ(reading.blockSizes[i], tc.blockBytes) << i;
      }
    }
    // Division rounded up: 10000 bytes in blocks of 4431 give 14430 / 4431 = 3 blocks, 8862 bytes
    // give exactly 2, and an empty file gives 2999 / 3000 = 0, so just the information line.
    EXPECT_EQ(reading.blockSizes.size(), (tc.size + tc.blockBytes - 1) / tc.blockBytes);
  }
}

// Without a value the fault sends the requested file's own name, with a value it sends that text,
// here one outside ASCII. The data must arrive unchanged in both cases, so the extra line must not
// be taken for a block.
TEST_F(Transfers, DownloadSendsFnLineWhenAsked) {
  start();
  auto s = addSession(8, 3);
  Spec server(s, false);
  writeDownload("a.txt", content(10));
  std::string error;
  for (const auto& [fault, expected] : {std::pair<std::string, std::string>{"download-fn", "a.txt"},
                                        {"download-fn=별칭.txt", "별칭.txt"}}) {
    ASSERT_EQ(gateway->faults().apply(fault, error), 0) << error;
    const auto reading = readLikeClient(download(s, "filename=a.txt"), server.spec);
    EXPECT_EQ(reading.code, 0) << fault;
    EXPECT_EQ(reading.fnName, expected) << fault;
    EXPECT_EQ(reading.data, content(10)) << fault;
  }
}

// Checks what the reader reports, not the raw answer: an injected SFE code comes through as given,
// negative ones included, whereas damaged or missing lines turn into the reader's own codes.
TEST_F(Transfers, EveryDownloadFaultGivesTheClientsCode) {
  start();
  auto s = addSession(6, 1);
  Spec server(s, false);
  writeDownload("a.bin", content(7000));  // information line and three data lines
  const struct {
    const char* fault;
    int code;
  } cases[] = {
      {"download-short", -3012},       {"download-short=0", -3012},
      {"download-sfe=12", 12},         {"download-sfe=21@0", 21},
      {"download-sfe=-3011@3", -3011}, {"download-long-line", 17},
      {"download-long-line=3", 17},    {"download-bad-line", -1002},
      {"download-bad-line=0", -1002},  {"download-bad-line=3", -1002},
  };
  std::string error;
  for (const auto& tc : cases) {
    // Faults stay set until removed, so without this the previous case would still act on the next
    // download.
    ASSERT_EQ(gateway->faults().apply("clear", error), 0);
    ASSERT_EQ(gateway->faults().apply(tc.fault, error), 0) << error;
    EXPECT_EQ(readLikeClient(download(s, "filename=a.bin"), server.spec).code, tc.code) << tc.fault;
  }
  ASSERT_EQ(gateway->faults().apply("clear", error), 0);
  // With the faults gone the same session delivers the full file, so no earlier fault has left
  // damage behind.
  EXPECT_EQ(readLikeClient(download(s, "filename=a.bin"), server.spec).data, content(7000));
}

// A missing file, a folder and a symbolic link share SFE20, so the answer does not reveal which it
// was. A request that names no file gets SFE23, whether its query lacks the field or there is no
// query line at all.
TEST_F(Transfers, DownloadErrorsAreSfeLines) {
  start();
  auto s = addSession(2, 3);
  Spec client(s, true), server(s, false);
  writeDownload("a.txt", "secret");
  // The link points at a regular file that can be downloaded under its own name, so its refusal is
  // due to the link itself.
  std::filesystem::create_directories(downloadRoot + "/folder");
  ::symlink((downloadRoot + "/a.txt").c_str(), (downloadRoot + "/link.txt").c_str());
  const auto unknown = roundTrip(port(), request("POST", sessionTarget("/download", "ab12")));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body, "SFE10\n");
  // Built by hand because the download helper encrypts with the client's set, and this case needs
  // the server's.
  const auto wrongSet = roundTrip(
      port(), request("POST", sessionTarget("/download", s.sid, &server.spec, "filename=a.txt")));
  ASSERT_TRUE(wrongSet);
  EXPECT_EQ(wrongSet->body, "SFE11\n");
  const auto noLine = roundTrip(port(), request("POST", sessionTarget("/download", s.sid)));
  ASSERT_TRUE(noLine);
  EXPECT_EQ(noLine->body, "SFE23\n");
  const struct {
    const char* query;
    const char* answer;
  } cases[] = {
      {"filename=missing.txt", "SFE20\n"},
      {"filename=folder", "SFE20\n"},
      {"filename=link.txt", "SFE20\n"},
      {"a=1&b=2", "SFE23\n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(download(s, tc.query), tc.answer) << tc.query;
  // The client reads an SFE line as the code that follows.
  EXPECT_EQ(readLikeClient(download(s, "filename=missing.txt"), server.spec).code, 20);
}

// Checks each name three ways: by the name rule itself, as an upload and as a download. A missing
// file would answer SFE20, so SFE23 shows that the name was refused before any look-up.
TEST_F(Transfers, NamesNeverLeaveTheirFolder) {
  start();
  auto s = addSession(8, 2);
  Spec client(s, true);
  writeDownload("a.txt", "inside");
  std::ofstream(sandbox().dir() + "/outside.txt") << "outside";
  // Both kinds of slash are refused wherever they stand. The name with a zero byte is given its
  // length, 10, because a plain literal would end at the zero and become the valid a.txt. The last
  // entry is one byte over the limit.
  const std::string refused[] = {
      "..",
      ".",
      "../outside.txt",
      "../downloads/a.txt",
      "a/b",
      "/etc/passwd",
      "a\\b",
      "..\\outside.txt",
      std::string("a.txt\0.jpg", 10),
      "",
      "a\nb",
      std::string(qz::gateway::kMaxNameBytes + 1, 'n'),
  };
  for (const std::string& name : refused) {
    EXPECT_FALSE(qz::gateway::isSafeName(name)) << name;
    EXPECT_EQ(upload(sessionTarget("/upload", s.sid), uploadBody(s.sid, client.spec, name, "data")),
              "SFE23\n")
        << "upload " << name;
    EXPECT_EQ(download(s, "filename=" + name), "SFE23\n") << "download " << name;
  }
  EXPECT_TRUE(uploadRootEntries().empty());
  // The rule must not be too strict either: two dots inside a name, a leading dot, spaces and
  // Korean letters are accepted.
  for (const std::string name : {"a..b.txt", "시험 문서.hwp", ".profile", "x"}) {
    EXPECT_TRUE(qz::gateway::isSafeName(name)) << name;
    EXPECT_TRUE(
        upload(sessionTarget("/upload", s.sid), uploadBody(s.sid, client.spec, name, "data"))
            .starts_with("OK\n"))
        << name;
    EXPECT_EQ(readUpload(name), "data") << name;
  }
}

// Runs on a clock the test moves by hand, with room for two sessions and 60 seconds of idle time,
// so expiry is checked without waiting.
TEST(SessionStore, ExpiresIdleSessionsAndKeepsItsLimit) {
  std::int64_t now = 1000;
  qz::gateway::SessionStore store({2, std::chrono::seconds(60), [&] { return now; }});
  auto a = testSession(8, 3, "aaaa");
  auto b = testSession(8, 3, "bbbb");
  ASSERT_EQ(store.add(a), 0);
  EXPECT_EQ(store.add(a), qz::gateway::kStoreDuplicate);
  ASSERT_EQ(store.add(b), 0);
  EXPECT_EQ(store.add(testSession(8, 3, "cccc")), qz::gateway::kStoreFull);
  EXPECT_TRUE(store.full());

  now += 50;
  ASSERT_TRUE(store.use("aaaa"));  // used now: lives another 60 seconds
  now += 20;                       // b idle for 70 seconds
  // The time is 1070: b was last used at 1000 and is gone, a was used at 1050 and stays. The peek
  // does not renew a session, which is why lastUsed is still 1050 below.
  EXPECT_FALSE(store.peek("bbbb"));
  const auto kept = store.peek("aaaa");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->created, 1000);
  EXPECT_EQ(kept->lastUsed, 1050);
  EXPECT_EQ(std::memcmp(&kept->client, &a.client, sizeof a.client), 0);
  // The same session was refused as one too many before; the expired b has made room for it.
  EXPECT_EQ(store.add(testSession(8, 3, "cccc")), 0);
  // Now 1131: a has been idle for 81 seconds and c for 61, so both are over the limit.
  now += 61;
  EXPECT_EQ(store.size(), 0u);

  const std::string sid = store.newSid();
  EXPECT_EQ(sid.size(), qz::gateway::kSidHexChars);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(sid, store.newSid());
}

// The part before the semicolon is the sid, the part after it an optional line that is
// percent-decoded: %2B becomes +, %3D becomes = and %2F becomes /.
TEST(SessionQuery, ParsesTheQField) {
  using qz::gateway::parseSessionQuery;
  auto plain = parseSessionQuery("q=abc123");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->sid, "abc123");
  EXPECT_FALSE(plain->line);
  auto withLine = parseSessionQuery("menu=1&q=abc;AB%2Bc%3D.x%2F%3D&z=2");
  ASSERT_TRUE(withLine);
  EXPECT_EQ(withLine->line, "AB+c=.x/=");
  // In order: an empty query, no q field, an empty sid, a character not allowed in a sid, a
  // cut-off escape, an escape that is not hexadecimal and an encoded zero byte.
  for (const char* bad : {"", "x=1", "q=", "q=ab-c", "q=abc;%2", "q=abc;%zz", "q=abc;a%00"})
    EXPECT_FALSE(parseSessionQuery(bad)) << bad;
  // When the field is repeated the last one counts, and surrounding blanks and line ends are
  // dropped.
  EXPECT_EQ(qz::gateway::downloadName("  a=1&filename=x&filename=b.txt \r\n"), "b.txt");
  EXPECT_EQ(qz::gateway::downloadName("filename=c.txt"), "c.txt");
  EXPECT_EQ(qz::gateway::downloadName("name=c.txt"), "");
}

}  // namespace
