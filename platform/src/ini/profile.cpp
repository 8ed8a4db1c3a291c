// Private-profile INI files; see qz/plat/ini.h.
#include <cerrno>
#include <cstdint>

#include "fs/hostfile.h"
#include "qz/plat/fs.h"
#include "qz/plat/ini.h"
#include "qz/plat/path.h"

namespace qz::plat {
namespace {

// No "\n" here, because the lines are already split at it.
constexpr std::string_view kBlanks = " \t\r\v\f";

// The result is a view into s, so it lives only as long as the text behind it.
std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string_view trimRight(std::string_view s) {
  auto last = s.find_last_not_of(kBlanks);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// Takes off one matching pair only: 'a' in single quotes becomes a, while a lone quote or two
// different ones stay.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The write functions refuse such text, since a break inside a name or value would turn into extra
// lines of the file.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One line of the file with the ending it had ("" for a last line without one).
struct Line {
  // Text and ending are kept apart so that untouched lines are written back byte for byte, even in
  // a file with mixed endings.
  std::string text;
  std::string eol;
};

enum class Kind { Other, Section, Entry };

// Both views point into the text given to classify, so they must not be used after that line is
// changed or removed.
struct Classified {
  Kind kind = Kind::Other;
  std::string_view name;                  // section or key name, trimmed
  std::optional<std::string_view> value;  // the text after "=", trimmed; none without "="
};

// "k = a=b" gives the name "k" and the value "a=b", as the first "=" splits. "k=" has an empty
// value, which differs from "k" with none. A header runs to its last "]", and one without "]"
// still counts as a section.
Classified classify(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || t.front() == ';') return {};
  if (t.front() == '[') {
    std::string_view inner = t.substr(1);
    auto close = inner.rfind(']');
    if (close != std::string_view::npos) inner = inner.substr(0, close);
    return {Kind::Section, trim(inner), std::nullopt};
  }
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return {Kind::Entry, t, std::nullopt};
  return {Kind::Entry, trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

struct SectionSpan {
  std::size_t header;  // index of the "[name]" line
  std::size_t end;     // one past its last line (the next header or the end of the file)
};

// Holds the file as a list of lines and classifies them afresh on each search. Spans and key
// positions are plain indexes into that list, so an insert or erase before or inside a span makes
// them stale.
class Profile {
 public:
  // "a\r\nb" becomes "a" with "\r\n" and "b" with no ending. The first ending found is used for
  // lines added later; a file without one gets "\r\n".
  explicit Profile(std::string_view bytes) {
    std::size_t start = 0;
    while (start < bytes.size()) {
      auto nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) {
        lines_.push_back({std::string(bytes.substr(start)), ""});
        break;
      }
      // The nl > start test keeps an empty line from looking at the byte before it, which at the
      // start of the file does not exist.
      const bool crlf = nl > start && bytes[nl - 1] == '\r';
      lines_.push_back({std::string(bytes.substr(start, nl - start - (crlf ? 1 : 0))),
                        crlf ? "\r\n" : "\n"});
      if (eol_.empty()) eol_ = lines_.back().eol;
      start = nl + 1;
    }
    if (eol_.empty()) eol_ = "\r\n";
  }

  std::string serialise() const {
    std::string out;
    for (const auto& line : lines_) out += line.text + line.eol;
    return out;
  }

  // Every section (or every section of that name) in file order.
  std::vector<SectionSpan> sections(std::optional<std::string_view> name = std::nullopt) const {
    std::vector<SectionSpan> all;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (classify(lines_[i].text).kind != Kind::Section) continue;
      // Each header closes the span before it, and the last span runs to the end of the file.
      // Lines above the first header belong to no section.
      if (!all.empty()) all.back().end = i;
      all.push_back({i, lines_.size()});
    }
    if (!name) return all;
    std::vector<SectionSpan> named;
    for (const auto& span : all)
      if (equalsIgnoreCase(classify(lines_[span.header].text).name, trim(*name)))
        named.push_back(span);
    return named;
  }

  // The first section of that name, the only one Windows reads.
  std::optional<SectionSpan> firstSection(std::string_view name) const {
    auto all = sections(name);
    if (all.empty()) return std::nullopt;
    return all.front();
  }

  // Index of the first line in the span holding that key.
  std::optional<std::size_t> findKey(const SectionSpan& span, std::string_view key) const {
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
      Classified c = classify(lines_[i].text);
      if (c.kind == Kind::Entry && equalsIgnoreCase(c.name, trim(key))) return i;
    }
    return std::nullopt;
  }

  // One past the section's last non-blank line: where new entries go.
  std::size_t bodyEnd(const SectionSpan& span) const {
    // With the header at 0, "a=1" at 1, a blank at 2 and the next header at 3, the result is 2, so
    // new entries go above the blank line. Comments count as content; a section without any gives
    // the line after its header.
    std::size_t end = span.header + 1;
    for (std::size_t i = span.header + 1; i < span.end; ++i)
      if (!trim(lines_[i].text).empty()) end = i + 1;
    return end;
  }

