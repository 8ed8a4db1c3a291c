// Test time scale and injectable wall clock; see qz/plat/time.h.
#include "qz/plat/time.h"

#include <ctime>
#include <mutex>
#include <thread>

#include "qz/plat/config.h"

namespace qz::plat {
#ifdef QZ_TEST_HOOKS
namespace {
std::mutex g_clockMutex;
std::function<int64_t()> g_clock;
}  // namespace
#endif

std::chrono::milliseconds scaled(std::chrono::milliseconds nominal) {
  double scale = config().timeScale;
  if (scale == 1.0) return nominal;
  auto ms = static_cast<long long>(static_cast<double>(nominal.count()) * scale);
  // A nonzero wait stays nonzero, so "wait, then check" keeps its order.
  if (ms == 0 && nominal.count() > 0) ms = 1;
  return std::chrono::milliseconds(ms);
}

void sleepFor(std::chrono::milliseconds nominal) {
  std::this_thread::sleep_for(scaled(nominal));
}

int64_t wallClockSeconds() {
#ifdef QZ_TEST_HOOKS
  {
    std::lock_guard lock(g_clockMutex);
    if (g_clock) return g_clock();
  }
#endif
  return static_cast<int64_t>(std::time(nullptr));
}

#ifdef QZ_TEST_HOOKS
void setWallClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard lock(g_clockMutex);
  g_clock = std::move(clock);
}
#endif

}  // namespace qz::plat
