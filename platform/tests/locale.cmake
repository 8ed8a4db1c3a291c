# The system's default language.
qz_add_test(platform_locale_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/locale_test.cpp)
