// The start-up transfer of the older bank key database, called directly in a sandbox: the
// database is written in the certificate library's own format from a fresh test PKI made by
// qz-testpki, and the results are read from the hard-disk store and the transfer record.
#include "qz/sesmond/key_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "qz/plat/fs.h"
#include "qz/testing/sandbox.h"
#include "qzv/certmng.h"
#include "qzv/core/certmng.h"
#include "qzv/core/pki.h"

namespace qz::sesmond {
namespace {

namespace cm = qzv::core::certmng;
namespace pki = qzv::core::pki;
namespace fs = std::filesystem;
using Bytes = qzv::core::Bytes;
using Json = nlohmann::json;

constexpr const char* kKeyFolder = "C:\\QorixSSL\\Key\\";
constexpr const char* kUserDb = "C:\\QorixSSL\\Key\\" QZV_LEGACY_USER_DB;
constexpr const char* kKeyDb = "C:\\QorixSSL\\Key\\" QZV_LEGACY_KEY_DB;

Bytes readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeHost(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
cm::CertHash sha256(const Bytes& b) {
  cm::CertHash h{};
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), h.data(), &n, EVP_sha256(), nullptr), 1);
  return h;
}
// A host time as a FILETIME (100 ns since 1601-01-01 UTC), worked out here on its own.
uint64_t fileTime(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec + 11644473600LL) * 10000000u +
         static_cast<uint64_t>(t.tv_nsec / 100);
}

class KeyTransferTest : public qz::testing::SandboxTest {
 protected:
  std::string out;  // qz-testpki's output (host folder)
  Json manifest;
  SesmondConfig config;
  std::string recordHost;

  void SetUp() override {
    SandboxTest::SetUp();
    out = sandbox().dir() + "/pki";
    qz::testing::SpawnOptions o;
    o.outputName = "testpki";
    const pid_t pid = sandbox().spawn(
        {std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", out, "--iterations", "1000"}, o);
    auto st = sandbox().waitFor(pid, std::chrono::seconds(60));
    ASSERT_TRUE(st && st->exited && st->code == 0) << sandbox().output("testpki", true);
    std::ifstream in(out + "/manifest.json");
    manifest = Json::parse(in);

    fs::create_directories(sandbox().hostPath(kKeyFolder));
    const std::string recordPath = keyTransferRecordPath();
    ASSERT_FALSE(recordPath.empty());
    recordHost = sandbox().hostPath(recordPath);
    fs::create_directories(fs::path(recordHost).parent_path());
    config.keyDbDir30 = kKeyFolder;
  }

  Bytes cert(const std::string& id) {
    return readHost(out + "/" + manifest.at("entities").at(id).at("cert").get<std::string>());
  }
  Bytes key(const std::string& id) {
    return readHost(out + "/" + manifest.at("entities").at(id).at("key").get<std::string>());
  }

  // The older database: two pairs, a certificate no one can read and one without a key.
  void writeDatabase() {
    const Bytes unreadable = {0x30, 0x03, 0x02, 0x01, 0x07};
    writeHost(sandbox().hostPath(kUserDb),
              cm::encodeLegacyUserDb({cert("user1"), unreadable, cert("expiredUser"), cert("user2")}));
    writeHost(sandbox().hostPath(kKeyDb),
              cm::encodeLegacyKeyDb({{sha256(cert("user2")), key("user2")},
                                     {sha256(cert("user1")), key("user1")}}));
  }
  void setLastWrite(time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sandbox().hostPath(kUserDb).c_str(), times, 0), 0);
  }
  struct timespec lastWrite() {
    struct stat st {};
    EXPECT_EQ(::stat(sandbox().hostPath(kUserDb).c_str(), &st), 0);
    return st.st_mtim;
  }

  // The host folder of a certificate's pair in the hard-disk store.
  std::string storedFolder(const std::string& id) {
    const Bytes der = cert(id);
    pki::X509Ptr x = pki::decodeCertificate(der.data(), der.size());
    return sandbox().hostPath(pki::userFolder(pki::certRoot(), x.get()));
  }
  bool stored(const std::string& id) {
    const std::string folder = storedFolder(id);
    return readHost(folder + "/cert.der") == cert(id) && fs::exists(folder + "/key.p8");
  }
  void clearStore() {
    for (const char* id : {"user1", "user2", "expiredUser"}) fs::remove_all(storedFolder(id));
  }
  Bytes record() { return readHost(recordHost); }
  uint64_t recordLastWrite() {
    const Bytes r = record();
    if (r.size() < qz::plat::kFileInformationRecordBytes) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | r[20 + static_cast<std::size_t>(i)];
    return v;
  }
};

