# The session lookup: against a scripted session manager, and against the real staged
# Sesmond.exe, each test in its own sandbox and network namespace.
qz_add_test(filectl_lookup_fake_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lookup_fake_test.cpp
  LINK filectl_core)

qz_add_test(filectl_lookup_process_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lookup_process_test.cpp
  LINK filectl_core)
add_dependencies(filectl_lookup_process_tests Sesmond QzvUtil QzvSSL QzvCertMng QzvUI
  OlvanePKIX_v4 QorixIO_v20 QorixASN_v20 QorixCrypto_v20 QorixPKC_v20 QorixPKCS7_v20
  QorixPKCS8_v20 QorixCSP_v20 QzvScrLock qzUACWrapper)
