cmake_minimum_required(VERSION 3.25)
# Run with cmake -P: turns the language texts into the C++ table the core compiles.
#
#   cmake -DLANG_DIR=<standin/lang> -DOUT=<file.cpp> [-DCHECK=<committed file.cpp>] -P make_catalogue.cmake
#
# LANG_DIR holds 1042.txt (Korean) and 1033.txt (English), UTF-8, one text per line:
# "<number><TAB><text>", numbers strictly ascending, the same numbers in both files; "\n", "\t" and
# "\\" are the only escapes; lines starting with "#" and empty lines are skipped. The escapes are
# those of a C++ string literal, so they pass through unchanged and only '"' needs quoting.
# With CHECK, OUT is written and compared with CHECK, and the run fails when they differ: the
# committed table is then out of date with the texts.

if(NOT LANG_DIR OR NOT OUT)
  message(FATAL_ERROR "make_catalogue.cmake: LANG_DIR and OUT are required")
endif()

# CMake lists split at ';' and treat brackets specially; both may appear in texts, so they travel
# as control characters until a line has been taken apart.
string(ASCII 1 kSemicolon)
string(ASCII 2 kOpenBracket)
string(ASCII 3 kCloseBracket)

# Reads one language file into <prefix>_ids (list) and <prefix>_entries (C++ initialiser lines).
function(read_language file prefix)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file}: missing")
  endif()
  file(READ "${file}" content)
  string(FIND "${content}" "\r" cr)
  if(NOT cr EQUAL -1)
    message(FATAL_ERROR "${file}: carriage returns are not allowed")
  endif()
  string(REPLACE ";" "${kSemicolon}" content "${content}")
  string(REPLACE "[" "${kOpenBracket}" content "${content}")
  string(REPLACE "]" "${kCloseBracket}" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")

  set(ids "")
  set(entries "")
  set(previous -1)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^([0-9]+)\t(.+)$")
      message(FATAL_ERROR "${file}:${number}: expected '<number><TAB><text>'")
    endif()
    set(id "${CMAKE_MATCH_1}")
    set(text "${CMAKE_MATCH_2}")
    if(id GREATER 65535 OR NOT id GREATER previous)
      message(FATAL_ERROR "${file}:${number}: number ${id} is out of order, repeated or too large")
    endif()
    set(previous ${id})
    string(FIND "${text}" "\t" tab)
    if(NOT tab EQUAL -1)
      message(FATAL_ERROR "${file}:${number}: a tab inside a text must be written as \\t")
    endif()
    # Only \n, \t and \\ are escapes; any other backslash is a mistake in the text.
    string(REPLACE "\\\\" "" bare "${text}")
    string(REPLACE "\\n" "" bare "${bare}")
    string(REPLACE "\\t" "" bare "${bare}")
    string(FIND "${bare}" "\\" stray)
    if(NOT stray EQUAL -1)
      message(FATAL_ERROR "${file}:${number}: unknown escape (only \\n, \\t and \\\\ are allowed)")
    endif()
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "${kSemicolon}" ";" text "${text}")
    string(REPLACE "${kOpenBracket}" "[" text "${text}")
    string(REPLACE "${kCloseBracket}" "]" text "${text}")
    list(APPEND ids ${id})
    string(APPEND entries "    {${id}, \"${text}\"},\n")
  endforeach()
  if(NOT ids)
    message(FATAL_ERROR "${file}: no texts")
  endif()
  set(${prefix}_ids "${ids}" PARENT_SCOPE)
  set(${prefix}_entries "${entries}" PARENT_SCOPE)
endfunction()

read_language("${LANG_DIR}/1042.txt" korean)
read_language("${LANG_DIR}/1033.txt" english)
if(NOT korean_ids STREQUAL english_ids)
  foreach(id IN LISTS korean_ids)
    if(NOT id IN_LIST english_ids)
      message(SEND_ERROR "${id} has a Korean text but no English one")
    endif()
  endforeach()
  foreach(id IN LISTS english_ids)
    if(NOT id IN_LIST korean_ids)
      message(SEND_ERROR "${id} has an English text but no Korean one")
    endif()
  endforeach()
  message(FATAL_ERROR "1042.txt and 1033.txt must hold the same numbers")
endif()

set(source "// Generated from standin/lang/1042.txt and 1033.txt by standin/lang/make_catalogue.cmake.
// Edit the texts there and regenerate (ninja qzv_lang_catalogue); a test fails while this file
// and the texts disagree.
#include \"language/catalogue_data.h\"

namespace qzv::core::language {
namespace {

constexpr CatalogueEntry kKorean[] = {
${korean_entries}};

constexpr CatalogueEntry kEnglish[] = {
${english_entries}};

}  // namespace

const std::span<const CatalogueEntry> kKoreanCatalogue{kKorean};
const std::span<const CatalogueEntry> kEnglishCatalogue{kEnglish};

}  // namespace qzv::core::language
")

if(CHECK)
  file(WRITE "${OUT}" "${source}")
  file(READ "${CHECK}" committed)
  if(NOT committed STREQUAL source)
    message(FATAL_ERROR "${CHECK} does not match the texts in ${LANG_DIR}; regenerate it with "
                        "'ninja qzv_lang_catalogue'")
  endif()
else()
  # Rewrite only on change, so a regeneration without edits rebuilds nothing.
  set(existing "")
  if(EXISTS "${OUT}")
    file(READ "${OUT}" existing)
  endif()
  if(NOT existing STREQUAL source)
    file(WRITE "${OUT}" "${source}")
  endif()
endif()
