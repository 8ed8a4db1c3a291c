// How the stand-in core exposes the functions of the maker's libraries.
//
// Every exported function of a stand-in module ("QzvUtil.dll", ...) is a thunk that jumps to the
// core's C function "qzv_" + its name, so the core holds all state once per process. Define such a
// function with QZV_API and check it against the declared interface in outside/include with
// QZV_SAME_SIGNATURE, so that a module can never export a function of another shape than the one
// its callers were written for:
//
//   QZV_API int qzv_QKA_Hash(int alg, const BIN* in, BIN* out) { ... }
//   QZV_SAME_SIGNATURE(QKA_Hash);
#pragma once

#include <type_traits>

#include "qz/plat/wintypes.h"

#define QZV_API extern "C" QZ_EXPORT

#define QZV_SAME_SIGNATURE(name)                                          \
  static_assert(std::is_same_v<decltype(::name), decltype(::qzv_##name)>, \
                #name ": the core's function differs from the declared interface")
