# Encrypted downloads through the script object in this process: a scripted session manager, the
# in-process reference gateway and a loopback HTTP server that keeps the raw request, each test in
# its own sandbox and network namespace; the line reader and the name rules on their own.
qz_add_test(filectl_download_tests LABEL process TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
  LINK filectl_core qzgateway qzvcore nlohmann_json::nlohmann_json)
target_include_directories(filectl_download_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/testsupport/gateway/tests
  ${PROJECT_SOURCE_DIR}/platform/tests/helpers)
