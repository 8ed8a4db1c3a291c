# qz_add_module(): builds a library or program of the suite under its system file name.
#
#   qz_add_module(<target> SHARED|PROGRAM
#                 FILE_NAME <name.dll|name.exe>
#                 SOURCES <files...>
#                 [EXPORTS <exports.def>...]       names and ordinals; the only exported symbols
#                 [FILE_VERSION a.b.c.d] [PRODUCT_VERSION a.b.c.d]
#                 [TRANSLATIONS 0412:04b5 ...]      language:codepage pairs of the version block
#                 [STRINGS Key=Value ...]           string table of the version block
#                 [LINK <libs...>]
#                 [FORWARD_PREFIX <prefix>]         every export is a thunk to <prefix><name> in a
#                                                   linked library (thin stand-in modules)
#                 [OUTPUT_DIR <dir>]                default: the package folder)
#                 [SELF_REGISTER]                   an in-process server: staging runs its
#                                                   DllRegisterServer (listed in selfreg.list)
#
# What every suite file gets:
#   - the file name as given (ELF files named "Sesmond.exe", "QzvUtil.dll"), SONAME = file name,
#     no SOVERSION;
#   - RUNPATH "$ORIGIN" plus the platform library folder, used in the build tree as well, so a
#     staged or installed copy never loads suite files from the build tree;
#   - hidden visibility; QZ_EXPORT marks what exports.def lists; a version script generated from
#     exports.def ends with "local: *;" (otherwise unique symbols keep dlclose from unloading);
#   - an ordinal table QZ_ORDINALS generated from the same exports.def;
#   - -Wl,-Bsymbolic, so a module's own functions bind inside the module;
#   - a version block (file version, product version, translations, string table) in the ELF
#     section ".qzversion".