  void insert(std::size_t at, const std::vector<std::string>& texts) {
    // A last line without an ending gets one first; otherwise "a=1" and a new "[x]" would run
    // together as "a=1[x]".
    if (at > 0 && lines_[at - 1].eol.empty()) lines_[at - 1].eol = eol_;
    std::vector<Line> added;
    for (const auto& t : texts) added.push_back({t, eol_});
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  }

  void erase(std::size_t from, std::size_t to) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(from),
                 lines_.begin() + static_cast<std::ptrdiff_t>(to));
  }

  // Removes every section of that name; false when there was none.
  bool eraseSections(std::string_view name) {
    auto spans = sections(name);
    // Goes from the last span to the first, because erasing one shifts the indexes of all later
    // lines but not of earlier ones.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) erase(it->header, it->end);
    return !spans.empty();
  }

  const std::vector<Line>& lines() const { return lines_; }
  std::vector<Line>& lines() { return lines_; }

 private:
  std::vector<Line> lines_;
  std::string eol_;
};

// Reads a profile for the read functions; a missing or unreadable file is an empty one (with
// the reason as the last error).
Profile loadForReading(std::string_view file) {
  auto host = toHostPath(file);
  if (!host) {
    setLastError(host.error());
    return Profile("");
  }
  auto bytes = detail::readHostFile(*host, kProfileMaxFileBytes);
  // Profile copies the text into its own lines, so bytes may go away on return.
  return Profile(bytes ? std::string_view(*bytes) : std::string_view());
}

// What a double-zero list buffer of bufferSize bytes holds, up to the count Windows returns.
std::string packList(const std::vector<std::string>& entries, DWORD bufferSize) {
  std::string all;
  for (const auto& e : entries) {
    all += e;
    all += '\0';
  }
  // The extra 1 is the closing zero, which is not part of the returned text. Entries "a" and "bc"
  // make 5 characters and need a buffer of 6; a buffer of 5 gets the first 3, leaving room for two
  // zeros.
  if (all.size() + 1 <= bufferSize) return all;
  // Without this, the unsigned bufferSize - 2 below would wrap to a huge count.
  if (bufferSize < 2) return {};
  return all.substr(0, bufferSize - 2);
}

std::string cutValue(std::string_view value, DWORD bufferSize) {
  // Zero is handled apart because bufferSize - 1 would wrap. Otherwise one place is kept for the
  // closing zero: "hello" with a size of 4 gives "hel".
  if (bufferSize == 0) return {};
  return std::string(value.substr(0, bufferSize - 1));
}

// Reads the file under its lock, lets change() edit it, and replaces the file when it changed.
template <typename Change>
Status rewrite(std::string_view file, Change change) {
  auto host = toHostPath(file);
  if (!host) return detail::fail(host.error());
  // The lock sits on a separate file because replaceHostFile renames a new file into place: a lock
  // on the profile itself would stay with the old inode. It is held until the function returns, so
  // reading, changing and replacing form one step for all who take it.
  auto lock = detail::HostFileLock::acquire(*host + ".lock");
  if (!lock) return Error{lock.error()};
  std::string bytes;
  if (auto read = detail::readHostFile(*host, kProfileMaxFileBytes); read) {
    bytes = std::move(*read);
  } else if (read.error() != QZ_ERROR_FILE_NOT_FOUND) {
    return Error{read.error()};
  }
  Profile profile(bytes);
  // change() returns false when it altered nothing, and the file is then left alone.
  if (!change(profile)) return Done{};
  return detail::replaceHostFile(*host, profile.serialise());
}

}  // namespace

std::string readProfileString(std::string_view file, std::string_view section,
                              std::string_view key, std::string_view defaultValue,
                              DWORD bufferSize) {
  const Profile profile = loadForReading(file);
  if (auto span = profile.firstSection(section)) {
    if (auto at = profile.findKey(*span, key)) {
      Classified c = classify(profile.lines()[*at].text);
      // Quotes come off before the cut, so they take up no buffer space. A key line without "="
      // falls through to the default.
      if (c.value) return cutValue(unquote(*c.value), bufferSize);
    }
  }
  // This replaces whatever error loadForReading or the file read left behind.
  setLastError(QZ_ERROR_FILE_NOT_FOUND);
  // The default loses only its trailing blanks; leading blanks and quotes stay.
  return cutValue(trimRight(defaultValue), bufferSize);
}

std::string readProfileKeyNames(std::string_view file, std::string_view section,
                                DWORD bufferSize) {
  const Profile profile = loadForReading(file);
  std::vector<std::string> names;
  if (auto span = profile.firstSection(section)) {
    for (std::size_t i = span->header + 1; i < span->end; ++i) {
      Classified c = classify(profile.lines()[i].text);
      // Lines without "=" are left out here, while readProfileSection returns them.
      if (c.kind == Kind::Entry && c.value) names.emplace_back(c.name);
    }
  }
  return packList(names, bufferSize);
}

