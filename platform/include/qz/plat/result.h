// The platform's one result type: a value or a Windows error code (QZ_ERROR_*), never a silent
// default. Functions that stand for a Windows call report the code that call would leave in
// GetLastError.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "qz/plat/wintypes.h"

namespace qz::plat {

struct Error {
  DWORD code = QZ_ERROR_SUCCESS;
};

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(error) {}         // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  DWORD error() const { return ok() ? QZ_ERROR_SUCCESS : std::get<Error>(state_).code; }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

// For operations with no value.
struct Done {};
using Status = Result<Done>;

}  // namespace qz::plat
