// The fault switches of the reference gateway: what tests make it do wrong on purpose.
//
// A fault is set by one line "NAME[=ARG]" (from --fault or a line of POST /_test/fault); the
// line "clear" clears every fault and "-NAME" clears one. The names:
//
//   http-401[=N]  http-407[=N]     answer the next N requests (default 1) with 401 / 407
//   http-close[=N]                 close the next N connections' requests without an answer
//   http-short[=N]                 answer the next N requests "200" with a body of 5 characters
//   direct=serve|refuse|close|http400
//                                  the direct port: handshakes (default); closed port; close at
//                                  once; answer "HTTP/1.1 400 Bad Request"
//   refuse=CODE                    refuse every setup with CODE (-20, -21, -152..-141)
//   upload-error=NN                answer every upload "SFE" + NN (10..99), nothing stored
//   download-fn[=NAME]             send the "FN=" line first (default: the file's own name)
//   download-short[=N]             send only the first N data lines (default: all but the last)
//   download-sfe=CODE[@AT]         an "SFE<CODE>" line at line AT (default 1), which ends the body
//   download-long-line[=AT]        a line of kLongLineBytes characters at line AT (default 1)
//   download-bad-line[=AT]         line AT (default 1) does not decrypt
//   download-meet=N[@AT]           the first N downloads that come to line AT (default 2) wait
//                                  there for each other (at most kMeetWait), so that N downloads
//                                  are under way at the same time
//
// Lines of a download answer count from 0: the "FN=" line when sent, the information line, then
// the data lines; "at line AT" puts the inserted line before the line that had that number.
// The http-* faults apply to every request except the /_test/ endpoints and are used up one by
// one; all others stay until cleared.
//
// Thread safety: every member may be called from any thread.
// Return contract: apply() gives 0, or -1 with the reason in `error`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::gateway {

// Limits of one fault line and of the fault text of one request.
inline constexpr std::size_t kMaxFaultLine = 256;
inline constexpr std::size_t kMaxFaultLines = 64;
// The over-long download line: well past the 9999 bytes a client reads as one line.
inline constexpr std::size_t kLongLineBytes = 12000;
// How long a download waits for the others of download-meet (bounds a hang).
inline constexpr std::chrono::seconds kMeetWait{60};
// The body of a short answer (at most 9 characters, so clients drop it).
inline constexpr std::string_view kShortAnswer = "SHORT";

enum class HttpFault { None, Answer401, Answer407, Close, Short };
enum class DirectMode { Serve, Refuse, Close, Http400 };

struct DownloadFaults {
  std::optional<std::string> fnName;      // set: send "FN="; empty text: the file's own name
  std::optional<std::size_t> shortLines;  // data lines to send; SIZE_MAX: all but the last
  std::optional<long> sfeCode;
  std::size_t sfeAt = 1;
  std::optional<std::size_t> longLineAt;
  std::optional<std::size_t> badLineAt;
  std::optional<std::size_t> meetCount;  // download-meet: downloads that wait for each other
  std::size_t meetAt = 2;
};

class FaultSet {
 public:
  int apply(std::string_view line, std::string& error);
  // Every line of a text (CR/LF separated, blank lines and "#" comments skipped); stops at the
  // first bad line. At most kMaxFaultLines lines.
  int applyText(std::string_view text, std::string& error);
  void clear();
  // Called after every change, outside the lock (the gateway follows the direct mode with it).
  void setObserver(std::function<void()> observer);

  // Takes one pending http-* fault (in the order 401, 407, close, short).
  HttpFault takeHttpFault();
  DirectMode directMode() const;
  std::optional<int> refusal() const;
  std::optional<int> uploadError() const;
  DownloadFaults download() const;

  // One "NAME[=ARG]" line per fault that is set (the way they were given).
  std::vector<std::string> describe() const;

 private:
  int applyLocked(std::string_view line, std::string& error);
  void notify();

  mutable std::mutex mutex_;
  std::function<void()> observer_;  // set before the gateway serves, then only read
  std::uint32_t http401_ = 0, http407_ = 0, httpClose_ = 0, httpShort_ = 0;
  DirectMode direct_ = DirectMode::Serve;
  std::optional<int> refusal_;
  std::optional<int> uploadError_;
  DownloadFaults download_;
};

}  // namespace qz::gateway
