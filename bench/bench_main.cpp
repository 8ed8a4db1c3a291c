// The benchmark program: runs the cases (Google Benchmark flags apply, --benchmark_filter=...),
// then prints the ratios that matter more than the absolute figures of one machine:
//   readLine throughput as a fraction of a bulk recv of the same stream, per line length;
//   toHostPath with the case fallback as a multiple of the exact-case look-up.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_report.h"

namespace qz::bench {

bool preparePathTree(const std::string& root);

std::map<std::string, Figures>& results() {
  static std::map<std::string, Figures> figures;
  return figures;
}

namespace {

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
  auto it = run.counters.find(name);
  return it == run.counters.end() ? 0.0 : it->second.value;
}

// The console output as usual, and the figures of every plain run kept for the ratios.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Figures f;
      f.bytesPerSecond = counter(run, "bytes_per_second");
      f.itemsPerSecond = counter(run, "items_per_second");
      f.nanosecondsPerIteration =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      // "readLine/line_bytes:64/real_time" is kept as "readLine/line_bytes:64".
      std::string name = run.benchmark_name();
      constexpr std::string_view kRealTime = "/real_time";
      if (name.ends_with(kRealTime)) name.resize(name.size() - kRealTime.size());
      results()[name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

const Figures* find(const std::string& name) {
  auto it = results().find(name);
  return it == results().end() ? nullptr : &it->second;
}

void printRatios() {
  std::printf("\nRatios\n");
  for (const char* bytes : {"64", "512"}) {
    const std::string suffix = std::string("/line_bytes:") + bytes;
    const Figures* line = find("readLine" + suffix);
    const Figures* bulk = find("bulkRecv" + suffix);
    if (!line || !bulk || bulk->bytesPerSecond <= 0) continue;
    const double fraction = line->bytesPerSecond / bulk->bytesPerSecond;
    std::printf("  readLine, %3s-byte lines: %8.0f lines/s, %7.2f MiB/s = %.3g of bulk recv "
                "(1/%.0f; bulk %.1f MiB/s)\n",
                bytes, line->itemsPerSecond, line->bytesPerSecond / (1 << 20), fraction,
                fraction > 0 ? 1 / fraction : 0.0, bulk->bytesPerSecond / (1 << 20));
  }
  const Figures* exact = find("toHostPath/exact");
  for (const char* name : {"toHostPath/fallback_last", "toHostPath/fallback_all"}) {
    const Figures* fallback = find(name);
    if (!exact || !fallback || exact->nanosecondsPerIteration <= 0) continue;
    std::printf("  %-25s %9.0f ns = %.2f x exact case (%.0f ns)\n", name,
                fallback->nanosecondsPerIteration,
                fallback->nanosecondsPerIteration / exact->nanosecondsPerIteration,
                exact->nanosecondsPerIteration);
  }
}

}  // namespace
}  // namespace qz::bench

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string root = (fs::temp_directory_path() / "qz-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = 0;
  if (!qz::bench::preparePathTree(root)) {
    std::fprintf(stderr, "could not build the path tree under %s\n", root.c_str());
    rc = 1;
  } else {
    qz::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    qz::bench::printRatios();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  benchmark::Shutdown();
  return rc;
}
