// Conversions between UTF-16 and code-page bytes over glibc iconv, and the installed pages; see
// qz/plat/codepage.h.
//
// iconv alone stops at the first character it cannot convert. The loops below keep going the way
// Windows does: the page's default character for an unmappable character, U+FFFD for bytes that
// do not form a character. Replacements are themselves converted through the same descriptor, so
// stateful pages (ISO-2022, EBCDIC double-byte) switch back to the state where "?" is written.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "qz/plat/config.h"
#include "text/codepage_table.h"

namespace qz::plat {
namespace {

// The wide side of every conversion.
constexpr const char* kWideEncoding = "UTF-16LE";

// One iconv descriptor, closed with its owner.
class IconvHandle {
 public:
  IconvHandle(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// An output buffer that grows when iconv reports E2BIG.
class Output {
 public:
  explicit Output(std::size_t initial) : buf_(std::max<std::size_t>(initial, 16), '\0') {}

  // Runs iconv on the whole of [*in, *in + *inLeft) (or the flush when in is null) until it
  // stops for another reason than a full buffer. Returns 0 or the errno of the stop.
  int convert(iconv_t cd, char** in, std::size_t* inLeft) {
    for (;;) {
      char* out = buf_.data() + used_;
      std::size_t outLeft = buf_.size() - used_;
      std::size_t r = iconv(cd, in, inLeft, &out, &outLeft);
      used_ = static_cast<std::size_t>(out - buf_.data());
      if (r != static_cast<std::size_t>(-1)) return 0;
      if (errno != E2BIG) return errno;
      buf_.resize(buf_.size() * 2);
    }
  }

  void append(std::string_view bytes) {
    if (buf_.size() - used_ < bytes.size()) buf_.resize((used_ + bytes.size()) * 2);
    bytes.copy(buf_.data() + used_, bytes.size());
    used_ += bytes.size();
  }

  std::string take() && {
    buf_.resize(used_);
    return std::move(buf_);
  }

 private:
  std::string buf_;
  std::size_t used_ = 0;
};

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool isUnicodePage(UINT codePage) {
  return codePage == kCodePageUtf16Le || codePage == kCodePageUtf16Be || codePage == 12000 ||
         codePage == 12001 || codePage == kCodePageUtf7 || codePage == kCodePageUtf8;
}

std::string utf16LeBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

std::u16string fromUtf16LeBytes(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  return text;
}

UINT resolve(UINT codePage) { return codePage == kCodePageAnsi ? ansiCodePage() : codePage; }

// The converter name of a page that has one.
Result<std::string> converterName(UINT codePage) {
  const CodePageEntry* entry = detail::findCodePageEntry(codePage);
  if (!entry || entry->iconvName.empty()) return Error{QZ_ERROR_INVALID_PARAMETER};
  return std::string(entry->iconvName);
}

// Whether iconv opens the page both ways; asked once per page and process.
bool converterOpens(UINT codePage) {
  static std::mutex mutex;
  static std::map<UINT, bool> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(codePage); it != known.end()) return it->second;
  bool opens = false;
  if (auto name = converterName(codePage)) {
    IconvHandle toBytes(*name, kWideEncoding);
    IconvHandle toWide(kWideEncoding, *name);
    opens = toBytes.ok() && toWide.ok();
  }
  known.emplace(codePage, opens);
  return opens;
}

// QZ_CODEPAGES, parsed again only when its value changes (tests change it per case). An unset or
// empty variable lists nothing and so restricts nothing.
struct InstalledList {
  bool restricts = false;
  std::set<UINT> pages;
};

InstalledList installedListFromEnvironment() {
  static std::mutex mutex;
  static std::string lastValue;
  static InstalledList lastList;
  const char* raw = std::getenv("QZ_CODEPAGES");
  std::string value = raw ? raw : "";
  std::lock_guard lock(mutex);
  if (value != lastValue) {
    InstalledList list;
    list.restricts = !value.empty();
    std::stringstream in(value);
    std::string item;
    while (std::getline(in, item, ',')) {
      char* end = nullptr;
      unsigned long cp = std::strtoul(item.c_str(), &end, 10);
      if (end != item.c_str() && cp > 0 && cp < 65536) list.pages.insert(static_cast<UINT>(cp));
    }
    lastValue = value;
    lastList = std::move(list);
  }
  return lastList;
}

// Converts one replacement character (as UTF-16LE bytes) through cd; a page that cannot write it
// gets the ASCII byte.
void writeReplacement(iconv_t cd, Output& out, char16_t replacement) {
  std::string bytes = utf16LeBytes(std::u16string_view(&replacement, 1));
  char* in = bytes.data();
  std::size_t left = bytes.size();
  if (out.convert(cd, &in, &left) != 0) out.append("?");
}

}  // namespace

std::vector<UINT> installedCodePages() {
  std::vector<UINT> pages;
  for (const CodePageEntry& e : knownCodePages())
    if (isCodePageInstalled(e.codePage)) pages.push_back(e.codePage);
  return pages;
}

Result<std::string_view> iconvNameOfCodePage(UINT codePage) {
  const CodePageEntry* entry = detail::findCodePageEntry(codePage);
  if (!entry || entry->iconvName.empty()) return Error{QZ_ERROR_INVALID_PARAMETER};
  return entry->iconvName;
}

UINT ansiCodePage() { return config().ansiCodePage; }

bool isCodePageValid(UINT codePage) { return detail::findCodePageEntry(codePage) != nullptr; }

bool isCodePageInstalled(UINT codePage) {
  if (!isCodePageValid(codePage) || !converterOpens(codePage)) return false;
  InstalledList list = installedListFromEnvironment();
  return !list.restricts || list.pages.count(codePage) > 0;
}

Result<std::string> wideToBytes(UINT codePage, std::u16string_view text, bool* usedDefaultChar) {
  if (usedDefaultChar) *usedDefaultChar = false;
  codePage = resolve(codePage);
  if (text.size() > kMaxConversionInput) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  auto name = converterName(codePage);
  if (!name) return Error{name.error()};
  IconvHandle cd(*name, kWideEncoding);
  if (!cd.ok()) return Error{QZ_ERROR_INVALID_PARAMETER};

  const char16_t replacement = isUnicodePage(codePage) ? kReplacementChar : kDefaultChar;
  std::string input = utf16LeBytes(text);
  Output out(text.size() * 2);
  char* in = input.data();
  std::size_t left = input.size();
  while (left > 0) {
    int err = out.convert(cd.get(), &in, &left);
    if (err == 0) break;
    if (err != EILSEQ && err != EINVAL) return Error{QZ_ERROR_INVALID_PARAMETER};
    writeReplacement(cd.get(), out, replacement);
    if (usedDefaultChar) *usedDefaultChar = true;
    if (err == EINVAL) break;  // an incomplete surrogate at the end
    // Skip one character: a whole surrogate pair, or one unit.
    std::size_t unit = static_cast<std::size_t>(in - input.data()) / 2;
    std::size_t skip = 1;
    if (unit + 1 < text.size() && isHighSurrogate(text[unit]) && isLowSurrogate(text[unit + 1]))
      skip = 2;
    in += skip * 2;
    left -= std::min(left, skip * 2);
  }
  // Return a stateful page to its initial state (ISO-2022 escape, EBCDIC shift-in, UTF-7 end).
  if (out.convert(cd.get(), nullptr, nullptr) != 0) return Error{QZ_ERROR_INVALID_PARAMETER};
  return std::move(out).take();
}

Result<std::u16string> bytesToWide(UINT codePage, std::string_view bytes) {
  codePage = resolve(codePage);
  if (bytes.size() > kMaxConversionInput) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  auto name = converterName(codePage);
  if (!name) return Error{name.error()};
  IconvHandle cd(kWideEncoding, *name);
  if (!cd.ok()) return Error{QZ_ERROR_INVALID_PARAMETER};

  const std::string replacement = utf16LeBytes(std::u16string_view(&kReplacementChar, 1));
  std::string input(bytes);
  Output out(bytes.size() * 2);
  char* in = input.data();
  std::size_t left = input.size();
  while (left > 0) {
    int err = out.convert(cd.get(), &in, &left);
    if (err == 0) break;
    if (err != EILSEQ && err != EINVAL) return Error{QZ_ERROR_INVALID_PARAMETER};
    out.append(replacement);
    if (err == EINVAL) break;  // an incomplete sequence at the end
    ++in;
    --left;
  }
  return fromUtf16LeBytes(std::move(out).take());
}

Result<std::string> ansiToUtf8(std::string_view ansi) {
  auto wide = bytesToWide(kCodePageAnsi, ansi);
  if (!wide) return Error{wide.error()};
  return wideToBytes(kCodePageUtf8, *wide);
}

Result<std::string> utf8ToAnsi(std::string_view utf8) {
  auto wide = bytesToWide(kCodePageUtf8, utf8);
  if (!wide) return Error{wide.error()};
  return wideToBytes(kCodePageAnsi, *wide);
}

}  // namespace qz::plat
