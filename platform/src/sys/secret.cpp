// Wiping secrets; see qz/plat/secret.h.
#include "qz/plat/secret.h"

#include <string.h>

namespace qz::plat {

void secureWipe(void* data, std::size_t size) noexcept {
  if (data && size > 0) ::explicit_bzero(data, size);
}

}  // namespace qz::plat
