// Fault switches of the reference gateway (see qz/gateway/faults.h).
#include "qz/gateway/faults.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qzv/core/channel.h"

namespace qz::gateway {
namespace {

constexpr std::uint32_t kMaxFaultCount = 1000000;
constexpr std::size_t kMaxLineIndex = 1000000;
constexpr std::size_t kMaxFnName = 255;
constexpr std::size_t kMaxMeetCount = 64;

// Writes out on success alone, so callers can preset it with the default for a missing argument.
template <typename T>
bool parseNumber(std::string_view text, T low, T high, T& out) {
  const auto v = common::exactDecimal<T>(text, low, high);
  if (v) out = *v;
  return v.has_value();
}

// Blanks, tabs and carriage returns around a line.
std::string_view trim(std::string_view s) { return common::trimWhiteSpace(s, " \t\r"); }

// Refuses control characters and names over 255 bytes; an empty name passes. The cast keeps bytes
// from 0x80 up from turning negative where char is signed, which would make them look like control
// characters.
bool isPlainName(std::string_view name) {
  if (name.size() > kMaxFnName) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

void FaultSet::setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

void FaultSet::notify() {
  if (observer_) observer_();
}

// Applies one line under the lock and runs the observer once the lock is released. The gateway's
// observer calls directMode(), which takes the same mutex, so notifying inside the block would
// lock it twice. The observer runs after each accepted line, whether or not the direct mode
// changed.
int FaultSet::apply(std::string_view line, std::string& error) {
  int rc = 0;
  {
    std::lock_guard lock(mutex_);
    rc = applyLocked(line, error);
  }
  if (rc == 0) notify();
  return rc;
}

// Expects mutex_ to be held. NAME or NAME=ARG sets a fault, -NAME clears it, and "clear" resets
// them all. Values are parsed into locals before any field is written, so a rejected line changes
// nothing.
int FaultSet::applyLocked(std::string_view rawLine, std::string& error) {
  const std::string_view line = trim(rawLine);
  if (line.size() > kMaxFaultLine) {
    error = "fault line too long";
    return -1;
  }
  if (line == "clear") {
    // A new fault field outside download_ needs its own reset here; the fields of download_ are
    // covered by the fresh DownloadFaults below.
    http401_ = http407_ = httpClose_ = httpShort_ = 0;
    direct_ = DirectMode::Serve;
    refusal_.reset();
    uploadError_.reset();
    download_ = DownloadFaults{};
    return 0;
  }
  const bool clearing = line.starts_with("-");
  const std::string_view spec = clearing ? line.substr(1) : line;
  const std::size_t eq = spec.find('=');
  const std::string_view name = spec.substr(0, eq);
  const bool hasArg = eq != std::string_view::npos;
  // A bare name and "NAME=" both give an empty argument; hasArg tells them apart where the
  // argument may be left out.
  const std::string_view arg = hasArg ? spec.substr(eq + 1) : std::string_view();
  // Fills error with the reason and the trimmed line, and returns -1 so that a branch can leave in
  // one statement.
  auto bad = [&](std::string_view why) {
    error = std::string(why) + ": " + std::string(line);
    return -1;
  };
  if (clearing && hasArg) return bad("a fault is cleared by its name alone");

  // The http-* counters.
  std::uint32_t* counter = name == "http-401"     ? &http401_
                           : name == "http-407"   ? &http407_
                           : name == "http-close" ? &httpClose_
                           : name == "http-short" ? &httpShort_
                                                  : nullptr;
  // A bare "http-401" arms one answer, "http-401=3" arms three and "-http-401" sets zero. The
  // number replaces what was left of an earlier count; it is not added to it.
  if (counter) {
    std::uint32_t n = 1;
    if (hasArg && !parseNumber<std::uint32_t>(arg, 1, kMaxFaultCount, n)) return bad("bad count");
    *counter = clearing ? 0 : n;
    return 0;
  }
  if (name == "direct") {
    if (clearing) {
      direct_ = DirectMode::Serve;
      return 0;
    }
    static constexpr std::pair<std::string_view, DirectMode> kModes[] = {
        {"serve", DirectMode::Serve},
        {"refuse", DirectMode::Refuse},
        {"close", DirectMode::Close},
        {"http400", DirectMode::Http400},
    };
    for (const auto& [text, mode] : kModes) {
      if (arg != text) continue;
      direct_ = mode;
      return 0;
    }
    // Reached by a bare "direct" too, since its empty argument matches no mode.
    return bad("direct mode is serve, refuse, close or http400");
  }
  if (name == "refuse") {
    long code = 0;
    if (clearing) {
      refusal_.reset();
      return 0;
    }
    // The range covers the outer limits and isRefusalCode() sorts out the gaps inside them: -100
    // passes the first test and is left to the second.
    if (!parseNumber<long>(arg, -152, -20, code) ||
        !qzv::core::channel::isRefusalCode(static_cast<int>(code)))
      return bad("refusal code is -20, -21 or -152..-141");
    refusal_ = static_cast<int>(code);
    return 0;
  }
  if (name == "upload-error") {
    int code = 0;
    if (clearing) {
      uploadError_.reset();
      return 0;
    }
    if (!parseNumber<int>(arg, 10, 99, code)) return bad("upload error is two digits (10..99)");
    uploadError_ = code;
    return 0;
  }
  if (name == "download-fn") {
    if (clearing) {
      download_.fnName.reset();
      return 0;
    }
    if (!isPlainName(arg)) return bad("bad name");
    download_.fnName = std::string(arg);
    return 0;
  }
  if (name == "download-short") {
    if (clearing) {
      download_.shortLines.reset();
      return 0;
    }
    // The largest size_t marks "no count given". It cannot clash with a given count, which stops
    // at kMaxLineIndex, and describe() uses it to print the bare name.
    std::size_t n = std::numeric_limits<std::size_t>::max();
    if (hasArg && !parseNumber<std::size_t>(arg, 0, kMaxLineIndex, n)) return bad("bad count");
    download_.shortLines = n;
    return 0;
  }
  if (name == "download-sfe") {
    if (clearing) {
      download_.sfeCode.reset();
      return 0;
    }
    const std::size_t at = arg.find('@');
    long code = 0;
    std::size_t where = 1;
    if (!parseNumber<long>(arg.substr(0, at), -99999, 99999, code)) return bad("bad code");
    if (at != std::string_view::npos &&
        !parseNumber<std::size_t>(arg.substr(at + 1), 0, kMaxLineIndex, where))
      return bad("bad line number");
    download_.sfeCode = code;
    download_.sfeAt = where;
    return 0;
  }
  if (name == "download-meet") {
    if (clearing) {
      download_.meetCount.reset();
      return 0;
    }
    const std::size_t at = arg.find('@');
    std::size_t count = 0, where = 2;
    if (!parseNumber<std::size_t>(arg.substr(0, at), 2, kMaxMeetCount, count))
      return bad("bad count");
    if (at != std::string_view::npos &&
        !parseNumber<std::size_t>(arg.substr(at + 1), 0, kMaxLineIndex, where))
      return bad("bad line number");
    download_.meetCount = count;
    download_.meetAt = where;
    return 0;
  }
  // These two faults share one syntax, so the branch works through a pointer to the chosen field.
  // The call at->reset() empties that optional, not the pointer.
  std::optional<std::size_t>* at = name == "download-long-line"  ? &download_.longLineAt
                                   : name == "download-bad-line" ? &download_.badLineAt
                                                                 : nullptr;
  if (at) {
    if (clearing) {
      at->reset();
      return 0;
    }
    std::size_t where = 1;
    if (hasArg && !parseNumber<std::size_t>(arg, 0, kMaxLineIndex, where))
      return bad("bad line number");
    *at = where;
    return 0;
  }
  return bad("unknown fault");
}

// Applies the lines one by one and stops at the first bad one. Earlier lines stay in force, and as
// each line takes the lock separately, other threads can see the states in between.
int FaultSet::applyText(std::string_view text, std::string& error) {
  std::size_t lines = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = trim(text.substr(0, lf));
    // A last line without a newline must consume the rest explicitly: npos + 1 wraps to 0, nothing
    // would be removed and the loop would not end.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty() || line.front() == '#') continue;
    // Blank lines and "#" comments were skipped above and do not count towards the limit.
    if (++lines > kMaxFaultLines) {
      error = "too many fault lines";
      return -1;
    }
    if (apply(line, error) != 0) return -1;
  }
  return 0;
}

// Goes through apply() so that the observer also hears of the reset and the direct port can return
// to serving.
void FaultSet::clear() {
  std::string ignored;
  (void)apply("clear", ignored);
}

// Uses up at most one armed fault per call, in the order 401, 407, close, short. With http-401=2
// and http-close=1, three calls give 401, 401 and Close, and a fourth gives None.
HttpFault FaultSet::takeHttpFault() {
  std::lock_guard lock(mutex_);
  if (http401_ > 0) {
    --http401_;
    return HttpFault::Answer401;
  }
  if (http407_ > 0) {
    --http407_;
    return HttpFault::Answer407;
  }
  if (httpClose_ > 0) {
    --httpClose_;
    return HttpFault::Close;
  }
  if (httpShort_ > 0) {
    --httpShort_;
    return HttpFault::Short;
  }
  return HttpFault::None;
}

DirectMode FaultSet::directMode() const {
  std::lock_guard lock(mutex_);
  return direct_;
}

std::optional<int> FaultSet::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

std::optional<int> FaultSet::uploadError() const {
  std::lock_guard lock(mutex_);
  return uploadError_;
}

// Returns a copy made under the lock, so a download works with one consistent set even if the
// faults change meanwhile.
DownloadFaults FaultSet::download() const {
  std::lock_guard lock(mutex_);
  return download_;
}

// Writes the active faults in the syntax applyLocked() reads. The http-* counts are what is left,
// not what was set, and defaults are spelled out: "download-sfe=-30" comes back as
// "download-sfe=-30@1".
std::vector<std::string> FaultSet::describe() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto count = [&](const char* name, std::uint32_t n) {
    if (n > 0) out.push_back(std::string(name) + "=" + std::to_string(n));
  };
  count("http-401", http401_);
  count("http-407", http407_);
  count("http-close", httpClose_);
  count("http-short", httpShort_);
  switch (direct_) {
    // Serve is the state after "clear", so it is not listed as a fault.
    case DirectMode::Serve:
      break;
    case DirectMode::Refuse:
      out.push_back("direct=refuse");
      break;
    case DirectMode::Close:
      out.push_back("direct=close");
      break;
    case DirectMode::Http400:
      out.push_back("direct=http400");
      break;
  }
  if (refusal_) out.push_back("refuse=" + std::to_string(*refusal_));
  if (uploadError_) out.push_back("upload-error=" + std::to_string(*uploadError_));
  if (download_.fnName) out.push_back("download-fn=" + *download_.fnName);
  if (download_.shortLines) {
    out.push_back(*download_.shortLines == std::numeric_limits<std::size_t>::max()
                      ? std::string("download-short")
                      : "download-short=" + std::to_string(*download_.shortLines));
  }
  if (download_.sfeCode)
    out.push_back("download-sfe=" + std::to_string(*download_.sfeCode) + "@" +
                  std::to_string(download_.sfeAt));
  if (download_.longLineAt)
    out.push_back("download-long-line=" + std::to_string(*download_.longLineAt));
  if (download_.badLineAt)
    out.push_back("download-bad-line=" + std::to_string(*download_.badLineAt));
  if (download_.meetCount)
    out.push_back("download-meet=" + std::to_string(*download_.meetCount) + "@" +
                  std::to_string(download_.meetAt));
  return out;
}

}  // namespace qz::gateway
