// Helpers of the toolkit tests: the core's functions under their core names, a BIN that frees
// itself, hex fixtures, files in the sandbox and the openssl command.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qzv/toolkit.h"
#include "qz/testing/sandbox.h"

// The core defines every exported function NAME as qzv_NAME with the declared signature.
#define QZV_TEST_DECLARE(name) extern "C" decltype(::name) qzv_##name
QZV_TEST_DECLARE(QKA_BIN_New);
QZV_TEST_DECLARE(QKA_BIN_Set);
QZV_TEST_DECLARE(QKA_BIN_Copy);
QZV_TEST_DECLARE(QKA_BIN_Reset);
QZV_TEST_DECLARE(QKA_BIN_Free);
QZV_TEST_DECLARE(QKA_BIN_LIST_Add);
QZV_TEST_DECLARE(QKA_BIN_LIST_Reset);
QZV_TEST_DECLARE(QKA_malloc);
QZV_TEST_DECLARE(QKA_calloc);
QZV_TEST_DECLARE(QKA_free);
QZV_TEST_DECLARE(QKA_MemFree);
QZV_TEST_DECLARE(bin2str);
QZV_TEST_DECLARE(str2bin);
QZV_TEST_DECLARE(bin2strl);
QZV_TEST_DECLARE(strl2bin);
QZV_TEST_DECLARE(QKA_Base64_Encode);
QZV_TEST_DECLARE(QKA_Base64_Decode);
QZV_TEST_DECLARE(QKA_PemToBin);
QZV_TEST_DECLARE(QKA_BinToPem);
QZV_TEST_DECLARE(QKA_CopyFile);
QZV_TEST_DECLARE(QKA_File_WriteBin);
QZV_TEST_DECLARE(QKA_GetErrReason);
QZV_TEST_DECLARE(QKA_Hash);
QZV_TEST_DECLARE(QKA_Encryption);
QZV_TEST_DECLARE(QKA_Decryption);
QZV_TEST_DECLARE(QKA_CSP_GenerateRandom);
QZV_TEST_DECLARE(QKA_NEAT_SetPath);
QZV_TEST_DECLARE(QKA_NES_SetPath);

namespace qzv::testing {

using ByteVec = std::vector<unsigned char>;

inline ByteVec fromHex(const std::string& hex) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

inline ByteVec bytesOf(const std::string& s) { return ByteVec(s.begin(), s.end()); }

// A BIN owned by the test, released through the core.
struct OwnedBin {
  BIN bin{0, nullptr};
  OwnedBin() = default;
  explicit OwnedBin(const ByteVec& bytes) {
    EXPECT_EQ(qzv_QKA_BIN_Set(&bin, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  }
  ~OwnedBin() { qzv_QKA_BIN_Reset(&bin); }
  OwnedBin(const OwnedBin&) = delete;
  OwnedBin& operator=(const OwnedBin&) = delete;
  BIN* get() { return &bin; }
  ByteVec bytes() const { return ByteVec(bin.data, bin.data + bin.length); }
  std::string hex() const { return toHex(bin.data, bin.length); }
};

// A text allocated by the toolkit, released with QKA_free.
struct OwnedText {
  char* text = nullptr;
  ~OwnedText() { qzv_QKA_free(text); }
  char** out() { return &text; }
  std::string str() const { return text ? text : "<null>"; }
};

inline ByteVec readFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& hostPath, const ByteVec& bytes) {
  std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs the openssl command (no shell); its exit code, or -1 when it did not end.
inline int runOpenssl(qz::testing::Sandbox& sandbox, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  const pid_t pid = sandbox.spawn(args, {.detached = false, .outputName = "openssl"});
  auto status = sandbox.waitFor(pid, std::chrono::seconds(60));
  if (!status || !status->exited) return -1;
  return status->code;
}

}  // namespace qzv::testing