TEST_F(KeyTransferTest, CopiesOncePerChangeOfTheUserDatabase) {
  writeDatabase();
  setLastWrite(1300000000, 250000000);

  // First run: the two readable certificates with keys are stored, the others skipped.
  EXPECT_EQ(TransferKeyDatabase(config), 2);
  EXPECT_TRUE(stored("user1"));
  EXPECT_TRUE(stored("user2"));
  EXPECT_FALSE(fs::exists(storedFolder("expiredUser")));
  ASSERT_EQ(record().size(), qz::plat::kFileInformationRecordBytes);
  EXPECT_EQ(recordLastWrite(), fileTime(lastWrite()));
  EXPECT_EQ(recordLastWrite(), fileTime({1300000000, 250000000}));
  // The rest of the record is the file's own information (size, index).
  auto info = qz::plat::fileInformation(kUserDb);
  ASSERT_TRUE(info.ok());
  const Bytes kept52 = record();
  const std::string text(kept52.begin(), kept52.end());
  auto kept = qz::plat::decodeFileInformation(text);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size, info->size);
  EXPECT_EQ(kept->fileIndex, info->fileIndex);
  EXPECT_EQ(kept->attributes, info->attributes);

  // Same database again: nothing is copied (what the user removed stays removed).
  clearStore();
  EXPECT_EQ(TransferKeyDatabase(config), 0);
  EXPECT_FALSE(fs::exists(storedFolder("user1")));
  EXPECT_FALSE(fs::exists(storedFolder("user2")));

  // The database is written again (a new last-write time): copied again, record renewed.
  setLastWrite(1300000001, 0);
  EXPECT_EQ(TransferKeyDatabase(config), 2);
  EXPECT_TRUE(stored("user1"));
  EXPECT_TRUE(stored("user2"));
  EXPECT_EQ(recordLastWrite(), fileTime({1300000001, 0}));

  // A run over pairs that are already stored stores nothing twice and still counts them.
  setLastWrite(1300000002, 0);
  EXPECT_EQ(TransferKeyDatabase(config), 2);
}

// Only the last-write time at bytes 20..27 of a whole record decides.
TEST_F(KeyTransferTest, KeptRecordDecidesByItsLastWriteTime) {
  writeDatabase();
  setLastWrite(1300000000, 0);
  auto info = qz::plat::fileInformation(kUserDb);
  ASSERT_TRUE(info.ok());
  const auto now = qz::plat::encodeFileInformation(*info);
  const Bytes same(now.begin(), now.end());

  Bytes otherFields = same;  // other attributes, size and index: still the same database
  for (std::size_t i : {0u, 28u, 32u, 36u, 44u, 51u}) otherFields[i] ^= 0x5A;
  Bytes otherTime = same;
  otherTime[20] ^= 0x01;
  const Bytes cut(same.begin(), same.end() - 1);  // a short record, right time at 20..27

  struct Case {
    const char* what;
    const Bytes* kept;  // nullptr: no record file
    int result;
  } cases[] = {
      {"same record", &same, 0},
      {"other fields, same time", &otherFields, 0},
      {"other time", &otherTime, 2},
      {"short record", &cut, 2},
      {"no record", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearStore();
    fs::remove(recordHost);
    if (c.kept) writeHost(recordHost, *c.kept);
    EXPECT_EQ(TransferKeyDatabase(config), c.result);
    EXPECT_EQ(stored("user1"), c.result > 0);
    if (c.result > 0) {
      // Rewritten whole; its access time may have moved since, its last-write time has not.
      EXPECT_EQ(record().size(), same.size());
      EXPECT_EQ(recordLastWrite(), info->lastWriteTime);
    } else {
      EXPECT_EQ(record(), *c.kept) << "left as it was";
    }
  }
}

// A database that cannot be listed leaves no record, so the next start tries it again.
TEST_F(KeyTransferTest, AFailedListingIsTriedAgain) {
  writeDatabase();
  const std::string userDb = sandbox().hostPath(kUserDb);
  const Bytes good = readHost(userDb);
  writeHost(userDb, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'});
  setLastWrite(1300000000, 0);
  EXPECT_LT(TransferKeyDatabase(config), 0);
  EXPECT_FALSE(fs::exists(recordHost));
  EXPECT_FALSE(fs::exists(storedFolder("user1")));
  // The same last-write time with a readable database: copied now.
  writeHost(userDb, good);
  setLastWrite(1300000000, 0);
  EXPECT_EQ(TransferKeyDatabase(config), 2);
  EXPECT_TRUE(stored("user1"));
  EXPECT_EQ(recordLastWrite(), fileTime({1300000000, 0}));
}

TEST_F(KeyTransferTest, NothingWithoutBothFilesOrAKeyFolder) {
  writeDatabase();
  const std::string userDb = sandbox().hostPath(kUserDb), keyDb = sandbox().hostPath(kKeyDb);
  const Bytes userBytes = readHost(userDb), keyBytes = readHost(keyDb);
  struct Case {
    const char* what;
    bool user;
    bool key;
    const char* folder;
  } cases[] = {
      {"user database only", true, false, kKeyFolder},
      {"key database only", false, true, kKeyFolder},
      {"neither", false, false, kKeyFolder},
      {"no key folder set", true, true, ""},
      {"another folder", true, true, "C:\\QorixSSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(userDb);
    fs::remove(keyDb);
    if (c.user) writeHost(userDb, userBytes);
    if (c.key) writeHost(keyDb, keyBytes);
    SesmondConfig other = config;
    other.keyDbDir30 = c.folder;
    EXPECT_EQ(TransferKeyDatabase(other), 0);
    EXPECT_FALSE(fs::exists(recordHost));
    EXPECT_FALSE(fs::exists(storedFolder("user1")));
  }
  // The same folder written without its final backslash is found.
  SesmondConfig bare = config;
  bare.keyDbDir30 = "C:\\QorixSSL\\Key";
  EXPECT_EQ(TransferKeyDatabase(bare), 2);
  EXPECT_TRUE(stored("user2"));
}

}  // namespace
}  // namespace qz::sesmond