std::string readProfileSectionNames(std::string_view file, DWORD bufferSize) {
  const Profile profile = loadForReading(file);
  std::vector<std::string> names;
  // A section name that occurs twice in the file is listed twice.
  for (const auto& span : profile.sections())
    names.emplace_back(classify(profile.lines()[span.header].text).name);
  return packList(names, bufferSize);
}

std::string readProfileSection(std::string_view file, std::string_view section,
                               DWORD bufferSize) {
  const Profile profile = loadForReading(file);
  std::vector<std::string> entries;
  if (auto span = profile.firstSection(section)) {
    for (std::size_t i = span->header + 1; i < span->end; ++i) {
      Classified c = classify(profile.lines()[i].text);
      if (c.kind != Kind::Entry) continue;
      std::string entry(c.name);
      // Blanks around "=" are dropped but quotes stay, unlike in readProfileString.
      if (c.value) entry += "=" + std::string(*c.value);
      entries.push_back(std::move(entry));
    }
  }
  return packList(entries, bufferSize);
}

// Reads as many digits as it can: "12abc" gives 12, "0x1F" gives 31 and "abc" gives 0, not the
// default. "-5" gives 4294967291, the unsigned form of -5.
UINT readProfileInt(std::string_view file, std::string_view section, std::string_view key,
                    int defaultValue) {
  const std::string text = readProfileString(file, section, key, "", kProfileBufferSize);
  // A missing key and an empty value look the same here, so both give the default.
  if (text.empty()) return static_cast<UINT>(defaultValue);
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // "0x" alone is too short for this branch and is read as decimal, giving 0.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint32_t value = 0;
  for (char ch : s) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
    else if (base == 16 && ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
    else if (base == 16 && ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
    else break;
    value = value * base + digit;  // wraps as the 32-bit Windows value does
  }
  return negative ? 0u - value : value;
}

Status writeProfileString(std::string_view file, std::string_view section,
                          std::optional<std::string_view> key,
                          std::optional<std::string_view> value) {
  if (hasLineBreak(section) || (key && hasLineBreak(*key)) || (value && hasLineBreak(*value)))
    return detail::fail(QZ_ERROR_INVALID_PARAMETER);
  return rewrite(file, [&](Profile& profile) {
    // Without a key the value is ignored and every section of that name goes; the paths below
    // touch only the first one.
    if (!key) return profile.eraseSections(section);
    auto span = profile.firstSection(section);
    if (!value) {
      if (!span) return false;
      auto at = profile.findKey(*span, *key);
      if (!at) return false;
      profile.erase(*at, *at + 1);
      return true;
    }
    if (!span) {
      profile.insert(profile.lines().size(), {"[" + std::string(trim(section)) + "]",
                                              std::string(trim(*key)) + "=" + std::string(*value)});
      return true;
    }
    if (auto at = profile.findKey(*span, *key)) {
      auto& line = profile.lines()[*at];
      // Built in full before line.text is assigned, since the name is a view into it. The file's
      // own spelling of the key is kept: setting "key" to 2 turns "Key = 1" into "Key=2".
      std::string replaced = std::string(classify(line.text).name) + "=" + std::string(*value);
      // An identical line means no change, which spares the whole replacement of the file.
      if (line.text == replaced) return false;
      line.text = std::move(replaced);
      return true;
    }
    profile.insert(profile.bodyEnd(*span), {std::string(trim(*key)) + "=" + std::string(*value)});
    return true;
  });
}

Status writeProfileSection(std::string_view file, std::string_view section,
                           std::optional<std::string_view> entries) {
  if (hasLineBreak(section) || (entries && hasLineBreak(*entries)))
    return detail::fail(QZ_ERROR_INVALID_PARAMETER);
  return rewrite(file, [&](Profile& profile) {
    // No entries at all removes the sections, while an empty list keeps the header and clears its
    // body.
    if (!entries) return profile.eraseSections(section);
    const std::vector<std::string> body = splitZeroList(*entries);
    if (auto span = profile.firstSection(section)) {
      const std::size_t end = profile.bodyEnd(*span);
      // Comments in the body go too, but blank lines before the next header stay. The header index
      // is still valid afterwards because only later lines move.
      profile.erase(span->header + 1, end);
      profile.insert(span->header + 1, body);
      return true;
    }
    std::vector<std::string> added{"[" + std::string(trim(section)) + "]"};
    added.insert(added.end(), body.begin(), body.end());
    profile.insert(profile.lines().size(), added);
    return true;
  });
}

// "a=1\0b=2\0\0" gives two entries. The first empty entry ends the list, so anything after a
// double zero is ignored; the last entry may lack its zero.
std::vector<std::string> splitZeroList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    auto zero = list.find('\0', start);
    std::string_view entry =
        list.substr(start, zero == std::string_view::npos ? std::string_view::npos : zero - start);
    if (entry.empty()) break;
    out.emplace_back(entry);
    if (zero == std::string_view::npos) break;
    start = zero + 1;
  }
  return out;
}

}  // namespace qz::plat
