// The emulated system language; see qz/plat/locale.h.
#include "qz/plat/locale.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "qz/plat/env.h"

namespace qz::plat {

WORD systemDefaultLanguage() {
  auto value = getEnv(kSystemLanguageVariable);
  if (!value || value->empty()) return kLanguageEnglishUs;
  errno = 0;
  char* end = nullptr;
  const long id = std::strtol(value->c_str(), &end, 0);  // decimal, or hexadecimal with "0x"
  if (errno != 0 || end == value->c_str() || *end != '\0' || id < 1 || id > 0xFFFF)
    return kLanguageEnglishUs;
  return static_cast<WORD>(id);
}

}  // namespace qz::plat
