// Encrypted downloads: the script entry points FileDownloadEx (FileDownload and FileDownload2 are
// its thin forms) and MultiFileDownload, over the transfer driver (transfer.h). Their workers
// (receive_proc, multi_receive_proc) are in download_workers.h, the receiving steps
// (SendDownloadHeader, ReceiveEncFileInfo, ReceiveEncFileBlocks) in download_receive.h, protected
// mode and the files a download makes in download_protected.h, the line reader and the names in
// download_wire.h, the open-or-save dialog and showing or opening the result in
// download_local.h.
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

// FileDownloadEx(xaddr, path, qs, hostname, port, b_url, downloadDir, desc, defFilename, option).
void fileDownloadEx(FileAccess& control, CallArgs& args, com::Variant& result);
// MultiFileDownload(xaddr, path, qs, hostname, port, b_url, downloadDir, desc, option).
void multiFileDownload(FileAccess& control, CallArgs& args, com::Variant& result);

}  // namespace qz::filectl
