// Encrypted downloads: FileDownloadEx (FileDownload and FileDownload2 are its thin forms) and
// MultiFileDownload, with their workers (receive_proc, multi_receive_proc) and steps
// (SendDownloadHeader, ReceiveEncFileInfo, ReceiveEncFileBlocks, InternetReadLine), the
// open-or-save dialog (template 205), the target names and folders, and showing or opening the
// result, over the transfer driver (transfer.h).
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
