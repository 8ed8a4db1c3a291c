// The common method skeleton of the file control; see qz/filectl/skeleton.h.
#include "qz/filectl/skeleton.h"

#include <optional>

#include "qz/filectl/errors.h"
#include "qz/filectl/text.h"
#include "qz/plat/codepage.h"
#include "qz/plat/secret.h"

namespace qz::filectl {
namespace {

// A script text as the members see it: nothing for null. Copies of the texts wipe themselves
// (some are secrets).
std::optional<plat::SecretU16String> scriptText(const com::Variant& given) {
  // Resolve by-reference arguments first, so the switch below sees the type of the value itself.
  com::Variant v;
  if (com::failed(v.copyIndirect(given))) return std::nullopt;
  switch (v.type()) {
    case com::kVT_NULL:
    case com::kVT_EMPTY:
    case com::kVT_ERROR:
      return std::nullopt;
    case com::kVT_BSTR:
      if (v.bstr().isNull()) return std::nullopt;
      break;
    default: {
      com::Variant asText;
      if (com::failed(com::changeType(asText, v, com::kVT_BSTR))) return std::nullopt;
      v = std::move(asText);
      if (v.bstr().isNull()) return std::nullopt;
    }
  }
  std::u16string_view text = v.bstr().view();
  // The text ends at its first NUL, as a C string would: the five units "ab", NUL, "cd" give "ab".
  // A text that starts with NUL becomes present but empty, which differs from null in the presence
  // check.
  const std::size_t nul = text.find(u'\0');
  if (nul != std::u16string_view::npos) text = text.substr(0, nul);
  return plat::SecretU16String(text);
}

}  // namespace

CallArgs::~CallArgs() {
  // The secret flag is set before any conversion, so bytes already converted are wiped even when a
  // later argument made runSkeleton return an error.
  for (CallArg& a : args_)
    if (a.secret) plat::secureWipe(a.bytes);
}

int runSkeleton(const MemberSpec& spec, std::span<com::Variant> args,
                const PageCodePage& pageCodePage, CallArgs& out) {
  const std::size_t n = spec.args.size();
  std::vector<std::optional<plat::SecretU16String>> texts(n);
  auto& result = out.all();
  result.assign(n, CallArg{});

  // Arguments the caller left out at the end are not visited: they keep the CallArg defaults and,
  // for texts, count as absent.
  for (std::size_t i = 0; i < n && i < args.size(); ++i) {
    const ArgSpec& a = spec.args[i];
    result[i].secret = a.secret;
    if (a.type == ArgType::Int) {
      com::Variant number;
      // A value that does not convert to a 32-bit integer is no error here; the default value
      // stays and the argument still counts as present.
      if (com::succeeded(com::changeType(number, args[i], com::kVT_I4))) result[i].value = number.i4();
      result[i].present = true;
    } else {
      texts[i] = scriptText(args[i]);
      result[i].present = texts[i].has_value();
    }
  }

  // Walks the texts in declared order, so the first missing one ends the call. An empty text
  // satisfies requireAnyText, since only null counts as absent there.
  auto presence = [&]() -> int {
    bool anyText = false, anyPresent = false;
    for (std::size_t i = 0; i < n; ++i) {
      const ArgSpec& a = spec.args[i];
      if (a.type != ArgType::Text) continue;
      anyText = true;
      anyPresent = anyPresent || texts[i].has_value();
      if (a.presence == Presence::Optional) continue;
      if (!texts[i]) return kErrInputNull;
      if (a.presence == Presence::RequiredNonEmpty && texts[i]->empty()) return kErrInputNull;
    }
    if (spec.requireAnyText && anyText && !anyPresent) return kErrInputNull;
    return 0;
  };
  // Limits count UTF-16 units before conversion, and 0 means no limit. An absent text passes,
  // leaving its absence to the presence check.
  auto lengths = [&]() -> int {
    for (std::size_t i = 0; i < n; ++i) {
      const ArgSpec& a = spec.args[i];
      if (a.type == ArgType::Int) {
        if (a.positive && result[i].value <= 0) return kErrInputBigParam;
        continue;
      }
      if (a.maxChars != 0 && texts[i] && texts[i]->size() > a.maxChars) return kErrInputBigParam;
    }
    return 0;
  };

  // The order decides which code the caller gets when both checks would fail: one overlong text
  // and one missing text give kErrInputBigParam with LengthFirst, else kErrInputNull.
  if (spec.order == CheckOrder::LengthFirst) {
    if (const int r = lengths()) return r;
    if (const int r = presence()) return r;
  } else {
    if (const int r = presence()) return r;
    if (const int r = lengths()) return r;
  }

  // The page is asked at most once per call, and only if some conversion needs it. A result of -1
  // is remembered too.
  std::optional<int> page;
  auto pageOnce = [&]() {
    if (!page) page = pageCodePage ? pageCodePage() : -1;
    return *page;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const ArgSpec& a = spec.args[i];
    if (a.type != ArgType::Text || !texts[i]) continue;
    UINT codePage = plat::kCodePageAnsi;
    switch (a.conversion) {
      case Conversion::Ansi:
        break;
      case Conversion::Page:
        codePage = pageConversionCodePage(pageOnce());
        break;
      case Conversion::PagePath:
        // A UTF-8 page is the exception for paths: they go out in the primary fallback code page
        // instead, while other pages convert as usual.
        codePage = pageOnce() == static_cast<int>(plat::kCodePageUtf8)
                       ? kFallbackPagePrimary
                       : pageConversionCodePage(pageOnce());
        break;
      case Conversion::PageOrExplicit: {
        // Integers were all read in the first loop, so the code page argument may stand after the
        // text that uses it. Zero, or an index outside the list, falls back to the page.
        const int explicitPage =
            a.codePageArg >= 0 && static_cast<std::size_t>(a.codePageArg) < n
                ? result[static_cast<std::size_t>(a.codePageArg)].value
                : 0;
        codePage = explicitPage != 0 ? static_cast<UINT>(explicitPage)
                                     : pageConversionCodePage(pageOnce());
        break;
      }
    }
    Converted c = qz_VR_ToMultiCharWithCP(codePage, *texts[i]);
    if (!c.ok()) return c.error;
    result[i].bytes = std::move(c.bytes);
    // The byte limit can only be checked now, because one unit may become several bytes: three
    // Hangul syllables are 3 units but 9 bytes in UTF-8.
    if (a.maxBytes != 0 && result[i].bytes.size() > a.maxBytes) return kErrInputBigParam;
  }
  return 0;
}

}  // namespace qz::filectl
