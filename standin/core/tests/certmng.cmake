# Tests of the certificate library: kept certificate contexts, the settings of ordinals 123 and
# 159, and the older key-database transfer with certificates made by qz-testpki; the stored keys
# are opened with the openssl command, and the main path runs through QzvCertMng.dll.
qz_add_test(qzv_certmng_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmng_test.cpp
  LINK qzvcore OpenSSL::Crypto nlohmann_json::nlohmann_json)
add_dependencies(qzv_certmng_tests qz-testpki QzvCertMng QorixCrypto_v20)
