// The table of this process's children that process handles follow. Internal to the platform.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "qz/plat/process.h"

namespace qz::plat {
namespace detail {

// Records a child just started (or found) with one handle following it.
void registerChild(pid_t pid, uint64_t startTime);

}  // namespace detail

// Makes handles for the start functions.
struct ProcessAccess {
  static Process make(pid_t pid, uint64_t startTime, bool child) {
    return Process(pid, startTime, child);
  }
};

}  // namespace qz::plat
