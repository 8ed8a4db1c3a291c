// The download's wire rules and the texts it derives from them: the query text that names the
// wanted file, the request address, the line reader of the gateway's answer (InternetReadLine),
// the error number of an "SFE" line, the size at the start of the file information, and the
// names that become part of a local target path.
//
// Ownership: LineReader owns its carry-over buffer (one per transfer, cleared per file) and
// borrows the source it reads from for the duration of one call.
// Return contract: readLine gives 0 with a line, or the line's error: the number of an "SFE"
// line, kErrLineTooLong (17), kErrReadReply (-3006), or what the source reports itself.
// The other functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz::filectl {

// Bytes asked of the answer per read, and the most the carry-over may hold.
inline constexpr std::size_t kLineReadChunk = 4043;
inline constexpr std::size_t kLineCarryMax = 9999;

// The document extensions (compared with case) of the automatic show or open (mode 2).
bool hasDocumentExtension(std::string_view name);

// The part of a path or address after its last "\" or "/" (all of it when it has neither).
std::string_view lastPathPart(std::string_view text);

// A name that is to become part of a local target path: its part after the last "\" or "/";
// nothing when that part is empty, "." or "..", or holds ":" or a control character, so that no
// peer- or page-given name can leave the intended folder or name a stream or device.
std::optional<std::string> targetName(std::string_view name);

// The plain query text of a download: qs + "&filename=" + bUrl, or "filename=" + bUrl when qs is
// empty, with white space at both ends removed.
std::string downloadQueryText(std::string_view qs, std::string_view bUrl);

// The decimal number at the start of a file information text; nothing when it does not begin
// with a digit or the number does not fit 64 bits.
std::optional<uint64_t> announcedSize(std::string_view fileInfo);

// The error number of an error report by the download rule (qz/common/sfe.h): "SFE" and a signed
// decimal number, alone or followed by a blank and a text; 24 (no usable answer) when the number
// does not fit, so an error line never reads as 0. Nothing for any other line.
std::optional<int> sfeCode(std::string_view line);

// InternetReadLine over a source of answer bytes.
class LineReader {
 public:
  // Reads up to `size` bytes into buffer: 0 at the end of the answer, or an error code (< 0)
  // that ends the line's read (the source repeats what is to be repeated).
  using Source = std::function<int64_t(char* buffer, std::size_t size)>;

  LineReader() { carry_.reserve(kLineCarryMax + 1); }

  // Drops whatever the buffer holds (before the first line of a file).
  void clear() { carry_.clear(); }

  // The next non-empty line, trimmed; at the end of the answer whatever the buffer held
  // (trimmed, possibly empty) with *last set. A line beginning with "SFE" that is not the last
  // one gives its error number.
  int readLine(const Source& source, std::string& line, bool* last = nullptr);

 private:
  std::string carry_;
};

}  // namespace qz::filectl
