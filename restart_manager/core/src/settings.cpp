// Rebrow's settings; see qz/rebrow/settings.h.
#include "qz/rebrow/settings.h"

#include <optional>
#include <string>

#include "qz/common/decimal.h"
#include "qz/plat/env.h"

namespace qz::rebrow {
namespace {

std::optional<long> number(const char* name, long low, long high) {
  auto text = qz::plat::getEnv(name);
  if (!text) return std::nullopt;
  return common::exactDecimal<long>(*text, low, high);
}

}  // namespace

Settings settingsFromEnvironment() {
  Settings s;
  if (auto v = number(kTabSlotsVariable, 1, static_cast<long>(kTabTableSize)))
    s.tabSlots = static_cast<std::size_t>(*v);
  if (auto v = number(kConfirmTimeoutVariable, 1, kMaxConfirmTimeoutSeconds)) {
    s.confirmTimeout = std::chrono::seconds(*v);
    // Another requester waits for this one's answer at most that long, and for the launch.
    s.restartLockWait = s.confirmTimeout + std::chrono::minutes(5);
  }
  return s;
}

}  // namespace qz::rebrow