set(QZ_MODULE_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(QZ_DEFAULT_FILE_VERSION "${PROJECT_VERSION}.0")

# RUNPATH of every suite file and of the platform libraries.
function(qz_apply_runpath target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "\$ORIGIN;${QZ_PLATFORM_LIBDIR}")
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
endfunction()

# Platform libraries (libqzplat.so, later the stand-in core): plain shared objects in the platform
# library folder, SONAME = file name, no SOVERSION.
function(qz_add_platform_library target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${ARG_OUTPUT_NAME}"
    LIBRARY_OUTPUT_DIRECTORY "${QZ_PLATFORM_LIBDIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  qz_apply_runpath(${target})
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  qz_target_warnings(${target})
endfunction()

# "a.b.c.d" -> "{a, b, c, d}" for the generated version source.
function(_qz_version_initializer out version)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts n)
  if(NOT n EQUAL 4)
    message(FATAL_ERROR "version '${version}' must have four numbers")
  endif()
  string(REPLACE ";" ", " joined "${parts}")
  set(${out} "{${joined}}" PARENT_SCOPE)
endfunction()

# Writes the source file that places the version block in the ".qzversion" section.
function(_qz_generate_version_source target file_name out_source)
  cmake_parse_arguments(ARG "" "FILE_VERSION;PRODUCT_VERSION" "TRANSLATIONS;STRINGS" ${ARGN})
  if(NOT ARG_FILE_VERSION)
    set(ARG_FILE_VERSION "${QZ_DEFAULT_FILE_VERSION}")
  endif()
  if(NOT ARG_PRODUCT_VERSION)
    set(ARG_PRODUCT_VERSION "${ARG_FILE_VERSION}")
  endif()
  if(NOT ARG_TRANSLATIONS)
    set(ARG_TRANSLATIONS "0412:04b5" "0409:04b0")
  endif()
  _qz_version_initializer(file_init "${ARG_FILE_VERSION}")
  _qz_version_initializer(product_init "${ARG_PRODUCT_VERSION}")

  set(translations "")
  foreach(pair IN LISTS ARG_TRANSLATIONS)
    string(REPLACE ":" ";" lc "${pair}")
    list(GET lc 0 lang)
    list(GET lc 1 cp)
    string(APPEND translations "    {0x${lang}, 0x${cp}},\n")
  endforeach()

  # Standard strings first; STRINGS may override or add.
  set(keys CompanyName FileDescription FileVersion InternalName LegalCopyright OriginalFilename
      ProductName ProductVersion)
  string(REPLACE "." ", " file_commas "${ARG_FILE_VERSION}")
  string(REPLACE "." ", " product_commas "${ARG_PRODUCT_VERSION}")
  get_filename_component(internal "${file_name}" NAME_WE)
  set(val_CompanyName "Varentis")
  set(val_FileDescription "${internal}")
  set(val_FileVersion "${file_commas}")
  set(val_InternalName "${internal}")
  set(val_LegalCopyright "Copyright (C) Varentis")
  set(val_OriginalFilename "${file_name}")
  set(val_ProductName "Qorvane")
  set(val_ProductVersion "${product_commas}")
  foreach(kv IN LISTS ARG_STRINGS)
    string(FIND "${kv}" "=" eq)
    string(SUBSTRING "${kv}" 0 ${eq} k)
    math(EXPR vstart "${eq} + 1")
    string(SUBSTRING "${kv}" ${vstart} -1 v)
    if(NOT k IN_LIST keys)
      list(APPEND keys ${k})
    endif()
    set(val_${k} "${v}")
  endforeach()
  set(strings "")
  foreach(k IN LISTS keys)
    string(REPLACE "\\" "\\\\" v "${val_${k}}")
    string(REPLACE "\"" "\\\"" v "${v}")
    string(APPEND strings "    {u\"${k}\", u\"${v}\"},\n")
  endforeach()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp")
  file(CONFIGURE OUTPUT "${out}" @ONLY CONTENT [=[
// Generated by qz_add_module(): the version block of @file_name@.
#include "qz/plat/version_block.h"

namespace {
constexpr qz::plat::VersionTranslation kTranslations[] = {
@translations@};
constexpr qz::plat::VersionString kStrings[] = {
@strings@};
constexpr qz::plat::VersionNumbers kNumbers{@file_init@, @product_init@};
constexpr std::size_t kSize = qz::plat::versionBlockSize(kTranslations, kStrings);
}  // namespace

extern "C" {
__attribute__((section(".qzversion"), used, aligned(4)))
const std::array<unsigned char, kSize> qz_version_block =
    qz::plat::buildVersionBlock<kSize>(kNumbers, kTranslations, kStrings);
}
]=])
  set(${out_source} "${out}" PARENT_SCOPE)
endfunction()

function(qz_add_module target kind)
  cmake_parse_arguments(ARG "SELF_REGISTER" "FILE_NAME;FILE_VERSION;PRODUCT_VERSION;OUTPUT_DIR;FORWARD_PREFIX"
                        "SOURCES;LINK;TRANSLATIONS;STRINGS;EXPORTS" ${ARGN})
  if(NOT ARG_FILE_NAME)
    message(FATAL_ERROR "qz_add_module(${target}): FILE_NAME is required")
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${QZ_PACKAGE_DIR}")
  endif()

  _qz_generate_version_source(${target} "${ARG_FILE_NAME}" version_src
    FILE_VERSION "${ARG_FILE_VERSION}" PRODUCT_VERSION "${ARG_PRODUCT_VERSION}"
    TRANSLATIONS ${ARG_TRANSLATIONS} STRINGS ${ARG_STRINGS})

  if(kind STREQUAL "SHARED")
    add_library(${target} SHARED ${ARG_SOURCES} ${version_src})
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
  elseif(kind STREQUAL "PROGRAM")
    add_executable(${target} ${ARG_SOURCES} ${version_src})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
  else()
    message(FATAL_ERROR "qz_add_module(${target}): kind must be SHARED or PROGRAM")
  endif()

  # OUTPUT_NAME + empty prefix and suffix: the file is named exactly as the system names it.
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME "${ARG_FILE_NAME}"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  qz_apply_runpath(${target})
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  target_link_libraries(${target} PRIVATE qzplat ${ARG_LINK})
  qz_target_warnings(${target})

  # EXPORTS takes one or more .def files (areas of a module can keep their own); they are read as
  # one. A library with no file at all exports nothing but its (empty) ordinal table.
  set(defs "")
  foreach(d IN LISTS ARG_EXPORTS)
    get_filename_component(d "${d}" ABSOLUTE)
    list(APPEND defs "${d}")
  endforeach()
  if(NOT defs AND kind STREQUAL "SHARED")
    set(empty "${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.def")
    file(CONFIGURE OUTPUT "${empty}" CONTENT "LIBRARY ${ARG_FILE_NAME}\nEXPORTS\n")
    set(defs "${empty}")
  endif()
  set(def "${defs}")
  if(defs)
    string(REPLACE ";" "|" def_arg "${defs}")
    set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}_exports.map")
    set(ord "${CMAKE_CURRENT_BINARY_DIR}/${target}_ordinals.cpp")
    set(fwd "")
    set(fwd_args "")
    if(ARG_FORWARD_PREFIX)
      set(fwd "${CMAKE_CURRENT_BINARY_DIR}/${target}_forward.S")
      set(fwd_args -DFWD=${fwd} -DFORWARD_PREFIX=${ARG_FORWARD_PREFIX})
      target_sources(${target} PRIVATE "${fwd}")
    endif()
    add_custom_command(
      OUTPUT "${map}" "${ord}" ${fwd}
      COMMAND ${CMAKE_COMMAND} "-DDEF=${def_arg}" -DMAP=${map} -DORD=${ord} -DMODULE=${ARG_FILE_NAME}
              ${fwd_args} -P "${QZ_MODULE_CMAKE_DIR}/QzGenExports.cmake"
      DEPENDS ${defs} "${QZ_MODULE_CMAKE_DIR}/QzGenExports.cmake"
      COMMENT "Exports of ${ARG_FILE_NAME}"
      VERBATIM)
    target_sources(${target} PRIVATE "${ord}")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()
  if(kind STREQUAL "SHARED")
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()

  string(REPLACE ";" "," def_list "${def}")
  set_property(GLOBAL APPEND PROPERTY QZ_MODULES "${target}|${def_list}")

  if(ARG_SELF_REGISTER)
    if(NOT kind STREQUAL "SHARED")
      message(FATAL_ERROR "qz_add_module(${target}): SELF_REGISTER needs a SHARED module")
    endif()
    file(RELATIVE_PATH rel "${QZ_PACKAGE_DIR}" "${ARG_OUTPUT_DIR}/${ARG_FILE_NAME}")
    if(rel MATCHES "^\\.\\./" OR IS_ABSOLUTE "${rel}")
      message(FATAL_ERROR "qz_add_module(${target}): SELF_REGISTER needs a module in the package")
    endif()
    set_property(GLOBAL APPEND PROPERTY QZ_SELF_REGISTER "${rel}")
  endif()
