// The receiving steps of one file's download answer on its open request, shared by both download
// workers: SendDownloadHeader, SendEnd and ProxyAuthentication, the session re-read and
// ReceiveEncFileInfo (with an "FN=" name), ReceiveEncFileBlocks into a file, and the size check;
// and the receive through a part file of the working folder.
//
// Ownership: a Receiver borrows the transfer, the control and the request for one file; it owns
// the line reader's carry-over and the file information of that file.
// Return contract: every step returns 0 or the file control's error code.
#pragma once

#include <string>

#include "qz/filectl/download_protected.h"
#include "qz/filectl/download_wire.h"
#include "qz/filectl/file_access.h"
#include "qz/filectl/transfer.h"
#include "qz/plat/http.h"

namespace qz::filectl {

class Receiver {
 public:
  Receiver(Transfer& transfer, FileAccess& control, plat::http::Request& request)
      : t_(transfer), control_(control), request_(request) {}

  // SendDownloadHeader, SendEnd and ProxyAuthentication (again after the credential dialog),
  // then the status: an answer outside 2xx fails with its "SFE" number, else 24.
  int sendRequest();

  // SearchSession (the server key set decrypts the answer), then ReceiveEncFileInfo, and again
  // after an "FN=" line, whose name (reduced to one name) replaces `name`.
  int receiveFileInfo(std::string& name);

  // ReceiveEncFileBlocks into path (created or replaced), until the announced size is reached
  // or the answer ends. `created` is set once the file exists.
  int receiveBlocks(const std::string& path, bool& created);

  // The size check of a received file.
  int checkSize(const std::string& path, bool protectedMode) const;

 private:
  const CipherSpec& spec();
  int unlessCancelled(int code) const;
  LineReader::Source source();
  int readPlainLine(std::string& plain);
  int failedAnswerCode();

  Transfer& t_;
  FileAccess& control_;
  plat::http::Request& request_;
  LineReader reader_;
  std::string fileInfo_;
};

// Receives the data into a part file of this download's own in the suite's working folder,
// checks its size, and only then copies it to `target`; the part file never stays. 0, or the
// step's error (-3011 when the copy fails).
int receiveThroughWorkingFolder(Receiver& receiver, const std::string& target, bool protectedMode,
                                Leftovers& leftovers);

// The worker's registration of its request (so that Cancel can abort it), cleared on every way
// out.
class ActiveRequest {
 public:
  ActiveRequest(Transfer& t, plat::http::Request* request) : t_(t) { t_.setActiveRequest(request); }
  ~ActiveRequest() { t_.setActiveRequest(nullptr); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  Transfer& t_;
};

}  // namespace qz::filectl
