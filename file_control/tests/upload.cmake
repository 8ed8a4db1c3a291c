# Encrypted uploads through the script object in this process: a scripted session manager, a
# loopback HTTP server that keeps the raw request, the in-process reference gateway and a real
# proxy, each test in its own sandbox and network namespace.
qz_add_test(filectl_upload_tests LABEL process TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
  LINK filectl_core qzgateway qzvcore nlohmann_json::nlohmann_json)
target_include_directories(filectl_upload_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/testsupport/gateway/tests
  ${PROJECT_SOURCE_DIR}/platform/tests/helpers)
