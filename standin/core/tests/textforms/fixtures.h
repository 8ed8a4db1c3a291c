// Small fixtures of the text-form tests: a cipher specification with known keys and a fixed
// local secret written where the core looks for it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "qz/plat/path.h"
#include "qzv/channel.h"
#include "qzv/core/local_secret.h"

namespace qzv::testing {

// mac_key 00..13, key 20..47, init_vector 50..77 (the known-answer vectors use these).
struct SpecFixture {
  std::array<uint8_t, QZV_MAC_KEY_SIZE> mac{};
  std::array<uint8_t, QZV_KEY_SIZE> key{};
  std::array<uint8_t, QZV_INIT_VECTOR_SIZE> iv{};
  CipherSpec spec{};

  SpecFixture(uint8_t block, uint8_t hash) {
    for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<uint8_t>(i);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x20 + i);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0x50 + i);
    spec = CipherSpec{block, hash, mac.data(), key.data(), iv.data()};
  }
  SpecFixture(const SpecFixture&) = delete;
  SpecFixture& operator=(const SpecFixture&) = delete;
};

// The local secret of the known-answer vectors: bytes 80..9f.
inline std::array<uint8_t, 32> fixedSecret() {
  std::array<uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x80 + i);
  return s;
}

// Host path of the local secret file the core uses now.
inline std::string localSecretHostPath() {
  auto host = qz::plat::toHostPath(qzv::core::localSecretPath());
  EXPECT_TRUE(host.ok());
  return host.ok() ? *host : std::string();
}

// Writes a secret file (mode 0600 unless told otherwise) where the core looks for it.
inline void installSecret(const std::array<uint8_t, 32>& secret, mode_t mode = 0600) {
  const std::filesystem::path path = localSecretHostPath();
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

}  // namespace qzv::testing
