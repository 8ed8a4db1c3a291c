// toHostPath on a deep path that exists as written, against the same path written in other case,
// which takes the case fallback: one directory scan per component that is not found as written.
// Every folder on the way holds kFillerEntries other entries, so a scan has something to read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qz/plat/config.h"
#include "qz/plat/path.h"

namespace {

constexpr int kFillerEntries = 32;
constexpr const char* kDeepPath = R"(C:\Program Files\Varentis\Qorvane\ActiveX\conf\Sesmond.cfg)";
constexpr const char* kLastComponentCased = R"(C:\Program Files\Varentis\Qorvane\ActiveX\conf\SESMOND.CFG)";
constexpr const char* kEveryComponentCased = R"(c:\PROGRAM FILES\varentis\QORVANE\activex\CONF\sesmond.CFG)";

void mapPath(benchmark::State& state, const char* windowsPath) {
  const auto expected = qz::plat::toHostPath(kDeepPath);
  for (auto _ : state) {
    auto host = qz::plat::toHostPath(windowsPath);
    benchmark::DoNotOptimize(host);
    if (!host || *host != *expected) {
      state.SkipWithError("path did not map to the existing file");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(mapPath, exact, kDeepPath)->Name("toHostPath/exact");
BENCHMARK_CAPTURE(mapPath, last_cased, kLastComponentCased)->Name("toHostPath/fallback_last");
BENCHMARK_CAPTURE(mapPath, all_cased, kEveryComponentCased)->Name("toHostPath/fallback_all");

}  // namespace

namespace qz::bench {

// Builds the tree under root and points the platform at it.
bool preparePathTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder = fs::path(root) / "drive_c";
  for (const char* part : {"Program Files", "Varentis", "Qorvane", "ActiveX", "conf"}) {
    for (int i = 0; i < kFillerEntries; ++i) fs::create_directories(folder / ("Filler" + std::to_string(i)), ec);
    folder /= part;
    fs::create_directories(folder, ec);
    if (ec) return false;
  }
  for (int i = 0; i < kFillerEntries; ++i) std::ofstream(folder / ("other" + std::to_string(i) + ".cfg"));
  std::ofstream(folder / "Sesmond.cfg") << "[Sesmond]\n";
  ::setenv("QZ_ROOT", root.c_str(), 1);
  ::unsetenv("QZ_DRIVES");
  qz::plat::reloadConfig();
  return qz::plat::toHostPath(kDeepPath).ok();
}

}  // namespace qz::bench
