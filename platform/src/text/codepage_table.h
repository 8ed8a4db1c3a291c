// Internal: look-up in the code-page table (codepage_table.cpp).
#pragma once

#include "qz/plat/codepage.h"

namespace qz::plat::detail {

// The table row of a page, or null when the page is not valid.
const CodePageEntry* findCodePageEntry(UINT codePage);

}  // namespace qz::plat::detail
