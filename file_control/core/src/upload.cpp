// Encrypted uploads; see qz/filectl/upload.h.
#include "qz/filectl/upload.h"

namespace qz::filectl {

int classifyUploadReply(std::string_view) { return kErrNoGatewayAnswer; }

void fileUploadExWithCP(FileAccess& control, CallArgs&, com::Variant& result) {
  control.setErrorCode(kErrUnknown);
  result = com::Variant::bstr(std::u16string_view());
}

void multiFileUpload(FileAccess& control, CallArgs&, com::Variant& result) {
  control.setErrorCode(kErrUnknown);
  result = com::Variant::bstr(std::u16string_view());
}

}  // namespace qz::filectl
