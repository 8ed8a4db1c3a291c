// The download's wire rules; see qz/filectl/download_wire.h.
#include "qz/filectl/download_wire.h"

#include <array>
#include <climits>

#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qz/common/sfe.h"
#include "qz/filectl/errors.h"
#include "qz/filectl/transfer.h"

namespace qz::filectl {
namespace {

// Holds the text rules of a download: which names count as documents, how a received name becomes
// a file name, how the query is put together, and how an answer is cut into lines. The functions
// work on their arguments alone, while LineReader keeps the bytes after the last returned line in
// carry_. Error reports are recognised while lines are read, so a caller gets them as the return
// code of readLine.
constexpr std::array<std::string_view, 4> kDocumentExtensions = {"doc", "ppt", "xls", "csv"};

// The utility library's trim.
std::string_view trimmed(std::string_view text) {
  return common::trimWhiteSpace(text, common::kUtilityBlanks);
}

}  // namespace

// Only the text after the last dot counts: "a.txt.xls" is a document, "a.xls.txt" and a name
// without a dot are not.
bool hasDocumentExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  for (std::string_view document : kDocumentExtensions)
    if (extension == document) return true;
  return false;
}

std::string_view lastPathPart(std::string_view text) {
  const auto separator = text.find_last_of("\\/");
  return separator == std::string_view::npos ? text : text.substr(separator + 1);
}

// "C:\docs\a.txt" gives "a.txt": the colon check sees only the part that is kept. There a colon
// would name a drive or an alternate stream on Windows.
std::optional<std::string> targetName(std::string_view name) {
  const std::string_view part = lastPathPart(name);
  if (part.empty() || part == "." || part == "..") return std::nullopt;
  for (char c : part) {
    // Unsigned, so that bytes from 0x80 up, as in Korean names, are not negative and taken for
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || u < 0x20 || u == 0x7f) return std::nullopt;
  }
  return std::string(part);
}

// With qs "a=1" and bUrl "/f.txt" the text is "a=1&filename=/f.txt"; an empty qs leaves out the
// "&".
std::string downloadQueryText(std::string_view qs, std::string_view bUrl) {
  std::string text = qs.empty() ? std::string("filename=")
                                : std::string(qs) + "&filename=";
  text += bUrl;
  return std::string(trimmed(text));
}

// Takes the leading digits only: "1024|x" is parsed as "1024".
std::optional<uint64_t> announcedSize(std::string_view fileInfo) {
  const std::string_view digits = fileInfo.substr(0, fileInfo.find_first_not_of("0123456789"));
  return common::exactDecimal<uint64_t>(digits);
}

std::optional<int> sfeCode(std::string_view line) {
  return common::downloadLineErrorCode(line, kErrNoGatewayAnswer);
}

int LineReader::readLine(const Source& source, std::string& line, bool* last) {
  if (last) *last = false;
  std::array<char, kLineReadChunk> chunk{};
  for (;;) {
    const auto lf = carry_.find('\n');
    if (lf != std::string::npos) {
      line.assign(trimmed(std::string_view(carry_).substr(0, lf)));
      const auto rest = carry_.find_first_not_of(common::kUtilityBlanks, lf + 1);
      // The rest stays for the next call: from "ab\ncd\n" this call returns "ab", and the next
      // returns "cd" without reading the source.
      carry_.erase(0, rest == std::string::npos ? carry_.size() : rest);
      if (line.empty()) continue;
      if (auto code = sfeCode(line)) return *code;
      return 0;
    }
    const int64_t got = source(chunk.data(), chunk.size());
    if (got < 0) return static_cast<int>(got);
    if (got == 0) {
      // The end of the answer: its last line is not read as an error report.
      line.assign(trimmed(carry_));
      carry_.clear();
      if (last) *last = true;
      return 0;
    }
    // carry_ has no line feed at this point, so the limit bounds one unfinished line and keeps an
    // endless one from filling memory.
    if (carry_.size() + static_cast<std::size_t>(got) > kLineCarryMax) return kErrLineTooLong;
    carry_.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace qz::filectl
