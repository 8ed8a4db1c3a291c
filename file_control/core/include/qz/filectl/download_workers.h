// The two download workers that the progress dialog runs: receive_proc (one file of
// FileDownloadEx) and multi_receive_proc (the list of MultiFileDownload), with what the methods
// hand them and what they hand back; and the request address of one wanted file.
//
// Ownership: a job borrows the control object (and, for one file, the open request handles) for
// the duration of DataProcess, which joins the worker before returning.
// Return contract: the workers end the transfer with MSG_TRANSFER_OK or MSG_TRANSFER_FAIL and set
// the control's error on failure; buildRequestAddress gives 0, -1001 or -850.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qz/filectl/file_access.h"
#include "qz/filectl/transfer.h"

namespace qz::filectl {

inline constexpr char kListSeparator = '|';  // MultiFileDownload's list of addresses

// What FileDownloadEx hands its worker, and what the worker hands back.
struct SingleDownload {
  FileAccess& control;
  HttpHandles& handles;
  std::string xaddr;
  std::string downloadDir;
  uint32_t option = 0;
  std::string name;       // the file name (b_url's, the default one, or the gateway's)
  std::string localPath;  // the file's path after a success
  int finalMode = 0;
  INT_PTR failResult = kResultFailed;
};

// What MultiFileDownload hands its worker, and the failed list it gets back.
struct MultiDownload {
  FileAccess& control;
  std::string list;
  std::string downloadDir;
  uint32_t option = 0;
  std::string failed;  // the failed list (at most kFailedListMax bytes)
};

void receiveProc(Transfer& t, SingleDownload& job);
void multiReceiveProc(Transfer& t, MultiDownload& job);

// The request address for one wanted file: 0, -1001 or -850 (longer than the address field).
int buildRequestAddress(SessionLookup& lookup, std::string_view path, std::string_view qs,
                        std::string_view bUrl, std::string& address);

}  // namespace qz::filectl
