# Tests of the key database "KeyDBDir30" and the phone store: round trips, refused names, a
# damaged links file; certificates and keys made by qz-testpki in each sandbox.
qz_add_test(qzv_stores_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/stores_test.cpp
  LINK qzvcore OpenSSL::Crypto nlohmann_json::nlohmann_json)
add_dependencies(qzv_stores_tests qz-testpki)
