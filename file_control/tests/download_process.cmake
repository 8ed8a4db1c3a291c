# Downloads as a page meets them: qzhost driving the staged control, the real Sesmond.exe opening
# the session with qz-gateway, each test in its own sandbox (transfer_fixture.h).
qz_add_test(filectl_download_process_tests LABEL process TIMEOUT 900
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_process_test.cpp
  LINK qzcommon qzgateway qzvcore nlohmann_json::nlohmann_json)
target_compile_definitions(filectl_download_process_tests PRIVATE
  QZ_QZHOST="$<TARGET_FILE:qzhost>")
target_include_directories(filectl_download_process_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/testsupport/gateway/tests
  $<TARGET_PROPERTY:filectl_core,INTERFACE_INCLUDE_DIRECTORIES>)
add_dependencies(filectl_download_process_tests qzhost qz_regsvr qz_reg qz-gateway qz-testpki
  QzvFileCLT Sesmond QzvUtil QzvSSL QzvCertMng QzvUI OlvanePKIX_v4 QorixIO_v20 QorixASN_v20
  QorixCrypto_v20 QorixPKC_v20 QorixPKCS7_v20 QorixPKCS8_v20 QorixCSP_v20 QzvScrLock
  qzUACWrapper)
