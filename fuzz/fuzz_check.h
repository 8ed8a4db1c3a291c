// Invariant checks of the fuzz targets. A failed check prints what was expected and aborts, so
// libFuzzer records the input as a crash and the corpus replay fails its test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QZ_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
