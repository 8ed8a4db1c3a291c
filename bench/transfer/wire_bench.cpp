// qz_bench_wire: the throughput floor of the encrypted transfer's line format, with OpenSSL only.
//
//   qz_bench_wire [--file PATH | --mib N] [--block N] [--hash N] [--out PATH]
//
// Makes (or takes) a file, then runs the loop of wire_loop.h twice: once under one random key
// set for the upload direction (client encrypts, gateway decrypts) and once under another for
// the download direction (gateway encrypts, client decrypts). Both directions are the same loop;
// the two figures show its spread. The receiver writes the plain bytes to a file (not synced),
// compared with the input afterwards. Defaults: a 256 MiB random file, block 8 (AES-256) and
// hash 3 (20-byte tag), the pair a session of this build gets by default.
// Exit status: 0 with the figures, 1 when the loop could not run or lost bytes, 2 a usage error.
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "wire_loop.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kDefaultMib = 256;
constexpr unsigned kMaxMib = 4096;

int usage() {
  std::fprintf(stderr,
               "usage: qz_bench_wire [--file PATH | --mib N] [--block N] [--hash N] "
               "[--out PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, out;
  unsigned mib = kDefaultMib;
  int block = 8, hash = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--file") file = value;
    else if (arg == "--out") out = value;
    else if (arg == "--mib") mib = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (arg == "--block") block = std::atoi(value);
    else if (arg == "--hash") hash = std::atoi(value);
    else return usage();
  }
  if (mib == 0 || mib > kMaxMib || !qz::bench::blockName(static_cast<uint8_t>(block)) ||
      hash < 1 || hash > 5)
    return usage();

  qz::bench::TempDir dir("qz-bench-wire");
  if (!dir.create()) {
    std::fprintf(stderr, "qz_bench_wire: cannot make a temporary folder\n");
    return 1;
  }
  std::string why;
  if (file.empty()) {
    file = (dir.path() / "wire.bin").string();
    if (!qz::bench::writeRandomFile(file, uint64_t{mib} << 20, &why)) {
      std::fprintf(stderr, "qz_bench_wire: %s\n", why.c_str());
      return 1;
    }
  }
  if (out.empty()) out = (dir.path() / "wire.out").string();

  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) {
    std::fprintf(stderr, "qz_bench_wire: cannot read %s\n", file.c_str());
    return 1;
  }
  std::printf("\nLine format floor (OpenSSL only, loopback TCP, %.1f MiB, %s, %d-byte tag, "
              "%zu-byte blocks, receiver writes a file)\n",
              static_cast<double>(size) / (1 << 20),
              qz::bench::blockName(static_cast<uint8_t>(block)), hash == 1 ? 16 : 20,
              qz::bench::kWireBlockBytes);
  for (const char* direction : {"upload direction", "download direction"}) {
    const auto keys =
        qz::bench::randomKeys(static_cast<uint8_t>(block), static_cast<uint8_t>(hash));
    if (!keys) {
      std::fprintf(stderr, "qz_bench_wire: no random keys\n");
      return 1;
    }
    const auto result = qz::bench::runWireLoop(file, out, *keys, &why);
    if (!result) {
      std::fprintf(stderr, "qz_bench_wire: %s\n", why.c_str());
      return 1;
    }
    if (!qz::bench::sameContent(file, out, &why)) {
      std::fprintf(stderr, "qz_bench_wire: %s\n", why.c_str());
      return 1;
    }
    std::printf("  %-20s %9.1f MiB/s  (%.3f s, %llu lines)\n", direction,
                qz::bench::mibPerSecond(result->bytes, result->seconds), result->seconds,
                static_cast<unsigned long long>(result->lines));
  }
  std::fflush(stdout);
  return 0;
}