endfunction()

# build/qz_modules.txt: one line per suite file, "<built file>|<exports.def files, comma-separated>", read by
# the tests that check every staged file.
function(qz_write_module_manifest)
  get_property(modules GLOBAL PROPERTY QZ_MODULES)
  set(content "")
  foreach(entry IN LISTS modules)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} tgt)
    math(EXPR rest "${bar} + 1")
    string(SUBSTRING "${entry}" ${rest} -1 def)
    string(APPEND content "$<TARGET_FILE:${tgt}>|${def}\n")
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/qz_modules.txt" CONTENT "${content}")

  # build/selfreg.list: the package-relative file names of the SELF_REGISTER modules, one a
  # line, sorted; staging registers each one that is in the package. Written only on a change.
  get_property(selfreg GLOBAL PROPERTY QZ_SELF_REGISTER)
  list(REMOVE_DUPLICATES selfreg)
  list(SORT selfreg)
  set(selfreg_content "")
  foreach(name IN LISTS selfreg)
    string(APPEND selfreg_content "${name}\n")
  endforeach()
  set(selfreg_file "${CMAKE_BINARY_DIR}/selfreg.list")
  set(selfreg_old "")
  if(EXISTS "${selfreg_file}")
    file(READ "${selfreg_file}" selfreg_old)
  endif()
  if(NOT EXISTS "${selfreg_file}" OR NOT selfreg_old STREQUAL selfreg_content)
    file(WRITE "${selfreg_file}" "${selfreg_content}")
  endif()
endfunction()
