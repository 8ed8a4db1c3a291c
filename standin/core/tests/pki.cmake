# Tests of the test PKI, names, path validation, PKCS#8 and the file stores; each test installs a
# fresh PKI made by qz-testpki into its sandbox and checks the standard formats with `openssl`.
qz_add_test(qzv_pki_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/pki_test.cpp
  LINK qzvcore OpenSSL::Crypto nlohmann_json::nlohmann_json)
add_dependencies(qzv_pki_tests qz-testpki QorixPKC_v20 QorixASN_v20 QorixPKCS8_v20 QzvUtil QorixIO_v20)
# The root lists through the caches of certificate files and folders: every change on disk shows
# in the next list, also within one tick of the file clock and with readers on other threads.
qz_add_test(qzv_pki_cache_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/pki_cache_test.cpp
  LINK qzvcore OpenSSL::Crypto)
