// The download's wire rules; see qz/filectl/download_wire.h.
#include "qz/filectl/download_wire.h"

#include <array>
#include <charconv>
#include <climits>

#include "qz/filectl/errors.h"
#include "qz/filectl/transfer.h"

namespace qz::filectl {
namespace {

// The white space the utility library's trim removes.
constexpr std::string_view kBlanks = " \t\r\n";

constexpr std::array<std::string_view, 4> kDocumentExtensions = {"doc", "ppt", "xls", "csv"};

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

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

std::optional<std::string> targetName(std::string_view name) {
  const std::string_view part = lastPathPart(name);
  if (part.empty() || part == "." || part == "..") return std::nullopt;
  for (char c : part) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || u < 0x20 || u == 0x7f) return std::nullopt;
  }
  return std::string(part);
}

std::string downloadQueryText(std::string_view qs, std::string_view bUrl) {
  std::string text = qs.empty() ? std::string("filename=")
                                : std::string(qs) + "&filename=";
  text += bUrl;
  return std::string(trimmed(text));
}

std::optional<uint64_t> announcedSize(std::string_view fileInfo) {
  uint64_t size = 0;
  const auto [end, ec] = std::from_chars(fileInfo.data(), fileInfo.data() + fileInfo.size(), size);
  if (ec != std::errc() || end == fileInfo.data()) return std::nullopt;
  return size;
}

std::optional<int> sfeCode(std::string_view line) {
  if (!line.starts_with("SFE")) return std::nullopt;
  std::string_view number = line.substr(3);
  std::size_t digits = number.starts_with('+') || number.starts_with('-') ? 1 : 0;
  const std::size_t first = digits;
  while (digits < number.size() && number[digits] >= '0' && number[digits] <= '9') ++digits;
  // An encrypted line is Base64 text and may begin with "SFE" by chance; an error report is the
  // number alone (or followed by a blank and a text), which no encrypted line can be.
  if (digits == first) return std::nullopt;
  if (digits < number.size() && number[digits] != ' ' && number[digits] != '\t')
    return std::nullopt;
  if (number.starts_with('+')) number.remove_prefix(1);  // from_chars takes only "-"
  int code = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), code);
  if (ec != std::errc() || end == number.data()) return kErrNoGatewayAnswer;
  return code;
}

int LineReader::readLine(const Source& source, std::string& line, bool* last) {
  if (last) *last = false;
  std::array<char, kLineReadChunk> chunk{};
  for (;;) {
    const auto lf = carry_.find('\n');
    if (lf != std::string::npos) {
      line.assign(trimmed(std::string_view(carry_).substr(0, lf)));
      const auto rest = carry_.find_first_not_of(kBlanks, lf + 1);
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
    if (carry_.size() + static_cast<std::size_t>(got) > kLineCarryMax) return kErrLineTooLong;
    carry_.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace qz::filectl
