# The secure connect: its pieces in process, and Sesmond.exe against the reference gateway
# (qz-gateway) and a real HTTP proxy (tinyproxy), each test in its own sandbox and network
# namespace.
qz_add_test(sesmond_connect_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_unit_test.cpp
  LINK sesmond_test_support)

qz_add_test(sesmond_connect_tests LABEL process TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_test.cpp
  LINK sesmond_test_support qzgateway qzvcore nlohmann_json::nlohmann_json)
target_include_directories(sesmond_connect_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/testsupport/gateway/tests)
add_dependencies(sesmond_connect_tests qz-gateway qz-testpki ${_sm_modules})
