// Encrypted uploads: FileUploadExWithCP (FileUpload and FileUploadEx are its thin forms) and
// MultiFileUpload, with their workers (send_proc, multi_send_proc) and steps (SendUploadHeader,
// SendSid, SendEncFileInfo, SendEncFileBlocks, SendEnd, AcceptResponse) over the transfer
// driver (transfer.h).
//
// Ownership: the method runs on the control's thread; the worker borrows the control object and
// its lookup for the duration of DataProcess (which joins it before returning).
// Return contract: the members set the control's error and result (never fail the call).
#pragma once

#include <string>
#include <string_view>

#include "qz/filectl/file_access.h"
#include "qz/filectl/transfer.h"

namespace qz::filectl {

// The classification of a gateway reply: an error report (the reply begins, after white space,
// with "SFE" and two digits) gives its number whatever follows; otherwise 0 with "OK" anywhere in
// it; otherwise the decimal number of the two characters after "SFE" (qz/common/sfe.h, the upload
// rule: "SFE-1001" gives -1); otherwise 24.
int classifyUploadReply(std::string_view body);

// FileUploadExWithCP(xaddr, path, qs, hostname, port, filename, desc, option, uACP).
void fileUploadExWithCP(FileAccess& control, CallArgs& args, com::Variant& result);
// MultiFileUpload(xaddr, path, qs, hostname, port, filename, desc, option).
void multiFileUpload(FileAccess& control, CallArgs& args, com::Variant& result);

}  // namespace qz::filectl
