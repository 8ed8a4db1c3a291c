// Automation strings; see qz/plat/com/bstr.h.
#include "qz/plat/com/bstr.h"

namespace qz::plat::com {

Bstr::Bstr(std::u16string_view text) : text_(std::u16string(text)) {}

// Refuses text longer than kMaxBstrLength before copying it; the constructor itself makes no such
// check, so length-limited callers come here.
ComResult<Bstr> Bstr::allocate(std::u16string_view text) {
  if (text.size() > kMaxBstrLength) return ComResult<Bstr>::failure(kE_OUTOFMEMORY);
  return Bstr(text);
}

}  // namespace qz::plat::com
