# The declared interfaces: every outside header compiles together in C++, every function declared
# for callers has the type its callers use, and the fixed records keep their sizes.
qz_add_test(qzv_declarations_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/declarations_test.cpp
  LINK qzvcore)
