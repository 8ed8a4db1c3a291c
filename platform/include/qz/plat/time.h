// Time for the platform: the test time scale and an injectable wall clock.
//
// QZ_TIME_SCALE (default 1) multiplies every sleep, timer and timeout that goes through the
// platform, so the system's long waits keep their values in production and shrink in tests.
// Rules tied to wall-clock seconds read wallClockSeconds(), which a test build can replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qz::plat {

// The duration the platform really waits for a nominal duration.
std::chrono::milliseconds scaled(std::chrono::milliseconds nominal);

// Sleep: waits the scaled duration.
void sleepFor(std::chrono::milliseconds nominal);

// Seconds since the epoch (time()), from the injected clock when one is set.
int64_t wallClockSeconds();

#ifdef QZ_TEST_HOOKS
// Replaces the wall clock (test builds only, qz/plat/test_hooks.h); an empty function restores
// the real one.
void setWallClockForTesting(std::function<int64_t()> clock);
#endif

}  // namespace qz::plat
