# Shell execution of documents through the types registered in the registry.
qz_add_test(platform_association_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/association_test.cpp)
