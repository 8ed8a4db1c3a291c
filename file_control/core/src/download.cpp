// Encrypted downloads; see qz/filectl/download.h.
#include "qz/filectl/download.h"

namespace qz::filectl {

void fileDownloadEx(FileAccess& control, CallArgs&, com::Variant& result) {
  control.setErrorCode(kErrUnknown);
  result = com::Variant::bstr(std::u16string_view());
}

void multiFileDownload(FileAccess& control, CallArgs&, com::Variant& result) {
  control.setErrorCode(kErrUnknown);
  result = com::Variant::bstr(std::u16string_view());
}

}  // namespace qz::filectl
