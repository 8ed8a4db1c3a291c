// Language texts: the process's language number, catalogue look-up, and the texts converted to
// the system ANSI code page (VRQZ_GetLanguage, VRQZ_SetLanguage, VRQZ_LoadString,
// FreeQzvLangLibrary of OlvanePKIX_v4.dll).
#include "qzv/core/language.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "language/catalogue_data.h"
#include "qz/plat/codepage.h"
#include "qz/plat/dialog.h"
#include "qz/plat/env.h"
#include "qzv/core/api.h"
#include "qzv/language.h"

namespace qzv::core::language {
namespace {

// Korean in every sublanguage: the primary language bits of a language id.
constexpr int kPrimaryLanguageMask = 0x3FF;
constexpr int kPrimaryKorean = 0x12;

// Converted catalogues kept at once: (catalogue, code page) pairs. A process uses one ANSI page,
// so more than a few means tests switching pages; then the oldest go.
constexpr std::size_t kMaxConvertedSets = 4;

std::atomic<int> gLanguage{0};

struct ConvertedSet {
  int catalogue;
  UINT codePage;
  std::vector<std::string> texts;  // in catalogue order
};

std::mutex gConvertedMutex;
std::vector<ConvertedSet> gConverted;  // guarded by gConvertedMutex

std::span<const CatalogueEntry> catalogueTable(int catalogue) {
  return catalogue == kKorean ? kKoreanCatalogue : kEnglishCatalogue;
}

// Index of `id` in a catalogue sorted by number.
std::optional<std::size_t> indexOf(std::span<const CatalogueEntry> table, int id) {
  auto it = std::lower_bound(table.begin(), table.end(), id,
                             [](const CatalogueEntry& e, int value) { return e.id < value; });
  if (it == table.end() || it->id != id) return std::nullopt;
  return static_cast<std::size_t>(it - table.begin());
}

std::optional<int> parseLanguageId(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 0);  // decimal, or hexadecimal with "0x"
  if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
  if (value < 1 || value > kMaxLanguageId) return std::nullopt;
  return static_cast<int>(value);
}

// The set for (catalogue, page), converting the whole catalogue on first use. Caller holds the
// mutex. Nothing when the page has no converter.
const ConvertedSet* convertedSet(int catalogue, UINT codePage) {
  for (const ConvertedSet& set : gConverted) {
    if (set.catalogue == catalogue && set.codePage == codePage) return &set;
  }
  ConvertedSet set{catalogue, codePage, {}};
  auto table = catalogueTable(catalogue);
  set.texts.reserve(table.size());
  for (const CatalogueEntry& entry : table) {
    auto ansi = qz::plat::utf8ToAnsi(entry.text);
    if (!ansi) return nullptr;
    set.texts.push_back(std::move(*ansi));
  }
  if (gConverted.size() >= kMaxConvertedSets) gConverted.erase(gConverted.begin());
  gConverted.push_back(std::move(set));
  return &gConverted.back();
}

}  // namespace

int current() { return gLanguage.load(); }

int setCurrent(int language) {
  if (language < 0 || language > kMaxLanguageId) return QZV_LANG_ERR_ARGUMENT;
  gLanguage.store(language);
  return 0;
}

int systemDefault() {
  if (auto value = qz::plat::getEnv("QZ_LANGID")) {
    if (auto id = parseLanguageId(*value)) return *id;
  }
  return kEnglish;
}

int catalogueOf(int language) {
  if (language == 0) language = current();
  if (language == 0) language = systemDefault();
  if (language > 0 && language <= kMaxLanguageId &&
      (language & kPrimaryLanguageMask) == kPrimaryKorean) {
    return kKorean;
  }
  return kEnglish;
}

std::optional<std::string_view> utf8Text(int language, int id) {
  auto table = catalogueTable(catalogueOf(language));
  auto index = indexOf(table, id);
  if (!index) return std::nullopt;
  return std::string_view(table[*index].text);
}

int ansiText(int language, int id, std::string& out) {
  int catalogue = catalogueOf(language);
  auto index = indexOf(catalogueTable(catalogue), id);
  if (!index) return QZV_LANG_ERR_UNKNOWN_STRING;
  std::lock_guard lock(gConvertedMutex);
  const ConvertedSet* set = convertedSet(catalogue, qz::plat::ansiCodePage());
  if (!set) return QZV_LANG_ERR_CONVERSION;
  out = set->texts[*index];
  return 0;
}

void releaseConverted() {
  std::lock_guard lock(gConvertedMutex);
  gConverted.clear();
}

}  // namespace qzv::core::language

namespace {

// How many bytes of `text` fit into `capacity` without cutting a character in two: a double-byte
// character of the ANSI page, or a UTF-8 sequence when the ANSI page is UTF-8.
std::size_t wholeCharacters(std::string_view text, std::size_t capacity) {
  if (text.size() <= capacity) return text.size();
  if (qz::plat::ansiCodePage() == qz::plat::kCodePageUtf8) {
    std::size_t cut = capacity;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
  }
  std::size_t used = 0;
  while (used < text.size()) {
    std::size_t step =
        qz::plat::isLeadByte(qz::plat::kCodePageAnsi, static_cast<unsigned char>(text[used])) &&
                used + 1 < text.size()
            ? 2
            : 1;
    if (used + step > capacity) break;
    used += step;
  }
  return used;
}

}  // namespace

QZV_API int qzv_VRQZ_GetLanguage(void) { return qzv::core::language::current(); }
QZV_SAME_SIGNATURE(VRQZ_GetLanguage);

QZV_API int qzv_VRQZ_SetLanguage(int language) {
  return qzv::core::language::setCurrent(language);
}
QZV_SAME_SIGNATURE(VRQZ_SetLanguage);

QZV_API int qzv_VRQZ_LoadString(int language, HWND window, int stringId, int control,
                                char* buffer, int size) {
  if (!buffer || size < 1) return QZV_LANG_ERR_ARGUMENT;
  buffer[0] = '\0';
  std::string text;
  int rc = qzv::core::language::ansiText(language, stringId, text);
  if (rc != 0) return rc;
  std::size_t n = wholeCharacters(text, static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  if (window && control != 0 && !qz::plat::setDialogItemText(window, control, text)) {
    return QZV_LANG_ERR_CONTROL;
  }
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_LoadString);

QZV_API void qzv_FreeQzvLangLibrary(void) { qzv::core::language::releaseConverted(); }
QZV_SAME_SIGNATURE(FreeQzvLangLibrary);
