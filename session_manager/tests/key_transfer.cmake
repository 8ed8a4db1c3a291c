# The start-up transfer of the older bank key database, called directly in a sandbox with a
# fresh test PKI made by qz-testpki.
qz_add_test(sesmond_key_transfer_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_transfer_test.cpp
  LINK sesmond_core qzvcore OpenSSL::Crypto nlohmann_json::nlohmann_json)
add_dependencies(sesmond_key_transfer_tests qz-testpki)
