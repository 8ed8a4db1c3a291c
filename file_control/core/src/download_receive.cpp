// The receiving steps of a download; see qz/filectl/download_receive.h.
#include "qz/filectl/download_receive.h"

#include <optional>

#include "qz/elevation/uac_wrapper.h"
#include "qz/filectl/text.h"
#include "qz/plat/fs.h"
#include "qzv/channel.h"
#include "qzv/toolkit.h"

namespace qz::filectl {
namespace http = plat::http;

namespace {

// Sends a download request and turns its answer into a checked file on disk. The calls build on
// each other: sendRequest, then receiveFileInfo, then receiveBlocks, then checkSize, since the
// last two take the announced size from the fileInfo_ text that receiveFileInfo stores. The answer
// is a run of text lines; reader_ splits them out of what source() reads, and decryptLine turns
// each into plain bytes. reader_ keeps unread bytes between calls, so the info lines and the file
// blocks must go through the same reader. A result of 0 means go on, another value is the error
// code that ends the download.
constexpr int kForceRetryLimit = 16;          // repeats of a call that asks to be repeated
constexpr int kFailedAnswerLinesMax = 64;     // lines of a failed answer searched for "SFE"
constexpr std::size_t kWriteChunk = 64 * 1024;  // received bytes written to the file at once

std::optional<std::string> decryptLine(const CipherSpec& spec, const std::string& line) {
  uint8_t* bytes = nullptr;
  std::size_t n = 0;
  if (VRQZ_Decrypt_Base64(&spec, line.c_str(), &bytes, &n) != 0 || bytes == nullptr) return {};
  // Built from pointer and length, because file content may hold zero bytes that would end a C
  // string early.
  std::string plain(reinterpret_cast<const char*>(bytes), n);
  VRSSL_Free(bytes);
  return plain;
}

}  // namespace

// Loops only for proxy authentication: kAuthRetry sends the request again on the same handle, and
// the check at the top lets a cancel end that loop.
int Receiver::sendRequest() {
  for (;;) {
    if (!t_.shouldContinue()) return kErrCancelDownloadFile;
    plat::Status sent = request_.sendRequestEx({}, 0);
    // The first send is not counted, so a call that keeps asking to be repeated is made at most 17
    // times.
    for (int i = 0; !sent && sent.error() == http::kErrorForceRetry && i < kForceRetryLimit; ++i)
      sent = request_.sendRequestEx({}, 0);
    if (!sent) return unlessCancelled(kErrSendRequest);
    if (!t_.shouldContinue()) return kErrCancelDownloadFile;
    if (!request_.endRequest()) return unlessCancelled(kErrEndRequest);
    const int auth = ProxyAuthentication(request_);
    if (auth == kAuthRetry) continue;
    if (auth != 0) return unlessCancelled(auth);
    if (!statusIsSuccess(request_)) return failedAnswerCode();
    return 0;
  }
}

int Receiver::receiveFileInfo(std::string& name) {
  (void)control_.lookup().SearchSession();
  // Drops bytes left from an earlier answer, which would otherwise be taken for the first info
  // line.
  reader_.clear();
  if (!t_.hidden()) t_.showProgress(kStatusReceivingInfo, 0, 0);
  std::string plain;
  if (const int r = readPlainLine(plain)) return r;
  // The name line is optional. "FN=report.xls" replaces the caller's name with "report.xls" and
  // the next line is the file info; without the prefix this first line is already the file info
  // and the name stays as passed in.
  if (plain.starts_with("FN=")) {
    // The received name is reduced to its last path part, so it cannot choose another folder when
    // the caller joins it to one.
    auto given = targetName(std::string_view(plain).substr(3));
    if (!given || given->size() > kFilePathMax) return kErrWriteFile;
    name = std::move(*given);
    t_.showFileName(name);
    if (const int r = readPlainLine(plain)) return r;
  }
  if (plain.size() > kFileInfoMax) plain.resize(kFileInfoMax);
  fileInfo_ = std::move(plain);
  return 0;
}

// Stops at the announced size or at the end of the answer, whichever comes first, and does not
// judge the result; the caller must call checkSize afterwards.
int Receiver::receiveBlocks(const std::string& path, bool& created) {
  // Parsed before the open, because CreateAlways empties a file that already exists.
  const std::optional<uint64_t> expected = announcedSize(fileInfo_);
  if (!expected) return kErrFileSizeMismatch;  // nothing to check the file against
  auto file = plat::File::open(path, plat::FileAccess::Write,
                               plat::CreateDisposition::CreateAlways);
  if (!file) return kErrOpenFile;
  // Set as soon as the file exists, so that after a later error the caller still knows there is a
  // partial file to remove.
  created = true;
  const int status = t_.multiFile() ? kStatusMultiReceiving : kStatusReceiving;
  uint64_t total = 0;
  std::string line;
  // Plain bytes are written in pieces of kWriteChunk rather than one write per line.
  std::string pending;
  // Before an append pending holds less than kWriteChunk, and a line comes from a carry of at most
  // kLineCarryMax, so this room avoids reallocation.
  pending.reserve(kWriteChunk + kLineCarryMax);
  auto flush = [&]() -> bool {
    if (pending.empty()) return true;
    auto written = file->write(pending.data(), pending.size());
    const bool ok = written && *written == pending.size();
    pending.clear();
    return ok;
  };
  do {
    if (!t_.shouldContinue()) return kErrCancelDownloadFile;
    if (const int r = reader_.readLine(source(), line)) return r;
    // readLine skips blank lines inside the answer, so an empty one here means that the answer has
    // ended.
    if (line.empty()) break;
    auto plain = decryptLine(spec(), line);
    if (!plain) return kErrDecrypt;
    pending += *plain;
    if (pending.size() >= kWriteChunk && !flush()) return kErrWriteFile;
    total += plain->size();
    if (!t_.hidden()) t_.showProgress(status, *expected, total);
  } while (total < *expected);
  // Writes the last piece below kWriteChunk; a failing close counts as a failed write.
  if (!flush() || !file->close()) return kErrWriteFile;
  return 0;
}

// Needs a closed file and the info text of the same answer. Outside protected mode the sizes must
// be equal: with 100 bytes announced and two lines of 60, receiveBlocks stops at 120 and the file
// is refused here.
int Receiver::checkSize(const std::string& path, bool protectedMode) const {
  if (protectedMode)
    return CheckDownloadedFile(path.c_str(), fileInfo_.c_str()) == 0 ? 0 : kErrFileSizeMismatch;
  const std::optional<uint64_t> expected = announcedSize(fileInfo_);
  auto size = plat::fileSize(path);
  if (!expected || !size || *size != *expected) return kErrFileSizeMismatch;
  return 0;
}

const CipherSpec& Receiver::spec() { return control_.lookup().transferSpec().spec(); }

// A call that fails while the user is cancelling is reported as the cancel, not as a network
// error.
int Receiver::unlessCancelled(int code) const {
  return t_.shouldContinue() ? code : kErrCancelDownloadFile;
}

LineReader::Source Receiver::source() {
  // The codes returned here must be negative, since readLine takes a positive value as a byte
  // count and 0 as the end of the answer. The lambda holds this, so it must not outlive the
  // receiver.
  return [this](char* buffer, std::size_t size) -> int64_t {
    auto got = request_.read(buffer, size);
    for (int i = 0; !got && got.error() == http::kErrorForceRetry && i < kForceRetryLimit; ++i)
      got = request_.read(buffer, size);
    if (!got) return unlessCancelled(kErrReadReply);
    return static_cast<int64_t>(*got);
  };
}

int Receiver::readPlainLine(std::string& plain) {
  std::string line;
  if (const int r = reader_.readLine(source(), line)) return r;
  auto decrypted = decryptLine(spec(), line);
  if (!decrypted) return kErrDecrypt;
  plain = std::move(*decrypted);
  return 0;
}

// The error of an answer outside 2xx: an "SFE" line in it, else 24.
int Receiver::failedAnswerCode() {
  reader_.clear();
  std::string line;
  bool last = false;
  for (int i = 0; i < kFailedAnswerLinesMax; ++i) {
    // A complete line with an error report already comes back as r; the last line is not examined
    // by readLine, so it is tested below.
    const int r = reader_.readLine(source(), line, &last);
    if (r == kErrLineTooLong) return kErrNoGatewayAnswer;
    if (r != 0) return r;
    if (last) return sfeCode(line).value_or(kErrNoGatewayAnswer);
  }
  return kErrNoGatewayAnswer;
}

int receiveThroughWorkingFolder(Receiver& receiver, const std::string& target, bool protectedMode,
                                Leftovers& leftovers) {
  auto part = workingPartFile();
  if (!part) return kErrOpenFile;
  // Registered before the first byte arrives, so the caller's cleanup covers a failure in each
  // later step.
  leftovers.file(*part);
  bool created = false;
  if (const int r = receiver.receiveBlocks(*part, created)) return r;
  // Checked before the copy: a target that existed is only replaced by a complete file.
  if (const int r = receiver.checkSize(*part, protectedMode)) return r;
  if (QKA_CopyFile(part->c_str(), target.c_str()) != 0) return kErrWriteFile;
  // The callers run removeAll only after a failure, so on success the part file has to be removed
  // here.
  Leftovers::removeFile(*part, protectedMode);
  return 0;
}

}  // namespace qz::filectl
