# The certificate callbacks of the secure connect, called directly in a sandbox with a fresh test
# PKI made by qz-testpki; the user is played by UI rules in C++.
qz_add_test(sesmond_cert_callbacks_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cert_callbacks_test.cpp
  LINK sesmond_core qzvcore OpenSSL::Crypto nlohmann_json::nlohmann_json)
add_dependencies(sesmond_cert_callbacks_tests qz-testpki QzvUI QzvCertMng QzvScrLock OlvanePKIX_v4)
