# Language texts (VRQZ_LoadString and the catalogues) and the declared interface of the crypto
# engine.
set(QZV_LANG_DIR "${PROJECT_SOURCE_DIR}/standin/lang")
set(QZV_LANG_TABLE "${CMAKE_CURRENT_SOURCE_DIR}/src/language/catalogue_data.cpp")

qz_add_test(qzv_language_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/language_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/engine_header_test.cpp
          ${QZV_LANG_TABLE}
  LINK qzvcore)
# The test reads the compiled tables directly (they are hidden inside the core).
target_include_directories(qzv_language_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
add_dependencies(qzv_language_test OlvanePKIX_v4)

# The committed table is what the texts generate.
add_test(NAME qzv_language_table_matches_texts
  COMMAND ${CMAKE_COMMAND} -DLANG_DIR=${QZV_LANG_DIR}
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/catalogue_data.check.cpp -DCHECK=${QZV_LANG_TABLE}
          -P ${QZV_LANG_DIR}/make_catalogue.cmake)
set_tests_properties(qzv_language_table_matches_texts PROPERTIES LABELS unit)

# "ninja qzv_lang_catalogue" rewrites the committed table after the texts were edited.
add_custom_target(qzv_lang_catalogue
  COMMAND ${CMAKE_COMMAND} -DLANG_DIR=${QZV_LANG_DIR} -DOUT=${QZV_LANG_TABLE}
          -P ${QZV_LANG_DIR}/make_catalogue.cmake
  COMMENT "Generating the language table from standin/lang"
  VERBATIM)
