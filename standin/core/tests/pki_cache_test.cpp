// The root lists read through the core's caches of certificate files and folders: every change
// on disk shows in the next list (a file rewritten in place with another certificate of the same
// size, replaced by rename, added deep in a tree, removed, turned into a link), including changes
// that leave the file's times as they were while those have not settled, and while other threads
// read the lists.
//
// The certificates are small self-signed Ed25519 certificates made here; those of one test all
// have the same size, so only their content tells them apart.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qz/testing/sandbox.h"
#include "qzv/core/pki.h"

namespace {

namespace fs = std::filesystem;
namespace pki = qzv::core::pki;
using pki::Bytes;

constexpr int kReaders = 4;
constexpr int kFlips = 40;

// A self-signed certificate "CN=Cache Root <n>" (n of one digit): same size for every n.
Bytes makeRoot(int n) {
  pki::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  pki::X509Ptr x(X509_new());
  if (!key || !x) return {};
  const std::string cn = "Cache Root " + std::to_string(n);
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_set_version(x.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x1000 + n) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(x.get()), 1'700'000'000) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), 2'000'000'000) ||
      X509_set_pubkey(x.get(), key.get()) != 1 || X509_sign(x.get(), key.get(), nullptr) <= 0) {
    return {};
  }
  return pki::encodeCertificate(x.get());
}

std::string pemOf(const Bytes& der) {
  pki::X509Ptr x = pki::decodeCertificate(der.data(), der.size());
  std::unique_ptr<BIO, pki::OsslDeleter<&BIO_free>> bio(BIO_new(BIO_s_mem()));
  if (!x || !bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Writes into the existing file (same inode) or creates it.
void writeInPlace(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file mapped shared for writing: stores change its content, the first one its times.
class MappedFile {
 public:
  MappedFile(const std::string& path, std::size_t size) : size_(size) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) data_ = static_cast<std::uint8_t*>(p);
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return data_ != nullptr; }
  void store(const Bytes& b) { std::memcpy(data_, b.data(), std::min(b.size(), size_)); }

 private:
  int fd_ = -1;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

class PkiCaches : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    for (int n = 1; n <= 6; ++n) {
      roots_.push_back(makeRoot(n));
      ASSERT_FALSE(roots_.back().empty());
      ASSERT_EQ(roots_.back().size(), roots_.front().size());
    }
    store_ = sandbox().hostPath(pki::storageTreeRoot() + "\\root");
    fs::create_directories(store_ + "/a");
  }
  const Bytes& root(int n) const { return roots_.at(static_cast<std::size_t>(n - 1)); }

  // A new modification time for each path: changes then differ even within one clock tick.
  void stamp(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++version_, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
  }
  std::vector<Bytes> rootsOf(std::initializer_list<int> ns) const {
    std::vector<Bytes> out;
    for (int n : ns) out.push_back(root(n));
    return out;
  }

  std::vector<Bytes> roots_;
  std::string store_;  // host folder of the storage tree's roots
  long version_ = 0;
};

