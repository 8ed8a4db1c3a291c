# Code pages: conversions, replacement, installed versus valid, ANSI case operations.
qz_add_test(codepage_tests LABEL unit SOURCES codepage_test.cpp)
