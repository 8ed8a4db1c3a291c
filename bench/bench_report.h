// The figures of each finished benchmark, kept by the reporter so that bench_main can print
// ratios between pairs of them after the run.
#pragma once

#include <map>
#include <string>

namespace qz::bench {

struct Figures {
  double bytesPerSecond = 0;
  double itemsPerSecond = 0;
  double nanosecondsPerIteration = 0;
};

// Benchmark name ("readLine/line_bytes:64") -> its figures; filled as benchmarks finish.
std::map<std::string, Figures>& results();

}  // namespace qz::bench
