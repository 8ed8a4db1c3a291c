// The key database "KeyDBDir30" and the phone store: the round trip of certificates, keys and
// links, the names they refuse, a damaged links.txt, and the entries of the phone store.
//
// Certificates and keys are made fresh by qz-testpki in each sandbox (which also installs one
// user into each of the two stores).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/testing/sandbox.h"
#include "qzv/certmng.h"
#include "qzv/core/pki.h"

// Runs the certificate, key and phone store functions against real files in a sandbox and checks
// both their return codes and what they leave on disk. The fixture has qz-testpki generate the
// test identities, then serves their bytes through the manifest it writes. In the key database a
// key belongs to a certificate only through a line of links.txt that holds hash, nickname and use,
// so the tests write a key before linking it and then read that file directly. The phone store has
// no links: an entry is a folder that has to be complete and properly named to be listed.
extern "C" int qzv_VRQZ_SetKeyDBDir(const char*);

namespace {

namespace pki = qzv::core::pki;
namespace fs = std::filesystem;
using pki::Bytes;
using Json = nlohmann::json;

constexpr const char* kDb = "C:\\kdb";  // a fresh database for the round trip

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// carriage returns and NUL bytes, which the links tests depend on.
std::string readText(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
Bytes readHost(const std::string& hostPath) {
  std::string s = readText(hostPath);
  return Bytes(s.begin(), s.end());
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and the store
// sees the full text in the next call.
void writeHost(const std::string& hostPath, std::string_view text) {
  std::ofstream(hostPath, std::ios::binary | std::ios::trunc) << text;
}
// lstat does not follow links, so a symbolic link reports its own mode. A missing path gives 0,
// which can never match an expected mode such as 0600.
unsigned modeOf(const std::string& hostPath) {
  struct stat st {};
  return ::lstat(hostPath.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
std::string hashOf(const Bytes& der) { return pki::certificateHashHex(der.data(), der.size()); }

class StoresTest : public qz::testing::SandboxTest {
 protected:
  std::string out;
  Json manifest;

  // The base SetUp comes first because everything after it works through the sandbox. A failed
  // assertion here keeps the test body from running, so no test works on a missing or partial
  // manifest.
  void SetUp() override {
    SandboxTest::SetUp();
    out = sandbox().dir() + "/pki";
    qz::testing::SpawnOptions o;
    o.outputName = "testpki";
    pid_t pid = sandbox().spawn(
        {std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", out, "--iterations", "1000", "--install"}, o);
    auto st = sandbox().waitFor(pid, std::chrono::seconds(60));
    // st is tested first because it may hold no value, as when the wait ends without an exit
    // status. The tool's own output goes into the failure message.
    ASSERT_TRUE(st && st->exited && st->code == 0) << sandbox().output("testpki", true);
    manifest = Json::parse(readText(out + "/manifest.json"));
  }

  // at() throws on an unknown id, so a misspelt name fails the test, whereas operator[] on the
  // non-const manifest would quietly add a null entry.
  const Json& entity(const std::string& id) { return manifest.at("entities").at(id); }
  // The manifest stores paths relative to the output folder; what is the field to look up, such as
  // "cert", "key" or "phoneData".
  Bytes file(const std::string& id, const char* what) {
    return readHost(out + "/" + entity(id).at(what).get<std::string>());
  }
  std::string host(const std::string& windowsPath) { return sandbox().hostPath(windowsPath); }
  // The folder is asked for on each call, so the path follows a QZ_KeyDBDir30 that a test has set
  // before.
  std::string linksHost() { return host(pki::keyDbFolder() + "\\links.txt"); }
};

// --- Key database ----------------------------------------------------------------------------

using KeyDb = StoresTest;

TEST_F(KeyDb, RoundTripOfWriteLinkListFindAndDelete) {
  // The setting ends in a backslash and the folder is expected without one: "C:\kdb\" becomes
  // "C:\kdb". The paths compared below rely on that.
  sandbox().setEnv("QZ_KeyDBDir30", std::string(kDb) + "\\");
  ASSERT_EQ(pki::keyDbFolder(), kDb);
  std::vector<pki::KeyDbCertificate> list;
  ASSERT_EQ(pki::keyDbList(list), 0);  // no database yet: nothing in it
  EXPECT_TRUE(list.empty());

  const Bytes signCert = file("user2", "cert"), signKey = file("user2", "key");
  const Bytes kmCert = file("user1Km", "cert"), kmKey = file("user1Km", "key");
  const std::string signHash = hashOf(signCert), kmHash = hashOf(kmCert);
  ASSERT_EQ(pki::keyDbWriteCertificate("user", "alice", signCert, false), 0);
  ASSERT_EQ(pki::keyDbWriteKey(signHash, signKey), 0);
  ASSERT_EQ(pki::keyDbList(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].keyFile.empty()) << "a key without a link is nobody's";
  ASSERT_EQ(pki::keyDbLink(signHash, "alice", pki::KeyUse::Sign), 0);
  ASSERT_EQ(pki::keyDbWriteCertificate("user", "alice-km", kmCert, false), 0);
  ASSERT_EQ(pki::keyDbWriteKey(kmHash, kmKey), 0);
  ASSERT_EQ(pki::keyDbLink(kmHash, "alice-km", pki::KeyUse::KeyManagement), 0);

  ASSERT_EQ(pki::keyDbList(list), 0);
  // The index checks below need alice listed before alice-km.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].nickname, "alice");
  EXPECT_EQ(list[0].type, "user");
  EXPECT_EQ(list[0].hash, signHash);
  EXPECT_EQ(list[0].certificate, signCert);
  EXPECT_EQ(list[0].certFile, std::string(kDb) + "\\certs\\user\\alice.der");
  EXPECT_EQ(list[0].keyFile, std::string(kDb) + "\\keys\\" + signHash + ".p8");
  EXPECT_EQ(list[0].use, pki::KeyUse::Sign);
  EXPECT_EQ(list[1].nickname, "alice-km");
  EXPECT_EQ(list[1].use, pki::KeyUse::KeyManagement);
  // Each line is hash, nickname and use word, separated by single spaces and ended by a newline,
  // in the order the links were made.
  EXPECT_EQ(readText(linksHost()),
            signHash + " alice sign\n" + kmHash + " alice-km km\n");

  Bytes key;
  // Starts with the wrong value on purpose: if the call left it alone, the check for Sign would
  // fail.
  pki::KeyUse use = pki::KeyUse::KeyManagement;
  ASSERT_EQ(pki::keyDbFindKey("user", "alice", key, &use), 0);
  EXPECT_EQ(key, signKey);
  EXPECT_EQ(use, pki::KeyUse::Sign);
  EXPECT_EQ(pki::keyDbFindKey("user", "nobody", key), QKA_ERR_NOT_FOUND);
  // alice exists only under the type "user", so this shows that the type is part of the lookup and
  // not just the nickname.
  EXPECT_EQ(pki::keyDbFindKey("ca", "alice", key), QKA_ERR_NOT_FOUND);

  // Keys private, folders private, certificates readable.
  EXPECT_EQ(modeOf(host(list[0].keyFile)), 0600u);
  EXPECT_EQ(modeOf(host(std::string(kDb) + "\\keys")), 0700u);
  EXPECT_EQ(modeOf(host(std::string(kDb) + "\\certs\\user")), 0700u);
  EXPECT_EQ(modeOf(host(list[0].certFile)), 0644u);

  // Overwriting needs asking for; linking the same again changes nothing.
  EXPECT_EQ(pki::keyDbWriteCertificate("user", "alice", kmCert, false), QZV_CM_EXISTS);
  // Writes the same certificate back, so alice.der still hashes to signHash and the existing link
  // stays valid for the next steps.
  EXPECT_EQ(pki::keyDbWriteCertificate("user", "alice", signCert, true), 0);
  EXPECT_EQ(pki::keyDbLink(signHash, "alice", pki::KeyUse::Sign), 0);
  // No key has been stored under the hash of user1 yet. The same link succeeds further down, once
  // keyDbWriteKey has been called for that hash.
  EXPECT_EQ(pki::keyDbLink(hashOf(file("user1", "cert")), "alice", pki::KeyUse::Sign), QKA_ERR_NOT_FOUND)
      << "a link needs its key";

  // A renewed key replaces the link of the same nickname and use; the old certificate then has
  // no key any more (its hash is not the link's).
  const Bytes otherKey = file("user1", "key");
  // The certificate of user1 is never written to this database; only its hash is used, to name the
  // key file and the link.
  const std::string otherHash = hashOf(file("user1", "cert"));
  ASSERT_EQ(pki::keyDbWriteKey(otherHash, otherKey), 0);
  ASSERT_EQ(pki::keyDbLink(otherHash, "alice", pki::KeyUse::Sign), 0);
  // The new link takes the place of the old one: alice stays on the first line and the km line is
  // untouched.
  EXPECT_EQ(readText(linksHost()), otherHash + " alice sign\n" + kmHash + " alice-km km\n");
  // alice.der still hashes to signHash while the link for alice now names otherHash, so the two no
  // longer meet.
  EXPECT_EQ(pki::keyDbFindKey("user", "alice", key), QKA_ERR_NOT_FOUND);

  // Deleting: the key of a link, a whole pair, a certificate.
  ASSERT_EQ(pki::keyDbDeleteKey("alice", pki::KeyUse::Sign), 0);
  // The key that goes is the one the link names, otherHash, and not one looked up through the hash
  // of alice.der.
  EXPECT_FALSE(fs::exists(host(std::string(kDb) + "\\keys\\" + otherHash + ".p8")));
  // The link went together with its key, so a second delete finds nothing to act on.
  EXPECT_EQ(pki::keyDbDeleteKey("alice", pki::KeyUse::Sign), QKA_ERR_NOT_FOUND);
  // Removes the key, the certificate and the link in one call. The alice line is already gone, so
  // links.txt ends up with no lines.
  ASSERT_EQ(pki::keyDbDeletePair("user", "alice-km"), 0);
  EXPECT_FALSE(fs::exists(host(std::string(kDb) + "\\keys\\" + kmHash + ".p8")));
  EXPECT_FALSE(fs::exists(host(std::string(kDb) + "\\certs\\user\\alice-km.der")));
  EXPECT_EQ(readText(linksHost()), "");
  ASSERT_EQ(pki::keyDbDeleteCertificate("user", "alice"), 0);
  EXPECT_EQ(pki::keyDbDeleteCertificate("user", "alice"), QKA_ERR_NOT_FOUND);
  ASSERT_EQ(pki::keyDbList(list), 0);
  EXPECT_TRUE(list.empty());

  // The certificate library's key folder wins over the setting.
  ASSERT_EQ(qzv_VRQZ_SetKeyDBDir("C:\\elsewhere\\KeyDBDir30\\"), 0);
  // QZ_KeyDBDir30 still says C:\kdb here, so the result can only come from the call. Its trailing
  // backslash is dropped as well.
  EXPECT_EQ(pki::keyDbFolder(), "C:\\elsewhere\\KeyDBDir30");
}

// Each name is tried as a nickname and as a type, and the functions that take it have to agree
// with the two predicates.
TEST_F(KeyDb, UnsafeNamesAndFormsAreRefused) {
  sandbox().setEnv("QZ_KeyDBDir30", kDb);
  const Bytes cert = file("user2", "cert"), key = file("user2", "key");
  const std::string hash = hashOf(cert);
  // Stored up front so that a refused keyDbLink in the loop can only be due to the name and not to
  // a missing key.
  ASSERT_EQ(pki::keyDbWriteKey(hash, key), 0);

  struct Name {
    std::string name;
    bool nickname;  // valid as a nickname
    bool type;      // valid as a type
  };
  // The 127 and 128 byte names sit on either side of the nickname limit. The name with a NUL
  // inside is built with an explicit length of 3, since a plain literal would stop after "a".
  // Windows device names are refused in either case and with an extension, as "nul.txt" shows.
  const Name names[] = {
      {"alice", true, true},
      {"Alice_1-2.(x)@y+z", true, false},  // 17 bytes: too long for a type
      {"\xEC\x8B\x9C\xED\x97\x98", true, true},
      {std::string(127, 'n'), true, false},
      {std::string(128, 'n'), false, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"..\\up", false, false},
      {"a\\b", false, false},
      {"a/b", false, false},
      {"C:x", false, false},
      {"a b", false, false},
      {"a\tb", false, false},
      {"a\nb", false, false},
      {std::string("a\0b", 3), false, false},
      {".hidden", false, false},
      {"trail.", false, false},
      {"a*b", false, false},
      {"a?b", false, false},
      {"a|b", false, false},
      {"a\"b", false, false},
      {"a<b>", false, false},
      {"CON", false, false},
      {"nul.txt", false, false},
      {"com1", false, false},
      {"\xFF", false, false},
      {"\xC0\xAF", false, false},       // overlong "/"
      {"\xED\xA0\x80", false, false},   // a surrogate
      {"\xEC\x8B", false, false},       // cut short
  };
  for (const auto& n : names) {
    SCOPED_TRACE("name [" + n.name + "]");
    EXPECT_EQ(pki::isKeyDbNickname(n.name), n.nickname);
    EXPECT_EQ(pki::isKeyDbType(n.name), n.type);
    const int asNickname = n.nickname ? 0 : QKA_ERR_ARGUMENT;
    // Overwriting is allowed, so an existing file can never be the reason for a refusal.
    EXPECT_EQ(pki::keyDbWriteCertificate("user", n.name, cert, true), asNickname);
    // Uses the name as the type with a fixed valid nickname, so each valid type leaves a folder
    // holding alice.der.
    EXPECT_EQ(pki::keyDbWriteCertificate(n.name, "alice", cert, true), n.type ? 0 : QKA_ERR_ARGUMENT);
    EXPECT_EQ(pki::keyDbLink(hash, n.name, pki::KeyUse::Sign), asNickname);
    // Run for refused names only: with a valid name the delete calls would remove files that are
    // counted after the loop.
    if (!n.nickname) {
      Bytes found;
      EXPECT_EQ(pki::keyDbFindKey("user", n.name, found), QKA_ERR_ARGUMENT);
      EXPECT_EQ(pki::keyDbDeleteCertificate("user", n.name), QKA_ERR_ARGUMENT);
      EXPECT_EQ(pki::keyDbDeleteKey(n.name, pki::KeyUse::Sign), QKA_ERR_ARGUMENT);
      EXPECT_EQ(pki::keyDbDeletePair("user", n.name), QKA_ERR_ARGUMENT);
    }
  }
  // Only the valid names made files, all inside the database.
  std::vector<std::string> made;
  // Collects type and nickname from the parent folder and the file stem. stem() cuts only the last
  // extension, so the dot inside "Alice_1-2.(x)@y+z" survives.
  for (const auto& e : fs::recursive_directory_iterator(sandbox().root())) {
    if (e.is_regular_file() && e.path().extension() == ".der" &&
        e.path().string().find("/kdb/certs/") != std::string::npos) {
      made.push_back(e.path().parent_path().filename().string() + "/" + e.path().stem().string());
    }
  }
  // Directory iteration has no defined order. Sorting is by byte value, which puts "user/Alice"
  // before "user/alice" and the names starting with 0xEC last.
  std::sort(made.begin(), made.end());
  const std::vector<std::string> expected = {
      "alice/alice", "user/Alice_1-2.(x)@y+z", "user/alice", "user/" + std::string(127, 'n'),
      "user/\xEC\x8B\x9C\xED\x97\x98", "\xEC\x8B\x9C\xED\x97\x98/alice"};
  EXPECT_EQ(made, expected);

  // A hash is exactly 64 lower-case hex digits. Each entry breaks that in one way: upper case, 63
  // or 65 digits, a letter past f, or a path of the right length (3 + 61 = 64), and finally
  // nothing at all.
  const std::string hashes[] = {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(64, 'g'), "../" + std::string(61, 'a'), ""};
  for (const auto& h : hashes) {
    SCOPED_TRACE("hash [" + h + "]");
    EXPECT_FALSE(pki::isKeyDbHash(h));
    EXPECT_EQ(pki::keyDbWriteKey(h, key), QKA_ERR_ARGUMENT);
    EXPECT_EQ(pki::keyDbLink(h, "alice", pki::KeyUse::Sign), QKA_ERR_ARGUMENT);
  }
  // Forms: a certificate must be one, a key must be encrypted.
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(pki::keyDbWriteCertificate("user", "junk", junk, true), QKA_ERR_DECODE);
  // The filler is no certificate either, yet the code differs from the one for junk: the size
  // limit is applied before the content is decoded.
  EXPECT_EQ(pki::keyDbWriteCertificate("user", "big", Bytes(pki::kMaxCertificateBytes + 1, 0x30), true),
            QKA_ERR_MEMORY);
  EXPECT_EQ(pki::keyDbWriteKey(hash, cert), QKA_ERR_DECODE);
  EXPECT_EQ(pki::keyDbWriteKey(hash, junk), QKA_ERR_DECODE);
  // A valid key followed by a single extra byte is refused, so the encoding has to fill the whole
  // buffer.
  Bytes trailing = key;
  trailing.push_back(0);
  EXPECT_EQ(pki::keyDbWriteKey(hash, trailing), QKA_ERR_DECODE);
  EXPECT_EQ(pki::keyUseOf("sign"), pki::KeyUse::Sign);
  EXPECT_EQ(pki::keyUseOf("km"), pki::KeyUse::KeyManagement);
  // The use words are case-sensitive, and an unknown one gives no value instead of a default.
  EXPECT_EQ(pki::keyUseOf("Sign"), std::nullopt);
}

// Works on the installed database, since QZ_KeyDBDir30 is not set here. Bad lines must neither
// fail a read nor hide the valid links after them.
TEST_F(KeyDb, JunkInLinksFileIsSkippedAndDroppedOnRewrite) {
  // The database qz-testpki installed: one certificate with its key.
  const Json& installed = manifest.at("installed").at("keyDb").at("keyDbUser");
  const std::string hash = installed.at("hash"), nickname = installed.at("nickname");
  const std::string good = hash + " " + nickname + " sign";
  // Only the last two entries are valid links, km first and then sign. Both name the same hash and
  // nickname, which the checks on use and deletion below depend on.
  const std::string lines[] = {
      "",
      "garbage",
      "# a comment",
      std::string(hash.size(), 'F') + " " + nickname + " sign",  // upper-case hash
      hash + " " + nickname,                                      // two fields
      good + " extra",                                            // four fields
      hash + " ../" + nickname + " sign",                         // unsafe nickname
      hash + " " + nickname + " encrypt",                         // unknown use
      hash + " " + std::string(pki::kMaxKeyDbLinkLine, 'x') + " sign",  // over-long
      std::string("\0\0\0", 3),
      "\t" + hash + "\t" + nickname + "\t km \r",  // tabs and CR: a valid km link
      good + "\r",
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  // An unterminated last line must not upset the reader either; its text is no link.
  text += "no newline at the end";
  writeHost(linksHost(), text);

  std::vector<pki::KeyDbLink> links;
  ASSERT_EQ(pki::keyDbLinks(links), 0);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].use, pki::KeyUse::KeyManagement);
  EXPECT_EQ(links[1].use, pki::KeyUse::Sign);
  std::vector<pki::KeyDbCertificate> list;
  ASSERT_EQ(pki::keyDbList(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].keyFile.empty());
  EXPECT_EQ(list[0].use, pki::KeyUse::KeyManagement);  // the first link's use
  Bytes key;
  ASSERT_EQ(pki::keyDbFindKey("user", nickname, key), 0);
  EXPECT_EQ(key, file("keyDbUser", "key"));

  // The next write keeps the valid lines only.
  ASSERT_EQ(pki::keyDbDeleteKey(nickname, pki::KeyUse::KeyManagement), 0);
  // The rewrite also normalises what it keeps: the sign line was read with a carriage return and
  // is written back without it.
  EXPECT_EQ(readText(linksHost()), good + "\n");
  // Both links named one hash, so deleting the km link must leave the key file in place, unlike in
  // the round trip, where the deleted link was the only one.
  ASSERT_EQ(pki::keyDbFindKey("user", nickname, key), 0) << "the sign link still names the key";

  // A links file over its limit is refused as a whole.
  writeHost(linksHost(), std::string(pki::kMaxKeyDbLinksFile + 1, '\n'));
  // The file is one byte over the limit and holds nothing but newlines, so its size alone can
  // cause the error.
  EXPECT_EQ(pki::keyDbList(list), QKA_ERR_MEMORY);
  EXPECT_EQ(pki::keyDbFindKey("user", nickname, key), QKA_ERR_MEMORY);

  // Certificate files that are links, or not certificates, are not listed.
  writeHost(linksHost(), good + "\n");
  const std::string certs = host(pki::keyDbFolder() + "\\certs\\user");
  // The target is a genuine certificate, so the entry can only be passed over for being a symbolic
  // link.
  ASSERT_EQ(::symlink((out + "/users/user2/cert.der").c_str(), (certs + "/linked.der").c_str()), 0);
  writeHost(certs + "/junk.der", "not a certificate");
  ASSERT_EQ(pki::keyDbList(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].nickname, nickname);
}

// --- Phone store -----------------------------------------------------------------------------

using PhoneStore = StoresTest;

TEST_F(PhoneStore, OnlyThePhoneStorageServiceListsCompleteEntries) {
  const std::string folder = manifest.at("installed").at("phone").at("phoneUser");
  // An entry's folder is the store root, the service number and the entry name, with a trailing
  // backslash, so file names are appended to it directly below.
  EXPECT_EQ(folder, pki::phoneStoreRoot() + "\\1193\\entry1\\");
  auto entries = pki::phoneEntries(pki::kPhoneStorageService);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "entry1");
  EXPECT_EQ(entries[0].folder, folder);
  EXPECT_EQ(entries[0].certificate, file("phoneUser", "cert"));
  EXPECT_TRUE(pki::phoneEntries(1197).empty());
  EXPECT_EQ(modeOf(host(folder + "key.p8")), 0600u);
  EXPECT_EQ(modeOf(host(folder + "phone.dat")), 0600u);

  Bytes data;
  ASSERT_EQ(pki::readPhoneData(folder, data), 0);
  EXPECT_EQ(data, file("phoneUser", "phoneData"));

  // Entries missing a file, with an unsafe name, or that are links are passed over.
  const std::string service = host(pki::phoneStoreRoot() + "\\1193");
  const Bytes cert = file("user2", "cert"), key = file("user2", "key");
  // The entry is first stored complete and then loses phone.dat, so the missing file is the only
  // thing wrong with it.
  ASSERT_EQ(pki::putPhoneEntry(pki::kPhoneStorageService, "entry2", cert, key, Bytes{1, 2, 3}), 0);
  fs::remove(service + "/entry2/phone.dat");
  fs::create_directory(service + "/bad name");
  // Copies a complete entry, which leaves the space in the folder name as the only reason to skip
  // it. The symbolic link below likewise points at a complete entry.
  fs::copy(service + "/entry1", service + "/bad name", fs::copy_options::recursive);
  ASSERT_EQ(::symlink((service + "/entry1").c_str(), (service + "/linked").c_str()), 0);
  entries = pki::phoneEntries(pki::kPhoneStorageService);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "entry1");

  // phone.dat over the limit of a certificate context, and refused entries.
  writeHost(service + "/entry1/phone.dat", std::string(pki::kMaxPhoneDataBytes + 1, 'x'));
  // Only entry1's phone.dat was replaced, by one byte more than the limit; the read fails instead
  // of returning a shortened value.
  EXPECT_EQ(pki::readPhoneData(folder, data), QKA_ERR_FILE_READ);
  struct Case {
    int service;
    std::string name;
    std::size_t dataBytes;
  };
  // Each row breaks one rule: a service other than the phone storage one, two unsafe names, empty
  // data, and data one byte over the limit.
  const Case refused[] = {{1197, "entry3", 4},
                          {pki::kPhoneStorageService, "..", 4},
                          {pki::kPhoneStorageService, "a\\b", 4},
                          {pki::kPhoneStorageService, "entry3", 0},
                          {pki::kPhoneStorageService, "entry3", pki::kMaxPhoneDataBytes + 1}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.dataBytes));
    EXPECT_EQ(pki::putPhoneEntry(c.service, c.name, cert, key, Bytes(c.dataBytes, 7)), QKA_ERR_ARGUMENT);
  }

  // The store's root is a setting.
  sandbox().setEnv("QZ_PhoneStoreRoot", "D:\\phones\\");
  EXPECT_EQ(pki::phoneStoreRoot(), "D:\\phones");
  // entry1 still exists under the former root, so an empty list shows that the lookup moved with
  // the setting.
  EXPECT_TRUE(pki::phoneEntries(pki::kPhoneStorageService).empty());
}

}  // namespace
