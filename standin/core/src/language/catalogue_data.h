// The compiled language catalogues: one table per language, sorted by string number, generated
// from standin/lang/*.txt (make_catalogue.cmake). Texts are UTF-8; language.cpp converts them.
#pragma once

#include <span>

namespace qzv::core::language {

struct CatalogueEntry {
  int id;
  const char* text;
};

extern const std::span<const CatalogueEntry> kKoreanCatalogue;   // 1042
extern const std::span<const CatalogueEntry> kEnglishCatalogue;  // 1033, and every other language

}  // namespace qzv::core::language
