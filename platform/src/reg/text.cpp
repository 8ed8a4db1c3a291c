// The registry's file form: strict parsing with line numbers and writing; see qz/plat/registry.h.
#include <cstdio>
#include <optional>

#include "qz/plat/codepage.h"
#include "qz/plat/path.h"
#include "reg/hive.h"

namespace qz::plat {
namespace {

// Used both to check a text and to write one, so changing it makes existing hive files unreadable.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t";

std::string_view trimRight(std::string_view s) {
  // Drops "\r" too, so that files with CRLF line ends parse like those with plain LF.
  auto last = s.find_last_not_of(" \t\r");
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

std::string_view trimLeft(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers test for a negative result before using the digit.
  return -1;
}

bool hasLineBreakOrZero(std::string_view s) {
  // The length 3 is needed: without it the view would end at the zero in the literal and zeros
  // would not be looked for.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The parser's state over the text's lines.
class Parser {
 public:
  // The lines are views into the text, not copies, so the text must outlive the parser.
  Parser(std::string_view text, bool allowRemovals) : allowRemovals_(allowRemovals) {
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    std::size_t start = 0;
    while (start <= text.size()) {
      auto nl = text.find('\n', start);
      if (nl == std::string_view::npos) {
        // Keeps a last line that has no line break. When the text ends with one, start equals the
        // size and no extra empty line is added: "a\nb\n" gives two lines.
        if (start < text.size()) lines_.push_back(text.substr(start));
        break;
      }
      lines_.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  }

  RegFileParse run() {
    // The header must be the very first line, with nothing but a byte order mark before it; blank
    // lines or comments may only follow.
    if (lines_.empty() || trimRight(lines_[0]) != kHeader) {
      fail(1, "expected \"" + std::string(kHeader) + "\"");
      return std::move(result_);
    }
    // There is no step in the loop head because next_ is moved in the body and also by hexList(),
    // which takes further lines for a long value.
    for (next_ = 1; next_ < lines_.size() && !failed_;) {
      // Line numbers in messages start at 1, and this one is taken before next_ moves on.
      const std::size_t number = next_ + 1;
      std::string_view line = trimRight(lines_[next_++]);
      // A comment needs its ";" in the first column. An indented one goes on to valueLine() and is
      // refused there.
      if (trimLeft(line).empty() || line.front() == ';') continue;
      if (line.front() == '[') keyLine(number, line);
      else valueLine(number, line);
    }
    result_.ok = !failed_;
    // The result is moved out, so run() can be used only once per parser. After a failure it still
    // holds the keys read so far, and ok is what tells the difference.
    return std::move(result_);
  }

 private:
  void fail(std::size_t line, const std::string& what) {
    // The first error wins, so a later one cannot replace the message that points at the real
    // place.
    if (failed_) return;
    failed_ = true;
    result_.errorLine = line;
    result_.error = "line " + std::to_string(line) + ": " + what;
  }

  void keyLine(std::size_t number, std::string_view line) {
    // Also guards the next line: "[" alone fails here, so the line has at least two characters
    // when both brackets are cut off.
    if (line.back() != ']') return fail(number, "a key line ends with \"]\"");
    std::string_view inner = line.substr(1, line.size() - 2);
    RegFileKey key;
    if (!inner.empty() && inner.front() == '-') {
      if (!allowRemovals_) return fail(number, "key removal outside an import");
      key.remove = true;
      inner.remove_prefix(1);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      auto slash = inner.find('\\', start);
      std::string_view part = inner.substr(start, slash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : slash - start);
      // Catches "[]", "[-]", doubled backslashes and a trailing one. The API's splitPath()
      // forgives a single trailing backslash; the file form does not.
      if (part.empty()) return fail(number, "empty key name");
      if (part.size() > kMaxRegKeyNameChars) return fail(number, "key name too long");
      parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    const std::string& root = parts.front();
    std::vector<std::string> prefix;
    if (equalsIgnoreCase(root, "HKEY_LOCAL_MACHINE")) {
      key.hive = RegHive::LocalMachine;
    } else if (equalsIgnoreCase(root, "HKEY_CURRENT_USER")) {
      key.hive = RegHive::CurrentUser;
    } else if (equalsIgnoreCase(root, "HKEY_CLASSES_ROOT")) {
      key.hive = RegHive::LocalMachine;
      // Keys under this root are stored in their real place, the same one lookup() in registry.cpp
      // uses.
      prefix = {"SOFTWARE", "Classes"};
    } else {
      return fail(number, "unknown root \"" + root + "\"");
    }
    key.path = std::move(prefix);
    // The root's own name is left out, because key.hive already says it.
    key.path.insert(key.path.end(), parts.begin() + 1, parts.end());
    // Checked after the prefix is added, so the two names of HKEY_CLASSES_ROOT count towards the
    // depth.
    if (key.path.size() > kMaxRegKeyDepth) return fail(number, "key path too deep");
    if (key.remove && key.path.empty()) return fail(number, "a root cannot be removed");
    // The value lines that follow are added to this entry, the last one in the list. A key named
    // twice gives two entries, in the order of the text.
    result_.keys.push_back(std::move(key));
  }

  // A quoted string at s[pos] (the opening quote); pos ends after the closing quote.
  std::optional<std::string> quoted(std::size_t number, std::string_view s, std::size_t& pos) {
    std::string out;
    for (++pos; pos < s.size(); ++pos) {
      char c = s[pos];
      if (c == '"') {
        ++pos;
        return out;
      }
      if (c == '\\') {
        if (pos + 1 >= s.size() || (s[pos + 1] != '\\' && s[pos + 1] != '"')) {
          fail(number, "unknown escape in a string");
          return std::nullopt;
        }
        // Steps over the backslash, so an escaped quote is added as text and does not end the
        // string.
        c = s[++pos];
      }
      out += c;
    }
    fail(number, "unterminated string");
    return std::nullopt;
  }

  // A hex list, going on over lines that end with "\".
  std::optional<std::string> hexList(std::size_t number, std::string_view s) {
    std::string text(s);
    // The backslash is cut off before the next line is joined on, so "01,\" followed by "  02"
    // becomes "01,02". Errors are reported under the number of the first line.
    while (!text.empty() && text.back() == '\\') {
      text.pop_back();
      if (next_ >= lines_.size()) {
        fail(number, "hex list continues past the end");
        return std::nullopt;
      }
      text += trimLeft(trimRight(lines_[next_++]));
    }
    std::string out;
    std::string_view rest = text;
    // An empty list is valid and gives empty data, so "hex:" stands for a value of no bytes.
    while (!(rest = trimLeft(rest)).empty()) {
      if (rest.size() < 2 || hexDigit(rest[0]) < 0 || hexDigit(rest[1]) < 0) {
        fail(number, "bad hex byte");
        return std::nullopt;
      }
      // "4f" gives 4 * 16 + 15 = 79.
      out += static_cast<char>(hexDigit(rest[0]) * 16 + hexDigit(rest[1]));
      // Tested byte by byte, so an oversized list stops early and does not build up first.
      if (out.size() > kMaxRegValueBytes) {
        fail(number, "value too large");
        return std::nullopt;
      }
      rest = trimLeft(rest.substr(2));
      if (rest.empty()) break;
      if (rest.front() != ',') {
        fail(number, "expected \",\" between hex bytes");
        return std::nullopt;
      }
      rest.remove_prefix(1);
      // A comma promises another byte. This looks at the joined text, so a comma before a
      // continuation backslash is fine as long as a byte follows on the next line.
      if (trimLeft(rest).empty()) {
        fail(number, "hex list ends with \",\"");
        return std::nullopt;
      }
    }
    return out;
  }

  void valueLine(std::size_t number, std::string_view line) {
    if (result_.keys.empty()) return fail(number, "value before any key");
    if (result_.keys.back().remove) return fail(number, "value under a removed key");
    RegFileValue value;
    std::size_t pos = 0;
    if (line.front() == '@') {
      // The name stays empty, which is how the default value is stored.
      pos = 1;
    } else if (line.front() == '"') {
      auto name = quoted(number, line, pos);
      if (!name) return;
      // The default value thus has one spelling in the file, the same one the writer uses.
      if (name->empty()) return fail(number, "empty value name (use @)");
      if (name->size() > kMaxRegValueNameChars) return fail(number, "value name too long");
      value.name = std::move(*name);
    } else {
      return fail(number, "expected a key, a value or a comment");
    }
    if (pos >= line.size() || line[pos] != '=') return fail(number, "expected \"=\"");
    std::string_view data = line.substr(pos + 1);
    // The line's end is already trimmed, so a lone "-" is matched exactly. As a string it would be
    // in quotes.
    if (data == "-") {
      if (!allowRemovals_) return fail(number, "value removal outside an import");
      value.remove = true;
    } else if (!data.empty() && data.front() == '"') {
      std::size_t at = 0;
      auto text = quoted(number, data, at);
      if (!text) return;
      // quoted() leaves the position just past the closing quote, so anything but the end of the
      // line there is stray text.
      if (at != data.size()) return fail(number, "text after the closing quote");
      value.type = kRegSz;
      value.data = std::move(*text);
    } else if (data.substr(0, 6) == "dword:") {
      std::string_view digits = data.substr(6);
      // At most 8 digits, so the sum below fits in 32 bits without overflow.
      if (digits.empty() || digits.size() > 8) return fail(number, "a dword has 1 to 8 hex digits");
      uint32_t v = 0;
      for (char c : digits) {
        if (hexDigit(c) < 0) return fail(number, "bad dword digit");
        v = v * 16 + static_cast<uint32_t>(hexDigit(c));
      }
      value.type = kRegDword;
      // Stored low byte first: dword:0000002a becomes the bytes 2a 00 00 00.
      for (int i = 0; i < 4; ++i) value.data += static_cast<char>((v >> (8 * i)) & 0xff);
    } else if (data.substr(0, 4) == "hex:" || data.substr(0, 4) == "hex(") {
      std::size_t colon = data.find(':');
      DWORD type = kRegBinary;
      if (data[3] == '(') {
        auto close = data.find(')');
        // For "hex(2):" the bracket closes at 5 and the colon is at 6. A close at 4 means there is
        // no type between the brackets, and one past 12 means more than 8 digits, which would
        // overflow the type.
        if (close == std::string_view::npos || close + 1 != colon || close == 4 || close > 12)
          return fail(number, "bad hex(type)");
        type = 0;
        for (char c : data.substr(4, close - 4)) {
          if (hexDigit(c) < 0) return fail(number, "bad hex(type)");
          type = type * 16 + static_cast<DWORD>(hexDigit(c));
        }
      }
      auto bytes = hexList(number, data.substr(colon + 1));
      if (!bytes) return;
      value.type = type;
      // Strings given as hex hold UTF-16LE text and its zero; they are kept as UTF-8.
      value.data = type == kRegSz ? detail::reg::utf16LeToUtf8(*bytes) : std::move(*bytes);
      // The closing zero belongs to the hex form only. dataToApi() adds one back when the value is
      // read.
      if (type == kRegSz) {
        while (!value.data.empty() && value.data.back() == '\0') value.data.pop_back();
      }
    } else {
      return fail(number, "unknown value form");
    }
    // Needed again after the check in hexList(), since one 2-byte UTF-16 unit can become 3 bytes
    // of UTF-8. It is also the only size check for quoted strings.
    if (value.data.size() > kMaxRegValueBytes) return fail(number, "value too large");
    result_.keys.back().values.push_back(std::move(value));
  }

  bool allowRemovals_;
  // Views into the text given to the constructor.
  std::vector<std::string_view> lines_;
  // Index of the next line not yet read, shared by run() and hexList().
  std::size_t next_ = 0;
  bool failed_ = false;
  RegFileParse result_;
};

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Escapes exactly the two characters that quoted() can undo.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string hexBytes(std::string_view bytes) {
  std::string out;
  // Just enough for a comma, two digits and the closing zero.
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps a byte such as 0x80 from being widened as a negative number, which would
    // print as more than two digits.
    std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out;
}

std::string valueLine(const RegFileValue& v) {
  std::string out = v.name.empty() ? "@=" : quote(v.name) + "=";
  if (v.remove) return out + "-";
  char buf[32];
  if (v.type == kRegSz) {
    // A line break would end the line in the middle of the string, and there is no escape for it,
    // so such text is written as hex instead.
    if (!hasLineBreakOrZero(v.data)) return out + quote(v.data);
    std::string bytes = detail::reg::utf8ToUtf16Le(v.data);
    // Adds the string's closing zero as one UTF-16 unit. The parser takes it off again.
    bytes.append(2, '\0');
    return out + "hex(1):" + hexBytes(bytes);
  }
  // A value of this type with another length does not fit the dword form, so it falls through to
  // the hex form with its type, which keeps its bytes.
  if (v.type == kRegDword && v.data.size() == 4) {
    uint32_t d = 0;
    // Goes from the last byte to the first because the low byte is stored first: 2a 00 00 00
    // becomes 0000002a.
    for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    return out + buf;
  }
  if (v.type == kRegBinary) return out + "hex:" + hexBytes(v.data);
  // The type is written in hex because the parser reads it that way: type 11 becomes "hex(b):".
  std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
  return out + buf + hexBytes(v.data);
}

}  // namespace

RegFileParse parseRegText(std::string_view text, bool allowRemovals) {
  // Refused before the text is split into lines, so an oversized text costs no further work.
  if (text.size() > kMaxRegHiveBytes) {
    RegFileParse r;
    r.errorLine = 1;
    r.error = "line 1: text too large";
    return r;
  }
  return Parser(text, allowRemovals).run();
}

std::string formatRegText(const std::vector<RegFileKey>& keys) {
  std::string out(kHeader);
  out += "\n";
  for (const auto& key : keys) {
    // A key is written even when it has no values, as the line alone is what makes it exist when
    // the text is read back.
    out += "\n[";
    if (key.remove) out += '-';
    out += detail::reg::rootName(key.hive);
    // Names go out as they are, without escapes. This relies on them holding no backslash or line
    // break, which splitPath() sees to for keys made through the API.
    for (const auto& part : key.path) out += "\\" + part;
    out += "]\n";
    for (const auto& v : key.values) out += valueLine(v) + "\n";
  }
  return out;
}

namespace detail::reg {

std::string utf8ToUtf16Le(std::string_view utf8) {
  auto wide = bytesToWide(kCodePageUtf8, utf8);
  std::string out;
  // There is no way to report an error here, so text that cannot be converted gives an empty
  // string.
  if (!wide) return out;
  for (char16_t c : *wide) {
    // Low byte first. A character outside the 16-bit range arrives as two units and takes 4 bytes.
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string utf16LeToUtf8(std::string_view bytes) {
  std::u16string wide;
  // Two bytes make one unit: 41 00 becomes 0x0041. An odd last byte is ignored. The casts to
  // unsigned keep a low byte of 0x80 or more from spilling ones into the high half.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  (static_cast<unsigned char>(bytes[i + 1]) << 8));
  auto utf8 = wideToBytes(kCodePageUtf8, wide);
  return utf8 ? *utf8 : std::string();
}

Result<std::string> dataFromApi(DWORD type, std::string_view bytes) {
  if (type == kRegSz) {
    // All zeros at the end are dropped, so "abc" given with or without its closing zero is stored
    // alike. Data made up of zeros only becomes an empty string.
    auto end = bytes.find_last_not_of('\0');
    bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(0, end + 1);
    return ansiToUtf8(bytes);
  }
  // These types keep their zeros, since they separate the strings of a list, and are stored as
  // UTF-16LE bytes. Unlike plain strings, no closing zero is added or removed.
  if (type == kRegExpandSz || type == kRegMultiSz) {
    auto wide = bytesToWide(kCodePageAnsi, bytes);
    if (!wide) return Error{wide.error()};
    std::string out;
    for (char16_t c : *wide) {
      out += static_cast<char>(c & 0xff);
      out += static_cast<char>(c >> 8);
    }
    return out;
  }
  // Other types, numbers among them, are stored byte for byte.
  return std::string(bytes);
}

Result<std::string> dataToApi(DWORD type, std::string_view stored) {
  if (type == kRegSz) {
    auto ansi = utf8ToAnsi(stored);
    if (!ansi) return ansi;
    // Puts back the zero that dataFromApi() removed, so an empty string is reported with a size of
    // 1.
    return *ansi + std::string(1, '\0');
  }
  if (type == kRegExpandSz || type == kRegMultiSz) {
    std::u16string wide;
    for (std::size_t i = 0; i + 1 < stored.size(); i += 2)
      wide += static_cast<char16_t>(static_cast<unsigned char>(stored[i]) |
                                    (static_cast<unsigned char>(stored[i + 1]) << 8));
    // The zeros are part of the stored units and come out with the rest, so none is added here.
    return wideToBytes(kCodePageAnsi, wide);
  }
  return std::string(stored);
}

}  // namespace detail::reg
}  // namespace qz::plat
