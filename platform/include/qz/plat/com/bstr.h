// Automation strings (BSTR): length-prefixed UTF-16 text that may hold embedded NULs, as
// SysAllocStringLen, SysStringLen, SysStringByteLen and SysFreeString give them.
//
// A Bstr owns its text (a value type: copying copies the text, as SysAllocStringLen on the
// source would). A default-constructed Bstr is the null BSTR; it reads as the empty text
// everywhere (length 0, equal to ""), as Windows treats a null BSTR, and only isNull() tells
// the two apart.
// Return contract: allocate() refuses text above kMaxBstrLength with E_OUTOFMEMORY, as
// SysAllocStringLen does beyond its limit; the rest cannot fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qz/plat/com/codes.h"

namespace qz::plat::com {

// Largest automation string this runtime builds, in UTF-16 units (SysAllocStringLen's own limit
// is about 2^31 bytes; no value the system passes comes near this).
inline constexpr std::size_t kMaxBstrLength = std::size_t{64} << 20;

class Bstr {
 public:
  Bstr() = default;  // the null BSTR
  // Text the caller already holds (literals, results it built); text that comes from elsewhere
  // goes through allocate(), which applies the limit.
  explicit Bstr(std::u16string_view text);

  // SysAllocStringLen(text, length): a copy of exactly these units, NULs included.
  static ComResult<Bstr> allocate(std::u16string_view text);

  bool isNull() const { return !text_.has_value(); }
  // SysStringLen: UTF-16 units without the terminator; 0 for the null BSTR.
  UINT length() const { return static_cast<UINT>(text_ ? text_->size() : 0); }
  // SysStringByteLen: bytes of text, twice the length.
  UINT byteLength() const { return length() * 2; }
  std::u16string_view view() const { return text_ ? std::u16string_view(*text_) : u""; }
  // The terminated text, as a BSTR pointer reads; nullptr for the null BSTR.
  const char16_t* data() const { return text_ ? text_->c_str() : nullptr; }

  // SysFreeString: back to the null BSTR.
  void reset() { text_.reset(); }

  friend bool operator==(const Bstr& a, const Bstr& b) { return a.view() == b.view(); }
  friend bool operator==(const Bstr& a, std::u16string_view b) { return a.view() == b; }

 private:
  std::optional<std::u16string> text_;
};

}  // namespace qz::plat::com