// Settle time 0: what is read is kept at once, so only the identities of files and folders can
// make it read again.
TEST_F(PkiCaches, EveryChangeOfTheStoreShowsInTheRootList) {
  sandbox().setEnv("QZ_FileSettleMilliseconds", "0");
  const std::string a = store_ + "/a", b = store_ + "/b";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<int> expected;
  };
  const Step steps[] = {
      {"first root",
       [&] {
         writeInPlace(a + "/cert.der", text(root(1)));
         stamp({a + "/cert.der", a});
       },
       {1}},
      {"rewritten in place, same size",
       [&] {
         writeInPlace(a + "/cert.der", text(root(2)));
         stamp({a + "/cert.der"});
       },
       {2}},
      {"replaced by rename, same size and times",
       [&] {
         struct stat old {};
         ASSERT_EQ(::stat((a + "/cert.der").c_str(), &old), 0);
         writeInPlace(a + "/.new", text(root(3)));
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (a + "/.new").c_str(), times, 0), 0);
         fs::rename(a + "/.new", a + "/cert.der");
         stamp({a});
       },
       {3}},
      {"a new folder with a root",
       [&] {
         fs::create_directory(b);
         writeInPlace(b + "/cert.der", text(root(4)));
         stamp({b + "/cert.der", b, store_});
       },
       {3, 4}},
      {"a PEM file added deep in the tree",
       [&] {
         writeInPlace(b + "/more.pem", pemOf(root(5)));
         stamp({b + "/more.pem", b});
       },
       {3, 4, 5}},
      {"other files are no roots",
       [&] {
         writeInPlace(b + "/notes.txt", text(root(6)));
         stamp({b + "/notes.txt", b});
       },
       {3, 4, 5}},
      {"a root removed",
       [&] {
         fs::remove(a + "/cert.der");
         stamp({a});
       },
       {4, 5}},
      {"a link in a root's place is not read",
       [&] {
         fs::remove(b + "/cert.der");
         fs::create_symlink(b + "/notes.txt", b + "/cert.der");
         stamp({b + "/cert.der", b});
       },
       {5}},
      {"the first root back",
       [&] {
         writeInPlace(a + "/cert.der", text(root(1)));
         stamp({a + "/cert.der", a});
       },
       {1, 5}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    std::vector<Bytes> expected;
    for (int n : s.expected) expected.push_back(root(n));
    for (int ask = 0; ask < 2; ++ask) {  // the second list may come from what was kept
      EXPECT_EQ(pki::storeRootCertificates(), expected);
    }
  }
}

// A root set naming one file, and the list through the exported function.
TEST_F(PkiCaches, RootSetNamingOneFileFollowsIt) {
  sandbox().setEnv("QZ_FileSettleMilliseconds", "0");
  const std::string windows = "C:\\roots\\one.crt";
  const std::string host = sandbox().hostPath(windows);
  fs::create_directories(fs::path(host).parent_path());
  sandbox().setEnv("QZ_UpdateTrustRoots", windows);
  struct Step {
    const char* name;
    int root;  // 0: no file
  };
  const Step steps[] = {{"no file", 0},     {"a root", 1}, {"rewritten in place", 2},
                        {"removed", 0},     {"back", 3}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.root) {
      writeInPlace(host, text(root(s.root)));
      stamp({host});
    } else {
      fs::remove(host);
    }
    const std::vector<Bytes> expected = s.root ? rootsOf({s.root}) : std::vector<Bytes>();
    for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(pki::rootSet("UpdateTrustRoots"), expected);
  }
}

// Stores through a shared mapping into a page already written leave the file's times as they
// were, as two writes within one tick of a coarse file clock do: a file whose times have not
// settled is never served from what was kept. (Settle time one minute: nothing here settles.)
TEST_F(PkiCaches, ChangesThatKeepTheFileTimesShowUntilSettled) {
  sandbox().setEnv("QZ_FileSettleMilliseconds", "60000");
  const std::string file = store_ + "/a/cert.der";
  writeInPlace(file, text(root(1)));
  MappedFile mapped(file, root(1).size());
  ASSERT_TRUE(mapped.ok());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const int n = 1 + i % 2;
    mapped.store(root(n));
    EXPECT_EQ(pki::storeRootCertificates(), rootsOf({n}));
  }
}

// Readers on other threads while the root changes: each list is one of the two whole states.
TEST_F(PkiCaches, ReadersOnOtherThreadsSeeWholeStates) {
  sandbox().setEnv("QZ_FileSettleMilliseconds", "0");
  const std::string file = store_ + "/a/cert.der";
  writeInPlace(file, text(root(1)));
  const std::vector<Bytes> one = rootsOf({1}), two = rootsOf({2});
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const auto list = pki::storeRootCertificates();
        if (list != one && list != two) ++odd;
      }
    });
  }
  for (int i = 0; i < kFlips; ++i) {
    const std::string tmp = store_ + "/a/.next";
    writeInPlace(tmp, text(root(i % 2 ? 1 : 2)));
    stamp({tmp});
    fs::rename(tmp, file);  // whole states only: the file is never half written
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd, 0);
  EXPECT_EQ(pki::storeRootCertificates(), one);  // the last flip wrote root 1
}

}  // namespace
